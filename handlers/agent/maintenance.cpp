// The commands that act on an installed agent: uninstall, refresh, rebuild metadata, show details.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "ini_entry.hpp"
#include "operations.hpp"

namespace agent {
namespace {

using py::Object;

// The two state tests of the maintenance commands. False when the command must stop: the reason
// is logged and the exit status 1 requested.
bool installed_and_configured(const Scope& s) {
    if (!py::truth(s.call(s.n.is_agent_installed))) {
        s.log(s.n.info, s.global(s.n.MSG_AGENT_NOT_INSTALLED));
        s.exit(s.n.one);
        return false;
    }
    if (!py::truth(s.call(s.n.is_agent_configured))) {
        s.log(s.n.info, s.global(s.n.MSG_AGENT_NOT_CONFIGURED));
        s.exit(s.n.one);
        return false;
    }
    return true;
}

bool differs(PyObject* left, PyObject* right) {
    return py::truth(Object::steal(PyObject_RichCompare(left, right, Py_NE)));
}

// The main configuration's sections as the INI reader reads them, for the refresh's check. A plain
// text (ini::PlainIni) is read here; any other, and any file when the namespace's `configparser` is
// not the runtime's own, by the reader itself. As the reader skips a
// file that cannot be opened, so does this: `readable` is false then.
class MainSections {
public:
    MainSections(const Scope& s, PyObject* file) {
        if (read_plain(s, file)) return;
        parser_ = py::call_method(s.global(s.n.configparser), s.n.ConfigParser);
        readable_ = py::truth(py::call_method(parser_, s.n.read, {file}));
    }
    bool readable() const { return readable_; }
    bool has(const Scope& s, PyObject* section) const {
        if (parser_) return py::truth(py::call_method(parser_, s.n.has_section, {section}));
        return plain_->has_section(py::utf8(section));
    }

private:
    // True when the answer is known without the reader.
    bool read_plain(const Scope& s, PyObject* file) {
        std::string text;
        switch (read_plain_file(s, file, text)) {
            case PlainFile::missing:
                readable_ = false;  // open() fails alike, and the reader skips the file
                return true;
            case PlainFile::reader:
                return false;
            case PlainFile::text:
                break;
        }
        plain_ = ini::PlainIni::read(std::move(text));
        return plain_.has_value();
    }

