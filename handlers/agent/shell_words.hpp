// The shell unit's side that meets the interpreter: values and paths of Python as shell words.
#pragma once

#include <string>
#include <string_view>

#include "python.hpp"
#include "shell.hpp"

namespace agent {

// A text that the operator supplies, as one shell word (see shell::word). Anything else is handed
// back unchanged, so that joining it into a command line fails as Python's `+` fails.
py::Object shell_word(PyObject* value, std::string_view plain_marks);
// A path or location as one shell word that is no option (see shell::path_word); anything else
// unchanged, as above.
py::Object shell_path(PyObject* value, std::string_view plain_marks = shell::path_marks);

// The text's code points, lone surrogates among them.
std::u32string code_points(PyObject* text);

}  // namespace agent
