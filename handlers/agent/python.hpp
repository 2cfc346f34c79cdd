// Our thin C++ layer over the C API: one owning handle, one exception type, calls and text joins
// that read like the Python they stand for.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace py {

// Thrown when a C API call has failed. The Python exception stays set until the boundary into the
// interpreter that catches this returns NULL or -1.
struct PythonError final : std::exception {
    const char* what() const noexcept override { return "a Python exception is set"; }
};

// Throws PythonError; for the places where we set the Python exception ourselves.
[[noreturn]] void raise();
// Sets `type` with `message` (an object: a text, or the exception's argument) and throws.
[[noreturn]] void raise_with(PyObject* type, PyObject* message);

// Owns one reference (or none). The only place in the module that releases references.
class Object {
public:
    Object() noexcept = default;
    // Takes over a new reference; a NULL result means the C API call failed.
    static Object steal(PyObject* p) {
        if (p == nullptr) raise();
        return Object(p);
    }
    // Takes over a new reference or NULL, when NULL is no error (an optional result).
    static Object adopt(PyObject* p) noexcept { return Object(p); }
    // Takes a reference of its own to a borrowed object.
    static Object borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Object(p);
    }
    Object(const Object& other) noexcept : p_(other.p_) { Py_XINCREF(p_); }
    Object(Object&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Object& operator=(Object other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~Object() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    operator PyObject*() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    bool is_none() const noexcept { return p_ == Py_None; }

private:
    explicit Object(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

struct Keyword {
    PyObject* name;
    PyObject* value;
};
using Args = std::initializer_list<PyObject*>;
using Keywords = std::initializer_list<Keyword>;

Object none();
Object boolean(bool value);
Object integer(long value);
Object text(const char* utf8);
Object text(std::string_view utf8);
Object interned(const char* utf8);
Object tuple(Args items);
Object list(Args items);

// Finds the running interpreter's newer call entry points (see python.cpp); once, at start-up.
void find_entry_points();

// The vectorcall protocol as the interpreter calls a callable of ours: the arguments in an array,
// the keywords' names in a tuple after the positional ones. Declared here as the C API declares it
// from 3.12 on; the stable ABI of 3.9 has the protocol, but not its names.
using Vectorcall = PyObject* (*)(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames);
// Set in nargsf when args[-1] may be overwritten for the time of the call.
constexpr size_t vectorcall_arguments_offset = size_t{1} << (8 * sizeof(size_t) - 1);
constexpr Py_ssize_t vectorcall_count(size_t nargsf) {
    return static_cast<Py_ssize_t>(nargsf & ~vectorcall_arguments_offset);
}
// The type flag that says its instances hold a Vectorcall at tp_vectorcall_offset.
constexpr unsigned long type_has_vectorcall = 1UL << 11;

Object attr(PyObject* object, PyObject* name);
Object attr(PyObject* object, const char* name);
Object import(const char* name);
Object call(PyObject* callable, Args args = {}, Keywords kwargs = {});
Object call_method(PyObject* object, PyObject* name, Args args = {}, Keywords kwargs = {});
Object getitem(PyObject* container, PyObject* key);
void setitem(PyObject* container, PyObject* key, PyObject* value);

// Splits an exact text around its one replacement field, when it holds one "{0}" or "{}" and no
// other brace: str.format then puts an exact text argument between `head` and `tail`, as it is.
// False for any other format, which str.format must see.
bool split_plain_field(PyObject* format, Object& head, Object& tail);

// The runtime's truth test and `+`.
bool truth(PyObject* object);
Object add(PyObject* left, PyObject* right);
// Joins the texts with `+`, left to right, so a piece that is not text fails as it would in Python.
Object join(Args pieces);

// The text's UTF-8 bytes; surrogate escapes from file names come back out as the bytes they stand
// for, so paths survive the round trip.
std::string utf8(PyObject* text);
Object from_utf8(const std::string& bytes);
// The UTF-8 that a str holds for itself, valid while it lives: nothing where the runtime does not
// lend it (a lone surrogate, a runtime without the entry point), which utf8() then makes.
std::optional<std::string_view> utf8_view(PyObject* text);

// A path (text, bytes or os.PathLike) as the bytes that the operating system sees, in the file
// system's encoding as `os.fsencode` gives them; and such bytes back as the text `os.fsdecode` gives.
std::string fs_path(PyObject* path);
Object from_fs(const std::string& path);

// Runs `body` inside `with manager as value:`, with the protocol's own calls, and hands `body`
// the value of `__enter__`. An error in `body` reaches `__exit__` and then the caller; a manager
// that would swallow it does not turn a failed body into a success.
template <class Body>
void with(PyObject* manager, Body&& body);

// The state of an exception raised by a failed call, to hand to `__exit__` or put back.
class PendingError {
public:
    PendingError();  // takes the exception that is set now
    PyObject* type() const { return type_ ? type_.get() : Py_None; }
    PyObject* value() const { return value_ ? value_.get() : Py_None; }
    PyObject* traceback() const { return traceback_ ? traceback_.get() : Py_None; }
    [[noreturn]] void restore();

private:
    Object type_, value_, traceback_;
};

Object enter(PyObject* manager);
void exit_with(PyObject* manager, const PendingError* error);
// `__exit__` after `error`; should `__exit__` itself fail, its error goes on with `error` as its context.
void exit_after(PyObject* manager, const PendingError& error);

template <class Body>
void with(PyObject* manager, Body&& body) {
    Object value = enter(manager);
    try {
        body(value);
    } catch (const PythonError&) {
        PendingError error;
        exit_after(manager, error);
        error.restore();
    }
    exit_with(manager, nullptr);
}

// Runs `body` at a boundary into the interpreter: no C++ exception gets through, each becomes the
// Python exception that says what went wrong.
template <class Body>
auto guarded(Body&& body, decltype(body()) failed) noexcept -> decltype(body()) {
    try {
        return body();
    } catch (const PythonError&) {
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception in the agent module");
    }
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without an exception set");
    return failed;
}

}  // namespace py
