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
      "Return True when the agent section of the monitoring configuration names the server, the\n"
      "customer key and the aggregator URL.\n"
      "\n"
      "Reads qarvel_config.get(\"agent\") and looks for the keys named by CONFIG_KEY_SERVER,\n"
      "CONFIG_KEY_CUSTOMER and CONFIG_KEY_AGGR_URL; False when no configuration is loaded or it\n"
      "has no agent section. Changes nothing; raises what qarvel_config raises.",
      {},
      is_agent_configured},
     {}},
    {{"cleanup_manifest_file",
      "Blank the aggregator URL, version and, unless preserved, server key lines of an agent\n"
      "configuration file.\n"
      "\n"
      "Runs one `sed -i \"s/^\\s*KEY *=.*$\"//g FILE` command line per key, in that order, through\n"
      "execute_cmd(cmd, True, logger=logger): each line that holds optional white space, the\n"
      "key, blanks and \"=\" becomes empty, and every other line stays as it is.\n"
      "preserve_server_key counts by its truth value. Returns None. Raises NameError for a\n"
      "missing CONFIG_KEY_* name and TypeError for a file or key that is not text, before any\n"
      "command runs, and what execute_cmd raises.",
      {"file", "preserve_server_key"},
      cleanup_manifest_file},
     {Default::False}},
    {{"update_config", 
      "Set one key of one section of an agent configuration file.\n"
      "\n"
      "Reads the file with configparser, sets section[key] = value and writes it anew:\n"
      "atomically, under a lock on its folder, with its mode and owner. Returns None. Raises\n"
      "KeyError for a section that the file lacks; ValueError, the file unchanged, for a key or\n"
      "value that would not read back as given; OSError for a file that cannot be read or\n"
      "replaced; and the parser's errors for a file that it cannot read.",
      {"section", "key", "value", "file"},
      update_config},
     {Default::UserConfigFile}},
    {{"update_config_with_customer_key",
      "Set the customer key in the agent section of an agent configuration file.\n"
      "\n"
      "Logs MSG_UPDATE_CUSTOMER_KEY and calls update_config(\"agent\", CONFIG_KEY_CUSTOMER,\n"
      "customer_key, file), which changes the file and raises as it does. Returns None.",
      {"customer_key", "file"},
      update_config_with_customer_key},
     {Default::UserConfigFile}},
    {{"populate_config_file",
      "Fill an agent configuration file made from the template with the platform's settings.\n"
      "\n"
      "Replaces the database password placeholder (with the stored manifest's password, else a\n"
      "new one) and the external-SME placeholder; on an enterprise instance also writes the\n"
      "nginx certificate path into [brennic] (when the appliance has one) and the console URL\n"
      "into [nginx]. Returns None. Raises what replace_placeholder and update_config raise:\n"
      "KeyError when an enterprise instance's file lacks [brennic] or [nginx].",
      {"file", "is_enterprise", "manifest_from_db"},
      populate_config_file},
     {Default::UserConfigFile, Default::True, Default::None}},
    {{"add_default_section",
      "Put the template's postgresql section into an agent configuration file.\n"
      "\n"
      "Replaces the file's [postgresql] section by the one of QARVEL_TEMPLATE_FILE, through the\n"
      "same atomic, locked rewrite as update_config. Returns None. Raises KeyError when the\n"
      "template has no [postgresql] section, and what the rewrite raises.",
      {"file"},
      add_default_section},
     {Default::ConfigFile}},
    {{"install_rpm",
      "Fetch the agent's install script and run it with the customer key.\n"
      "\n"
      "Fetches the script into TMP_DIR from [agent_installer] download_url of the monitoring\n"
      "configuration (else DEFAULT_AGENT_INSTALL_SCRIPT_URL), with `wget URL -O PATH`, or `cp`\n"
      "for an absolute path; checks its SHA-256 digest when install_script_sha256 is set; runs\n"
      "it with EXE_BASH, --customer-key and additional_install_args; removes the temporary\n"
      "folder. The script installs the agent's package and writes its main configuration.\n"
      "Returns None. Raises RuntimeError, nothing run, when the digest does not match or the\n"
      "script is no private regular file, and what the command runners raise (a failed download\n"
      "or install).",
      {"customer_key"},
      install_rpm},
     {}},
    {{"cleanup_for_cloning_vm",
      "Remove the agent's database, main configuration and cron files before the appliance is\n"
      "cloned.\n"
      "\n"
      "Logs MSG_FILE_REMOVE and runs `rm -f` on QARVEL_DB_FILE, QARVEL_CONFIG_FILE and\n"
      "QARVEL_CRON through execute_cmd as a best-effort command. Returns None. Raises what\n"
      "execute_cmd raises.",
      {},
      cleanup_for_cloning_vm},
     {}},
    {{"post_agent_installation_task",
      "Run the tasks that make an installed agent operable on the appliance.\n"
      "\n"
      "Writes the agent's package repository file and sudo rights, stages the custom\n"
      "countermeasures on an enterprise instance and, when configure_agent is true, writes the\n"
      "metrics checks from `file` (rewritten when force is true) and the agent's cron entry.\n"
      "Returns None. Raises what those tasks raise.",
      {"file", "configure_agent", "force"},
      post_agent_installation_task},
     {Default::True, Default::False}},
    {{"agent_refresh_config",
      "Refresh the configuration of the installed agent from the platform.\n"
      "\n"
      "Reads args.force and args.is_skip_rebuild_metadata. With force it first restores the\n"
      "template's [postgresql] section in the main configuration; then it fills in the\n"
      "platform's settings, stages the custom plugins, runs the post-installation tasks (the\n"
      "metrics checks rewritten with force) and, unless skipped, has the agent rebuild its\n"
      "metadata. Returns None. Ends the process with sys.exit(1), nothing changed, when the\n"
      "agent is not installed or not configured. Holds the command lock; raises what its steps\n"
      "raise.",
      {"args"},
      agent_refresh_config},
     {}},
    {{"agent_install", 
      "Install the monitoring agent on the appliance and, on request, configure it.\n"
      "\n"
      "Reads args.configure_agent, args.input_manifest, args.customer_key and\n"
      "args.preserve_server_key, none of them when the agent is installed and configured\n"
      "already: it then logs MSG_AGENT_INSTALLED and returns None. Otherwise it copies the\n"
      "template, or the input manifest, over the user configuration; blanks its aggregator URL,\n"
      "version and (unless preserved) server keys with all their lines; fills it in when\n"
      "configuring; stages the plugins; installs the agent's package with the customer key (the\n"
      "manifest's [agent] customer_key when it has one); runs the post-installation tasks; and\n"
      "stores the configuration as the platform's manifest on an enterprise instance that has\n"
      "none. Returns None. Ends the process with sys.exit(1), nothing changed, when the input\n"
      "manifest is not a regular file or there is no usable customer key (none, a line break or\n"
      "a NUL in it, longer than 4096 bytes). Raises, nothing changed, ValueError for an input\n"
      "manifest that is not UTF-8, is larger than 1 MiB, lacks [brennic] or [nginx] on an\n"
      "enterprise install, or whose keys cannot be blanked exactly as the INI reader reads\n"
      "them, and the INI reader's errors for one that it cannot read; later, what its steps\n"
      "raise. Holds the command lock.",
      {"args"},
      agent_install},
     {}},
    {{"agent_uninstall", 
      "Remove the monitoring agent from the appliance.\n"
      "\n"
      "Reads args.interactive, only when the agent is installed; otherwise it logs\n"
      "MSG_AGENT_NOT_INSTALLED and returns None. With interactive it asks for confirmation and\n"
      "ends the process with sys.exit(0), nothing changed, when the operator declines. Runs the\n"
      "agent's own uninstall, erases its package and deletes its system user. Returns None.\n"
      "Holds the command lock; raises what its commands raise.", {"args"}, agent_uninstall}, {}},
    {{"agent_show_details", 
      "Print the agent's settings as JSON.\n"
      "\n"
      "Reads no attribute of args. Prints the agent section of the monitoring configuration as\n"
      "json.dumps(section, indent=4, sort_keys=True), the customer key included. Returns None.\n"
      "Ends the process with sys.exit(1) when the agent is not installed or not configured.\n"
      "Changes nothing.", {"args"}, agent_show_details}, {}},
    {{"agent_rebuild_metadata", 
      "Have the installed agent rebuild its metadata.\n"
      "\n"
      "Reads no attribute of args. Logs MSG_AGENT_REBUILD_METADATA and runs the agent's program\n"
      "with --rebuild-metadata as the agent's user (sudo -u). Returns None. Ends the process\n"
      "with sys.exit(1), nothing changed, when the agent is not installed or not configured.\n"
      "Holds the command lock; raises what the command runner raises.",
      {"args"},
      agent_rebuild_metadata},
     {}},
};

struct State {
    Names* names;
};

State& state_of(PyObject* module) { return *static_cast<State*>(PyModule_GetState(module)); }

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
std::optional<bool> has_texts(const Scope& s, PyObject* section, std::initializer_list<PyObject*> names) {
    if (!PyDict_CheckExact(section)) return std::nullopt;
    std::array<Object, 3> required;
    size_t n = 0;
    for (PyObject* name : names) {
        required[n] = s.global(name);
        if (!PyUnicode_CheckExact(required[n++])) return std::nullopt;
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
    const auto names = {s.n.CONFIG_KEY_SERVER.get(), s.n.CONFIG_KEY_CUSTOMER.get(), s.n.CONFIG_KEY_AGGR_URL.get()};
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
