// Installing the agent: the install command, the install script, the post-installation tasks and
// the clean-up before cloning.
#include <sys/stat.h>

#include <cerrno>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ini_entry.hpp"
#include "operations.hpp"
#include "secrets.hpp"

namespace agent {
namespace {

using py::Object;

// qarvel_config.get("agent_installer", key), or None when no configuration is loaded.
Object installer_setting(const Scope& s, PyObject* key) {
    Object config = s.global(s.n.qarvel_config);
    if (config.is_none()) return py::none();
    return py::call_method(config, s.n.get, {s.n.agent_installer, key});
}

// The fetched script runs as root: when the configuration names the digest it must have, a script
// that does not match, that is not there, or that others could change between its check and its
// run (a folder that is a link, or that another user owns or may write; a FIFO or a link at the
// script's name) is not run.
void check_install_script(const Scope& s, PyObject* tmp_dir, PyObject* script_path) {
    Object expected = installer_setting(s, s.n.install_script_sha256);
    if (!py::truth(expected)) return;
    expected = py::call_method(py::call_method(expected, s.n.strip), s.n.lower);

    std::string script;
    const files::Error error = files::read_private_file(py::fs_path(tmp_dir), py::fs_path(script_path), script);
    Object actual;
    if (!error) {
        // Looked up on each install, not kept: whatever `hashlib` is loaded then is the one asked.
        Object sha256 = py::attr(py::import("hashlib"), "sha256");
        Object data = Object::steal(PyBytes_FromStringAndSize(script.data(), static_cast<Py_ssize_t>(script.size())));
        actual = py::call_method(py::call(sha256, {data}), s.n.hexdigest);
        if (!PyUnicode_Check(actual)) {  // a replaced hashlib: no text to compare or to show
            s.call(s.n.cleanup_temp_dir, {tmp_dir});
            py::raise_with(PyExc_TypeError, py::call_method(s.n.msg_hexdigest_not_text, s.n.format,
                                                            {Object::steal(PyObject_Type(actual))}));
        }
        if (py::truth(Object::steal(PyObject_RichCompare(actual, expected, Py_EQ)))) return;
    }

    s.call(s.n.cleanup_temp_dir, {tmp_dir});
    Object message;
    if (!error) {
        // The expected digest is whatever the configuration holds, not necessarily text.
        message = py::call_method(s.n.msg_script_digest, s.n.format, {expected, actual});
    } else if (error.errno_value() == ENOENT) {
        message = py::call_method(s.n.msg_script_not_fetched, s.n.format, {script_path});
    } else {
        message = py::call_method(s.n.msg_script_not_private, s.n.format, {script_path, py::text(error.message())});
    }
    py::raise_with(PyExc_RuntimeError, message);
}

// The key as the agent's files can hold it: the INI reader strips the blanks at either end of a
// value (str.strip()'s), so the stripped key is the only one that reads back; None when nothing is
// left of it.
Object usable_key(const Scope& s, Object key) {
    if (!PyUnicode_Check(key)) return key;
    key = py::call_method(key, s.n.strip);
    return py::truth(key) ? key : py::none();
}

// The key goes into a command line and into the agent's configuration: a line break there would
// break the file for every later command, a NUL would cut it short, a lone surrogate cannot be
// written at all.
bool refused_key(PyObject* key) {
    if (!PyUnicode_Check(key)) return false;  // joining it into the command line fails as `+` fails
    for (char32_t c : code_points(key)) {
        if (c == U'\r' || c == U'\n' || c == U'\0' || (c >= 0xD800 && c <= 0xDFFF)) return true;
    }
    return false;
}

// A key is a few dozen characters; one far longer is a pasted file, and past the kernel's limit on
// one argument (128 KiB) the install script could not even be started.
constexpr size_t max_key_bytes = 4096;

bool too_long_key(PyObject* key) {
    if (!PyUnicode_Check(key)) return false;
    size_t bytes = 0;
    // clang-format off
    for (char32_t c : code_points(key)) bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    // clang-format on
    return bytes > max_key_bytes;
}

struct InstallRpm {
    PyObject* customer_key;
};

Object fetch_and_run_script(const Scope& s, PyObject* customer_key);

Object install_rpm(const Scope& s, const InstallRpm& a) {
    Secrets secrets;
    secrets.add(a.customer_key);
    return secrets.guard([&] { return fetch_and_run_script(s, a.customer_key); });
}

Object fetch_and_run_script(const Scope& s, PyObject* customer_key) {
    Object tmp_dir = s.global(s.n.TMP_DIR);
    s.call(s.n.create_temp_dir, {tmp_dir});
    Object script_path = py::join({tmp_dir, s.n.script_name});

    Object location = s.global(s.n.DEFAULT_AGENT_INSTALL_SCRIPT_URL);
    Object configured_location = installer_setting(s, s.n.download_url);
    if (py::truth(configured_location)) location = configured_location;
    Object fetch = py::join({s.n.cmd_wget, shell_path(location, shell::url_marks), s.n.wget_output, shell_path(script_path)});
    if (py::truth(py::call_method(location, s.n.startswith, {s.n.slash}))) {
        fetch = py::join({s.n.cmd_cp, shell_path(location), s.n.blank, shell_path(script_path)});
    }
    s.call(s.n.execute_cmd, {fetch}, {{s.n.logger, s.global(s.n.logger)}});
    check_install_script(s, tmp_dir, script_path);

    Object install = py::join({shell_path(s.global(s.n.EXE_BASH)), s.n.blank, shell_path(script_path), s.n.customer_key_option,
                               shell_word(customer_key, shell::key_marks)});
    Object extra_args = installer_setting(s, s.n.additional_install_args);
    if (py::truth(extra_args)) {
        s.log(s.n.debug, py::join({s.n.additional_args_open, extra_args, s.n.additional_args_close}));
        install = py::join({install, s.n.blank, extra_args});
    }
    s.log(s.n.info, s.global(s.n.MSG_AGENT_INSTALL));
    s.call(s.n.run_with_tee, {install});
    s.call(s.n.cleanup_temp_dir, {tmp_dir});
    return py::none();
}

struct PostAgentInstallationTask {
    PyObject* file;
    PyObject* configure_agent;
    PyObject* force;
};

Object post_agent_installation_task(const Scope& s, const PostAgentInstallationTask& a) {
    PyObject* file = a.file;
    PyObject* configure_agent = a.configure_agent;
    PyObject* force = a.force;

    Object is_enterprise = s.call(s.n.is_enterprise_instance);
    s.call(s.n.create_qarvel_repo_file);
    if (py::truth(is_enterprise)) s.call(s.n.stage_custom_countermeasures);
    s.call(s.n.assign_sudoers);
    if (py::truth(configure_agent)) {
        Object manifest_config = py::call_method(s.call(s.n.GenericConfigReader), s.n.reader_ini, {py::list({file})});
        s.call(s.n.configure_metrics, {manifest_config, force});
        s.call(s.n.create_qarvel_cron);
    }
    return py::none();
}

Object cleanup_for_cloning_vm(const Scope& s, const NoArguments&) {
    // `rm` is best effort (a file may never have been made), but a configuration left in place holds
    // the customer key that every clone would take: the install must not be reported as done.
    remove_instance_files(s, s.n.msg_left_after_cloning_cleanup);
    return py::none();
}

// The files that one check reads back, each read once, as the INI reader reads them (no
// interpolation). A plain text (ini::PlainIni) is read here; any other, and any file when the
// namespace's `configparser` is not the runtime's own, by the reader itself. A text that an
// `earlier` check read, byte for byte, is not read apart again.
class ReadBack {
public:
    explicit ReadBack(const Scope& s, const ReadBack* earlier = nullptr) : s_(s), earlier_(earlier) {}

