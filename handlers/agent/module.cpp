// Start-up of the agent module, the table of its callables and the configured check.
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

struct State {
    Names* names;
};

State& state_of(PyObject* module) { return *static_cast<State*>(PyModule_GetState(module)); }

Object import(const char* name) { return Object::steal(PyImport_ImportModule(name)); }

// The bindings of start-up, made in the module's namespace as Python's import statements make them.
class Binder {
public:
    explicit Binder(PyObject* globals) : globals_(globals) {}

    void set(PyObject* name, PyObject* value) {
        if (PyDict_SetItem(globals_, name, value) < 0) py::raise();
    }

    // from <module> import <names...>
    void from(PyObject* module, std::initializer_list<PyObject*> names) {
        for (PyObject* name : names) set(name, imported(module, name));
    }

    // from <module> import *
    void all(PyObject* module) {
        static const char* const all_name = "__all__";
        bool listed = true;
        Object names = Object::adopt(PyObject_GetAttrString(module, all_name));
        if (!names) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) py::raise();
            PyErr_Clear();
            listed = false;
            Object dict = Object::adopt(PyObject_GetAttrString(module, "__dict__"));
            if (!dict) {
                if (!PyErr_ExceptionMatches(PyExc_AttributeError)) py::raise();
                PyErr_SetString(PyExc_ImportError, "from-import-* object has no __dict__ and no __all__");
                py::raise();
            }
            names = Object::steal(PyMapping_Keys(dict));
        }
        for (Py_ssize_t i = 0;; ++i) {
            Object name = Object::adopt(PySequence_GetItem(names, i));
            if (!name) {
                if (!PyErr_ExceptionMatches(PyExc_IndexError)) py::raise();
                PyErr_Clear();
                return;
            }
            if (!PyUnicode_Check(name)) not_text(module, name, listed);
            if (!listed && private_name(name)) continue;
            set(name, py::attr(module, name));
        }
    }

private:
    // The attribute, else the submodule of that name already loaded, else the runtime's ImportError.
    static Object imported(PyObject* module, PyObject* name) {
        Object value = Object::adopt(PyObject_GetAttr(module, name));
        if (value) return value;
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) py::raise();
        PyErr_Clear();
        Object module_name = Object::adopt(PyObject_GetAttrString(module, "__name__"));
        if (module_name && PyUnicode_Check(module_name)) {
            Object full_name = Object::steal(PyUnicode_FromFormat("%U.%U", module_name.get(), name));
            PyObject* loaded = PyDict_GetItemWithError(PySys_GetObject("modules"), full_name);
            if (loaded != nullptr) return Object::borrow(loaded);
            if (PyErr_Occurred()) py::raise();
        } else {
            PyErr_Clear();
            module_name = py::text("<unknown module name>");
        }
        Object path = Object::adopt(PyModule_GetFilenameObject(module));
        PyErr_Clear();
        Object message = path ? Object::steal(PyUnicode_FromFormat("cannot import name %R from %R (%S)", name,
                                                                   module_name.get(), path.get()))
                              : Object::steal(PyUnicode_FromFormat("cannot import name %R from %R (unknown location)",
                                                                   name, module_name.get()));
        PyErr_SetImportError(message, module_name, path ? path.get() : nullptr);
        py::raise();
    }

    [[noreturn]] static void not_text(PyObject* module, PyObject* name, bool listed) {
        Object module_name = py::attr(module, Object::steal(PyUnicode_FromString("__name__")));
        Object type_name = py::attr(reinterpret_cast<PyObject*>(Py_TYPE(name)),
                                    Object::steal(PyUnicode_FromString("__name__")));
        PyErr_Format(PyExc_TypeError, "%s in %U.%s must be str, not %U", listed ? "Item" : "Key",
                     module_name.get(), listed ? "__all__" : "__dict__", type_name.get());
        py::raise();
    }

    static bool private_name(PyObject* name) {
        const Py_ssize_t length = PyUnicode_GetLength(name);
        if (length < 0) py::raise();
        return length > 0 && PyUnicode_ReadChar(name, 0) == '_';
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
    State& state = state_of(module);
    state.names = new Names();
    const Names& n = *state.names;
    PyObject* globals = PyModule_GetDict(module);
    const Scope scope(globals, n);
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

void free_module(void* module) {
    State& state = state_of(static_cast<PyObject*>(module));
    delete std::exchange(state.names, nullptr);
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "agent",
    "Installs, maintains and removes the monitoring service's agent on the appliance.",
    sizeof(State),
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    free_module,
};

}  // namespace

const Names& module_names(PyObject* module) { return *state_of(module).names; }

Object is_agent_configured(const Scope& s, Arguments) {
    Object config = s.global(s.n.qarvel_config);
    if (config.is_none()) return py::boolean(false);
    Object agent_config = py::call_method(config, s.n.get, {s.n.agent});
    if (agent_config.is_none()) return py::boolean(false);
    Object required = Object::steal(PySet_New(nullptr));
    for (PyObject* key : {s.n.CONFIG_KEY_SERVER.get(), s.n.CONFIG_KEY_CUSTOMER.get(), s.n.CONFIG_KEY_AGGR_URL.get()}) {
        if (PySet_Add(required, s.global(key)) < 0) py::raise();
    }
    Object keys = py::call_method(agent_config, s.n.keys);
    return py::boolean(py::truth(py::call_method(required, s.n.issubset, {keys})));
}

}  // namespace agent

PyMODINIT_FUNC PyInit_agent(void) { return PyModuleDef_Init(&agent::module_def); }
