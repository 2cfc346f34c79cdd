// The bodies of the module's callables, one file a subsystem. Each receives its bound arguments
// in the order of its parameters and looks up every other name in the module's namespace.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "files.hpp"
#include "function.hpp"
#include "shell.hpp"

namespace agent {

// A text that the operator supplies, as one shell word (see shell::word). Anything else is handed
// back unchanged, so that joining it into a command line fails as Python's `+` fails.
py::Object shell_word(PyObject* value, std::string_view plain_marks);
// A path or location as one shell word that is no option (see shell::path_word); anything else
// unchanged, as above.
py::Object shell_path(PyObject* value, std::string_view plain_marks = shell::path_marks);

// The text's code points, lone surrogates among them.
std::u32string code_points(PyObject* text);

// A path (str, bytes or os.PathLike) as the bytes the system takes, and back.
std::string fs_bytes(PyObject* path);
py::Object from_fs(const std::string& path);

// The runtime's OSError for `error`, naming `filename`.
[[noreturn]] void raise_os_error(const files::Error& error, PyObject* filename);
// Takes `lock`; when another holds it, calls `waiting` once, then waits with the interpreter free
// for other threads, and stops with the KeyboardInterrupt (or other error) of a signal handler.
void take_lock(files::Lock& lock, PyObject* filename, const std::function<void()>& waiting);

// Opens the appliance's state folder, which holds the locks and the record of work in progress,
// making it when it is missing.
void open_state_folder(const Scope& s, files::PrivateFolder& folder);
// The lock that every INI rewrite holds from before its read until its rename.
void take_rewrite_lock(const Scope& s, files::Rewrite& rewrite, PyObject* target);
// The record of a command that was stopped before it finished, or an empty one.
files::Record unfinished_work(const Scope& s);

// The one appliance-wide lock of the commands that change the agent's state, held for the
// guard's life; a command run inside another (the refresh's rebuild) shares the outer one's.
class CommandLock {
public:
    CommandLock(const Scope& s, const char* command);
    ~CommandLock();
    CommandLock(const CommandLock&) = delete;
    CommandLock& operator=(const CommandLock&) = delete;

    bool outermost() const { return outer_ == nullptr; }
    // What a command that was stopped left unfinished; empty when nothing.
    files::Record pending() const;
    // Durably, before the first change of a command; cleared after its last.
    void record(files::Record work) const;
    void clear() const;

private:
    const CommandLock& root() const { return outer_ != nullptr ? *outer_ : *this; }

    const CommandLock* outer_ = nullptr;
    files::PrivateFolder folder_;
    files::Lock lock_;
};

// unfinished.cpp: what the command `command` does first about the record of a stopped one.
enum class Unfinished {
    none,       // no record, or its work is done now
    install,    // an install that only an install can finish: the install does all its steps
    uninstall,  // an uninstall, which is finished now
};
Unfinished finish_unfinished(const Scope& s, const CommandLock& lock, const char* command);
// The one warning line of a command that does not change the agent (show-details).
void warn_unfinished(const Scope& s);

// An input manifest, read and checked before the install changes anything: it is refused (ValueError,
// one line naming the file, the line and what to fix) unless the blanking can take the aggregator
// URL, version and (unless preserved) server keys out of it exactly as the INI reader reads them,
// with all their lines, and leave every other value as that reader reads it.
class InputManifest {
public:
    static constexpr size_t max_size = 1 << 20;

    InputManifest(const Scope& s, PyObject* path, PyObject* preserve_server_key, bool enterprise_sections);
    // True when `file` is the manifest itself: the user configuration that an uninstall keeps.
    bool is(PyObject* file) const;
    // After the copy to `file`: the text as the reader decodes it, without the lines that the
    // blanking's `sed` lines would miss, so that they finish the job exactly.
    void prepare_blanking(PyObject* file) const;

private:
    const Scope& s_;
    std::string blanked_;
    bool rewrite_ = false;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

// module.cpp
py::Object is_agent_configured(const Scope& s, Arguments a);

// config_files.cpp
py::Object cleanup_manifest_file(const Scope& s, Arguments a);
py::Object update_config(const Scope& s, Arguments a);
py::Object update_config_with_customer_key(const Scope& s, Arguments a);
py::Object populate_config_file(const Scope& s, Arguments a);
py::Object add_default_section(const Scope& s, Arguments a);

// installation.cpp
py::Object install_rpm(const Scope& s, Arguments a);
py::Object cleanup_for_cloning_vm(const Scope& s, Arguments a);
py::Object post_agent_installation_task(const Scope& s, Arguments a);
py::Object agent_install(const Scope& s, Arguments a);

// maintenance.cpp
py::Object agent_refresh_config(const Scope& s, Arguments a);
py::Object agent_uninstall(const Scope& s, Arguments a);
py::Object agent_show_details(const Scope& s, Arguments a);
py::Object agent_rebuild_metadata(const Scope& s, Arguments a);
// The uninstall's commands; `resuming` one that was stopped, when the package may be gone already.
void uninstall_steps(const Scope& s, bool resuming);

}  // namespace agent
