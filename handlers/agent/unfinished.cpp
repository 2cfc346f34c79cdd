// The work of a state-changing command that was stopped before it finished (killed, interrupted, a
// step that failed): the next such command finishes it first, or refuses naming the command that
// does, so that a stopped command is never taken for a finished one.
#include <string>

#include "operations.hpp"

namespace agent {
namespace {

using py::Object;

const std::string tool = "brennicadm agent ";
const std::string key_hint = " with the customer key (in QARVEL_CUSTOMER_KEY, or with --customer-key)";

// The admin tool's command line that does the recorded work.
std::string command_line(const files::Record& work) {
    const std::string command = work.get("command");
    if (command == "agent_uninstall") return tool + "uninstall";
    if (command == "agent_refresh_config") return tool + "refresh-config" + (work.get("force") == "1" ? " --force" : "");
    if (command == "agent_rebuild_metadata") return tool + "rebuild-metadata";
    std::string line = tool + "install";
    if (work.get("configure_agent") == "1") line += " --configure-agent";
    if (work.has("input_manifest")) line += " --input-manifest " + shell::path_word(work.get("input_manifest"), shell::path_marks);
    if (work.get("preserve_server_key") == "1") line += " --preserve-server-key";
    return line;
}

std::string did_not_finish(const files::Record& work) {
    return "'" + command_line(work) + "' (process " + work.get("pid") + ") did not finish";
}

// Only an install can finish an install: it needs the customer key, which the record never holds.
std::string how_to_finish(const files::Record& work) {
    if (work.get("command") == "agent_install") {
        return did_not_finish(work) + "; run '" + command_line(work) + "'" + key_hint + " to finish it";
    }
    return did_not_finish(work) + "; the next agent command that changes the agent finishes it, e.g. '" +
           command_line(work) + "'";
}

void warn(const Scope& s, const std::string& text) { s.log(s.n.warning, py::from_utf8(text)); }

[[noreturn]] void refuse(const std::string& text) {
    PyErr_SetObject(PyExc_RuntimeError, py::from_utf8(text));
    py::raise();
}

// A refresh is done again in full, rebuild included, so that every password written matches.
void redo_refresh(const Scope& s, const files::Record& work) {
    Object namespace_type = py::attr(py::import("types"), "SimpleNamespace");
    Object args = py::call(namespace_type, {}, {{s.n.force, py::boolean(work.get("force") == "1")},
                                                {s.n.is_skip_rebuild_metadata, Py_False}});
    refresh_again(s, args);
}

}  // namespace

Unfinished finish_unfinished(const Scope& s, const CommandLock& lock, const char* command) {
    if (!lock.outermost()) return Unfinished::none;  // the outer command has seen to it
    const files::Record work = lock.pending();
    if (work.empty()) return Unfinished::none;
    const std::string recorded = work.get("command");
    if (recorded == "agent_install") {
        if (std::string(command) != recorded) refuse(how_to_finish(work));
        warn(s, did_not_finish(work) + ": this install does all its steps");
        return Unfinished::install;
    }
    if (recorded == "agent_uninstall") {
        warn(s, did_not_finish(work) + ": finishing it first");
        uninstall_steps(s, true);
        lock.clear();
        s.log(s.n.info, s.global(s.n.MSG_AGENT_UNINSTALL_SUCCESS));
        return Unfinished::uninstall;
    }
    if (recorded == "agent_refresh_config") {
        warn(s, did_not_finish(work) + ": doing it again in full first");
        // Should the agent be gone or unconfigured since, there is nothing left to refresh.
        if (py::truth(s.call(s.n.is_agent_installed)) && py::truth(s.call(s.n.is_agent_configured))) {
            redo_refresh(s, work);
        }
        lock.clear();
        return Unfinished::none;
    }
    if (recorded == "agent_rebuild_metadata") {
        warn(s, did_not_finish(work) + ": doing it again first");
        if (py::truth(s.call(s.n.is_agent_installed)) && py::truth(s.call(s.n.is_agent_configured))) rebuild_again(s);
        lock.clear();
        return Unfinished::none;
    }
    refuse("the record of unfinished agent work names an unknown command (" + recorded +
           "); once the agent's state is checked, remove it");
}

void warn_unfinished(const Scope& s) {
    const files::Record work = unfinished_work(s);
    if (!work.empty()) warn(s, how_to_finish(work));
}

}  // namespace agent
