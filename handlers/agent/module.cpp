// Start-up of the agent module, the table of its callables and the configured check.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "operations.hpp"

namespace agent {
namespace {

using py::Object;

enum class Default { None, False, True, UserConfigFile, ConfigFile };

struct Callable {
    FunctionSpec spec;
    std::vector<Default> defaults;  // of the last parameters, in order
};

// In the order in which start-up defines them.
const Callable callables[] = {
    {{"is_agent_configured",
      "Return True when the agent section of the monitoring configuration names the server, the "
      "customer key and the aggregator URL.",
      {},
      is_agent_configured},
     {}},
    {{"cleanup_manifest_file",
      "Blank the aggregator URL, version and, unless preserved, server key lines of an agent "
      "configuration file.",
      {"file", "preserve_server_key"},
      cleanup_manifest_file},
     {Default::False}},
    {{"update_config", "Set one key of one section of an agent configuration file.",
      {"section", "key", "value", "file"},
      update_config},
     {Default::UserConfigFile}},
    {{"update_config_with_customer_key",
      "Set the customer key in the agent section of an agent configuration file.",
      {"customer_key", "file"},
      update_config_with_customer_key},
     {Default::UserConfigFile}},
    {{"populate_config_file",
      "Fill an agent configuration file made from the template with the platform's settings.",
      {"file", "is_enterprise", "manifest_from_db"},
      populate_config_file},
     {Default::UserConfigFile, Default::True, Default::None}},
    {{"add_default_section",
      "Put the template's postgresql section into an agent configuration file.",
      {"file"},
      add_default_section},
     {Default::ConfigFile}},
    {{"install_rpm",
      "Fetch the agent's install script and run it with the customer key.",
      {"customer_key"},
      install_rpm},
     {}},
    {{"cleanup_for_cloning_vm",
      "Remove the agent's database, main configuration and cron files before the appliance is cloned.",
      {},
      cleanup_for_cloning_vm},
     {}},
    {{"post_agent_installation_task",
      "Run the tasks that make an installed agent operable on the appliance.",
      {"file", "configure_agent", "force"},
      post_agent_installation_task},
     {Default::True, Default::False}},
    {{"agent_refresh_config",
      "Refresh the configuration of the installed agent from the platform.",
      {"args"},
      agent_refresh_config},
     {}},
    {{"agent_install", "Install the monitoring agent on the appliance and, on request, configure it.",
      {"args"},
      agent_install},
     {}},
    {{"agent_uninstall", "Remove the monitoring agent from the appliance.", {"args"}, agent_uninstall}, {}},
    {{"agent_show_details", "Print the agent's settings as JSON.", {"args"}, agent_show_details}, {}},
    {{"agent_rebuild_metadata", "Have the installed agent rebuild its metadata.",
      {"args"},
      agent_rebuild_metadata},
     {}},
};

Object import(const char* name) { return Object::steal(PyImport_ImportModule(name)); }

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
        case Default::None: return py::none();
        case Default::False: return py::boolean(false);
        case Default::True: return py::boolean(true);
        case Default::UserConfigFile: return scope.global(scope.n.QARVEL_USER_CONFIG_FILE);
        case Default::ConfigFile: return scope.global(scope.n.QARVEL_CONFIG_FILE);
    }
    return py::none();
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
    for (const Callable& callable : callables) {
        Object defaults = Object::steal(PyTuple_New(static_cast<Py_ssize_t>(callable.defaults.size())));
        for (size_t i = 0; i < callable.defaults.size(); ++i) {
            Object value = default_value(scope, callable.defaults[i]);
            if (PyTuple_SetItem(defaults, static_cast<Py_ssize_t>(i), value.release()) < 0) py::raise();
        }
        Object function = make_function(type, module, callable.spec, std::move(defaults));
        bind.set(Object::steal(PyUnicode_InternFromString(callable.spec.name)), function);
    }
}

int exec_module(PyObject* module) {
    return py::guarded(
        [&] {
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

namespace {

bool keys_are_texts(PyObject* dict) {
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &position, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) return false;
    }
    return true;
}

// For an exact dict whose keys, and the required ones, are exact texts, hashing and comparing
// them runs no code of anyone's: looking the required keys up in it answers what the set test
// answers, with nothing else to see. Empty when that does not hold (the set test then runs).
template <size_t N>
std::optional<bool> has_texts(const Scope& s, PyObject* section, const std::array<PyObject*, N>& names) {
    if (!PyDict_CheckExact(section)) return std::nullopt;
    std::array<Object, N> required;
    for (size_t i = 0; i < N; ++i) {
        required[i] = s.global(names[i]);
        if (!PyUnicode_CheckExact(required[i])) return std::nullopt;
    }
    if (!keys_are_texts(section)) return std::nullopt;
    for (const Object& key : required) {
        const int present = PyDict_Contains(section, key);
        if (present < 0) py::raise();
        if (present == 0) return false;
    }
    return true;
}

}  // namespace

Object is_agent_configured(const Scope& s, Arguments) {
    Object config = s.global(s.n.qarvel_config);
    if (config.is_none()) return py::boolean(false);
    Object agent_config = py::call_method(config, s.n.get, {s.n.agent});
    if (agent_config.is_none()) return py::boolean(false);
    const std::array names{s.n.CONFIG_KEY_SERVER.get(), s.n.CONFIG_KEY_CUSTOMER.get(), s.n.CONFIG_KEY_AGGR_URL.get()};
    if (const std::optional<bool> present = has_texts(s, agent_config, names)) return py::boolean(*present);
    Object required = Object::steal(PySet_New(nullptr));
    for (PyObject* key : names) {
        if (PySet_Add(required, s.global(key)) < 0) py::raise();
    }
    Object keys = py::call_method(agent_config, s.n.keys);
    return py::boolean(py::truth(py::call_method(required, s.n.issubset, {keys})));
}

}  // namespace agent

PyMODINIT_FUNC PyInit_agent(void) { return PyModuleDef_Init(&agent::module_def); }
