// The interpreter's side of the file locks: waiting without holding up other threads, Ctrl-C, and
// the command lock of the state-changing handlers.
#include <sys/file.h>

#include <cerrno>

#include "operations.hpp"

namespace agent {

using py::Object;

void raise_os_error(const files::Error& error, PyObject* filename) {
    if (error.errno_value() != 0) {
        errno = error.errno_value();
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename);
        py::raise();
    }
    Object exception = py::call(PyExc_OSError, {py::integer(EINVAL), py::text(error.message()), filename});
    py::raise_with(PyExc_OSError, exception);
}

void take_lock(files::Lock& lock, PyObject* filename, const std::function<void()>& waiting) {
    files::Error error = lock.try_take();
    if (!error) return;
    if (error.errno_value() != EWOULDBLOCK) raise_os_error(error, filename);
    waiting();
    for (;;) {
        PyThreadState* thread = PyEval_SaveThread();
        error = lock.take();
        PyEval_RestoreThread(thread);
        if (!error) return;
        if (error.errno_value() != EINTR) raise_os_error(error, filename);
        if (PyErr_CheckSignals() < 0) py::raise();
    }
}

namespace {

// Whether this thread holds the command lock: a handler that another calls (the refresh calls the
// rebuild) then takes nothing, with no system call at all.
thread_local bool command_lock_held = false;

}  // namespace

// The module's own file: it is there wherever the module is loaded, and on an appliance only
// root may write it. Only ever a lock on a file, while the INI rewrites lock directories, so the
// two never meet on one inode, and the order is always this one first. Start-up found the file.
CommandLock::CommandLock(const Scope& s) {
    if (command_lock_held) return;
    PyObject* path = s.state.own_file_name;
    if (files::Error error = lock_.open(s.state.own_file, O_RDONLY, files::Lock::untracked)) raise_os_error(error, path);
    take_lock(lock_, path, [&] { s.log(s.n.info, py::call_method(s.n.command_lock_wait, s.n.format, {path})); });
    command_lock_held = owner_ = true;
}

CommandLock::~CommandLock() {
    if (owner_) command_lock_held = false;
}

}  // namespace agent
