// The agent's configuration: the configured check, the agent's INI files (key update, population,
// default-section merge, manifest key cleanup), and the check of an input manifest.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "ini_entry.hpp"
#include "manifest.hpp"
#include "operations.hpp"
#include "secrets.hpp"

namespace agent {
namespace {

using py::Object;

bool keys_are_texts(PyObject* dict) {
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &position, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) return false;
    }
    return true;
}

// For an exact dict whose keys, and the required ones, are exact texts, hashing and comparing
// them runs no code of anyone's: looking the required keys up in it answers what the set test
// answers, with nothing else to see. Empty when that does not hold (the set test then runs).
template <size_t N>
std::optional<bool> has_texts(const Scope& s, PyObject* section, const std::array<PyObject*, N>& names) {
    if (!PyDict_CheckExact(section)) return std::nullopt;
    std::array<Object, N> required;
    for (size_t i = 0; i < N; ++i) {
        required[i] = s.global(names[i]);
        if (!PyUnicode_CheckExact(required[i])) return std::nullopt;
    }
    if (!keys_are_texts(section)) return std::nullopt;
    for (const Object& key : required) {
        const int present = PyDict_Contains(section, key);
        if (present < 0) py::raise();
        if (present == 0) return false;
    }
    return true;
}

Object new_parser(const Scope& s) { return py::call_method(s.global(s.n.configparser), s.n.ConfigParser); }

Object read_parser(const Scope& s, PyObject* file) {
    Object parser = new_parser(s);
    py::call_method(parser, s.n.read, {file});
    return parser;
}

// One read-modify-write of an agent INI file. The lock is held from before the read until the new
// text has replaced the old, so that a concurrent writer's update is never lost; the new text is
// written beside the file and renamed over it, so that a failure leaves the old bytes in place.
class IniRewrite {
public:
    IniRewrite(const Scope& s, PyObject* file)
        : s_(s), file_(Object::borrow(file)), fs_path_(Object::steal(PyOS_FSPath(file))), rewrite_(py::fs_path(fs_path_)) {
        take_rewrite_lock(s, rewrite_, fs_path_);
        check(rewrite_.prepare());
    }

    Object read() const { return read_parser(s_, file_); }

    void write(PyObject* parser) {
        check(rewrite_.create_temporary());
        Object file = s_.call(s_.n.open, {py::from_fs(rewrite_.temporary_path()), s_.n.mode_write});
        try {
            py::with(file, [&](PyObject* configfile) {
                check_opened(s_, configfile, rewrite_.temporary_fd());
                py::call_method(parser, s_.n.write, {configfile});
            });
        } catch (const py::PythonError&) {
            py::PendingError error;
            name_os_error(error.value());
            error.restore();
        }
        check(rewrite_.commit());
    }

    void write_text(const std::string& text) {
        check(rewrite_.create_temporary());
        for (size_t done = 0; done < text.size();) {
            const ssize_t written = ::write(rewrite_.temporary_fd(), text.data() + done, text.size() - done);
            if (written < 0 && errno == EINTR) continue;
            if (written < 0) check(files::Error(errno));
            done += static_cast<size_t>(written);
        }
        check(rewrite_.commit());
    }

private:
    void check(const files::Error& error) const {
        if (error) raise_os_error(error, fs_path_);
    }

    // A write that fails (a full disk) names no file of its own: it is about the target.
    void name_os_error(PyObject* error) const {
        if (PyObject_IsInstance(error, PyExc_OSError) != 1) {
            PyErr_Clear();
            return;
        }
        Object filename = Object::adopt(PyObject_GetAttrString(error, "filename"));
        if (filename.is_none() && PyObject_SetAttrString(error, "filename", fs_path_) == 0) return;
        PyErr_Clear();
    }

    // What `open` gave must be the temporary file itself: anything else would leave it empty, and
    // an empty file would then replace the agent's configuration.
    static void check_opened(const Scope& s, PyObject* configfile, int fd) {
        Object number = py::call_method(configfile, s.n.fileno);
        const long opened = PyLong_AsLong(number);
        if (opened == -1 && PyErr_Occurred()) py::raise();
        // clang-format off
        struct stat ours {}, theirs {};
        // clang-format on
        if (fstat(fd, &ours) != 0 || fstat(static_cast<int>(opened), &theirs) != 0 || ours.st_dev != theirs.st_dev ||
            ours.st_ino != theirs.st_ino) {
            py::raise_with(PyExc_TypeError, s.n.msg_open_elsewhere);
        }
    }