    // The value of [section] `key` in `path`, or null when the file, the section or the key is not there.
    Object value_in(PyObject* path, PyObject* section, PyObject* key) {
        File& file = read(path);
        std::string section_storage, key_storage;
        std::string_view name, folded;
        if (file.plain && !(text_of(section, section_storage, name) && text_of(key, key_storage, folded) &&
                            fold_ascii(folded, key_storage))) {
            file.plain.reset();  // a key that lower() may fold into ASCII, or no text: the reader's to look up
            read_by_parser(file);
        }
        if (file.parser) {
            if (!py::truth(py::call_method(file.parser, s_.n.has_option, {section, key}))) return Object();
            return py::call_method(file.parser, s_.n.get, {section, key});
        }
        if (!file.plain) return Object();
        const std::optional<std::string_view> value = file.plain->value(name, folded);
        return value ? py::text(*value) : Object();
    }

private:
    struct File {
        Object path;
        Object parser;                               // when the reader read it
        std::shared_ptr<const ini::PlainIni> plain;  // else what it holds, if it was there
    };

    File& read(PyObject* path) {
        for (File& file : files_) {
            if (py::truth(Object::steal(PyObject_RichCompare(file.path, path, Py_EQ)))) return file;
        }
        File file{Object::borrow(path), Object(), nullptr};
        std::string text;
        const PlainFile found = read_plain_file(s_, path, text);
        if (found == PlainFile::text) file.plain = plain_of(std::move(text));
        if (found == PlainFile::reader || (found == PlainFile::text && !file.plain)) read_by_parser(file);
        files_.push_back(std::move(file));
        return files_.back();
    }

