// Start-up of the agent module: the bindings in their order, then the callables that the subsystem
// files define, joined from their tables.
#include <initializer_list>
#include <string>
#include <vector>

#include "operations.hpp"

namespace agent {
namespace {

using py::import;
using py::Object;

// `__import__` for the statements that Binder runs: whatever they name, it is the module in hand.
// It loads nothing, so a name that is neither an attribute nor an already-loaded submodule fails.
PyObject* module_in_hand(PyObject* module, PyObject*) { return Object::borrow(module).release(); }

PyMethodDef module_in_hand_def = {"__import__", module_in_hand, METH_VARARGS, nullptr};

// The bindings of start-up, made by the runtime's own `from ... import` statements run over the
// module's namespace: the attribute else the loaded submodule, `__all__` else every name without a
// leading underscore, and every error with the runtime's type, wording and attributes, which change
// from version to version.
class Binder {
public:
    explicit Binder(PyObject* globals) : globals_(globals) {}

    void set(PyObject* name, PyObject* value) {
        if (PyDict_SetItem(globals_, name, value) < 0) py::raise();
    }

    // from <module> import <names...>
    void from(PyObject* module, std::initializer_list<PyObject*> names) {
        std::string statement = "from _ import ";
        for (PyObject* name : names) {
            if (name != *names.begin()) statement += ", ";
            statement += py::utf8(name);
        }
        run(module, statement);
    }

    // from <module> import *
    void all(PyObject* module) { run(module, "from _ import *"); }

private:
    // Runs the statement with the namespace as its locals and `module` as what it imports.
    void run(PyObject* module, const std::string& statement) {
        Object code = Object::steal(Py_CompileString((statement + "\n").c_str(), "<agent>", Py_file_input));
        Object builtins = Object::steal(PyDict_New());
        Object import = Object::steal(PyCFunction_NewEx(&module_in_hand_def, module, nullptr));
        if (PyDict_SetItemString(builtins, "__import__", import) < 0) py::raise();
        Object globals = Object::steal(PyDict_New());
        if (PyDict_SetItemString(globals, "__builtins__", builtins) < 0) py::raise();
        Object::steal(PyEval_EvalCode(code, globals, globals_));
    }

    PyObject* globals_;
};

Object default_value(const Scope& scope, Default kind) {
    switch (kind) {
        case Default::required: break;
        case Default::None: return py::none();
        case Default::False: return py::boolean(false);
        case Default::True: return py::boolean(true);
        case Default::UserConfigFile: return scope.global(scope.n.QARVEL_USER_CONFIG_FILE);
        case Default::ConfigFile: return scope.global(scope.n.QARVEL_CONFIG_FILE);
    }
    return py::none();
}

// The values of the parameters that have a default, captured now, as `__defaults__` holds them.
Object defaults_of(const Scope& scope, const Callable& callable) {
    size_t first = 0;
    while (first < callable.arity() && callable.fallbacks[first] == Default::required) ++first;
    Object defaults = Object::steal(PyTuple_New(static_cast<Py_ssize_t>(callable.arity() - first)));
    for (size_t i = first; i < callable.arity(); ++i) {
        if (callable.fallbacks[i] == Default::required) {
            PyErr_Format(PyExc_SystemError, "%s(): a parameter without a default follows one with", callable.name);
            py::raise();
        }
        Object value = default_value(scope, callable.fallbacks[i]);
        if (PyTuple_SetItem(defaults, static_cast<Py_ssize_t>(i - first), value.release()) < 0) py::raise();
    }
    return defaults;
}

// The subsystems' callables, each at its place in the order in which start-up defines them.
std::vector<const Callable*> in_order(std::initializer_list<Table> tables) {
    size_t count = 0;
    for (const Table& table : tables) count += table.count;
    std::vector<const Callable*> ordered(count, nullptr);
    for (const Table& table : tables) {
        for (size_t i = 0; i < table.count; ++i) {
            const Callable& callable = table.rows[i];
            if (callable.place >= count || ordered[callable.place] != nullptr) {
                PyErr_Format(PyExc_SystemError, "%s(): its place among the callables is taken or past the end",
                             callable.name);
                py::raise();
            }
            ordered[callable.place] = &callable;
            // Two parameters naming one member would leave another member unset.
            for (size_t later = 1; later < callable.arity(); ++later) {
                for (size_t earlier = 0; earlier < later; ++earlier) {
                    if (callable.slots[later] == callable.slots[earlier]) {
                        PyErr_Format(PyExc_SystemError, "%s(): two parameters fill one member", callable.name);
                        py::raise();
                    }
                }
            }
        }
    }
    return ordered;
}

void start_up(PyObject* module) {
    State& state = make_state(module);
    const Names& n = state.n;
    PyObject* globals = PyModule_GetDict(module);
    const Scope scope(globals, state);
    Binder bind(globals);

    bind.from(import("brennic.commonlibs.utils"),
              {n.execute_cmd, n.is_enterprise_instance, n.get_certificate_cn, n.get_mq_config, n.is_docker});
    bind.all(import("brennic.qarvel.utilities.consts"));
    bind.all(import("brennic.qarvel.utilities.message_constants"));
    bind.from(import("brennic.qarvel.utilities.config"), {n.qarvel_config});
    bind.from(import("brennic.qarvel.handlers.metrics"), {n.configure_metrics, n.get_nginx_cert_path});
    bind.all(import("brennic.qarvel.utilities.utils"));
    bind.from(import("brennic.qarvel.handlers.plugins"), {n.stage_custom_plugins});
    bind.from(import("brennic.qarvel.handlers.countermeasures"), {n.stage_custom_countermeasures});
    bind.from(import("brennic.qarvel.utilities.config"), {n.get_qarvel_logger});
    bind.from(import("brennic.commonlibs.utils"), {n.GenericConfigReader});
    bind.from(import("brennic.qarvel.handlers.shared_data"), {n.get_manifest_from_db, n.save_manifest_to_db});

    bind.set(n.logger, scope.call(n.get_qarvel_logger, {scope.global(n.dunder_name)}));

    bind.set(n.sys, import("sys"));
    bind.set(n.json, import("json"));
    bind.set(n.os, import("os"));
    bind.set(n.configparser, import("configparser"));

    // The admin tool's utilities live there on the appliance.
    py::call_method(py::attr(scope.global(n.sys), n.path), n.append, {n.scripts_dir});
    bind.from(import("brennicadm.utils"), {n.take_choice_input});

    bind.set(n.PLACEHOLDER_PG, n.placeholder_pg);
    bind.set(n.PLACEHOLDER_IS_EXTN_SME, n.placeholder_is_extn_sme);

    Object type = make_function_type(module);
    for (const Callable* callable : in_order({config_files_table, installation_table, maintenance_table})) {
        bind.set(py::interned(callable->name), make_function(type, module, *callable, defaults_of(scope, *callable)));
    }
}

int exec_module(PyObject* module) {
    return py::guarded(
        [&] {
            py::find_entry_points();
            start_up(module);
            return 0;
        },
        -1);
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "agent",
    "Installs, maintains and removes the monitoring service's agent on the appliance.",
    sizeof(ModuleState),
    nullptr,
    module_slots,
    traverse_state,
    clear_state,
    free_state,
};

}  // namespace
}  // namespace agent

PyMODINIT_FUNC PyInit_agent(void) { return PyModuleDef_Init(&agent::module_def); }