    const Scope& s_;
    Object file_;
    Object fs_path_;
    files::Rewrite rewrite_;
};

// update_config's key and value must read back as given: a value that breaks the file would
// lock the operator out of every later command. The message names the key, never the value.
[[noreturn]] void refuse_entry(const Scope& s, PyObject* section, PyObject* key, PyObject* reason) {
    py::raise_with(PyExc_ValueError, py::call_method(s.n.msg_unreadable_entry, s.n.format, {key, section, reason}));
}

// Checked once the file has been read, the section found and the entry set in the parser, so that
// a file that does not parse, lacks the section or holds a value the parser refuses fails as the
// parser itself makes it fail.
void check_entry(const Scope& s, PyObject* parser, PyObject* section, PyObject* key, PyObject* value) {
    if (!PyUnicode_Check(key) || !PyUnicode_Check(value)) return;  // the parser refuses those itself
    Object folded = py::call_method(key, s.n.lower);
    if (!PyUnicode_Check(folded)) return;
    if (const char* reason = ini::unreadable_entry(code_points(folded), code_points(value))) {
        refuse_entry(s, section, key, py::text(reason));
    }
    // A key with blanks after it reads back without them: it must not then meet a key of that name.
    Object read_back = py::call_method(folded, s.n.strip);
    if (py::truth(Object::steal(PyObject_RichCompare(read_back, folded, Py_NE))) &&
        py::truth(py::call_method(parser, s.n.has_option, {section, read_back}))) {
        refuse_entry(s, section, key, s.n.msg_reads_as_other_key);
    }
}

}  // namespace

PlainFile read_plain_file(const Scope& s, PyObject* file, std::string& text) {
    Object modules = Object::borrow(PyImport_GetModuleDict());
    PyObject* runtime = PyDict_GetItemWithError(modules, s.n.configparser);
    if (runtime == nullptr && PyErr_Occurred()) py::raise();
    if (!PyUnicode_CheckExact(file) || runtime == nullptr || s.global(s.n.configparser).get() != runtime) {
        return PlainFile::reader;
    }
    std::string path;
    try {
        path = py::fs_path(file);
    } catch (const py::PythonError&) {
        PyErr_Clear();  // open() raises its own error on that name: the reader's to raise
        return PlainFile::reader;
    }
    if (path.find('\0') != std::string::npos) return PlainFile::reader;
    // Non-blocking, so that a FIFO is seen before it is read; it is left to the reader.
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return PlainFile::missing;  // open() fails alike, and the reader skips the file
    struct stat status {};
    bool read = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    if (read) text.reserve(static_cast<size_t>(status.st_size));
    char buffer[65536];
    while (read) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got == 0) break;
        if (got < 0 && errno == EINTR) continue;
        read = got > 0;
        if (read) text.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    return read ? PlainFile::text : PlainFile::reader;
}

void check_key_entry(const Scope& s, PyObject* customer_key) {
    Object parser = new_parser(s);
    py::call_method(parser, s.n.add_section, {s.n.agent});
    Object section = py::getitem(parser, s.n.agent);
    Object key = s.global(s.n.CONFIG_KEY_CUSTOMER);
    try {
        py::setitem(section, key, customer_key);
    } catch (const py::PythonError&) {
        py::PendingError error;
        if (!PyErr_GivenExceptionMatches(error.type(), PyExc_ValueError)) error.restore();
        py::raise_with(PyExc_ValueError, s.n.msg_key_percent);
    }
    check_entry(s, parser, s.n.agent, key, customer_key);
}

