// The agent's INI files: key update, population, default-section merge, manifest key cleanup.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "operations.hpp"

namespace agent {
namespace {

using py::Object;

[[noreturn]] void raise_os_error(PyObject* filename) {
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename);
    py::raise();
}

std::string directory_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file that `path` finally names once symbolic links are followed; it need not exist.
// Empty after too many links, as the kernel would give up on them.
std::string final_target(std::string path) {
    for (int links = 0; links < 40; ++links) {
        struct stat status {};
        if (lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return path;
        std::string link(4096, '\0');
        const ssize_t length = readlink(path.c_str(), link.data(), link.size());
        if (length < 0) return path;
        link.resize(static_cast<size_t>(length));
        path = link.front() == '/' ? link : directory_of(path) + "/" + link;
    }
    return "";
}

mode_t current_umask() {
    if (FILE* status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        unsigned mask = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, status) != nullptr) {
            found = std::sscanf(line, "Umask: %o", &mask) == 1;
        }
        std::fclose(status);
        if (found) return static_cast<mode_t>(mask);
    }
    const mode_t mask = umask(022);
    umask(mask);
    return mask;
}

// An exclusive advisory lock on a directory, held from construction to destruction. The
// directory rather than the file: the file is replaced by rename, and may not exist yet.
// Reentrant within a thread: code called during a rewrite (a log handler, say) may rewrite another
// file of the same directory, and must not wait for the lock its own thread holds.
class DirectoryLock {
public:
    explicit DirectoryLock(const std::string& directory) {
        fd_ = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0) return;  // nothing there to guard; reading and writing will say why
        struct stat status {};
        if (fstat(fd_, &status) != 0 || held_by_this_thread(status)) {
            release();
            return;
        }
        for (;;) {
            // Another command may hold it for a while: let other threads run meanwhile.
            PyThreadState* thread = PyEval_SaveThread();
            const int result = flock(fd_, LOCK_EX);
            const int error = errno;
            PyEval_RestoreThread(thread);
            if (result == 0) break;
            if (error != EINTR) {
                release();
                return;
            }
            if (PyErr_CheckSignals() < 0) {
                release();
                py::raise();
            }
        }
        id_ = {status.st_dev, status.st_ino};
        held().push_back(id_);
    }
    ~DirectoryLock() {
        if (fd_ < 0) return;
        auto& ids = held();
        for (auto id = ids.begin(); id != ids.end(); ++id) {
            if (*id == id_) {
                ids.erase(id);
                break;
            }
        }
        release();  // closing releases the lock
    }
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;

private:
    using Id = std::pair<dev_t, ino_t>;

    static std::vector<Id>& held() {
        thread_local std::vector<Id> directories;
        return directories;
    }
    static bool held_by_this_thread(const struct stat& status) {
        const Id id{status.st_dev, status.st_ino};
        for (const Id& held_id : held()) {
            if (held_id == id) return true;
        }
        return false;
    }
    void release() {
        ::close(fd_);
        fd_ = -1;
    }

    int fd_ = -1;
    Id id_{};
};

// The temporary file beside the target; removed unless it has replaced the target.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::string& target) : path_(directory_of(target) + "/." + base_of(target) + ".XXXXXX") {
        fd_ = mkostemp(path_.data(), O_CLOEXEC);
    }
    ~TemporaryFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!committed_ && fd_ >= 0) ::unlink(path_.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    bool replace(const std::string& target) {
        committed_ = ::rename(path_.c_str(), target.c_str()) == 0;
        return committed_;
    }

private:
    std::string path_;
    int fd_ = -1;
    bool committed_ = false;
};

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
        : s_(s),
          file_(Object::borrow(file)),
          fs_path_(Object::steal(PyOS_FSPath(file))),
          target_(final_target(fs_bytes(fs_path_))),
          lock_(target_.empty() ? std::string(".") : directory_of(target_)) {}

    Object read() const { return read_parser(s_, file_); }

    void write(PyObject* parser) const {
        if (target_.empty()) {
            errno = ELOOP;
            raise_os_error(fs_path_);
        }
        TemporaryFile temporary(target_);
        if (temporary.fd() < 0) raise_os_error(fs_path_);
        keep_mode_and_owner(temporary.fd());

        Object file = s_.call(s_.n.open, {from_fs(temporary.path()), s_.n.mode_write});
        py::with(file, [&](PyObject* configfile) {
            check_opened(configfile, temporary.fd());
            py::call_method(parser, s_.n.write, {configfile});
        });
        if (fsync(temporary.fd()) != 0 || !temporary.replace(target_)) raise_os_error(fs_path_);
        sync_directory();
    }

private:
    static std::string fs_bytes(PyObject* path) {
        Object bytes = PyBytes_Check(path) ? Object::borrow(path) : Object::steal(PyUnicode_EncodeFSDefault(path));
        char* data = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_AsStringAndSize(bytes, &data, &size) < 0) py::raise();
        return std::string(data, static_cast<size_t>(size));
    }

    static Object from_fs(const std::string& path) {
        return Object::steal(PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
    }

    // The new file gets the old one's permission bits (and owner, when we may give it), or those
    // that creating it with open() would have given.
    void keep_mode_and_owner(int fd) const {
        struct stat old {};
        const bool exists = ::stat(target_.c_str(), &old) == 0;
        const mode_t mode = exists ? (old.st_mode & 07777) : (0666 & ~current_umask());
        if (fchmod(fd, mode) != 0) raise_os_error(fs_path_);
        if (exists && geteuid() == 0 && fchown(fd, old.st_uid, old.st_gid) != 0) raise_os_error(fs_path_);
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

    void sync_directory() const {
        const int fd = ::open(directory_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return;
        fsync(fd);  // best effort: the rename is done, and durable on most file systems already
        ::close(fd);
    }

    const Scope& s_;
    Object file_;
    Object fs_path_;
    std::string target_;
    DirectoryLock lock_;
};

}  // namespace

Object shell_word(PyObject* value, std::string_view plain_marks) {
    if (!PyUnicode_Check(value)) return Object::borrow(value);
    return py::from_utf8(shell::word(py::utf8(value), plain_marks));
}

Object update_config(const Scope& s, Arguments a) {
    PyObject* section = a[0];
    PyObject* key = a[1];
    PyObject* value = a[2];
    PyObject* file = a[3];

    const IniRewrite ini(s, file);
    Object parser_current = ini.read();
    py::setitem(py::getitem(parser_current, section), key, value);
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

    const IniRewrite ini(s, file);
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
        Object cmd = py::join({s.n.sed_head, key_to_remove, s.n.sed_tail, shell_word(file, shell::path_marks)});
        s.call(s.n.execute_cmd, {cmd, Py_True}, {{s.n.logger, s.global(s.n.logger)}});
    }
    return py::none();
}

}  // namespace agent
