// The work of a state-changing command that was stopped before it finished (killed, interrupted, a
// step that failed): the next such command finishes it first, or refuses saying which work must be
// finished and what that needs, so that a stopped command is never taken for a finished one.
#include <string>

#include "operations.hpp"

namespace agent {
namespace {

using py::Object;

// A command that this version of the module records; another version may leave another.
bool known(const std::string& command) {
    return command == "agent_install" || command == "agent_uninstall" || command == "agent_refresh_config" ||
           command == "agent_rebuild_metadata";
}

// The handler's work, in the module's terms: the command line that does it is the front end's.
PyObject* work_of(const Scope& s, const files::Record& work) {
    const std::string command = work.get("command");
    if (command == "agent_uninstall") return s.n.work_uninstall;
    if (command == "agent_refresh_config") return work.get("force") == "1" ? s.n.work_forced_refresh : s.n.work_refresh;
    if (command == "agent_rebuild_metadata") return s.n.work_rebuild_metadata;
    return work.get("configure_agent") == "1" ? s.n.work_install_configured : s.n.work_install_for_cloning;
}

// "the install (configured) of process 123 did not finish"; work that this version does not know is
// named as such, not taken for an install.
Object did_not_finish(const Scope& s, const files::Record& work) {
    const std::string command = work.get("command");
    if (!known(command)) {
        return py::call_method(s.n.msg_unknown_did_not_finish, s.n.format,
                               {py::from_utf8(command), py::from_utf8(work.get("pid"))});
    }
    return py::call_method(s.n.msg_did_not_finish, s.n.format, {work_of(s, work), py::from_utf8(work.get("pid"))});
}

// Only an install can finish an install, or work it does not know (it does all its steps): it needs
// the customer key, which the record never holds.
bool install_finishes(const files::Record& work) {
    const std::string command = work.get("command");
    return command == "agent_install" || !known(command);
}

Object how_to_finish(const Scope& s, const files::Record& work) {
    PyObject* message = install_finishes(work) ? s.n.msg_finish_install.get() : s.n.msg_finish_next.get();
    return py::call_method(message, s.n.format, {did_not_finish(s, work)});
}

// "<what did not finish>: <what this command does about it>", as a warning.
void warn(const Scope& s, PyObject* message, const files::Record& work) {
    s.log(s.n.warning, py::call_method(message, s.n.format, {did_not_finish(s, work)}));
}

[[noreturn]] void refuse(PyObject* message) {
    py::raise_with(PyExc_RuntimeError, message);
}

// A refresh is done again in full, rebuild included, so that every password written matches.
void redo_refresh(const Scope& s, const files::Record& work) {
    Object namespace_type = py::attr(py::import("types"), "SimpleNamespace");
    // clang-format off
    Object args = py::call(namespace_type, {}, {{s.n.force, py::boolean(work.get("force") == "1")},
                                                {s.n.is_skip_rebuild_metadata, Py_False}});
    // clang-format on
    refresh_again(s, args);
}

}  // namespace

Unfinished finish_unfinished(const Scope& s, const CommandLock& lock, const char* command) {
    if (!lock.outermost()) return Unfinished::none;  // the outer command has seen to it
    const files::Record work = lock.pending(s);
    if (work.empty()) return Unfinished::none;
    const std::string recorded = work.get("command");
    if (std::string(command) == "agent_uninstall" && recorded != "agent_uninstall") {
        warn(s, s.n.msg_uninstall_instead, work);
        return Unfinished::superseded;
    }
    if (install_finishes(work)) {
        if (std::string(command) != "agent_install") refuse(how_to_finish(s, work));
        warn(s, s.n.msg_install_redoes, work);
        return Unfinished::install;  // its own record replaces this one before its first change
    }
    // The work is this command's now: stopped, it is told as its own, and the next command finishes it.
    lock.record(work);
    if (recorded == "agent_uninstall") {
        warn(s, s.n.msg_uninstall_finishing, work);
        uninstall_steps(s, true);
        lock.clear();
        s.log(s.n.info, s.global(s.n.MSG_AGENT_UNINSTALL_SUCCESS));
        return Unfinished::uninstall;
    }
    if (recorded == "agent_refresh_config") {
        warn(s, s.n.msg_refresh_redoing, work);
        // Should the agent be gone or unconfigured since, there is nothing left to refresh.
        if (py::truth(s.call(s.n.is_agent_installed)) && py::truth(s.call(s.n.is_agent_configured))) {
            redo_refresh(s, work);
        }
        lock.clear();
        return Unfinished::redone;
    }
    // What is left is a metadata rebuild.
    warn(s, s.n.msg_rebuild_redoing, work);
    if (py::truth(s.call(s.n.is_agent_installed)) && py::truth(s.call(s.n.is_agent_configured))) rebuild_again(s);
    lock.clear();
    return Unfinished::redone;
}

void warn_unfinished(const Scope& s) {
    files::Record work;
    try {
        work = unfinished_work(s);
    } catch (const py::PythonError&) {
        // A record that cannot be read (an OS error) or is no record must not hide the settings: it
        // is named, and they are shown.
        py::PendingError error;
        if (!PyErr_GivenExceptionMatches(error.type(), PyExc_OSError) &&
            !PyErr_GivenExceptionMatches(error.type(), PyExc_RuntimeError)) {
            error.restore();
        }
        s.log(s.n.warning, Object::steal(PyObject_Str(error.value())));
        return;
    }
    if (work.empty()) return;
    Object holder = running_holder(s);
    if (holder) {
        s.log(s.n.warning, py::call_method(s.n.msg_in_progress, s.n.format, {holder}));
        return;
    }
    s.log(s.n.warning, how_to_finish(s, work));
}

}  // namespace agent
