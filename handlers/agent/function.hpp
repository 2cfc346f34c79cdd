// The module's function type: each callable of the module is one of these, and looks and binds
// its arguments like a Python function defined with `def`. It knows nothing of what the bodies do.
#pragma once

#include <array>

#include "python.hpp"

namespace agent {

constexpr size_t max_parameters = 4;

// The bound arguments, one per parameter, in the order of the signature. Borrowed: the caller
// holds them for the time of the call.
using Arguments = const std::array<PyObject*, max_parameters>&;

struct FunctionSpec;
// Runs the function described by `spec` in a module's namespace `globals`, with the module's state
// block (PyModule_GetState) at hand.
using Body = py::Object (*)(const FunctionSpec& spec, PyObject* globals, void* module_state, Arguments arguments);

struct FunctionSpec {
    const char* name;
    const char* doc;
    std::array<const char*, max_parameters> parameters;  // unused ones are nullptr
    Body body;

    size_t arity() const {
        size_t n = 0;
        while (n < max_parameters && parameters[n] != nullptr) ++n;
        return n;
    }
};

// Makes the type; one per module object.
py::Object make_function_type(PyObject* module);

// A new function of `type` that runs `spec.body` in `module`'s namespace. `defaults` is a tuple
// holding the values of the last parameters, as `__defaults__` shows them.
py::Object make_function(PyObject* type, PyObject* module, const FunctionSpec& spec, py::Object defaults);

}  // namespace agent
