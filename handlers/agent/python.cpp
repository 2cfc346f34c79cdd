#include "python.hpp"

#include <dlfcn.h>

// dlsym at the version that every glibc has (in libdl before 2.34, in libc from then on), rather
// than the one that the build machine's library defines by default.
__asm__(".symver dlsym,dlsym@GLIBC_2.2.5");

namespace py {

void raise() { throw PythonError{}; }

void raise_with(PyObject* type, PyObject* message) {
    PyErr_SetObject(type, message);
    raise();
}

Object none() { return Object::borrow(Py_None); }

Object boolean(bool value) { return Object::borrow(value ? Py_True : Py_False); }

Object integer(long value) { return Object::steal(PyLong_FromLong(value)); }

Object text(const char* utf8) { return Object::steal(PyUnicode_FromString(utf8)); }

Object text(std::string_view utf8) {
    return Object::steal(PyUnicode_FromStringAndSize(utf8.data(), static_cast<Py_ssize_t>(utf8.size())));
}

Object interned(const char* utf8) { return Object::steal(PyUnicode_InternFromString(utf8)); }

Object tuple(Args items) {
    Object result = Object::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (PyObject* item : items) {
        // PyTuple_SetItem steals the reference that `borrow` takes.
        if (PyTuple_SetItem(result, i++, Object::borrow(item).release()) < 0) raise();
    }
    return result;
}

Object list(Args items) {
    Object result = Object::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (PyObject* item : items) {
        if (PyList_SetItem(result, i++, Object::borrow(item).release()) < 0) raise();
    }
    return result;
}

Object attr(PyObject* object, PyObject* name) { return Object::steal(PyObject_GetAttr(object, name)); }

Object attr(PyObject* object, const char* name) { return Object::steal(PyObject_GetAttrString(object, name)); }

Object import(const char* name) { return Object::steal(PyImport_ImportModule(name)); }

namespace {

// The call entry points of newer interpreters, found in the running one by name: the binary keeps to
// the stable ABI of 3.9 and links none of them, so that it loads on 3.9 all the same. Their
// signatures are the documented ones, the same in every version that has them. PyObject_Vectorcall
// is there from 3.11 on, PyObject_VectorcallMethod from 3.9 on; where one is missing, a call takes
// the stable ABI's way (a tuple, and a dict for keywords).
Vectorcall vectorcall = nullptr;
Vectorcall vectorcall_method = nullptr;  // its first argument is the method's name
// For a call without keywords: PyObject_Vectorcall, else PyObject_VectorcallDict (from 3.9 on),
// whose last argument is a keyword dict and which, without one, calls the same way.
Vectorcall vectorcall_positional = nullptr;
// PyUnicode_AsUTF8AndSize, in every version's runtime, in the stable ABI from 3.10 on: a text's
// UTF-8 without a bytes object made for it.
using Utf8AndSize = const char* (*)(PyObject*, Py_ssize_t*);
Utf8AndSize utf8_and_size = nullptr;
// Whether the file system's encoding is UTF-8 with surrogate escapes, as os.fsencode has it on
// Linux: a path that is a str then is its UTF-8, unless it holds a lone surrogate.
bool fs_is_utf8 = false;

// Without an argument tuple: the runtime's small stack array. For at most max_stack_args arguments.
constexpr size_t max_stack_args = 6;
constexpr size_t max_keywords = 4;

// A null argument would end the call's arguments early: it fails the call instead.
PyObject* missing_argument() {
    PyErr_SetString(PyExc_SystemError, "a call was given no object for one of its arguments");
    return nullptr;
}

template <class Call>
PyObject* with_stack_args(Args args, Call&& call) {
    PyObject* a[max_stack_args] = {};
    size_t n = 0;
    for (PyObject* arg : args) {
        if (arg == nullptr) return missing_argument();
        a[n++] = arg;
    }
    switch (n) {
        case 0: return call(nullptr);
        case 1: return call(a[0], nullptr);
        case 2: return call(a[0], a[1], nullptr);
        case 3: return call(a[0], a[1], a[2], nullptr);
        case 4: return call(a[0], a[1], a[2], a[3], nullptr);
        case 5: return call(a[0], a[1], a[2], a[3], a[4], nullptr);
        default: return call(a[0], a[1], a[2], a[3], a[4], a[5], nullptr);
    }
}

// The arguments of one call through a Vectorcall entry: a free slot, `first` (the object whose
// method is called) when there is one, the positional arguments, the keywords' values; and the
// keywords' names.
class VectorArguments {
public:
    VectorArguments(PyObject* first, Args args, Keywords kwargs) {
        items_[0] = nullptr;
        if (first != nullptr) add(first);
        for (PyObject* arg : args) add(arg);
        positional_ = count_ - 1;
        if (kwargs.size() == 0) return;
        names_ = Object::steal(PyTuple_New(static_cast<Py_ssize_t>(kwargs.size())));
        Py_ssize_t i = 0;
        for (const Keyword& kw : kwargs) {
            add(kw.value);
            if (PyTuple_SetItem(names_, i++, Object::borrow(kw.name).release()) < 0) raise();
        }
    }
    static bool fits(Args args, Keywords kwargs) {
        return args.size() <= max_stack_args && kwargs.size() <= max_keywords;
    }
    // Null when an argument was null, which would end the call's arguments early.
    PyObject* call(Vectorcall entry, PyObject* callable) {
        if (missing_) return missing_argument();
        return entry(callable, items_ + 1, positional_ | vectorcall_arguments_offset, names_);
    }

private:
    void add(PyObject* item) {
        missing_ = missing_ || item == nullptr;
        items_[count_++] = item;
    }

