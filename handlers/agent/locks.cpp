// The interpreter's side of the locks: the state folder they live in, waiting without holding up
// other threads, Ctrl-C, and the command lock of the state-changing handlers with its record of the
// work in progress.
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "operations.hpp"

namespace agent {

using py::Object;

namespace {

const char* const command_lock_file = "lock";
const char* const rewrite_lock_file = "rewrite.lock";
const char* const record_file = "pending";

// The command lock this thread holds, so that a command run inside another takes it once.
thread_local CommandLock* held_command_lock = nullptr;

// "process 1234 (agent_install)", from what the holder wrote into the lock file.
Object holder_of(const Scope& s, const files::PrivateFolder& folder) {
    std::string text;
    if (folder.read(command_lock_file, text)) return s.n.holder_unknown;
    const size_t blank = text.find(' ');
    const size_t end = text.find('\n');
    if (blank == 0 || blank == std::string::npos || end == std::string::npos || end < blank) return s.n.holder_unknown;
    return py::call_method(s.n.holder_process, s.n.format,
                           {py::text(text.substr(0, blank)), py::text(text.substr(blank + 1, end - blank - 1))});
}

}  // namespace

void raise_os_error(const files::Error& error, PyObject* filename) {
    if (error.errno_value() != 0) {
        errno = error.errno_value();
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename);
        py::raise();
    }
    Object exception = py::call(PyExc_OSError, {py::integer(EINVAL), py::text(error.message()), filename});
    py::raise_with(PyExc_OSError, exception);
}

// The wait polls rather than blocking in flock: the interpreter's handler of a signal only sets a
// flag, and a blocking call is interrupted only by a signal that arrives while it is under way, so one
// that came just before it (the waiting line's last instructions, say) would leave the wait stuck until
// another came. Checked before every slice, a signal ends the wait within one.
void take_lock(files::Lock& lock, PyObject* filename, const std::function<void()>& waiting) {
    files::Error error = lock.try_take();
    if (!error) return;
    if (error.errno_value() != EWOULDBLOCK) raise_os_error(error, filename);
    waiting();
    for (;;) {
        if (PyErr_CheckSignals() < 0) py::raise();
        PyThreadState* thread = PyEval_SaveThread();
        const timespec slice{0, 10L * 1000 * 1000};
        nanosleep(&slice, nullptr);  // a signal cuts it short
        error = lock.try_take();
        PyEval_RestoreThread(thread);
        if (!error) return;
        if (error.errno_value() != EWOULDBLOCK) raise_os_error(error, filename);
    }
}

namespace {

// The module's own folder: it needs nothing from the platform.
const char* const default_state_folder = "/var/lib/brennic-qarvel-agent";

// Where the state folder is, and the name to show for it: the namespace's QARVEL_STATE_DIR when it
// holds one (a sandbox's, under its root, so two sandboxes never wait for each other), else the
// default. Looked up in the namespace alone: a built-in of that name is no setting of ours.
Object state_folder_name(const Scope& s, std::string& path) {
    Object name = s.own(s.n.QARVEL_STATE_DIR);
    if (!name) name = py::from_fs(default_state_folder);
    path = py::fs_path(name);
    return name;
}

}  // namespace

void open_state_folder(const Scope& s, files::PrivateFolder& folder) {
    std::string path;
    Object name = state_folder_name(s, path);
    if (files::Error error = folder.open(path, true)) raise_os_error(error, name);
}

void take_rewrite_lock(const Scope& s, files::Rewrite& rewrite, PyObject* target) {
    files::PrivateFolder state;
    open_state_folder(s, state);
    Object lock_path = py::from_fs(state.path_of(rewrite_lock_file));
    if (files::Error error = rewrite.open_lock(state, rewrite_lock_file)) {
        raise_os_error(error, error.errno_value() == ELOOP ? target : lock_path.get());
    }
    take_lock(rewrite.lock(), lock_path, [] {});
}

files::Record read_record(const Scope& s, const files::PrivateFolder& folder) {
    std::string text;
    files::Record record;
    const files::Error error = folder.read(record_file, text);
    if (error.errno_value() == ENOENT) return record;
    Object path = py::from_fs(folder.path_of(record_file));
    if (error) raise_os_error(error, path);
    if (!files::Record::parse(text, record) || !record.has("command")) {
        py::raise_with(PyExc_RuntimeError, py::call_method(s.n.msg_not_a_record, s.n.format, {path}));
    }
    return record;
}

// Only ever a lock on a file of our own, in the state folder that only we can write: nobody else can
// open it, let alone hold it; and it is the same file whatever becomes of the module's file.
CommandLock::CommandLock(const Scope& s, const char* command) {
    if (held_command_lock != nullptr) {
        outer_ = held_command_lock;
        return;
    }
    open_state_folder(s, folder_);
    pid_ = std::to_string(getpid());
    Object path = py::from_fs(folder_.path_of(command_lock_file));
    if (files::Error error = lock_.open_in(folder_, command_lock_file)) raise_os_error(error, path);
    take_lock(lock_, path, [&] {
        Object holder = holder_of(s, folder_);
        s.log(s.n.info, py::call_method(s.n.command_lock_wait, s.n.format, {path, holder}));
    });
    // For whoever waits next: who holds it.
    if (files::Error error = lock_.describe(pid_ + " " + command + "\n")) raise_os_error(error, path);
    held_command_lock = this;
}

CommandLock::~CommandLock() {
    if (held_command_lock == this) held_command_lock = nullptr;
}

files::Record CommandLock::pending(const Scope& s) const { return read_record(s, root().folder_); }

void CommandLock::record(files::Record work) const {
    const CommandLock& root_lock = root();
    work.set("pid", root_lock.pid_);
    const files::PrivateFolder& folder = root_lock.folder_;
    if (files::Error error = folder.write(record_file, work.text(), root_lock.pid_)) {
        raise_os_error(error, py::from_fs(folder.path_of(record_file)));
    }
}

void CommandLock::clear() const {
    const files::PrivateFolder& folder = root().folder_;
    if (files::Error error = folder.remove(record_file)) raise_os_error(error, py::from_fs(folder.path_of(record_file)));
}

Object running_holder(const Scope& s) {
    std::string path, text;
    state_folder_name(s, path);
    files::PrivateFolder folder;
    if (folder.open(path, false) || folder.read(command_lock_file, text)) return Object();
    const size_t blank = text.find(' ');
    const size_t end = text.find('\n');
    if (blank == std::string::npos || end == std::string::npos || end < blank) return Object();
    const std::string pid = text.substr(0, blank);
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == std::to_string(getpid())) {
        return Object();
    }
    // Whether the holder lives is whether the lock is held: a process id says nothing once its holder
    // has died with its PID namespace, where another process may have that id now. Whoever holds it
    // meets the record first.
    bool held = false;
    if (files::Lock::held_by_another(folder, command_lock_file, held) || !held) return Object();
    return py::call_method(s.n.holder_process, s.n.format, {py::text(pid), py::text(text.substr(blank + 1, end - blank - 1))});
}

files::Record unfinished_work(const Scope& s) {
    std::string path;
    Object name = state_folder_name(s, path);
    files::PrivateFolder folder;
    const files::Error error = folder.open(path, false);
    // Missing, or the folder of the user who runs the commands (root) read by another: nothing of
    // this user's was left unfinished.
    if (error.errno_value() == ENOENT || error.errno_value() == EACCES || error == files::refusal::foreign_owner) {
        return {};
    }
    if (error) raise_os_error(error, name);
    return read_record(s, folder);
}

}  // namespace agent
