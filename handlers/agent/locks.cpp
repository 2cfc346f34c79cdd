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
    Object message = py::text(error.message());
    Object exception = Object::steal(PyObject_CallFunction(PyExc_OSError, "iOO", EINVAL, message.get(), filename));
    PyErr_SetObject(PyExc_OSError, exception);
    py::raise();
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

// The module's own file: it is there wherever the module is loaded, and on an appliance only
// root may write it. Only ever a lock on a file, while the INI rewrites lock directories, so the
// two never meet on one inode, and the order is always this one first. It is looked up once (its
// name as text at start-up, in the names).
CommandLock::CommandLock(const Scope& s) {
    static const std::string file = files::own_file();
    PyObject* path = s.n.own_file;
    if (files::Error error = lock_.open(file, O_RDONLY)) raise_os_error(error, path);
    take_lock(lock_, path, [&] { s.log(s.n.info, py::call_method(s.n.command_lock_wait, s.n.format, {path})); });
}

}  // namespace agent