    std::shared_ptr<const ini::PlainIni> plain_of(std::string text) const {
        if (earlier_ != nullptr) {
            for (const File& known : earlier_->files_) {
                if (known.plain && known.plain->text() == text) return known.plain;
            }
        }
        std::optional<ini::PlainIni> plain = ini::PlainIni::read(std::move(text));
        return plain ? std::make_shared<const ini::PlainIni>(std::move(*plain)) : nullptr;
    }

    void read_by_parser(File& file) const {
        file.parser = py::call(py::attr(s_.global(s_.n.configparser), s_.n.ConfigParser), {}, {{s_.n.interpolation, Py_None}});
        if (!py::truth(py::call_method(file.parser, s_.n.read, {file.path}))) file.parser = Object();
    }

    // The UTF-8 of an exact str, lent by it or made in `storage`; false for any other object, and
    // for a text that UTF-8 cannot hold.
    static bool text_of(PyObject* value, std::string& storage, std::string_view& text) {
        if (!PyUnicode_CheckExact(value)) return false;
        if (const std::optional<std::string_view> lent = py::utf8_view(value)) {
            text = *lent;
            return true;
        }
        try {
            storage = py::utf8(value);
        } catch (const py::PythonError&) {
            PyErr_Clear();  // a lone surrogate
            return false;
        }
        text = storage;
        return true;
    }

    // `key` as the reader folds it (lower()), for an ASCII key; made in `storage` when that changes it.
    static bool fold_ascii(std::string_view& key, std::string& storage) {
        bool upper = false;
        for (char c : key) {
            if (static_cast<unsigned char>(c) >= 0x80) return false;
            upper = upper || (c >= 'A' && c <= 'Z');
        }
        if (!upper) return true;
        storage.assign(key.data(), key.size());
        for (char& c : storage) c = ini::folded_ascii(c);
        key = storage;
        return true;
    }

