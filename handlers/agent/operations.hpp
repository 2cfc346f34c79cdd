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

// The runtime's OSError for `error`, naming `filename`.
[[noreturn]] void raise_os_error(const files::Error& error, PyObject* filename);
// Takes `lock`; when another holds it, calls `waiting` once, then waits with the interpreter free
// for other threads, and stops with the KeyboardInterrupt (or other error) of a signal handler.
void take_lock(files::Lock& lock, PyObject* filename, const std::function<void()>& waiting);

// The one appliance-wide lock of the commands that change the agent's state, held for the
// guard's life; taken once by handlers that call one another.
class CommandLock {
public:
    explicit CommandLock(const Scope& s);

private:
    files::Lock lock_;
};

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

}  // namespace agent
