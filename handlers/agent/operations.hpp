// What the subsystem files share: the form of their tables of callables, the locks, the input
// manifest's check. Each subsystem file (config_files.cpp, installation.cpp, maintenance.cpp)
// holds its callables end to end: the struct of each one's named arguments, its body, and its row
// of the table (name, docstring, parameters, defaults). Bodies look up every other name in the
// module's namespace.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <type_traits>

#include "files.hpp"
#include "function.hpp"
#include "scope.hpp"
#include "shell_words.hpp"

namespace agent {

// What a parameter defaults to, resolved once when start-up defines the callable.
// clang-format off
enum class Default { required, None, False, True, UserConfigFile, ConfigFile };
// clang-format on

// Where a bound argument goes: a member `PyObject* Args::*` of the callable's own struct, kept in
// this one type for the table (the standard lets such pointers be converted and converted back).
struct ArgumentSlot {};
using Slot = PyObject* ArgumentSlot::*;

template <class Args>
struct Parameter {
    const char* name;
    PyObject* Args::*member;
    Default fallback = Default::required;
};

// One callable of the module: its function's spec, where each argument goes, the defaults, and
// its place in the order in which start-up defines the module's callables.
struct Callable : FunctionSpec {
    std::array<Slot, max_parameters> slots{};
    std::array<Default, max_parameters> fallbacks{};
    size_t place = 0;
};

// A subsystem's table.
struct Table {
    const Callable* rows;
    size_t count;
};

// The callables of no parameters, and those of the handlers, which take the parsed command line.
struct NoArguments {};
struct CommandArguments {
    PyObject* args;
};

namespace detail {

template <class Args, py::Object (*Run)(const Scope&, const Args&)>
py::Object run(const FunctionSpec& spec, PyObject* globals, void* module_state, Arguments bound) {
    const Scope scope(globals, state_in(module_state));
    Args arguments{};
    if constexpr (!std::is_empty_v<Args>) {
        const auto& callable = static_cast<const Callable&>(spec);
        // One member a parameter (see callable()): the count is known here.
        constexpr size_t arity = sizeof(Args) / sizeof(PyObject*);
        for (size_t i = 0; i < arity; ++i) {
            // clang-format off
            arguments.*reinterpret_cast<PyObject* Args::*>(callable.slots[i]) = bound[i];
            // clang-format on
        }
    }
    return Run(scope, arguments);
}

template <class Args, py::Object (*Run)(const Scope&, const Args&)>
Callable make(size_t place, const char* name, const char* doc, const Parameter<Args>* parameters, size_t count) {
    Callable c;
    c.name = name;
    c.doc = doc;
    c.parameters = {};
    c.body = run<Args, Run>;
    c.place = place;
    for (size_t i = 0; i < count; ++i) {
        c.parameters[i] = parameters[i].name;
        c.slots[i] = reinterpret_cast<Slot>(parameters[i].member);
        c.fallbacks[i] = parameters[i].fallback;
    }
    return c;
}

}  // namespace detail

// The row of a callable whose body reads its arguments as the members of `Args`, named and in
// the order of the signature: each parameter names the member it fills, so that no position set
// elsewhere decides which value a body sees.
template <class Args, py::Object (*Run)(const Scope&, const Args&), size_t N>
Callable callable(size_t place, const char* name, const char* doc, const Parameter<Args> (&parameters)[N]) {
    static_assert(N <= max_parameters, "too many parameters");
    static_assert(sizeof(Args) == N * sizeof(PyObject*), "every member of the arguments is one parameter");
    return detail::make<Args, Run>(place, name, doc, parameters, N);
}

template <py::Object (*Run)(const Scope&, const NoArguments&)>
Callable callable(size_t place, const char* name, const char* doc) {
    return detail::make<NoArguments, Run>(place, name, doc, nullptr, 0);
}

// The tables, one a subsystem; start-up joins them.
extern const Table config_files_table;
extern const Table installation_table;
extern const Table maintenance_table;

// The runtime's OSError for `error`, naming `filename`.
[[noreturn]] void raise_os_error(const files::Error& error, PyObject* filename);
// Takes `lock`; when another holds it, calls `waiting` once, then waits with the interpreter free
// for other threads, and stops with the KeyboardInterrupt (or other error) of a signal handler.
void take_lock(files::Lock& lock, PyObject* filename, const std::function<void()>& waiting);

// Opens the module's state folder, which holds the locks and the record of work in progress,
// making it when it is missing: the QARVEL_STATE_DIR of the module's namespace when it holds one
// (a sandbox's, a test's), else the module's own default.
void open_state_folder(const Scope& s, files::PrivateFolder& folder);
// The lock that every INI rewrite holds from before its read until its rename.
void take_rewrite_lock(const Scope& s, files::Rewrite& rewrite, PyObject* target);
// The record of a command that was stopped before it finished, or an empty one.
files::Record unfinished_work(const Scope& s);
// "process N (command)" when a command holds the lock now: it sees to the record of unfinished work
// before anything else. Empty otherwise.
py::Object running_holder(const Scope& s);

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
    files::Record pending(const Scope& s) const;
    // Durably, before the first change of a command; cleared after its last.
    void record(files::Record work) const;
    void clear() const;

private:
    const CommandLock& root() const { return outer_ != nullptr ? *outer_ : *this; }