namespace {

Object is_agent_configured(const Scope& s, const NoArguments&) {
    Object config = s.global(s.n.qarvel_config);
    if (config.is_none()) return py::boolean(false);
    Object agent_config = py::call_method(config, s.n.get, {s.n.agent});
    if (agent_config.is_none()) return py::boolean(false);
    const std::array names{s.n.CONFIG_KEY_SERVER.get(), s.n.CONFIG_KEY_CUSTOMER.get(), s.n.CONFIG_KEY_AGGR_URL.get()};
    if (const std::optional<bool> present = has_texts(s, agent_config, names)) return py::boolean(*present);
    Object required = Object::steal(PySet_New(nullptr));
    for (PyObject* key : names) {
        if (PySet_Add(required, s.global(key)) < 0) py::raise();
    }
    Object keys = py::call_method(agent_config, s.n.keys);
    return py::boolean(py::truth(py::call_method(required, s.n.issubset, {keys})));
}

struct UpdateConfig {
    PyObject* section;
    PyObject* key;
    PyObject* value;
    PyObject* file;
};

// `text` as its UTF-8 when it is an exact str of printable ASCII alone: an entry that every
// encoding writes and reads alike.
bool printable_ascii(PyObject* text, std::string& utf8) {
    if (!PyUnicode_CheckExact(text)) return false;
    try {
        utf8 = py::utf8(text);
    } catch (const py::PythonError&) {
        PyErr_Clear();  // a lone surrogate
        return false;
    }
    for (char c : utf8) {
        if (c < 0x20 || c > 0x7e) return false;
    }
    return true;
}

// Whether the namespace's `open` is the runtime's own, which the built-ins hold.
bool runtime_open(const Scope& s) {
    PyObject* io = PyDict_GetItemWithError(PyImport_GetModuleDict(), s.n.io);
    if (io == nullptr) {
        if (PyErr_Occurred()) py::raise();
        return false;
    }
    return s.global(s.n.open).get() == py::attr(io, s.n.open).get();
}

// What update_config writes, found without the parser: for a plain file (ini::PlainIni), an entry
// of printable ASCII with no '%' (so that the parser's interpolation has nothing to say about it)
// and no blank at the key's ends, the runtime's own `configparser` and `open`, the parser's write()
// of the file with the entry set, byte for byte. Refused as check_entry refuses it. Empty for
// anything else, and for a section that the file lacks: the parser's to read, refuse and write.
std::optional<std::string> plain_rewrite(const Scope& s, PyObject* file, PyObject* section, PyObject* key, PyObject* value) {
    std::string section_text, key_text, value_text;
    if (!printable_ascii(section, section_text) || !printable_ascii(key, key_text) || !printable_ascii(value, value_text) ||
        value_text.find('%') != std::string::npos || key_text.empty() || key_text.front() == ' ' ||
        key_text.back() == ' ' || !runtime_open(s)) {
        return std::nullopt;
    }
    std::string text;
    if (read_plain_file(s, file, text) != PlainFile::text) return std::nullopt;
    const std::optional<ini::PlainIni> ini = ini::PlainIni::read(std::move(text));
    if (!ini) return std::nullopt;
    for (char& c : key_text) c = ini::folded_ascii(c);
    std::optional<std::string> written = ini->written_with(section_text, key_text, value_text);
    if (!written) return std::nullopt;
    const std::u32string folded(key_text.begin(), key_text.end()), entry(value_text.begin(), value_text.end());
    if (const char* reason = ini::unreadable_entry(folded, entry)) refuse_entry(s, section, key, py::text(reason));
    return written;
}

Object update_config(const Scope& s, const UpdateConfig& a) {
    PyObject* section = a.section;
    PyObject* key = a.key;
    PyObject* value = a.value;
    PyObject* file = a.file;

    IniRewrite ini(s, file);
    if (const std::optional<std::string> text = plain_rewrite(s, file, section, key, value)) {
        ini.write_text(*text);
        return py::none();
    }
    Object parser_current = ini.read();
    Object section_current = py::getitem(parser_current, section);
    // The parser's own refusals come first, in its own words (a stray '%'); then what it accepts
    // but would read back otherwise. Only the parser in memory has changed until the write. A caller
    // that sets a secret masks it in them (update_config_with_customer_key).
    py::setitem(section_current, key, value);
    check_entry(s, parser_current, section, key, value);
    ini.write(parser_current);
    return py::none();
}

struct UpdateConfigWithCustomerKey {
    PyObject* customer_key;
    PyObject* file;
};

Object update_config_with_customer_key(const Scope& s, const UpdateConfigWithCustomerKey& a) {
    PyObject* customer_key = a.customer_key;
    PyObject* file = a.file;

    Secrets secrets;
    secrets.add(customer_key);
    return secrets.guard([&] {
        s.log_format(s.n.info, s.n.MSG_UPDATE_CUSTOMER_KEY, file);
        s.call(s.n.update_config, {s.n.agent, s.global(s.n.CONFIG_KEY_CUSTOMER), customer_key, file});
        return py::none();
    });
}

Object populate(const Scope& s, PyObject* file, PyObject* is_enterprise, PyObject* manifest_from_db, Secrets& secrets);

struct PopulateConfigFile {
    PyObject* file;
    PyObject* is_enterprise;
    PyObject* manifest_from_db;
};

Object populate_config_file(const Scope& s, const PopulateConfigFile& a) {
    PyObject* file = a.file;
    PyObject* is_enterprise = a.is_enterprise;
    PyObject* manifest_from_db = a.manifest_from_db;

    Secrets secrets;
    return secrets.guard([&] { return populate(s, file, is_enterprise, manifest_from_db, secrets); });
}

Object populate(const Scope& s, PyObject* file, PyObject* is_enterprise, PyObject* manifest_from_db, Secrets& secrets) {
    s.log_format(s.n.info, s.n.MSG_POPULATE_FILE, file);

    Object pg_password;
    if (py::truth(manifest_from_db)) {
        Object postgresql =
            py::call_method(manifest_from_db, s.n.get, {s.n.postgresql, Object::steal(PyDict_New())});
        if (PyDict_CheckExact(postgresql)) {
            // A dict's `get` is found with no code of anyone's run: looked up after the password
            // is made, it is the same method, without a bound method made for it.
            Object generated = s.call(s.n.generate_random_password);
            pg_password = py::call_method(postgresql, s.n.get, {s.n.password, generated});
        } else {
            Object get_password = py::attr(postgresql, s.n.get);
            pg_password = py::call(get_password, {s.n.password, s.call(s.n.generate_random_password)});
        }
    } else {
        pg_password = s.call(s.n.generate_random_password);
    }
    secrets.add(pg_password);
    s.call(s.n.replace_placeholder, {s.global(s.n.PLACEHOLDER_PG), pg_password, file});

    PyObject* is_external_sme_str = s.n.text_false;
    if (!py::truth(is_enterprise)) is_external_sme_str = s.n.text_true;
    s.call(s.n.replace_placeholder, {s.global(s.n.PLACEHOLDER_IS_EXTN_SME), is_external_sme_str, file});

    if (!py::truth(is_enterprise)) return py::none();

    Object nginx_cert_path = s.call(s.n.get_nginx_cert_path);
    if (py::truth(Object::steal(PyObject_RichCompare(nginx_cert_path, s.n.empty, Py_NE)))) {
        s.log_format(s.n.info, s.n.MSG_UPDATE_NGINX_CERT_KEY, file);
        s.call(s.n.update_config, {s.n.brennic, s.n.brennic_nginx_cert, nginx_cert_path, file});
    }

    Object fqdn = s.call(s.n.get_fqdn);
    s.log_format(s.n.info, s.n.MSG_UPDATE_NGINX_CONSOLE_URL_KEY, file);
    s.call(s.n.update_config,
           {s.n.nginx, s.n.console_url, s.format(s.n.console_url_format, fqdn), file});
    return py::none();
}

struct AddDefaultSection {
    PyObject* file;
};

Object add_default_section(const Scope& s, const AddDefaultSection& a) {
    PyObject* file = a.file;

    IniRewrite ini(s, file);
    Object parser_current = ini.read();
    Object parser_default = read_parser(s, s.global(s.n.QARVEL_TEMPLATE_FILE));
    py::setitem(parser_current, s.n.postgresql, py::getitem(parser_default, s.n.postgresql));
    s.log_format(s.n.info, s.n.MSG_ADD_DEFAULT_PLACEHOLDER, file);
    ini.write(parser_current);
    return py::none();
}

struct CleanupManifestFile {
    PyObject* file;
    PyObject* preserve_server_key;
};

Object cleanup_manifest_file(const Scope& s, const CleanupManifestFile& a) {
    PyObject* file = a.file;
    PyObject* preserve_server_key = a.preserve_server_key;

    Object keys_to_remove = py::list({s.global(s.n.CONFIG_KEY_AGGR_URL), s.global(s.n.CONFIG_KEY_VERSION)});
    if (!py::truth(preserve_server_key)) {
        if (PyList_Append(keys_to_remove, s.global(s.n.CONFIG_KEY_SERVER)) < 0) py::raise();
    }
    const Py_ssize_t count = PyList_Size(keys_to_remove);
    for (Py_ssize_t i = 0; i < count; ++i) {
        Object key_to_remove = Object::borrow(PyList_GetItem(keys_to_remove, i));
        Object cmd = py::join({s.n.sed_head, key_to_remove, s.n.sed_tail, shell_path(file)});
        s.call(s.n.execute_cmd, {cmd, Py_True}, {{s.n.logger, s.global(s.n.logger)}});
    }
    return py::none();
}


// The first six of the module's callables, in the order in which start-up defines them.
const Callable callables[] = {
    callable<is_agent_configured>(
        0, "is_agent_configured",
        "Return True when the agent section of the monitoring configuration names the server, the\n"
        "customer key and the aggregator URL.\n"
        "\n"
        "Reads qarvel_config.get(\"agent\") and looks for the keys named by CONFIG_KEY_SERVER,\n"
        "CONFIG_KEY_CUSTOMER and CONFIG_KEY_AGGR_URL; False when no configuration is loaded or it\n"
        "has no agent section. Changes nothing; raises what qarvel_config raises."),
    callable<CleanupManifestFile, cleanup_manifest_file>(
        1, "cleanup_manifest_file",
        "Blank the aggregator URL, version and, unless preserved, server key lines of an agent\n"
        "configuration file.\n"
        "\n"
        "Runs one `sed -i \"s/^\\s*KEY *=.*$\"//g FILE` command line per key, in that order, through\n"
        "execute_cmd(cmd, True, logger=logger): each line that holds optional white space, the\n"
        "key, blanks and \"=\" becomes empty, and every other line stays as it is.\n"
        "preserve_server_key counts by its truth value. Returns None. Raises NameError for a\n"
        "missing CONFIG_KEY_* name and TypeError for a file or key that is not text, before any\n"
        "command runs, and what execute_cmd raises.",
        {{"file", &CleanupManifestFile::file},
         {"preserve_server_key", &CleanupManifestFile::preserve_server_key, Default::False}}),
    callable<UpdateConfig, update_config>(
        2, "update_config",
        "Set one key of one section of an agent configuration file.\n"
        "\n"
        "Reads the file with configparser, sets section[key] = value and writes it anew:\n"
        "atomically, under a lock on its folder, with its mode and owner. Returns None. Raises\n"
        "KeyError for a section that the file lacks; ValueError, the file unchanged, for a key or\n"
        "value that would not read back as given; OSError for a file that cannot be read or\n"
        "replaced; and the parser's errors for a file that it cannot read.",
        {{"section", &UpdateConfig::section},
         {"key", &UpdateConfig::key},
         {"value", &UpdateConfig::value},
         {"file", &UpdateConfig::file, Default::UserConfigFile}}),
    callable<UpdateConfigWithCustomerKey, update_config_with_customer_key>(
        3, "update_config_with_customer_key",
        "Set the customer key in the agent section of an agent configuration file.\n"
        "\n"
        "Logs MSG_UPDATE_CUSTOMER_KEY and calls update_config(\"agent\", CONFIG_KEY_CUSTOMER,\n"
        "customer_key, file), which changes the file and raises as it does. Returns None.",
        {{"customer_key", &UpdateConfigWithCustomerKey::customer_key},
         {"file", &UpdateConfigWithCustomerKey::file, Default::UserConfigFile}}),
    callable<PopulateConfigFile, populate_config_file>(
        4, "populate_config_file",
        "Fill an agent configuration file made from the template with the platform's settings.\n"
        "\n"
        "Replaces the database password placeholder (with the stored manifest's password, else a\n"
        "new one) and the external-SME placeholder; on an enterprise instance also writes the\n"
        "nginx certificate path into [brennic] (when the appliance has one) and the console URL\n"
        "into [nginx]. Returns None. Raises what replace_placeholder and update_config raise:\n"
        "KeyError when an enterprise instance's file lacks [brennic] or [nginx].",
        {{"file", &PopulateConfigFile::file, Default::UserConfigFile},
         {"is_enterprise", &PopulateConfigFile::is_enterprise, Default::True},
         {"manifest_from_db", &PopulateConfigFile::manifest_from_db, Default::None}}),
    callable<AddDefaultSection, add_default_section>(
        5, "add_default_section",
        "Put the template's postgresql section into an agent configuration file.\n"
        "\n"
        "Replaces the file's [postgresql] section by the one of QARVEL_TEMPLATE_FILE, through the\n"
        "same atomic, locked rewrite as update_config. Returns None. Raises KeyError when the\n"
        "template has no [postgresql] section, and what the rewrite raises.",
        {{"file", &AddDefaultSection::file, Default::ConfigFile}}),
};

}  // namespace

