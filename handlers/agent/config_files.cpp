// The agent's INI files: key update, population, default-section merge, manifest key cleanup.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <string>
#include <vector>

#include "ini_entry.hpp"
#include "manifest.hpp"
#include "operations.hpp"

namespace agent {
namespace {

using py::Object;

Object new_parser(const Scope& s) { return py::call_method(s.global(s.n.configparser), s.n.ConfigParser); }

// The file system's bytes of a path (text or bytes, as os.fspath gives it).
std::string fs_bytes(PyObject* path) {
    Object bytes = PyBytes_Check(path) ? Object::borrow(path) : Object::steal(PyUnicode_EncodeFSDefault(path));
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(bytes, &data, &size) < 0) py::raise();
    return std::string(data, static_cast<size_t>(size));
}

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
        : s_(s), file_(Object::borrow(file)), fs_path_(Object::steal(PyOS_FSPath(file))), rewrite_(fs_bytes(fs_path_)) {
        check(rewrite_.open_lock());
        take_lock(rewrite_.lock(), fs_path_, [] {});
        check(rewrite_.prepare());
    }

    Object read() const { return read_parser(s_, file_); }

    void write(PyObject* parser) {
        check(rewrite_.create_temporary());
        Object file = s_.call(s_.n.open, {from_fs(rewrite_.temporary_path()), s_.n.mode_write});
        py::with(file, [&](PyObject* configfile) {
            check_opened(configfile, rewrite_.temporary_fd());
            py::call_method(parser, s_.n.write, {configfile});
        });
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

    static Object from_fs(const std::string& path) {
        return Object::steal(PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
    }

    // What `open` gave must be the temporary file itself: anything else would leave it empty, and
    // an empty file would then replace the agent's configuration.
    static void check_opened(PyObject* configfile, int fd) {
        Object number = Object::steal(PyObject_CallMethod(configfile, "fileno", nullptr));
        const long opened = PyLong_AsLong(number);
        if (opened == -1 && PyErr_Occurred()) py::raise();
        struct stat ours {}, theirs {};
        if (fstat(fd, &ours) != 0 || fstat(static_cast<int>(opened), &theirs) != 0 || ours.st_dev != theirs.st_dev ||
            ours.st_ino != theirs.st_ino) {
            PyErr_SetString(PyExc_TypeError, "open() did not return the file that the configuration is written to");
            py::raise();
        }
    }

    const Scope& s_;
    Object file_;
    Object fs_path_;
    files::Rewrite rewrite_;
};

// update_config's key and value must read back as given: a value that breaks the file would
// lock the operator out of every later command. The message names the key, never the value.
[[noreturn]] void refuse_entry(PyObject* section, PyObject* key, const char* reason) {
    PyErr_Format(PyExc_ValueError, "cannot set %R in section %R of the agent configuration: %s", key, section, reason);
    py::raise();
}

// Checked once the file has been read and the section found, so that a file that does not parse
// or lacks the section fails as the parser itself makes it fail.
void check_entry(const Scope& s, PyObject* parser, PyObject* section, PyObject* key, PyObject* value) {
    if (!PyUnicode_Check(key) || !PyUnicode_Check(value)) return;  // the parser refuses those itself
    Object folded = py::call_method(key, s.n.lower);
    if (!PyUnicode_Check(folded)) return;
    if (const char* reason = ini::unreadable_entry(code_points(folded), code_points(value))) {
        refuse_entry(section, key, reason);
    }
    // A key with blanks after it reads back without them: it must not then meet a key of that name.
    Object read_back = py::call_method(folded, s.n.strip);
    if (py::truth(Object::steal(PyObject_RichCompare(read_back, folded, Py_NE))) &&
        py::truth(py::call_method(parser, s.n.has_option, {section, read_back}))) {
        refuse_entry(section, key, "the key would read back as another key of the section");
    }
}

// A word that needs no quoting is handed on as the very object, so that joining it behaves as
// joining the value itself would (a text subclass keeps its own `+`).
Object word_object(PyObject* value, const std::string& text, const std::string& word) {
    if (word == text) return Object::borrow(value);
    return py::from_utf8(word);
}

// True when `text` is a word that needs no quoting, looked at in place: the paths and keys of
// every call are such words, and this way they cost no copy. Longer texts, and any that the test
// is unsure of, take the general way.
bool plain_text(PyObject* text, std::string_view plain_marks, bool path) {
    Py_UCS4 points[256];
    const Py_ssize_t length = PyUnicode_GetLength(text);
    if (length <= 0 || length > static_cast<Py_ssize_t>(std::size(points))) {
        PyErr_Clear();
        return false;
    }
    if (PyUnicode_AsUCS4(text, points, length, 0) == nullptr) {
        PyErr_Clear();
        return false;
    }
    if (path && points[0] == U'-') return false;
    for (Py_ssize_t i = 0; i < length; ++i) {
        if (!shell::plain(points[i], plain_marks)) return false;
    }
    return true;
}

}  // namespace

std::u32string code_points(PyObject* text) {
    const Py_ssize_t length = PyUnicode_GetLength(text);
    if (length < 0) py::raise();
    std::u32string points(static_cast<size_t>(length), U'\0');
    if (length > 0 && PyUnicode_AsUCS4(text, reinterpret_cast<Py_UCS4*>(points.data()), length, 0) == nullptr) {
        py::raise();
    }
    return points;
}

Object shell_word(PyObject* value, std::string_view plain_marks) {
    if (!PyUnicode_Check(value) || plain_text(value, plain_marks, false)) return Object::borrow(value);
    const std::string text = py::utf8(value);
    return word_object(value, text, shell::word(text, plain_marks));
}

Object shell_path(PyObject* value, std::string_view plain_marks) {
    if (!PyUnicode_Check(value) || plain_text(value, plain_marks, true)) return Object::borrow(value);
    const std::string text = py::utf8(value);
    return word_object(value, text, shell::path_word(text, plain_marks));
}

Object update_config(const Scope& s, Arguments a) {
    PyObject* section = a[0];
    PyObject* key = a[1];
    PyObject* value = a[2];
    PyObject* file = a[3];

    IniRewrite ini(s, file);
    Object parser_current = ini.read();
    Object section_current = py::getitem(parser_current, section);
    check_entry(s, parser_current, section, key, value);
    py::setitem(section_current, key, value);
    ini.write(parser_current);
    return py::none();
}

Object update_config_with_customer_key(const Scope& s, Arguments a) {
    PyObject* customer_key = a[0];
    PyObject* file = a[1];

    s.log_format(s.n.info, s.n.MSG_UPDATE_CUSTOMER_KEY, file);
    s.call(s.n.update_config, {s.n.agent, s.global(s.n.CONFIG_KEY_CUSTOMER), customer_key, file});
    return py::none();
}

Object populate_config_file(const Scope& s, Arguments a) {
    PyObject* file = a[0];
    PyObject* is_enterprise = a[1];
    PyObject* manifest_from_db = a[2];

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

Object add_default_section(const Scope& s, Arguments a) {
    PyObject* file = a[0];

    IniRewrite ini(s, file);
    Object parser_current = ini.read();
    Object parser_default = read_parser(s, s.global(s.n.QARVEL_TEMPLATE_FILE));
    py::setitem(parser_current, s.n.postgresql, py::getitem(parser_default, s.n.postgresql));
    s.log_format(s.n.info, s.n.MSG_ADD_DEFAULT_PLACEHOLDER, file);
    ini.write(parser_current);
    return py::none();
}

Object cleanup_manifest_file(const Scope& s, Arguments a) {
    PyObject* file = a[0];
    PyObject* preserve_server_key = a[1];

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

}  // namespace agent

namespace agent {
namespace {

using py::Object;

// One line that names the manifest, the line when there is one, and what to fix.
[[noreturn]] void refuse_manifest(PyObject* path, size_t line, const std::string& what) {
    if (line > 0) {
        PyErr_Format(PyExc_ValueError, "%S, line %zu: %s", path, line, what.c_str());
    } else {
        PyErr_Format(PyExc_ValueError, "%S: %s", path, what.c_str());
    }
    py::raise();
}

// The manifest's bytes, refused past `limit` before they are all read.
std::string read_limited(PyObject* path, size_t limit, dev_t& device, ino_t& inode) {
    Object fs_path = Object::steal(PyOS_FSPath(path));
    // Non-blocking: a FIFO put there since the path was tested must not hang the install.
    const int fd = ::open(fs_bytes(fs_path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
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
            refuse_manifest(path, 0, "larger than " + std::to_string(limit >> 20) +
                                         " MiB, the most that an input manifest may hold; give the agent "
                                         "configuration file itself");
        }
    }
}

// The runtime's INI reader over `text`: its own errors name `source` and the line.
Object parse(const Scope& s, const std::string& text, PyObject* source) {
    Object parser = py::call(py::attr(s.global(s.n.configparser), s.n.ConfigParser), {},
                             {{s.n.interpolation, Py_None}});
    py::call_method(parser, s.n.read_string, {py::from_utf8(text), source});
    return parser;
}

// What the reader holds, as its writer puts it down: equal exactly when sections, keys and values are.
Object written(PyObject* parser) {
    Object io = Object::steal(PyImport_ImportModule("io"));
    Object out = Object::steal(PyObject_CallMethod(io, "StringIO", nullptr));
    Object::steal(PyObject_CallMethod(parser, "write", "O", out.get()));
    return Object::steal(PyObject_CallMethod(out, "getvalue", nullptr));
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
    const manifest::Text text = manifest::decode(read_limited(path, max_size, device_, inode_));
    if (text.bad_line > 0) refuse_manifest(path, text.bad_line, "not UTF-8 text; save the file as UTF-8");

    // 3. What the reader itself refuses, with its line.
    Object parser = parse(s, text.utf8, path);

    // 4. The sections that an enterprise install writes into.
    if (enterprise_sections) {
        for (PyObject* section : {s.n.brennic.get(), s.n.nginx.get()}) {
            if (!py::truth(py::call_method(parser, s.n.has_section, {section}))) {
                refuse_manifest(path, 0, "an enterprise install needs its [" + py::utf8(section) +
                                             "] section; copy it from the configuration template");
            }
        }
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
        for (const std::string& key : keys_utf8) {
            if (!manifest::sed_blanks(lines[i].text, key, false)) continue;
            refuse_manifest(path, i + 1, "this line continues the value on line " + std::to_string(lines[i].owner + 1) +
                                             " but reads like a '" + key +
                                             " =' setting, which the install blanks; write that value on one line");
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
    if (!equal(written(parse(s, exact, path)), written(parser))) {
        refuse_manifest(path, 0, "its settings cannot be told apart line by line as the INI reader reads them; "
                                 "write each as 'key = value' on lines of its own");
    }
    rewrite_ = text.normalized || blanked_ != text.utf8;
}

bool InputManifest::is(PyObject* file) const {
    Object fs_path = Object::steal(PyOS_FSPath(file));
    struct stat status {};
    return ::stat(fs_bytes(fs_path).c_str(), &status) == 0 && status.st_dev == device_ && status.st_ino == inode_;
}

void InputManifest::prepare_blanking(PyObject* file) const {
    if (!rewrite_) return;
    IniRewrite(s_, file).write_text(blanked_);
}

}  // namespace agent