    std::optional<ini::PlainIni> plain_;
    Object parser_;
    bool readable_ = true;
};

// Population writes into [nginx] on an enterprise instance, and into [brennic] when the appliance
// has an nginx certificate: a file without them (a container image's) is refused before any change.
// A file that cannot be read is left to the steps, which fail on it in their own words.
void check_enterprise_sections(const Scope& s, PyObject* file) {
    const MainSections sections(s, file);
    if (!sections.readable()) return;
    for (PyObject* section : {s.n.nginx.get(), s.n.brennic.get()}) {
        if (sections.has(s, section)) continue;
        if (section == s.n.brennic.get() &&
            !py::truth(Object::steal(PyObject_RichCompare(s.call(s.n.get_nginx_cert_path), s.n.empty, Py_NE)))) {
            continue;
        }
        py::raise_with(PyExc_RuntimeError, py::call_method(s.n.msg_refresh_needs_section, s.n.format, {file, section}));
    }
}

files::Record work_of(const char* command) {
    files::Record work;
    work.set("command", command);
    return work;
}

// The platform's writer names its temporary file .NAME. and the eight characters of `tempfile`.
bool platform_temporary(const std::string& name, const std::string& prefix) {
    if (name.size() != prefix.size() + 8 || name.compare(0, prefix.size(), prefix) != 0) return false;
    for (char c : name.substr(prefix.size())) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

// A rewrite stopped by SIGKILL leaves its temporary file beside the file, which may hold the database
// password; the next rewrite of that file removes it, but after an uninstall none may come. Ours and
// the platform writer's are removed under the rewrite lock, which both take.
void remove_rewrite_leftovers(const Scope& s, PyObject* file) {
    Object path = Object::steal(PyOS_FSPath(file));
    files::Rewrite rewrite(py::fs_path(path));
    take_rewrite_lock(s, rewrite, path);
    if (rewrite.prepare()) return;  // a file that is no regular one is not the uninstall's concern
    const std::string directory = files::directory_of(rewrite.target());
    const std::string prefix = "." + files::base_of(rewrite.target()) + ".";
    DIR* entries = opendir(directory.c_str());
    if (entries == nullptr) return;
    std::vector<std::string> leftovers;
    while (const dirent* entry = readdir(entries)) {
        if (platform_temporary(entry->d_name, prefix)) leftovers.push_back(directory + "/" + entry->d_name);
    }
    closedir(entries);
    for (const std::string& leftover : leftovers) {
        struct stat status {};
        if (lstat(leftover.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == geteuid()) {
            ::unlink(leftover.c_str());
        }
    }
}

}  // namespace

void uninstall_steps(const Scope& s, bool resuming) {
    // A stopped uninstall may have erased the package already; its user may be gone too.
    const bool package_there = !resuming || py::truth(s.call(s.n.is_agent_installed));
    // An erase stopped part way may have taken the agent's program while the package is still
    // recorded: its own uninstall ran before the erase began, and only the erase is left to do.
    Object program = s.global(s.n.QARVEL_AGENT_PY);
    const bool program_there =
        !resuming || py::truth(py::call_method(py::attr(s.global(s.n.os), s.n.path), s.n.isfile, {program}));
    s.log(s.n.info, s.global(s.n.MSG_AGENT_UNINSTALL));
    if (package_there) {
        if (program_there) {
            s.call(s.n.run_with_tee, {py::join({shell_path(s.global(s.n.EXE_PYTHON)), s.n.blank, shell_path(program),
                                                s.n.uninstall_options})});
        }
        s.call(s.n.run_with_tee, {py::join({s.n.cmd_rpm_erase, s.global(s.n.RPM_NAME)})});
        // rpm can end with status 0 while its database keeps the package (a write of its own that
        // failed): the user stays, and so does the record, for the next uninstall to finish.
        if (py::truth(s.call(s.n.is_agent_installed))) {
            py::raise_with(PyExc_RuntimeError,
                           py::call_method(s.n.msg_still_installed, s.n.format, {s.global(s.n.RPM_NAME)}));
        }
    }
    if (resuming) {
        // A stopped install leaves its download behind; one whose script installed nothing leaves
        // the post-installation tasks' files, which only the agent's own uninstall removes.
        s.call(s.n.cleanup_temp_dir, {s.global(s.n.TMP_DIR)});
        if (!package_there || !program_there) remove_instance_files(s, s.n.msg_left_after_uninstall);
        for (PyObject* name : {s.n.QARVEL_CONFIG_FILE.get(), s.n.QARVEL_USER_CONFIG_FILE.get()}) {
            remove_rewrite_leftovers(s, s.global(name));
        }
    }
    Object userdel = py::join({s.n.cmd_userdel, s.global(s.n.QARVEL_USER)});
    if (package_there) {
        s.call(s.n.run_with_tee, {userdel});
    } else {
        s.call(s.n.execute_cmd, {userdel, Py_True}, {{s.n.logger, s.global(s.n.logger)}});
    }
}

namespace {

Object agent_uninstall(const Scope& s, const CommandArguments& a) {
    PyObject* args = a.args;
    const CommandLock lock(s, "agent_uninstall");
    const Unfinished unfinished = finish_unfinished(s, lock, "agent_uninstall");
    if (unfinished == Unfinished::uninstall) return py::none();
    // What a stopped command left half done goes with the agent, also when its package is gone.
    const bool superseding = unfinished == Unfinished::superseded;

    if (!superseding && !py::truth(s.call(s.n.is_agent_installed))) {
        s.log(s.n.info, s.global(s.n.MSG_AGENT_NOT_INSTALLED));
        return py::none();
    }
    if (py::truth(py::attr(args, s.n.interactive))) {
        Object answer = s.call(s.n.take_choice_input, {},
                               {{s.n.msg, s.global(s.n.MSG_AGENT_UNINSTALL_WARN)}, {s.n.validation_msg, s.n.confirm_prompt}});
        if (differs(py::call_method(answer, s.n.lower), s.n.yes)) {
            s.exit(s.n.zero);
            return py::none();
        }
    }
    lock.record(work_of("agent_uninstall"));
    uninstall_steps(s, superseding);
    lock.clear();
    s.log(s.n.info, s.global(s.n.MSG_AGENT_UNINSTALL_SUCCESS));
    return py::none();
}

Object agent_refresh_config(const Scope& s, const CommandArguments& a) {
    PyObject* args = a.args;
    const CommandLock lock(s, "agent_refresh_config");
    finish_unfinished(s, lock, "agent_refresh_config");

    if (!installed_and_configured(s)) return py::none();
    Object force = py::attr(args, s.n.force);
    Object file = s.global(s.n.QARVEL_CONFIG_FILE);
    Object is_enterprise = s.call(s.n.is_enterprise_instance);
    if (py::truth(is_enterprise)) check_enterprise_sections(s, file);

    files::Record work = work_of("agent_refresh_config");
    work.set("force", py::truth(force) ? "1" : "0");
    lock.record(work);

    if (py::truth(force)) s.call(s.n.add_default_section, {file});
    Object manifest_from_db = py::none();
    if (py::truth(is_enterprise)) manifest_from_db = s.call(s.n.get_manifest_from_db);
    s.call(s.n.populate_config_file, {file, is_enterprise, manifest_from_db});
    s.call(s.n.stage_custom_plugins);
    // Metrics checks left with another password (by an earlier version's reinstall) are written again.
    Object rewrite_metrics = !py::truth(force) && metrics_password_differs(s, file) ? py::boolean(true) : force;
    s.call(s.n.post_agent_installation_task, {file}, {{s.n.force, rewrite_metrics}});

    if (!py::truth(py::attr(args, s.n.is_skip_rebuild_metadata))) s.call(s.n.agent_rebuild_metadata, {args});
    lock.clear();
    return py::none();
}

Object agent_rebuild_metadata(const Scope& s, const CommandArguments&) {
    const CommandLock lock(s, "agent_rebuild_metadata");  // the refresh's, when the refresh calls it
    finish_unfinished(s, lock, "agent_rebuild_metadata");
    if (!installed_and_configured(s)) return py::none();
    // Inside the refresh, the refresh's own record covers it.
    if (lock.outermost()) lock.record(work_of("agent_rebuild_metadata"));
    s.log(s.n.info, s.global(s.n.MSG_AGENT_REBUILD_METADATA));
    Object cmd = py::join({s.n.cmd_sudo, s.global(s.n.QARVEL_USER), s.n.blank, shell_path(s.global(s.n.EXE_PYTHON)),
                           s.n.blank, shell_path(s.global(s.n.QARVEL_AGENT_PY)), s.n.rebuild_option});
    s.call(s.n.run_with_tee, {cmd});
    if (lock.outermost()) lock.clear();
    return py::none();
}

Object agent_show_details(const Scope& s, const CommandArguments&) {
    warn_unfinished(s);  // read without the lock: this command changes nothing
    if (!installed_and_configured(s)) return py::none();
    Object dumps = py::attr(s.global(s.n.json), s.n.dumps);
    Object section = py::call_method(s.global(s.n.qarvel_config), s.n.get, {s.n.agent});
    Object text = py::call(dumps, {section}, {{s.n.indent, py::integer(4)}, {s.n.sort_keys, Py_True}});
    s.call(s.n.print, {text});
    return py::none();
}


// Places 9 and 11 to 13 among the module's callables, in the order in which start-up defines them.
const Callable callables[] = {
    callable<CommandArguments, agent_refresh_config>(
        9, "agent_refresh_config",
        "Refresh the configuration of the installed agent from the platform.\n"
        "\n"
        "Reads args.force and args.is_skip_rebuild_metadata. With force it first restores the\n"
        "template's [postgresql] section in the main configuration; then it fills in the\n"
        "platform's settings, stages the custom plugins, runs the post-installation tasks (the\n"
        "metrics checks rewritten with force, or when they hold another database password than\n"
        "the main configuration) and, unless skipped, has the agent rebuild its metadata.\n"
        "Returns None. Ends the process with sys.exit(1), nothing changed, when the agent is not\n"
        "installed or not configured. Raises RuntimeError, nothing changed, on an\n"
        "enterprise instance whose main configuration lacks the [nginx] section (or [brennic],\n"
        "when the appliance has an nginx certificate). Holds the command lock; raises what its\n"
        "steps raise.",
        {{"args", &CommandArguments::args}}),
    callable<CommandArguments, agent_uninstall>(
        11, "agent_uninstall",
        "Remove the monitoring agent from the appliance.\n"
        "\n"
        "Reads args.interactive, only when the agent is installed; otherwise it logs\n"
        "MSG_AGENT_NOT_INSTALLED and returns None. With interactive it asks for confirmation and\n"
        "ends the process with sys.exit(0), nothing changed, when the operator declines. Runs the\n"
        "agent's own uninstall, erases its package and deletes its system user; the work of\n"
        "another command that was stopped before it finished goes with the agent, not done again:\n"
        "then it also removes the install's temporary folder and, when the agent's own uninstall\n"
        "could not run, the agent's database, main configuration and cron entry. Returns None.\n"
        "Raises RuntimeError, the user kept, when the package is still installed after its erase,\n"
        "or one of those files is still there.\n"
        "Holds the command lock; raises what its commands raise.",
        {{"args", &CommandArguments::args}}),
    callable<CommandArguments, agent_show_details>(
        12, "agent_show_details",
        "Print the agent's settings as JSON.\n"
        "\n"
        "Reads no attribute of args. Prints the agent section of the monitoring configuration as\n"
        "json.dumps(section, indent=4, sort_keys=True), the customer key included. Returns None.\n"
        "Ends the process with sys.exit(1) when the agent is not installed or not configured.\n"
        "Logs a warning first when another command is running (it holds the command lock) or was\n"
        "stopped, or its record cannot be read or names a command that this version does not\n"
        "know. Changes nothing.",
        {{"args", &CommandArguments::args}}),
    callable<CommandArguments, agent_rebuild_metadata>(
        13, "agent_rebuild_metadata",
        "Have the installed agent rebuild its metadata.\n"
        "\n"
        "Reads no attribute of args. Logs MSG_AGENT_REBUILD_METADATA and runs the agent's program\n"
        "with --rebuild-metadata as the agent's user (sudo -u). Returns None. Ends the process\n"
        "with sys.exit(1), nothing changed, when the agent is not installed or not configured.\n"
        "Holds the command lock; raises what the command runner raises.",
        {{"args", &CommandArguments::args}}),
};

}  // namespace

const Table maintenance_table{callables, std::size(callables)};

void refresh_again(const Scope& s, PyObject* args) { agent_refresh_config(s, CommandArguments{args}); }

void rebuild_again(const Scope& s) { agent_rebuild_metadata(s, CommandArguments{nullptr}); }

}  // namespace agent
