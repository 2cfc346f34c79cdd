#include "secrets.hpp"

#include <algorithm>
#include <cstddef>
#include <string>

#include "mask.hpp"
#include "shell.hpp"
#include "shell_words.hpp"

namespace agent {
namespace {

using py::Object;
using Forms = std::vector<std::u32string>;

Object from_code_points(const std::u32string& points) {
    const int little = 1;
    int byteorder = *reinterpret_cast<const char*>(&little) == 1 ? -1 : 1;
    return Object::steal(PyUnicode_DecodeUTF32(reinterpret_cast<const char*>(points.data()),
                                               static_cast<Py_ssize_t>(points.size() * sizeof(char32_t)),
                                               "surrogatepass", &byteorder));
}

// The text between the quotes that repr(), ascii() and json.dumps() put around it.
Object inner(const Object& quoted) {
    if (!PyUnicode_Check(quoted)) return Object();
    const Py_ssize_t length = PyUnicode_GetLength(quoted);
    if (length < 2) return Object();
    return Object::steal(PyUnicode_Substring(quoted, 1, length - 1));
}

// The forms that the usual escapes give a text: repr's and ascii's, JSON's (ASCII or not), and
// backslashes doubled.
std::vector<Object> escaped(PyObject* text, PyObject* dumps) {
    std::vector<Object> out;
    out.push_back(inner(Object::steal(PyObject_Repr(text))));
    out.push_back(inner(Object::steal(PyObject_ASCII(text))));
    out.push_back(inner(py::call(dumps, {text})));
    out.push_back(inner(py::call(dumps, {text}, {{py::interned("ensure_ascii"), Py_False}})));
    Object backslash = py::text("\\"), doubled = py::text("\\\\");
    out.push_back(Object::steal(PyUnicode_Replace(text, backslash, doubled, -1)));
    return out;
}

void add_form(Forms& forms, PyObject* text) {
    if (text == nullptr || !PyUnicode_Check(text)) return;
    std::u32string points = code_points(text);
    if (points.size() < mask::min_piece) return;
    for (const std::u32string& known : forms) {
        if (known == points) return;
    }
    forms.push_back(std::move(points));
}

// Each secret as given, escaped once or twice (a repr inside JSON), and quoted for a shell.
Forms forms_of(const std::vector<Object>& secrets) {
    Forms forms;
    Object dumps = py::attr(py::import("json"), "dumps");
    for (const Object& secret : secrets) {
        add_form(forms, secret);
        for (const Object& once : escaped(secret, dumps)) {
            add_form(forms, once);
            if (!once) continue;
            for (const Object& twice : escaped(once, dumps)) add_form(forms, twice);
        }
        Object utf8 = Object::adopt(PyUnicode_AsUTF8String(secret));
        if (!utf8) {
            PyErr_Clear();  // a lone surrogate: no shell word was made of it either
            continue;
        }
        const std::string quoted = shell::word(PyBytes_AsString(utf8), "");
        add_form(forms, py::from_utf8(quoted));
    }
    return forms;
}

Object masked(PyObject* value, const Forms& forms);

Object masked_items(PyObject* sequence, const Forms& forms) {
    const bool is_tuple = PyTuple_Check(sequence);
    Object items = Object::steal(PySequence_List(sequence));
    bool changed = false;
    for (Py_ssize_t i = 0; i < PyList_Size(items); ++i) {
        PyObject* item = PyList_GetItem(items, i);
        Object now = masked(item, forms);
        if (now.get() == item) continue;
        changed = true;
        if (PyList_SetItem(items, i, now.release()) < 0) py::raise();
    }
    if (!changed) return Object::borrow(sequence);
    return is_tuple ? Object::steal(PyList_AsTuple(items)) : items;
}

Object masked(PyObject* value, const Forms& forms) {
    if (PyUnicode_Check(value)) {
        const std::u32string points = code_points(value);
        const std::u32string out = mask::apply(points, forms);
        return out == points ? Object::borrow(value) : from_code_points(out);
    }
    if (PyTuple_Check(value) || PyList_Check(value)) return masked_items(value, forms);
    return Object::borrow(value);
}

void mask_attribute(PyObject* error, const char* name, const Forms& forms) {
    Object value = Object::adopt(PyObject_GetAttrString(error, name));
    if (!value) {
        PyErr_Clear();
        return;
    }
    Object now = masked(value, forms);
    if (now.get() != value.get() && PyObject_SetAttrString(error, name, now) < 0) py::raise();
}

// Its arguments, the texts it keeps as attributes (a parser's message, a command line, its
// output, notes), an OS error's own fields, and the errors it was raised from.
void mask_error(PyObject* error, const Forms& forms, int depth) {
    if (error == nullptr || error == Py_None || depth > 8) return;
    mask_attribute(error, "args", forms);
    Object dict = Object::adopt(PyObject_GetAttrString(error, "__dict__"));
    if (!dict || !PyDict_Check(dict)) {
        PyErr_Clear();
    } else {
        Object items = Object::steal(PyDict_Items(dict));
        for (Py_ssize_t i = 0; i < PyList_Size(items); ++i) {
            PyObject* item = PyList_GetItem(items, i);
            PyObject* value = PyTuple_GetItem(item, 1);
            Object now = masked(value, forms);
            if (now.get() != value && PyDict_SetItem(dict, PyTuple_GetItem(item, 0), now) < 0) py::raise();
        }
    }
    if (PyObject_IsInstance(error, PyExc_OSError) == 1) {
        for (const char* name : {"strerror", "filename", "filename2"}) mask_attribute(error, name, forms);
    }
    PyErr_Clear();
    for (const char* name : {"__cause__", "__context__"}) {
        Object chained = Object::adopt(PyObject_GetAttrString(error, name));
        if (!chained) {
            PyErr_Clear();
            continue;
        }
        mask_error(chained, forms, depth + 1);
    }
}

}  // namespace

void Secrets::add(PyObject* value) {
    if (value == nullptr || !PyUnicode_Check(value)) return;
    if (count_ < first_.size()) {
        first_[count_] = Object::borrow(value);
    } else {
        more_.push_back(Object::borrow(value));
    }
    ++count_;
}

void Secrets::mask_pending() const {
    py::PendingError error;
    if (count_ != 0) {
        try {
            std::vector<Object> values(first_.begin(), first_.begin() + static_cast<std::ptrdiff_t>(std::min(count_, first_.size())));
            values.insert(values.end(), more_.begin(), more_.end());
            mask_error(error.value(), forms_of(values), 0);
        } catch (const py::PythonError&) {
            // Not masked, it must not pass: a plain error in its place says what happened.
            PyErr_Clear();
            PyErr_SetString(PyExc_RuntimeError, "an error that may quote a secret could not be masked");
            py::raise();
        }
    }
    error.restore();
}

}  // namespace agent