    // Only the first count_ are set: the slot before the arguments, then the arguments.
    PyObject* items_[2 + max_stack_args + max_keywords];
    size_t count_ = 1;
    size_t positional_ = 0;
    bool missing_ = false;
    Object names_;
};

}  // namespace

void find_entry_points() {
    vectorcall = reinterpret_cast<Vectorcall>(dlsym(RTLD_DEFAULT, "PyObject_Vectorcall"));
    vectorcall_method = reinterpret_cast<Vectorcall>(dlsym(RTLD_DEFAULT, "PyObject_VectorcallMethod"));
    vectorcall_positional = vectorcall != nullptr
                                ? vectorcall
                                : reinterpret_cast<Vectorcall>(dlsym(RTLD_DEFAULT, "PyObject_VectorcallDict"));
    utf8_and_size = reinterpret_cast<Utf8AndSize>(dlsym(RTLD_DEFAULT, "PyUnicode_AsUTF8AndSize"));
    Object sys = import("sys");
    fs_is_utf8 = utf8(call_method(sys, interned("getfilesystemencoding"))) == "utf-8" &&
                 utf8(call_method(sys, interned("getfilesystemencodeerrors"))) == "surrogateescape";
}

namespace {

// A call that call() does not make itself: with keywords, with more arguments than its array
// holds, or on a runtime without either entry. Kept out of line, so that the common call saves
// no registers for it.
[[gnu::noinline]] Object call_otherwise(PyObject* callable, Args args, Keywords kwargs) {
    if (vectorcall != nullptr && VectorArguments::fits(args, kwargs)) {
        return Object::steal(VectorArguments(nullptr, args, kwargs).call(vectorcall, callable));
    }
    if (kwargs.size() == 0 && args.size() <= max_stack_args) {
        return Object::steal(with_stack_args(
            args, [callable](auto... a) { return PyObject_CallFunctionObjArgs(callable, a...); }));
    }
    Object positional = tuple(args);
    Object keywords;
    if (kwargs.size() != 0) {
        keywords = Object::steal(PyDict_New());
        for (const Keyword& kw : kwargs) {
            if (PyDict_SetItem(keywords, kw.name, kw.value) < 0) raise();
        }
    }
    return Object::steal(PyObject_Call(callable, positional, keywords));
}

// The same for call_method().
[[gnu::noinline]] Object call_method_otherwise(PyObject* object, PyObject* name, Args args, Keywords kwargs) {
    if (vectorcall_method != nullptr && object != nullptr && VectorArguments::fits(args, kwargs)) {
        return Object::steal(VectorArguments(object, args, kwargs).call(vectorcall_method, name));
    }
    if (kwargs.size() == 0 && args.size() <= max_stack_args) {
        return Object::steal(with_stack_args(
            args, [object, name](auto... a) { return PyObject_CallMethodObjArgs(object, name, a...); }));
    }
    return call(attr(object, name), args, kwargs);
}

// The common call, without keywords: `entry` given a free slot (for the callee to use, see
// vectorcall_arguments_offset), then `first` unless it is null, then at most max_stack_args `args`.
[[gnu::always_inline]] inline Object call_positional(Vectorcall entry, PyObject* callable, PyObject* first, Args args) {
    PyObject* items[2 + max_stack_args];
    items[0] = nullptr;
    size_t count = 0;
    if (first != nullptr) items[++count] = first;
    for (PyObject* arg : args) {
        if (arg == nullptr) return Object::steal(missing_argument());
        items[++count] = arg;
    }
    return Object::steal(entry(callable, items + 1, count | vectorcall_arguments_offset, nullptr));
}

}  // namespace

Object call(PyObject* callable, Args args, Keywords kwargs) {
    if (vectorcall_positional == nullptr || kwargs.size() != 0 || args.size() > max_stack_args) {
        return call_otherwise(callable, args, kwargs);
    }
    return call_positional(vectorcall_positional, callable, nullptr, args);
}

Object call_method(PyObject* object, PyObject* name, Args args, Keywords kwargs) {
    if (vectorcall_method == nullptr || object == nullptr || kwargs.size() != 0 || args.size() > max_stack_args) {
        return call_method_otherwise(object, name, args, kwargs);
    }
    return call_positional(vectorcall_method, name, object, args);
}

bool split_plain_field(PyObject* format, Object& head, Object& tail) {
    if (!PyUnicode_CheckExact(format)) return false;
    const Py_ssize_t length = PyUnicode_GetLength(format);
    if (length < 0) raise();
    const Py_ssize_t open = PyUnicode_FindChar(format, '{', 0, length, 1);
    const Py_ssize_t close = open < 0 ? open : PyUnicode_FindChar(format, '}', open + 1, length, 1);
    if (open < -1 || close < -1) raise();
    if (open < 0 || close < 0 || close - open > 2) return false;
    if (close - open == 2) {
        const Py_UCS4 index = PyUnicode_ReadChar(format, open + 1);
        if (index == static_cast<Py_UCS4>(-1) && PyErr_Occurred()) raise();
        if (index != '0') return false;
    }
    // The only braces of the format: none before the field, none after it.
    const Py_ssize_t other_open = PyUnicode_FindChar(format, '{', open + 1, length, 1);
    const Py_ssize_t early_close = PyUnicode_FindChar(format, '}', 0, open, 1);
    const Py_ssize_t late_close = PyUnicode_FindChar(format, '}', close + 1, length, 1);
    if (other_open < -1 || early_close < -1 || late_close < -1) raise();
    if (other_open != -1 || early_close != -1 || late_close != -1) return false;
    head = Object::steal(PyUnicode_Substring(format, 0, open));
    tail = Object::steal(PyUnicode_Substring(format, close + 1, length));
    return true;
}

Object getitem(PyObject* container, PyObject* key) { return Object::steal(PyObject_GetItem(container, key)); }

void setitem(PyObject* container, PyObject* key, PyObject* value) {
    if (PyObject_SetItem(container, key, value) < 0) raise();
}

bool truth(PyObject* object) {
    if (object == Py_True) return true;
    if (object == Py_False || object == Py_None) return false;
    int result = PyObject_IsTrue(object);
    if (result < 0) raise();
    return result != 0;
}

Object add(PyObject* left, PyObject* right) { return Object::steal(PyNumber_Add(left, right)); }

Object join(Args pieces) {
    // Exact texts join in one allocation, with the result `+` gives them; anything else (a text
    // subclass may have its own `+`) takes the runtime's `+` all along.
    bool exact = pieces.size() > 1;
    for (PyObject* p : pieces) exact = exact && PyUnicode_CheckExact(p);
    if (exact && pieces.size() == 2) return Object::steal(PyUnicode_Concat(*pieces.begin(), *(pieces.begin() + 1)));
    if (exact) return Object::steal(PyUnicode_Join(text(""), tuple(pieces)));
    auto piece = pieces.begin();
    Object joined = Object::borrow(*piece);
    for (++piece; piece != pieces.end(); ++piece) joined = add(joined, *piece);
    return joined;
}

std::string utf8(PyObject* text) {
    if (const std::optional<std::string_view> lent = utf8_view(text)) return std::string(*lent);
    Object bytes = Object::steal(PyUnicode_AsEncodedString(text, "utf-8", "surrogateescape"));
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(bytes, &data, &size) < 0) raise();
    return std::string(data, static_cast<size_t>(size));
}

