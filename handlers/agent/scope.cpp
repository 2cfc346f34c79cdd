#include "scope.hpp"

#include <new>
#include <utility>

namespace agent {

using py::Object;

// clang-format off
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
// clang-format on

namespace {

ModuleState* storage_of(PyObject* module) { return static_cast<ModuleState*>(PyModule_GetState(module)); }

}  // namespace

State& make_state(PyObject* module) {
    ModuleState* storage = storage_of(module);
    if (storage == nullptr) py::raise();
    free_state(module);
    storage->state = new (storage->storage) State();
    return *storage->state;
}

void state_gone() {
    PyErr_SetString(PyExc_ReferenceError, "the agent module's state is gone");
    py::raise();
}

int traverse_state(PyObject* module, visitproc visit, void* arg) {
    ModuleState* storage = storage_of(module);
    if (storage == nullptr || storage->state == nullptr) return 0;
    int result = 0;
    storage->state->each([&](const Object& object) {
        if (result == 0 && object) result = visit(object.get(), arg);
    });
    return result;
}

// Clearing takes the state apart: nothing of it is of use once the module's cycles are broken.
int clear_state(PyObject* module) {
    free_state(module);
    return 0;
}

void free_state(void* module) {
    ModuleState* storage = storage_of(static_cast<PyObject*>(module));
    if (storage != nullptr && storage->state != nullptr) std::exchange(storage->state, nullptr)->~State();
}

Object Scope::own(PyObject* name) const {
    PyObject* value = PyDict_GetItemWithError(globals_, name);
    if (value == nullptr && PyErr_Occurred()) py::raise();
    return value != nullptr ? Object::borrow(value) : Object();
}

Object Scope::global(PyObject* name) const {
    if (PyObject* value = PyDict_GetItemWithError(globals_, name)) return Object::borrow(value);
    if (PyErr_Occurred()) py::raise();
    return builtin(name);
}

// The rest of global() for a name that the namespace does not bind.
Object Scope::builtin(PyObject* name) {
    PyObject* builtins = PyEval_GetBuiltins();
    PyObject* value = builtins != nullptr ? PyDict_GetItemWithError(builtins, name) : nullptr;
    if (value != nullptr) return Object::borrow(value);
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    py::raise();
}

}  // namespace agent

namespace agent {

Object Scope::format(PyObject* message, PyObject* argument) const {
    if (PyUnicode_CheckExact(message) && PyUnicode_CheckExact(argument)) {
        const SplitFormat* found = nullptr;
        for (const SplitFormat& split : state.formats) {
            if (split.format.get() == message) found = &split;
        }
        if (found == nullptr) {
            SplitFormat split{Object::borrow(message), Object(), Object()};
            py::split_plain_field(message, split.head, split.tail);
            SplitFormat& slot = state.formats[state.next_format++ % state.formats.size()];
            slot = std::move(split);
            found = &slot;
        }
        if (found->head) {
            return Object::steal(PyUnicode_Concat(Object::steal(PyUnicode_Concat(found->head, argument)), found->tail));
        }
    }
    return py::call_method(message, n.format, {argument});
}

}  // namespace agent
