// What an operation sees when it runs: the module's namespace at that moment, and the names it
// looks up there, interned once at start-up.
#pragma once

#include <array>
#include <string>

#include "python.hpp"

namespace agent {

// The name tables are laid out by hand, one column of backslashes.
// clang-format off
// Names whose text is the identifier itself.
#define AGENT_IDENTIFIERS(X)                                                                        \
    /* bound at start-up */                                                                         \
    X(execute_cmd) X(is_enterprise_instance) X(get_certificate_cn) X(get_mq_config) X(is_docker)    \
    X(qarvel_config) X(configure_metrics) X(get_nginx_cert_path) X(stage_custom_plugins)            \
    X(stage_custom_countermeasures) X(get_qarvel_logger) X(GenericConfigReader)                     \
    X(get_manifest_from_db) X(save_manifest_to_db) X(logger) X(sys) X(json) X(os) X(configparser)   \
    X(take_choice_input) X(io) X(PLACEHOLDER_PG) X(PLACEHOLDER_IS_EXTN_SME)                               \
    /* from the wildcard imports */                                                                 \
    X(QARVEL_USER_CONFIG_FILE) X(QARVEL_CONFIG_FILE) X(QARVEL_TEMPLATE_FILE) X(QARVEL_DB_FILE)      \
    X(QARVEL_CRON) X(QARVEL_USER) X(QARVEL_AGENT_PY) X(EXE_PYTHON) X(EXE_BASH) X(RPM_NAME)          \
    X(TMP_DIR) X(DEFAULT_AGENT_INSTALL_SCRIPT_URL) X(CONFIG_KEY_SERVER)                             \
    X(CONFIG_KEY_CUSTOMER) X(CONFIG_KEY_AGGR_URL) X(CONFIG_KEY_VERSION)                             \
    X(MSG_ADD_DEFAULT_PLACEHOLDER) X(MSG_AGENT_INSTALL) X(MSG_AGENT_INSTALLED)                      \
    X(MSG_AGENT_INSTALL_SUCCESS) X(MSG_AGENT_NOT_CONFIGURED) X(MSG_AGENT_NOT_INSTALLED)             \
    X(MSG_AGENT_REBUILD_METADATA) X(MSG_AGENT_UNINSTALL) X(MSG_AGENT_UNINSTALL_SUCCESS)             \
    X(MSG_AGENT_UNINSTALL_WARN) X(MSG_FILE_DOES_NOT_EXIST) X(MSG_FILE_REMOVE) X(MSG_POPULATE_FILE)  \
    X(MSG_UPDATE_CUSTOMER_KEY) X(MSG_UPDATE_NGINX_CERT_KEY) X(MSG_UPDATE_NGINX_CONSOLE_URL_KEY)     \
    X(is_agent_installed) X(assign_perms) X(assign_sudoers) X(create_temp_dir) X(cleanup_temp_dir)  \
    X(run_with_tee) X(replace_placeholder) X(generate_random_password) X(get_fqdn)                  \
    X(create_qarvel_repo_file) X(create_qarvel_cron)                                                \
    /* looked up only if the namespace holds it: where the module keeps its state */                \
    X(QARVEL_STATE_DIR) X(QARVEL_METRICS_CONFIG_FILE)                                               \
    /* the module's own callables, when one calls another */                                        \
    X(is_agent_configured) X(cleanup_manifest_file) X(update_config)                                \
    X(update_config_with_customer_key) X(populate_config_file) X(add_default_section)               \
    X(install_rpm) X(cleanup_for_cloning_vm) X(post_agent_installation_task)                        \
    X(agent_rebuild_metadata)                                                                       \
    /* built-ins */                                                                                 \
    X(open) X(print)                                                                                \
    /* attributes, keywords and argument attributes */                                              \
    X(get) X(keys) X(issubset) X(info) X(warning) X(error) X(debug) X(format) X(ConfigParser)       \
    X(read) X(write) X(path) X(isfile) X(exit) X(reader_ini) X(lower) X(strip) X(dumps) X(append) X(startswith)      \
    X(indent) X(sort_keys) X(msg) X(validation_msg) X(force) X(configure_agent) X(input_manifest)   \
    X(customer_key) X(preserve_server_key) X(interactive) X(is_skip_rebuild_metadata)               \
    /* section and key names of the agent's files and the monitoring configuration */               \
    X(agent) X(postgresql) X(password) X(agent_installer) X(download_url)                           \
    X(additional_install_args) X(install_script_sha256) X(brennic) X(brennic_nginx_cert) X(nginx)   \
    X(console_url) X(root) X(yes)                                                                   \
    /* checks of what the module writes and runs, and of an input manifest */                       \
    X(has_option) X(fileno) X(hexdigest) X(read_string) X(interpolation) X(remove_option)           \
    X(has_section) X(add_section) X(sections) X(default_section) X(getvalue)

// Texts that are not identifiers: literal pieces of commands, values and messages.
#define AGENT_TEXTS(X)                                                                              \
    X(dunder_name, "__name__")                                                                      \
    X(scripts_dir, "/opt/brennic/scripts/")                                                         \
    X(placeholder_pg, "@@PASSWORD_QARVEL_PG@@")                                                     \
    X(placeholder_is_extn_sme, "@@IS_EXTERNAL_SME@@")                                               \
    X(text_false, "false")                                                                          \
    X(text_true, "true")                                                                            \
    X(empty, "")                                                                                    \
    X(blank, " ")                                                                                   \
    X(slash, "/")                                                                                   \
    X(mode_write, "w")                                                                              \
    X(console_url_format, "https://{0}")                                                            \
    X(confirm_prompt, "Do you want to continue? (yes/no):")                                         \
    X(sed_head, "sed -i \"s/^\\s*")                                                                 \
    X(sed_tail, " *=.*$\"//g ")                                                                     \
    X(cmd_cp, "cp ")                                                                                \
    X(cmd_wget, "wget ")                                                                            \
    X(wget_output, " -O ")                                                                          \
    X(script_name, "/qarvel_agent_install.sh")                                                      \
    X(customer_key_option, " --customer-key ")                                                      \
    X(additional_args_open, "additional args [")                                                    \
    X(additional_args_close, "]")                                                                   \
    X(cmd_rm, "rm -f ")                                                                             \
    X(uninstall_options, " --uninstall --remove-instance")                                          \
    X(cmd_rpm_erase, "rpm -e --noscripts ")                                                         \
    X(cmd_userdel, "userdel -r ")                                                                   \
    X(msg_still_installed,                                                                          \
      "the package {0!s} is still installed after its erase: the uninstall did not finish; the next " \
      "install, uninstall, refresh or metadata rebuild finishes it first")                          \
    X(msg_install_not_installed,                                                                    \
      "the agent's package {0!s} is not installed after its install script ran: the install did "  \
      "not finish; the next install finishes it")                                                   \
    X(msg_install_key_not_in,                                                                       \
      "{0!s} does not hold the customer key that the install was given: the install did not "      \
      "finish; the next install finishes it")                                                       \
    X(msg_install_passwords_differ,                                                                 \
      "{0!s} and {1!s} hold different database passwords: the install did not finish; the next "   \
      "install finishes it")                                                                        \
    X(msg_container_without_package,                                                                \
      "the agent's package {0!s} is not installed, and on a container appliance it comes with the " \
      "container's image, which an install does not install; nothing was changed: recreate the "   \
      "container from its image, then install the agent")                                          \
    X(msg_container_finished_without_package,                                                       \
      "the agent's package {0!s} is not installed: the unfinished work it found is done now, "     \
      "and on a container appliance the package comes with the container's image, which an "  \
      "install does not install: recreate the container from its image, then install the agent")  \
    X(msg_container_without_instance,                                                               \
      "{0!s} is not there, and on a container appliance it comes with the container's image, "      \
      "which an install does not bring back once an install for cloning or an uninstall has "       \
      "removed it: recreate the container from its image, then install the agent")                  \
    X(msg_left_after_uninstall,                                                                     \
      "{0!s} is still there after the uninstall: the uninstall did not finish; the next install, "  \
      "uninstall, refresh or metadata rebuild finishes it first")                                   \
    X(msg_refresh_needs_section,                                                                    \
      "{0!s} has no [{1!s}] section, which a refresh on an enterprise instance writes into; "        \
      "nothing was changed: add an empty [{1!s}] section to it, then refresh again")                \
    X(msg_key_percent,                                                                              \
      "the customer key holds a '%' that the agent's configuration cannot take (the INI reader "   \
      "starts a reference there); nothing was installed")                                           \
    X(msg_uninstall_instead, "{0}: the uninstall removes the agent instead")                      \
    X(msg_in_progress, "{0} is running now; what is shown may change when it ends")                \
    X(cmd_sudo, "sudo -u ")                                                                         \
    X(rebuild_option, " --rebuild-metadata")                                                        \
    X(manifest_without_key,                                                                         \
      "The input manifest {0} has no customer key in its [agent] section, and none was given")     \
    X(no_customer_key, "No customer key was given; nothing was installed")                         \
    X(refused_customer_key,                                                                         \
      "The customer key holds a line break, a NUL or characters that cannot be encoded; nothing "   \
      "was installed")                                                                              \
    X(long_customer_key,                                                                            \
      "The customer key is longer than 4096 bytes, the most that a key may hold; nothing was "      \
      "installed")                                                                                  \
    X(command_lock_wait, "Waiting for another agent command to finish: {1} holds the lock on {0}")  \
    X(msg_unreadable_entry, "cannot set {0!r} in section {1!r} of the agent configuration: {2}")   \
    X(msg_open_elsewhere, "open() did not return the file that the configuration is written to")  \
    X(msg_script_digest,                                                                            \
      "the agent install script does not have the SHA-256 digest that the monitoring "              \
      "configuration expects (expected {0!s}, found {1!s}); it was not run")                          \
    X(msg_script_not_fetched, "the agent install script was not fetched to {0!s}; nothing was run") \
    X(msg_left_after_cloning_cleanup,                                                               \
      "{0!s} is still there after the clean-up before cloning; the install did not finish")        \
    X(msg_script_not_private,                                                                       \
      "the agent install script {0!s} was not run: it must be a regular file in a folder that is " \
      "no symbolic link, owned by the effective user and writable by nobody else ({1})")            \
    X(msg_hexdigest_not_text, "hexdigest() returned {0!s}, not text; the agent install script was not run") \
    X(msg_manifest_line, "{0!s}, line {1}: {2}")                                                    \
    X(msg_manifest, "{0!s}: {1}")                                                                   \
    X(manifest_too_large,                                                                           \
      "larger than {0} MiB, the most that an input manifest may hold; give the agent "              \
      "configuration file itself")                                                                  \
    X(manifest_not_utf8, "not UTF-8 text; save the file as UTF-8")                                  \
    X(manifest_needs_section,                                                                       \
      "an enterprise install needs its [{0}] section; copy it from the configuration template")    \
    X(manifest_continuation,                                                                        \
      "this line continues the value on line {0} but reads like a '{1} =' setting, which the "      \
      "install blanks; write that value on one line")                                               \
    X(manifest_entangled,                                                                           \
      "its settings cannot be told apart line by line as the INI reader reads them; write each as " \
      "'key = value' on lines of its own")                                                       \
    X(msg_reads_as_other_key, "the key would read back as another key of the section")             \
    /* who holds the command lock, and the record of unfinished work */                            \
    X(holder_unknown, "another process")                                                           \
    X(holder_process, "process {0} ({1})")                                                         \
    X(msg_not_a_record,                                                                             \
      "{0} is no record of unfinished agent work; once the agent's state is checked, remove it")   \
    X(msg_unknown_did_not_finish,                                                                   \
      "the work of process {1}, of a command that this version does not know ({0}), did not finish") \
    X(work_install_configured, "install (configured)")                                             \
    X(work_install_for_cloning, "install (for cloning)")                                           \
    X(work_uninstall, "uninstall")                                                                 \
    X(work_forced_refresh, "forced refresh")                                                       \
    X(work_refresh, "refresh")                                                                     \
    X(work_rebuild_metadata, "metadata rebuild")                                                   \
    X(msg_did_not_finish, "the {0} of process {1} did not finish")                                 \
    X(msg_finish_install, "{0}; an install must finish it (it needs the customer key)")            \
    X(msg_finish_next, "{0}; the next install, uninstall, refresh or metadata rebuild finishes it first") \
    X(msg_install_redoes, "{0}: this install does all its steps")                                  \
    X(msg_uninstall_finishing, "{0}: finishing it first")                                          \
    X(msg_refresh_redoing, "{0}: doing it again in full first")                                    \
    X(msg_rebuild_redoing, "{0}: doing it again first")
// clang-format on

struct Names {
#define AGENT_NAME_FIELD(id) py::Object id;
#define AGENT_TEXT_FIELD(id, value) py::Object id;
    AGENT_IDENTIFIERS(AGENT_NAME_FIELD)
    AGENT_TEXTS(AGENT_TEXT_FIELD)
#undef AGENT_NAME_FIELD
#undef AGENT_TEXT_FIELD
    py::Object zero, one;