    const CommandLock* outer_ = nullptr;
    std::string pid_;  // of this process, as the holder and the record name it
    files::PrivateFolder folder_;
    files::Lock lock_;
};

// unfinished.cpp: what the command `command` does first about the record of a stopped one.
enum class Unfinished {
    none,        // no record, or its work is done now
    install,     // an install that only an install can finish: the install does all its steps
    uninstall,   // an uninstall, which is finished now
    superseded,  // another command's work, which the uninstall now running takes with the agent
    redone,      // a refresh or a metadata rebuild, done again now (or its record dropped)
};
Unfinished finish_unfinished(const Scope& s, const CommandLock& lock, const char* command);
// The one warning line of a command that does not change the agent (show-details).
void warn_unfinished(const Scope& s);

// maintenance.cpp, for the finishing of a stopped command: the uninstall's commands (`resuming`
// one that was stopped, when the package may be gone already), and the refresh and the rebuild
// run again.
void uninstall_steps(const Scope& s, bool resuming);
void refresh_again(const Scope& s, PyObject* args);
void rebuild_again(const Scope& s);

// installation.cpp: true when the metrics checks hold a database password other than the one that
// `file` holds. An uninstall keeps them: the install and the refresh then have them written again.
bool metrics_password_differs(const Scope& s, PyObject* file);
// `rm -f` of the agent's database, main configuration and cron entry; RuntimeError with
// left_message.format(path) for one that is still there.
void remove_instance_files(const Scope& s, PyObject* left_message);

// config_files.cpp: the bytes of `file`, for a caller that reads what the INI reader would read
// of a plain text itself: `file` a str, the namespace's `configparser` the runtime's own, a regular
// file read whole (`text`). `missing` when it cannot be opened, which the reader skips; `reader`
// for any other: the reader must read that one.
enum class PlainFile { text,
                       missing,
                       reader };
PlainFile read_plain_file(const Scope& s, PyObject* file, std::string& text);

// What update_config would refuse of `customer_key` as the agent section's key, checked on a parser
// in memory (config_files.cpp): ValueError, in words that do not quote it.
void check_key_entry(const Scope& s, PyObject* customer_key);

// An input manifest, read and checked before the install changes anything (config_files.cpp): it
// is refused (ValueError, one line naming the file, the line and what to fix) unless the blanking
// can take the aggregator URL, version and (unless preserved) server keys out of it exactly as the
// INI reader reads them, with all their lines, and leave every other value as that reader reads it.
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

}  // namespace agent