    const Scope& s_;
    const ReadBack* earlier_;
    std::vector<File> files_;
};

// The metrics checks' file, which holds the database password too: the namespace's
// QARVEL_METRICS_CONFIG_FILE when it binds one, else conf.d/brennic_metrics.ini beside the agent's
// main configuration, where the monitoring package writes it.
Object metrics_file(const Scope& s) {
    if (Object bound = s.own(s.n.QARVEL_METRICS_CONFIG_FILE)) return bound;
    Object config_file = s.global(s.n.QARVEL_CONFIG_FILE);
    if (PyUnicode_CheckExact(config_file) && config_file.get() == s.state.metrics_beside.get()) return s.state.metrics_file;
    Object metrics = py::from_fs(files::directory_of(py::fs_path(config_file)) + "/conf.d/brennic_metrics.ini");
    if (PyUnicode_CheckExact(config_file)) {
        s.state.metrics_beside = config_file;
        s.state.metrics_file = metrics;
    }
    return metrics;
}

// Whether the metrics checks hold a database password other than the one that `file` holds.
bool passwords_differ(const Scope& s, ReadBack& read_back, PyObject* file) {
    Object password = read_back.value_in(file, s.n.postgresql, s.n.password);
    Object kept = read_back.value_in(metrics_file(s), s.n.postgresql, s.n.password);
    return password && kept && py::truth(Object::steal(PyObject_RichCompare(password, kept, Py_NE)));
}

[[noreturn]] void not_as_claimed(PyObject* message) { py::raise_with(PyExc_RuntimeError, message); }

// What the install is about to say, seen on the appliance first: the package there (the image's, on
// a container, was seen before any change), the key it was given in the file that holds it, one
// database password in every file that holds one. A claim that does not hold fails the install with
// its record kept, for the next install to finish.
void check_installed(const Scope& s, bool docker, PyObject* configure_agent, PyObject* file, PyObject* customer_key,
                     const ReadBack& before_tasks) {
    if (!docker && !py::truth(s.call(s.n.is_agent_installed))) {
        not_as_claimed(py::call_method(s.n.msg_install_not_installed, s.n.format, {s.global(s.n.RPM_NAME)}));
    }
    ReadBack read_back(s, &before_tasks);
    Object key_file = docker ? Object::borrow(file) : s.global(s.n.QARVEL_CONFIG_FILE);
    Object key = read_back.value_in(key_file, s.n.agent, s.global(s.n.CONFIG_KEY_CUSTOMER));
    if (!key || !py::truth(Object::steal(PyObject_RichCompare(key, customer_key, Py_EQ)))) {
        not_as_claimed(py::call_method(s.n.msg_install_key_not_in, s.n.format, {key_file}));
    }
    if (!py::truth(configure_agent)) return;  // nothing was given a password
    Object main_file = s.global(s.n.QARVEL_CONFIG_FILE), metrics = metrics_file(s);
    Object first_file, first;
    for (PyObject* path : {file, main_file.get(), metrics.get()}) {
        Object password = read_back.value_in(path, s.n.postgresql, s.n.password);
        if (!password) continue;
        if (!first) {
            first_file = Object::borrow(path);
            first = password;
        } else if (py::truth(Object::steal(PyObject_RichCompare(password, first, Py_NE)))) {
            not_as_claimed(py::call_method(s.n.msg_install_passwords_differ, s.n.format, {first_file, path}));
        }
    }
}

Object install(const Scope& s, PyObject* args, Secrets& secrets);

Object agent_install(const Scope& s, const CommandArguments& a) {
    Secrets secrets;
    return secrets.guard([&] { return install(s, a.args, secrets); });
}

Object install(const Scope& s, PyObject* args, Secrets& secrets) {
    const CommandLock lock(s, "agent_install");
    // After a stopped install the agent may look installed and configured, and lack half its files.
    const Unfinished finished = finish_unfinished(s, lock, "agent_install");
    const bool resumed = finished == Unfinished::install;

    bool installed = false;
    if (!resumed) {
        installed = py::truth(s.call(s.n.is_agent_installed));
        if (installed && py::truth(s.call(s.n.is_agent_configured))) {
            s.log(s.n.info, s.global(s.n.MSG_AGENT_INSTALLED));
            return py::none();
        }
    }
    Object is_enterprise = s.call(s.n.is_enterprise_instance);
    Object configure_agent = py::attr(args, s.n.configure_agent);
    Object input_manifest_file = py::attr(args, s.n.input_manifest);
    Object customer_key = usable_key(s, py::attr(args, s.n.customer_key));
    secrets.add(customer_key);
    Object preserve_server_key = py::attr(args, s.n.preserve_server_key);
    Object file = s.global(s.n.QARVEL_USER_CONFIG_FILE);

    // The copy source, the customer key and `force`; nothing on the appliance changes before the copy.
    Object source;
    std::optional<InputManifest> input_manifest;
    bool force = false;
    if (input_manifest_file.is_none()) {
        source = s.global(s.n.QARVEL_TEMPLATE_FILE);
    } else {
        Object os_path = py::attr(s.global(s.n.os), s.n.path);
        if (!py::truth(py::call_method(os_path, s.n.isfile, {input_manifest_file}))) {
            s.log_format(s.n.error, s.n.MSG_FILE_DOES_NOT_EXIST, input_manifest_file);
            s.exit(s.n.one);
            return py::none();
        }
        source = input_manifest_file;
        // Checked whole before the key is read from it: nothing may change for a manifest that the
        // install cannot finish with.
        const bool enterprise_sections = py::truth(configure_agent) && py::truth(is_enterprise);
        input_manifest.emplace(s, input_manifest_file, preserve_server_key, enterprise_sections);
        Object manifest = py::call_method(s.call(s.n.GenericConfigReader), s.n.reader_ini, {py::list({input_manifest_file})});
        Object agent_section = py::call_method(manifest, s.n.get, {s.n.agent});
        Object manifest_key = agent_section.is_none() ? py::none() : py::call_method(agent_section, s.n.get, {s.n.customer_key});
        manifest_key = usable_key(s, manifest_key);
        secrets.add(manifest_key);
        if (!manifest_key.is_none()) customer_key = manifest_key;
        force = true;
    }
    // Without a usable key the install cannot succeed: refuse before anything changes.
    if (customer_key.is_none() || refused_key(customer_key) || too_long_key(customer_key)) {
        Object message = Object::borrow(s.n.refused_customer_key);
        if (!customer_key.is_none() && !refused_key(customer_key)) message = Object::borrow(s.n.long_customer_key);
        if (customer_key.is_none()) {
            message = input_manifest_file.is_none()
                          ? Object::borrow(s.n.no_customer_key)
                          : py::call_method(s.n.manifest_without_key, s.n.format, {input_manifest_file});
        }
        s.log(s.n.error, message);
        s.exit(s.n.one);
        return py::none();
    }
    // Asked once, before any change: on a container the agent's package comes with the image and an
    // install only writes the key, so without the package it would report an agent that is not there,
    // and a key that the user configuration's INI rewrite refuses would fail it half done.
    const bool docker = py::truth(s.call(s.n.is_docker));
    if (docker) {
        if (resumed) installed = py::truth(s.call(s.n.is_agent_installed));
        if (!installed) {
            // Finishing an uninstall has changed the appliance already: its line must not say otherwise.
            const bool changed = finished == Unfinished::uninstall || finished == Unfinished::redone;
            PyObject* message = changed ? s.n.msg_container_finished_without_package.get()
                                        : s.n.msg_container_without_package.get();
            py::raise_with(PyExc_RuntimeError, py::call_method(message, s.n.format, {s.global(s.n.RPM_NAME)}));
        }
        // The agent's main configuration comes with the image too (its database with it): once a
        // clean-up before cloning has removed it, a configured install would report an agent that
        // cannot run.
        Object main_file = s.global(s.n.QARVEL_CONFIG_FILE);
        struct stat status {};
        if (py::truth(configure_agent) && lstat(py::fs_path(main_file).c_str(), &status) != 0 && errno == ENOENT) {
            py::raise_with(PyExc_RuntimeError, py::call_method(s.n.msg_container_without_instance, s.n.format, {main_file}));
        }
        check_key_entry(s, customer_key);
    }
    Object cmd = py::join({s.n.cmd_cp, shell_path(source), s.n.blank, shell_path(file)});

    files::Record work;
    work.set("command", "agent_install");
    work.set("configure_agent", py::truth(configure_agent) ? "1" : "0");
    if (PyUnicode_Check(input_manifest_file) || PyBytes_Check(input_manifest_file)) {
        work.set("input_manifest", py::fs_path(input_manifest_file));
    }
    work.set("preserve_server_key", py::truth(preserve_server_key) ? "1" : "0");
    lock.record(work);
    // The user configuration that an uninstall keeps is a manifest already in place: `cp` would
    // refuse to copy it over itself.
    if (!input_manifest || !input_manifest->is(file)) s.call(s.n.execute_cmd, {cmd}, {{s.n.logger, s.global(s.n.logger)}});
    s.call(s.n.assign_perms, {file, s.n.root});
    if (input_manifest) input_manifest->prepare_blanking(file);
    s.call(s.n.cleanup_manifest_file, {file, preserve_server_key});

    Object manifest_from_db = py::none();
    if (py::truth(configure_agent) && py::truth(is_enterprise)) manifest_from_db = s.call(s.n.get_manifest_from_db);
    if (py::truth(configure_agent)) s.call(s.n.populate_config_file, {file, is_enterprise, manifest_from_db});
    s.call(s.n.stage_custom_plugins);

    if (docker) {
        s.call(s.n.update_config_with_customer_key, {customer_key, file});
    } else {
        s.call(s.n.install_rpm, {customer_key});
    }
    // A stopped install may have written the metrics checks with a password that population has
    // just replaced, and an uninstall keeps them: then they are written again.
    ReadBack before_tasks(s);
    const bool rewrite_metrics = force || resumed || (py::truth(configure_agent) && passwords_differ(s, before_tasks, file));
    s.call(s.n.post_agent_installation_task, {file, configure_agent, py::boolean(rewrite_metrics)});
    check_installed(s, docker, configure_agent, file, customer_key, before_tasks);
    if (!py::truth(configure_agent)) s.call(s.n.cleanup_for_cloning_vm);
    if (py::truth(is_enterprise) && manifest_from_db.is_none() && py::truth(configure_agent)) {
        s.call(s.n.save_manifest_to_db, {s.global(s.n.QARVEL_USER_CONFIG_FILE)});
    }
    lock.clear();
    s.log(s.n.info, s.global(s.n.MSG_AGENT_INSTALL_SUCCESS));
    return py::none();
}


// Places 6 to 8 and 10 among the module's callables, in the order in which start-up defines them.
const Callable callables[] = {
    callable<InstallRpm, install_rpm>(
        6, "install_rpm",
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
        {{"customer_key", &InstallRpm::customer_key}}),
    callable<cleanup_for_cloning_vm>(
        7, "cleanup_for_cloning_vm",
        "Remove the agent's database, main configuration and cron files before the appliance is\n"
        "cloned.\n"
        "\n"
        "Logs MSG_FILE_REMOVE and runs `rm -f` on QARVEL_DB_FILE, QARVEL_CONFIG_FILE and\n"
        "QARVEL_CRON through execute_cmd as a best-effort command. Returns None. Raises what\n"
        "execute_cmd raises."),
    callable<PostAgentInstallationTask, post_agent_installation_task>(
        8, "post_agent_installation_task",
        "Run the tasks that make an installed agent operable on the appliance.\n"
        "\n"
        "Writes the agent's package repository file and sudo rights, stages the custom\n"
        "countermeasures on an enterprise instance and, when configure_agent is true, writes the\n"
        "metrics checks from `file` (rewritten when force is true) and the agent's cron entry.\n"
        "Returns None. Raises what those tasks raise.",
        {{"file", &PostAgentInstallationTask::file},
         {"configure_agent", &PostAgentInstallationTask::configure_agent, Default::True},
         {"force", &PostAgentInstallationTask::force, Default::False}}),
    callable<CommandArguments, agent_install>(
        10, "agent_install",
        "Install the monitoring agent on the appliance and, on request, configure it.\n"
        "\n"
        "Reads args.configure_agent, args.input_manifest, args.customer_key and\n"
        "args.preserve_server_key, none of them when the agent is installed and configured\n"
        "already: it then logs MSG_AGENT_INSTALLED and returns None. Otherwise it copies the\n"
        "template, or the input manifest, over the user configuration; blanks its aggregator URL,\n"
        "version and (unless preserved) server keys with all their lines; fills it in when\n"
        "configuring; stages the plugins; installs the agent's package with the customer key (the\n"
        "manifest's [agent] customer_key when it has one) without the blanks at either end; runs the\n"
        "post-installation tasks (the metrics checks rewritten when they hold another database\n"
        "password); and stores the configuration as the platform's manifest on an enterprise\n"
        "instance that has none. Before it logs its success it checks that the package is\n"
        "installed, that the main configuration (on a container appliance, the user configuration)\n"
        "holds the key, and that every file that holds the database password holds the same one:\n"
        "RuntimeError, its work kept for the next install, when one does not hold. Returns None.\n"
        "Ends the process with sys.exit(1), nothing changed, when the input manifest is not a\n"
        "regular file or there is no usable customer key (none or blank, a line break or a NUL in\n"
        "it, longer than 4096 bytes). Raises, nothing changed, ValueError for an input\n"
        "manifest that is not UTF-8, is larger than 1 MiB, lacks [nginx] on an enterprise\n"
        "install, or whose keys cannot be blanked exactly as the INI reader reads\n"
        "them, and the INI reader's errors for one that it cannot read; on a container appliance,\n"
        "RuntimeError when the agent's package is not installed (the image brings it), or, when\n"
        "configuring, its main configuration (the image's, which a clean-up before cloning\n"
        "removes), and ValueError for a key that the user configuration cannot take;\n"
        "later, what its steps\n"
        "raise, with the customer key masked. Holds the command lock.",
        {{"args", &CommandArguments::args}}),
};

}  // namespace

const Table installation_table{callables, std::size(callables)};

void remove_instance_files(const Scope& s, PyObject* left_message) {
    Object db_file = s.global(s.n.QARVEL_DB_FILE), config_file = s.global(s.n.QARVEL_CONFIG_FILE),
           cron = s.global(s.n.QARVEL_CRON);
    Object file_list = Object::steal(PyUnicode_Join(s.n.blank, py::list({db_file, config_file, cron})));
    s.log_format(s.n.info, s.n.MSG_FILE_REMOVE, file_list);
    Object words = py::list({shell_path(db_file), shell_path(config_file), shell_path(cron)});
    s.call(s.n.execute_cmd, {py::join({s.n.cmd_rm, Object::steal(PyUnicode_Join(s.n.blank, words))}), Py_True});
    for (PyObject* path : {db_file.get(), config_file.get(), cron.get()}) {
        struct stat status {};
        if (lstat(py::fs_path(path).c_str(), &status) == 0 || errno != ENOENT) {
            py::raise_with(PyExc_RuntimeError, py::call_method(left_message, s.n.format, {path}));
        }
    }
}

bool metrics_password_differs(const Scope& s, PyObject* file) {
    ReadBack read_back(s);
    return passwords_differ(s, read_back, file);
}

}  // namespace agent