    Names();  // interns them all
    template <class Visit>
    void each(Visit&& visit) {
#define AGENT_VISIT_NAME(id) visit(id);
#define AGENT_VISIT_TEXT(id, value) visit(id);
        AGENT_IDENTIFIERS(AGENT_VISIT_NAME)
        AGENT_TEXTS(AGENT_VISIT_TEXT)
#undef AGENT_VISIT_NAME
#undef AGENT_VISIT_TEXT
        visit(zero);
        visit(one);
    }
};

// What start-up makes once for a module object and every call of its callables reads.
// A message text as Scope::format last split it: `head` and `tail` around its one plain field, or
// none when it has another form. Held by the text itself (which holds it alive): texts do not change.
struct SplitFormat {
    py::Object format, head, tail;
};

struct State {
    Names n;
    // io.StringIO, imported on first need: only an install with an input manifest needs it.
    py::Object string_io;
    // The messages that the callables format most, each split once.
    std::array<SplitFormat, 8> formats;
    size_t next_format = 0;
    // The metrics checks' file beside the main configuration, for the text that last named that
    // configuration: the same text gives the same file.
    py::Object metrics_beside, metrics_file;

    template <class Visit>
    void each(Visit&& visit) {
        n.each(visit);
        visit(string_io);
        visit(metrics_beside);
        visit(metrics_file);
        for (SplitFormat& split : formats) {
            visit(split.format);
            visit(split.head);
            visit(split.tail);
        }
    }
};

// The module's state as the runtime allocates it (zeroed): State is made in it at start-up and
// taken apart by m_clear or m_free; the collector sees its objects through m_traverse.
struct ModuleState {
    State* state;  // in `storage` once made, else null
    alignas(State) unsigned char storage[sizeof(State)];
};

// Makes the state at start-up.
State& make_state(PyObject* module);
// The ReferenceError of a call once the module's state is taken apart.
[[noreturn]] void state_gone();
// The state in a module's state block (PyModule_GetState); a ReferenceError once it is cleared.
inline State& state_in(void* module_state) {
    State* state = static_cast<ModuleState*>(module_state)->state;
    if (state == nullptr) state_gone();
    return *state;
}
int traverse_state(PyObject* module, visitproc visit, void* arg);
int clear_state(PyObject* module);
void free_state(void* module);

// The module's namespace as a callable sees it at the moment it runs.
class Scope {
public:
    Scope(PyObject* globals, State& module_state) : n(module_state.n), state(module_state), globals_(globals) {}

    const Names& n;
    State& state;

    // Looks `name` up as Python looks up a global: the module's namespace, then the built-ins,
    // else the runtime's NameError.
    py::Object global(PyObject* name) const;
    // What the module's namespace alone binds `name` to now; null when it binds nothing.
    py::Object own(PyObject* name) const;
    // Calls what `name` is bound to now.
    py::Object call(PyObject* name, py::Args args = {}, py::Keywords kwargs = {}) const {
        return py::call(global(name), args, kwargs);
    }
    // logger.<level>(message)
    void log(PyObject* level, PyObject* message) const { py::call_method(global(n.logger), level, {message}); }
    // message.format(argument): a text argument put in a plain "{0}" without str.format's parse.
    py::Object format(PyObject* message, PyObject* argument) const;
    // logger.<level>(MESSAGE.format(argument))
    void log_format(PyObject* level, PyObject* message_name, PyObject* argument) const {
        log(level, format(global(message_name), argument));
    }
    // sys.exit(status). Should a replaced `sys.exit` return, the caller stops all the same.
    void exit(PyObject* status) const { py::call_method(global(n.sys), n.exit, {status}); }

private:
    static py::Object builtin(PyObject* name);

    PyObject* globals_;
};

}  // namespace agent