const Table config_files_table{callables, std::size(callables)};

namespace {

// One line that names the manifest, the line when there is one, and what to fix.
[[noreturn]] void refuse_manifest(const Scope& s, PyObject* path, size_t line, PyObject* what) {
    if (line > 0) {
        py::raise_with(PyExc_ValueError,
                       py::call_method(s.n.msg_manifest_line, s.n.format, {path, py::integer(static_cast<long>(line)), what}));
    }
    py::raise_with(PyExc_ValueError, py::call_method(s.n.msg_manifest, s.n.format, {path, what}));
}

// The manifest's bytes, refused past `limit` before they are all read.
std::string read_limited(const Scope& s, PyObject* path, size_t limit, dev_t& device, ino_t& inode) {
    // Non-blocking: a FIFO put there since the path was tested must not hang the install.
    const int fd = ::open(py::fs_path(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) raise_os_error(files::Error(errno), path);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat status {};
    if (fstat(fd, &status) != 0) raise_os_error(files::Error(errno), path);
    if (!S_ISREG(status.st_mode)) raise_os_error(files::refusal::not_regular_file, path);
    device = status.st_dev;
    inode = status.st_ino;

    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) raise_os_error(files::Error(errno), path);
        if (got == 0) return bytes;
        bytes.append(buffer, static_cast<size_t>(got));
        if (bytes.size() > limit) {
            refuse_manifest(s, path, 0,
                            py::call_method(s.n.manifest_too_large, s.n.format, {py::integer(static_cast<long>(limit >> 20))}));
        }
    }
}

