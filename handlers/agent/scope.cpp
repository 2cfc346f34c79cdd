#include "scope.hpp"

namespace agent {

using py::Object;

Names::Names()
    :
#define AGENT_INIT_NAME(id) id(py::interned(#id)),
#define AGENT_INIT_TEXT(id, value) id(py::interned(value)),
      AGENT_IDENTIFIERS(AGENT_INIT_NAME) AGENT_TEXTS(AGENT_INIT_TEXT)
#undef AGENT_INIT_NAME
#undef AGENT_INIT_TEXT
      zero(py::integer(0)),
      one(py::integer(1)) {
}

Object Scope::global(PyObject* name) const {
    PyObject* value = PyDict_GetItemWithError(globals_, name);
    if (value == nullptr && !PyErr_Occurred()) {
        PyObject* builtins = PyEval_GetBuiltins();
        if (builtins != nullptr) value = PyDict_GetItemWithError(builtins, name);
    }
    if (value != nullptr) return Object::borrow(value);
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    py::raise();
}

}  // namespace agent
