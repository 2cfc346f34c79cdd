// The agent's configuration: the configured check, and the agent's INI files (key update,
// population, default-section merge, manifest key cleanup).
#include <sys/stat.h>

#include <array>
#include <iterator>
#include <optional>
#include <string>

#include "ini_entry.hpp"
#include "operations.hpp"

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
        check(rewrite_.open_lock());
        if (!rewrite_.folder_missing()) take_lock(rewrite_.lock(), fs_path_, [] {});
        check(rewrite_.prepare());
    }

    Object read() const { return read_parser(s_, file_); }

    void write(PyObject* parser) {
        check(rewrite_.create_temporary());
        Object file = s_.call(s_.n.open, {py::from_fs(rewrite_.temporary_path()), s_.n.mode_write});
        py::with(file, [&](PyObject* configfile) {
            check_opened(s_, configfile, rewrite_.temporary_fd());
            py::call_method(parser, s_.n.write, {configfile});
        });
        check(rewrite_.commit());
    }

private:
    void check(const files::Error& error) const {
        if (error) raise_os_error(error, fs_path_);
    }

    // What `open` gave must be the temporary file itself: anything else would leave it empty, and
    // an empty file would then replace the agent's configuration.
    static void check_opened(const Scope& s, PyObject* configfile, int fd) {
        Object number = py::call_method(configfile, s.n.fileno);
        const long opened = PyLong_AsLong(number);
        if (opened == -1 && PyErr_Occurred()) py::raise();
        struct stat ours {}, theirs {};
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
[[noreturn]] void refuse_entry(const Scope& s, PyObject* section, PyObject* key, const char* reason) {
    py::raise_with(PyExc_ValueError, py::call_method(s.n.msg_unreadable_entry, s.n.format, {key, section, py::text(reason)}));
}

// Checked once the file has been read, the section found and the entry set in the parser, so that
// a file that does not parse, lacks the section or holds a value the parser refuses fails as the
// parser itself makes it fail.
void check_entry(const Scope& s, PyObject* parser, PyObject* section, PyObject* key, PyObject* value) {
    if (!PyUnicode_Check(key) || !PyUnicode_Check(value)) return;  // the parser refuses those itself
    Object folded = py::call_method(key, s.n.lower);
    if (!PyUnicode_Check(folded)) return;
    if (const char* reason = ini::unreadable_entry(code_points(folded), code_points(value))) {
        refuse_entry(s, section, key, reason);
    }
    // A key with blanks after it reads back without them: it must not then meet a key of that name.
    Object read_back = py::call_method(folded, s.n.strip);
    if (py::truth(Object::steal(PyObject_RichCompare(read_back, folded, Py_NE))) &&
        py::truth(py::call_method(parser, s.n.has_option, {section, read_back}))) {
        refuse_entry(s, section, key, "the key would read back as another key of the section");
    }
}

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

Object update_config(const Scope& s, const UpdateConfig& a) {
    PyObject* section = a.section;
    PyObject* key = a.key;
    PyObject* value = a.value;
    PyObject* file = a.file;

    IniRewrite ini(s, file);
    Object parser_current = ini.read();
    Object section_current = py::getitem(parser_current, section);
    // The parser's own refusals come first, in its own words (a stray '%'); then what it accepts
    // but would read back otherwise. Only the parser in memory has changed until the write.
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

    s.log_format(s.n.info, s.n.MSG_UPDATE_CUSTOMER_KEY, file);
    s.call(s.n.update_config, {s.n.agent, s.global(s.n.CONFIG_KEY_CUSTOMER), customer_key, file});
    return py::none();
}

struct PopulateConfigFile {
    PyObject* file;
    PyObject* is_enterprise;
    PyObject* manifest_from_db;
};

Object populate_config_file(const Scope& s, const PopulateConfigFile& a) {
    PyObject* file = a.file;
    PyObject* is_enterprise = a.is_enterprise;
    PyObject* manifest_from_db = a.manifest_from_db;

    s.log_format(s.n.info, s.n.MSG_POPULATE_FILE, file);

    Object pg_password;
    if (py::truth(manifest_from_db)) {
        Object postgresql =
            py::call_method(manifest_from_db, s.n.get, {s.n.postgresql, Object::steal(PyDict_New())});
        Object get_password = py::attr(postgresql, s.n.get);
        pg_password = py::call(get_password, {s.n.password, s.call(s.n.generate_random_password)});
    } else {
        pg_password = s.call(s.n.generate_random_password);
    }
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
           {s.n.nginx, s.n.console_url, py::call_method(s.n.console_url_format, s.n.format, {fqdn}), file});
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
        "Return True when the agent section of the monitoring configuration names the server, the "
        "customer key and the aggregator URL."),
    callable<CleanupManifestFile, cleanup_manifest_file>(
        1, "cleanup_manifest_file",
        "Blank the aggregator URL, version and, unless preserved, server key lines of an agent "
        "configuration file.",
        {{"file", &CleanupManifestFile::file},
         {"preserve_server_key", &CleanupManifestFile::preserve_server_key, Default::False}}),
    callable<UpdateConfig, update_config>(
        2, "update_config", "Set one key of one section of an agent configuration file.",
        {{"section", &UpdateConfig::section},
         {"key", &UpdateConfig::key},
         {"value", &UpdateConfig::value},
         {"file", &UpdateConfig::file, Default::UserConfigFile}}),
    callable<UpdateConfigWithCustomerKey, update_config_with_customer_key>(
        3, "update_config_with_customer_key",
        "Set the customer key in the agent section of an agent configuration file.",
        {{"customer_key", &UpdateConfigWithCustomerKey::customer_key},
         {"file", &UpdateConfigWithCustomerKey::file, Default::UserConfigFile}}),
    callable<PopulateConfigFile, populate_config_file>(
        4, "populate_config_file",
        "Fill an agent configuration file made from the template with the platform's settings.",
        {{"file", &PopulateConfigFile::file, Default::UserConfigFile},
         {"is_enterprise", &PopulateConfigFile::is_enterprise, Default::True},
         {"manifest_from_db", &PopulateConfigFile::manifest_from_db, Default::None}}),
    callable<AddDefaultSection, add_default_section>(
        5, "add_default_section", "Put the template's postgresql section into an agent configuration file.",
        {{"file", &AddDefaultSection::file, Default::ConfigFile}}),
};

}  // namespace

const Table config_files_table{callables, std::size(callables)};

}  // namespace agent