// The runtime's INI reader over `text`: its own errors name `source` and the line.
// The reader's refusal of a line quotes it whole, and an operator's manifest holds the key and the
// passwords: the lines it quotes (its `errors`, its `line`) are masked in it, their numbers kept.
[[noreturn]] void mask_quoted_lines() {
    py::PendingError error;
    Secrets lines;
    Object errors = Object::adopt(PyObject_GetAttrString(error.value(), "errors"));
    if (errors && PyList_Check(errors)) {
        for (Py_ssize_t i = 0; i < PyList_Size(errors); ++i) {
            PyObject* entry = PyList_GetItem(errors, i);
            if (PyTuple_Check(entry) && PyTuple_Size(entry) == 2) lines.add(PyTuple_GetItem(entry, 1));
        }
    }
    Object line = Object::adopt(PyObject_GetAttrString(error.value(), "line"));
    if (line) lines.add(line);
    PyErr_Clear();
    lines.guard([&]() -> Object { error.restore(); });
    py::raise();  // not reached: the guard raises the masked error
}

Object parse(const Scope& s, const std::string& text, PyObject* source) {
    Object parser = py::call(py::attr(s.global(s.n.configparser), s.n.ConfigParser), {},
                             {{s.n.interpolation, Py_None}});
    try {
        py::call_method(parser, s.n.read_string, {py::from_utf8(text), source});
    } catch (const py::PythonError&) {
        mask_quoted_lines();
    }
    return parser;
}

