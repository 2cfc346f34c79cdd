// Values and paths of Python as shell words: the quoting itself is shell::word's.
#include "shell_words.hpp"

#include <iterator>
#include <optional>

namespace agent {
namespace {

using py::Object;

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
    // Plain marks are ASCII: the text's own UTF-8, where it lends it, tells without a copy.
    if (const std::optional<std::string_view> utf8 = py::utf8_view(text)) {
        if (utf8->empty() || utf8->size() > 256 || (path && utf8->front() == '-')) return false;
        for (char c : *utf8) {
            if (static_cast<unsigned char>(c) >= 0x80 || !shell::plain(static_cast<unsigned char>(c), plain_marks)) {
                return false;
            }
        }
        return true;
    }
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

}  // namespace agent