Object from_utf8(const std::string& bytes) {
    return Object::steal(
        PyUnicode_Decode(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "utf-8", "surrogateescape"));
}

std::optional<std::string_view> utf8_view(PyObject* text) {
    if (utf8_and_size == nullptr || !PyUnicode_Check(text)) return std::nullopt;
    Py_ssize_t size = 0;
    const char* data = utf8_and_size(text, &size);
    if (data == nullptr) {
        PyErr_Clear();  // utf8() makes it, or raises the error again
        return std::nullopt;
    }
    return std::string_view(data, static_cast<size_t>(size));
}

std::string fs_path(PyObject* path) {
    if (fs_is_utf8 && PyUnicode_CheckExact(path)) {
        if (const std::optional<std::string_view> lent = utf8_view(path)) return std::string(*lent);
    }
    Object name = Object::steal(PyOS_FSPath(path));  // text or bytes
    Object bytes = PyBytes_Check(name) ? name : Object::steal(PyUnicode_EncodeFSDefault(name));
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(bytes, &data, &size) < 0) raise();
    return std::string(data, static_cast<size_t>(size));
}

Object from_fs(const std::string& path) {
    return Object::steal(PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
}

PendingError::PendingError() {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    type_ = Object::adopt(type);
    value_ = Object::adopt(value);
    traceback_ = Object::adopt(traceback);
}

void PendingError::restore() {
    PyErr_Restore(type_.release(), value_.release(), traceback_.release());
    raise();
}

Object enter(PyObject* manager) { return call(attr(manager, "__enter__")); }

void exit_with(PyObject* manager, const PendingError* error) {
    Object exit = attr(manager, "__exit__");
    if (error == nullptr) {
        call(exit, {Py_None, Py_None, Py_None});
    } else {
        call(exit, {error->type(), error->value(), error->traceback()});
    }
}

void exit_after(PyObject* manager, const PendingError& error) {
    try {
        exit_with(manager, &error);
    } catch (const PythonError&) {
        PendingError exit_error;
        if (exit_error.value() != Py_None && error.value() != Py_None) {
            // PyException_SetContext takes over the reference it is given.
            PyException_SetContext(exit_error.value(), Object::borrow(error.value()).release());
        }
        exit_error.restore();
    }
}

}  // namespace py