// What the reader holds, as its writer puts it down: equal exactly when sections, keys and values are.
Object written(const Scope& s, PyObject* parser) {
    if (!s.state.string_io) s.state.string_io = py::attr(py::import("io"), "StringIO");
    Object out = py::call(s.state.string_io);
    py::call_method(parser, s.n.write, {out});
    return py::call_method(out, s.n.getvalue);
}

bool equal(PyObject* a, PyObject* b) {
    const int same = PyObject_RichCompareBool(a, b, Py_EQ);
    if (same < 0) py::raise();
    return same == 1;
}

}  // namespace

InputManifest::InputManifest(const Scope& s, PyObject* path, PyObject* preserve_server_key, bool enterprise_sections)
    : s_(s) {
    // 1. The bytes, within the limit; 2. UTF-8, as the reader decodes them.
    const manifest::Text text = manifest::decode(read_limited(s, path, max_size, device_, inode_));
    if (text.bad_line > 0) refuse_manifest(s, path, text.bad_line, s.n.manifest_not_utf8);

    // 3. What the reader itself refuses, with its line.
    Object parser = parse(s, text.utf8, path);

    // 4. The section that an enterprise install always writes into: population sets the console URL
    // in [nginx]. It writes into [brennic] only when the appliance has an nginx certificate, which
    // it asks for only then: a manifest without [brennic] is for population to judge.
    if (enterprise_sections && !py::truth(py::call_method(parser, s.n.has_section, {s.n.nginx}))) {
        refuse_manifest(s, path, 0, py::call_method(s.n.manifest_needs_section, s.n.format, {s.n.nginx}));
    }

    // 5. The keys that the blanking takes out, as the reader folds them.
    std::vector<Object> keys = {s.global(s.n.CONFIG_KEY_AGGR_URL), s.global(s.n.CONFIG_KEY_VERSION)};
    if (!py::truth(preserve_server_key)) keys.push_back(s.global(s.n.CONFIG_KEY_SERVER));
    std::vector<Object> folded;
    std::vector<std::string> keys_utf8;
    for (const Object& key : keys) {
        if (!PyUnicode_Check(key)) return;  // the blanking fails on it as `+` fails, before it runs
        folded.push_back(py::call_method(key, s.n.lower));
        keys_utf8.push_back(py::utf8(key));
    }

    // 6. Each line of those keys: its key line and the lines that continue its value.
    const std::vector<manifest::Line> lines = manifest::lines(text.utf8);
    std::vector<bool> removed(lines.size(), false);
    for (size_t i = 0; i < lines.size(); ++i) {
        const manifest::Line& line = lines[i];
        if (line.kind == manifest::Kind::continuation) {
            removed[i] = removed[line.owner];
        } else if (line.kind == manifest::Kind::option) {
            Object name = py::call_method(py::from_utf8(std::string(line.name)), s.n.lower);
            for (const Object& key : folded) removed[i] = removed[i] || equal(name, key);
        }
    }

    // 7. A line that stays but that a `sed` line would blank: only a value's continuation can be one.
    for (size_t i = 0; i < lines.size(); ++i) {
        if (removed[i]) continue;
        for (size_t k = 0; k < keys_utf8.size(); ++k) {
            if (!manifest::sed_blanks(lines[i].text, keys_utf8[k], false)) continue;
            refuse_manifest(s, path, i + 1,
                            py::call_method(s.n.manifest_continuation, s.n.format,
                                            {py::integer(static_cast<long>(lines[i].owner + 1)), keys[k]}));
        }
    }

    // 8. The text without those lines, and without those that `sed` leaves to us.
    std::string exact;
    for (size_t i = 0; i < lines.size(); ++i) {
        bool sed_does_it = false;
        for (const std::string& key : keys_utf8) sed_does_it = sed_does_it || manifest::sed_blanks(lines[i].text, key, true);
        if (!removed[i]) exact.append(lines[i].text);
        if (!removed[i] || sed_does_it) blanked_.append(lines[i].text);
        if (i + 1 < lines.size() || (!text.utf8.empty() && text.utf8.back() == '\n')) {
            exact += '\n';
            blanked_ += '\n';
        }
    }

    // 9. The proof: read back, it is what the reader read less those keys, nothing else changed.
    Object names = Object::steal(PySequence_List(py::call_method(parser, s.n.sections)));
    if (PyList_Append(names, py::attr(parser, s.n.default_section)) < 0) py::raise();
    for (Py_ssize_t i = 0; i < PyList_Size(names); ++i) {
        for (const Object& key : folded) py::call_method(parser, s.n.remove_option, {PyList_GetItem(names, i), key});
    }
    if (!equal(written(s, parse(s, exact, path)), written(s, parser))) refuse_manifest(s, path, 0, s.n.manifest_entangled);
    rewrite_ = text.normalized || blanked_ != text.utf8;
}

bool InputManifest::is(PyObject* file) const {
    struct stat status {};
    return ::stat(py::fs_path(file).c_str(), &status) == 0 && status.st_dev == device_ && status.st_ino == inode_;
}

void InputManifest::prepare_blanking(PyObject* file) const {
    if (!rewrite_) return;
    IniRewrite(s_, file).write_text(blanked_);
}

}  // namespace agent
