"""Every call site of every callable under injected faults, and no leaks on the main and error paths.

Each scenario below runs one callable on a main path with every outside name that it looks up bound
to a recording fake (the INI callables also get real files in a temporary folder). The fault walk
then, one run at a time, takes each name away, makes each recorded call raise, and makes each return
a value of the wrong type. The names come from the runs themselves: a name is "used" when taking it
away makes the call fail with the runtime's NameError for it, and the call sites are the labels that
the baseline run recorded. The other robustness suites (test_robustness_*.py) reuse the scenarios.

The walks run in a child interpreter, so that a crash fails the test and names the case instead of
taking the whole runner down.
"""

from tests.python import support

import builtins
import collections
import configparser
import gc
import hashlib
import inspect
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import traceback
import types
import unittest

agent = support.agent

# The module's callables, in the order of its namespace (the order in which start-up defines them),
# captured before any test rebinds a name.
FUNCTION_TYPE = type(agent.is_agent_configured)
TARGETS = {name: value for name, value in vars(agent).items() if type(value) is FUNCTION_TYPE}


class Injected(Exception):
    """What a fake raises at the call site under test; each run makes a new one."""


class Duck:
    """Looks like anything and is nothing: every attribute is a method that returns the duck, and
    `+` from either side gives the duck. It has no other special method."""

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        return lambda *args, **kwargs: self

    def __add__(self, other):
        return self

    __radd__ = __add__

    def __repr__(self):
        return "<duck>"


# Values of the wrong type, made anew for each run.
WRONG_VALUES = (("object()", object), ("an int", lambda: 7), ("a duck", Duck))
# What `open` and `with open(...) as f` hand back: something that is a file, but not that file.
WRONG_FILES = (("a StringIO", io.StringIO),)


class Fault:
    """The one change of a run. `kind` is "missing" (the global `name` taken away), "rebound" (`name`
    bound to `value`), "raise" (the call recorded as `label` raises a new Injected), "returns" (it
    returns `value`) or "absent" (the attribute read recorded as `label` finds no attribute)."""

    def __init__(self, kind, name=None, label=None, value=None, value_name=""):
        self.kind, self.name, self.label, self.value, self.value_name = kind, name, label, value, value_name

    def __str__(self):
        if self.kind == "missing":
            return "%s missing" % self.name
        if self.kind == "rebound":
            return "%s bound to %s" % (self.name, self.value_name)
        if self.kind == "raise":
            return "%s raises" % self.label
        if self.kind == "returns":
            return "%s returns %s" % (self.label, self.value_name)
        return "%s absent" % self.label


def global_of(label):
    """The global name through which a recorded call was reached: "open().write" -> "open"."""
    return re.match(r"\w+", label).group(0)


class RecordedFile:
    """A real open file whose protocol calls are recorded (and can be made to fail)."""

    def __init__(self, fakes, real):
        self._fakes = fakes
        self.real = real

    def __enter__(self):
        return self._fakes.fn("open().__enter__", effect=lambda: self, pure=True)()

    def __exit__(self, *exc_info):
        self.real.close()
        return self._fakes.fn("open().__exit__")(*exc_info)

    def write(self, text):
        return self._fakes.fn("open().write", effect=self.real.write)(text)

    def fileno(self):
        return self._fakes.fn("open().fileno", effect=self.real.fileno)()


class Fakes:
    """The fakes of one run: every call is recorded in `calls` under its label; `fault` makes the
    fakes with its label fail. `raised` is the exception that a fake raised."""

    def __init__(self, fault=None):
        self.calls = support.Calls()
        self.fault = fault
        self.raised = None

    def _step(self, label, args=(), kwargs=None, before_raise=None):
        """Records one call; raises when the fault says so. Returns the fault's wrong value, if the
        call is to return one, in a one-element tuple."""
        self.calls.append((label, args, kwargs or {}))
        fault = self.fault
        if fault is None or fault.label != label:
            return None
        if fault.kind == "raise":
            if before_raise is not None:
                before_raise(*args, **(kwargs or {}))
            self.raised = Injected(label)
            raise self.raised
        if fault.kind == "absent":
            raise AttributeError(label.rpartition(".")[2])
        return (fault.value,)

    def fn(self, label, result=None, effect=None, pure=False, before_raise=None):
        """A fake recorded as `label` that returns `result`, or what `effect` returns. Under a
        "returns" fault, a `pure` effect (one that only makes the result) is skipped; another still
        runs and its result is replaced."""

        def fake(*args, **kwargs):
            wrong = self._step(label, args, kwargs, before_raise)
            if wrong is not None:
                if effect is not None and not pure:
                    effect(*args, **kwargs)
                return wrong[0]
            return effect(*args, **kwargs) if effect is not None else result

        fake.__name__ = label
        return fake

    def obj(self, **attributes):
        return types.SimpleNamespace(**attributes)

    def logger(self):
        fakes = self

        class Logger:
            def __getattr__(self, level):
                if level not in ("info", "error", "debug", "warning"):
                    raise AttributeError(level)
                return fakes.fn("logger." + level)

        return Logger()

    def args(self, **attributes):
        """A parsed command line whose attribute reads are recorded as "args.<name>"."""
        fakes = self

        class Arguments:
            def __getattr__(self, name):
                wrong = fakes._step("args." + name)
                if wrong is not None:
                    return wrong[0]
                if name not in attributes:
                    raise AttributeError(name)
                return attributes[name]

        return Arguments()

    def configparser_module(self):
        """The INI parser module: real parsers whose read and write are recorded. A failing write
        first puts half of the text into the file, as a writer that dies half-way would."""
        fakes = self

        class Parser(configparser.ConfigParser):
            def read(self, *args, **kwargs):
                return fakes.fn("configparser.read", effect=super().read)(*args, **kwargs)

            def write(self, fp, *args, **kwargs):
                def half(fp, *args, **kwargs):
                    text = io.StringIO()
                    configparser.ConfigParser.write(self, text)
                    getattr(fp, "real", fp).write(text.getvalue()[: len(text.getvalue()) // 2])

                return fakes.fn("configparser.write", effect=super().write, before_raise=half)(fp, *args, **kwargs)

        return types.SimpleNamespace(ConfigParser=self.fn("configparser.ConfigParser", effect=Parser, pure=True))

    def open_builtin(self):
        def effect(file, mode="r", *args, **kwargs):
            return RecordedFile(self, builtins.open(file, mode, *args, **kwargs))

        return self.fn("open", effect=effect, pure=True)


Setup = collections.namedtuple("Setup", "env args kwargs files result")


def setup(env, args=(), kwargs=None, files=None, result=None):
    """`files` maps each configuration file of the run to a test of the parsed file that says the
    intended change is there, or to None when the file must keep its bytes."""
    return Setup(env, tuple(args), dict(kwargs or {}), dict(files or {}), result)


def write_file(folder, name, text):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write(text)
    return path


def holds(section, key, value):
    return lambda parser: parser.has_option(section, key) and parser.get(section, key) == value


USER_INI = "# made from the template\n[agent]\nserver = s1\nCustomer_Key: old\n\n[brennic]\nname = b\n\n[nginx]\n"
TEMPLATE_INI = "[DEFAULT]\nhost = db\n\n[postgresql]\npassword = @@PASSWORD_QARVEL_PG@@\nport = 5432\n"
SCRIPT = b"#!/bin/sh\necho installing\n"
MESSAGE = "{0} done"


# --- The scenarios: one main path per callable, and the refusals of the commands -----------------


def is_agent_configured(f, folder):
    section = f.obj(keys=f.fn("qarvel_config.get().keys", ["server", "customer_key", "aggregator_url"]))
    return setup(dict(qarvel_config=f.obj(get=f.fn("qarvel_config.get", section)), CONFIG_KEY_SERVER="server",
                      CONFIG_KEY_CUSTOMER="customer_key", CONFIG_KEY_AGGR_URL="aggregator_url"),
                 result=True)


def cleanup_manifest_file(f, folder):
    path = write_file(folder, "user.ini", USER_INI)
    return setup(dict(CONFIG_KEY_AGGR_URL="aggregator_url", CONFIG_KEY_VERSION="version", CONFIG_KEY_SERVER="server",
                      execute_cmd=f.fn("execute_cmd"), logger=f.logger()),
                 [path], files={path: None})


def update_config(f, folder):
    path = write_file(folder, "user.ini", USER_INI)
    return setup(dict(configparser=f.configparser_module(), open=f.open_builtin()),
                 ["agent", "CUSTOMER_key", "new %% key", path],
                 files={path: holds("agent", "customer_key", "new %% key")})


def update_config_with_customer_key(f, folder):
    path = write_file(folder, "user.ini", USER_INI)
    return setup(dict(logger=f.logger(), MSG_UPDATE_CUSTOMER_KEY=MESSAGE, CONFIG_KEY_CUSTOMER="customer_key",
                      update_config=f.fn("update_config")),
                 ["ck-1", path], files={path: None})


def populate_config_file(f, folder):
    path = write_file(folder, "user.ini", USER_INI)
    return setup(dict(logger=f.logger(), MSG_POPULATE_FILE=MESSAGE, MSG_UPDATE_NGINX_CERT_KEY=MESSAGE,
                      MSG_UPDATE_NGINX_CONSOLE_URL_KEY=MESSAGE, PLACEHOLDER_PG="@@PG@@",
                      PLACEHOLDER_IS_EXTN_SME="@@SME@@",
                      generate_random_password=f.fn("generate_random_password", "generated"),
                      replace_placeholder=f.fn("replace_placeholder"),
                      get_nginx_cert_path=f.fn("get_nginx_cert_path", "/etc/cert.pem"),
                      get_fqdn=f.fn("get_fqdn", "host.example"), update_config=f.fn("update_config")),
                 [path, True, {"postgresql": {"password": "pw"}}], files={path: None})


def add_default_section(f, folder):
    path = write_file(folder, "agent.ini", USER_INI)
    template = write_file(folder, "agent.template.ini", TEMPLATE_INI)

    def merged(parser):
        return dict(parser["postgresql"]) == {"password": "@@PASSWORD_QARVEL_PG@@", "port": "5432", "host": "db"}

    return setup(dict(configparser=f.configparser_module(), open=f.open_builtin(), QARVEL_TEMPLATE_FILE=template,
                      logger=f.logger(), MSG_ADD_DEFAULT_PLACEHOLDER=MESSAGE),
                 [path], files={path: merged, template: None})


def install_rpm(f, folder):
    tmp_dir = os.path.join(folder, "tmp")
    os.mkdir(tmp_dir)
    with open(os.path.join(tmp_dir, "qarvel_agent_install.sh"), "wb") as script:
        script.write(SCRIPT)
    settings = {"download_url": "/srv/agent/install.sh",
                "install_script_sha256": " %s \n" % hashlib.sha256(SCRIPT).hexdigest().upper(),
                "additional_install_args": "--proxy p"}
    return setup(dict(TMP_DIR=tmp_dir, DEFAULT_AGENT_INSTALL_SCRIPT_URL="https://example.invalid/install.sh",
                      EXE_BASH="/bin/bash", MSG_AGENT_INSTALL="installing", logger=f.logger(),
                      qarvel_config=f.obj(get=f.fn("qarvel_config.get", effect=lambda section, key: settings[key])),
                      create_temp_dir=f.fn("create_temp_dir"), execute_cmd=f.fn("execute_cmd"),
                      cleanup_temp_dir=f.fn("cleanup_temp_dir"), run_with_tee=f.fn("run_with_tee")),
                 ["ck 1'x"])


def cleanup_for_cloning_vm(f, folder):
    return setup(dict(QARVEL_DB_FILE="/x/agent.db", QARVEL_CONFIG_FILE="/x/agent.ini", QARVEL_CRON="/x/cron",
                      logger=f.logger(), MSG_FILE_REMOVE=MESSAGE, execute_cmd=f.fn("execute_cmd")))


def post_agent_installation_task(f, folder):
    path = write_file(folder, "user.ini", USER_INI)
    reader = f.obj(reader_ini=f.fn("GenericConfigReader().reader_ini", {"agent": {"server": "s"}}))
    return setup(dict(is_enterprise_instance=f.fn("is_enterprise_instance", True),
                      create_qarvel_repo_file=f.fn("create_qarvel_repo_file"),
                      stage_custom_countermeasures=f.fn("stage_custom_countermeasures"),
                      assign_sudoers=f.fn("assign_sudoers"), GenericConfigReader=f.fn("GenericConfigReader", reader),
                      configure_metrics=f.fn("configure_metrics"), create_qarvel_cron=f.fn("create_qarvel_cron")),
                 [path, True, False], files={path: None})


def command_env(f, installed=True, configured=True):
    return dict(is_agent_installed=f.fn("is_agent_installed", installed),
                is_agent_configured=f.fn("is_agent_configured", configured), logger=f.logger(),
                MSG_AGENT_NOT_INSTALLED="not installed", MSG_AGENT_NOT_CONFIGURED="not configured",
                sys=f.obj(exit=f.fn("sys.exit")))


def agent_refresh_config(f, folder):
    env = command_env(f)
    env.update(QARVEL_CONFIG_FILE=os.path.join(folder, "agent.ini"),
               is_enterprise_instance=f.fn("is_enterprise_instance", True),
               add_default_section=f.fn("add_default_section"),
               get_manifest_from_db=f.fn("get_manifest_from_db", {"postgresql": {}}),
               populate_config_file=f.fn("populate_config_file"), stage_custom_plugins=f.fn("stage_custom_plugins"),
               post_agent_installation_task=f.fn("post_agent_installation_task"),
               agent_rebuild_metadata=f.fn("agent_rebuild_metadata"), configparser=f.configparser_module(),
               get_nginx_cert_path=f.fn("get_nginx_cert_path", ""))
    return setup(env, [f.args(force=True, is_skip_rebuild_metadata=False)])


def agent_refresh_config_not_installed(f, folder):
    return setup(command_env(f, installed=False), [f.args()])


def install_env(f, folder):
    env = command_env(f)
    manifest = write_file(folder, "manifest.ini", USER_INI)
    # The main configuration as an image has it, and a user configuration: the install script writes
    # the key into the one, the container's key update into the other.
    write_file(folder, "agent.ini", "[agent]\nserver = s\n")
    write_file(folder, "user.ini", "[agent]\nserver = s\n")

    def key_written(key, path=os.path.join(folder, "agent.ini")):
        # What the install script (the main configuration) and the container's key update (the user
        # configuration) leave: the key that the install checks.
        write_file(folder, os.path.basename(path), "[agent]\ncustomer_key = {0}\n".format(key))
    reader = f.obj(reader_ini=f.fn("GenericConfigReader().reader_ini", {"agent": {"customer_key": "from manifest"}}))
    env.update(is_agent_configured=f.fn("is_agent_configured", False),
               is_enterprise_instance=f.fn("is_enterprise_instance", True),
               QARVEL_USER_CONFIG_FILE=os.path.join(folder, "user.ini"),
               QARVEL_TEMPLATE_FILE=os.path.join(folder, "agent.template.ini"),
               os=f.obj(path=f.obj(isfile=f.fn("os.path.isfile", True))),
               GenericConfigReader=f.fn("GenericConfigReader", reader), MSG_FILE_DOES_NOT_EXIST=MESSAGE,
               CONFIG_KEY_AGGR_URL="aggregator_url", CONFIG_KEY_VERSION="version", CONFIG_KEY_SERVER="server",
               configparser=f.configparser_module(),
               MSG_AGENT_INSTALLED="installed already", MSG_AGENT_INSTALL_SUCCESS="installed",
               execute_cmd=f.fn("execute_cmd"), assign_perms=f.fn("assign_perms"),
               cleanup_manifest_file=f.fn("cleanup_manifest_file"),
               get_manifest_from_db=f.fn("get_manifest_from_db", None),
               populate_config_file=f.fn("populate_config_file"), stage_custom_plugins=f.fn("stage_custom_plugins"),
               is_docker=f.fn("is_docker", False), install_rpm=f.fn("install_rpm", effect=key_written),
               update_config_with_customer_key=f.fn("update_config_with_customer_key", effect=key_written),
               QARVEL_CONFIG_FILE=os.path.join(folder, "agent.ini"), CONFIG_KEY_CUSTOMER="customer_key",
               post_agent_installation_task=f.fn("post_agent_installation_task"),
               cleanup_for_cloning_vm=f.fn("cleanup_for_cloning_vm"), save_manifest_to_db=f.fn("save_manifest_to_db"))
    return env, manifest


def install_files(folder, name):
    """The file that the install script (agent.ini) or the container's key update (user.ini) writes
    the key into."""
    return {os.path.join(folder, name): lambda parser: parser.has_option("agent", "customer_key")}


def agent_install(f, folder):
    env, manifest = install_env(f, folder)
    return setup(env, [f.args(configure_agent=True, input_manifest=manifest, customer_key="ck",
                              preserve_server_key=False)], files=install_files(folder, "agent.ini"))


def agent_install_in_container_unconfigured(f, folder):
    env, _ = install_env(f, folder)
    # A container's image brings the package: an install there only writes the key.
    env.update(is_agent_installed=f.fn("is_agent_installed", True), is_docker=f.fn("is_docker", True),
               is_enterprise_instance=f.fn("is_enterprise_instance", False), CONFIG_KEY_CUSTOMER="customer_key")
    return setup(env, [f.args(configure_agent=False, input_manifest=None, customer_key="ck",
                              preserve_server_key=True)], files=install_files(folder, "user.ini"))


def agent_install_already_done(f, folder):
    env, _ = install_env(f, folder)
    env.update(is_agent_configured=f.fn("is_agent_configured", True))
    return setup(env, [f.args()])


def agent_install_manifest_not_a_file(f, folder):
    env, manifest = install_env(f, folder)
    env["os"] = f.obj(path=f.obj(isfile=f.fn("os.path.isfile", False)))
    return setup(env, [f.args(configure_agent=True, input_manifest=manifest, customer_key="ck",
                              preserve_server_key=False)])


def agent_install_manifest_without_key(f, folder):
    env, manifest = install_env(f, folder)
    reader = f.obj(reader_ini=f.fn("GenericConfigReader().reader_ini", {"agent": {}}))
    env["GenericConfigReader"] = f.fn("GenericConfigReader", reader)
    return setup(env, [f.args(configure_agent=True, input_manifest=manifest, customer_key=None,
                              preserve_server_key=False)])


def uninstall_env(f, answer):
    env = command_env(f)
    erased = []  # the package is installed until its erase has run

    def run(cmd):
        if cmd.startswith("rpm -e"):
            erased.append(cmd)

    env.update(take_choice_input=f.fn("take_choice_input", answer), MSG_AGENT_UNINSTALL_WARN="sure?",
               MSG_AGENT_UNINSTALL="uninstalling", MSG_AGENT_UNINSTALL_SUCCESS="uninstalled", EXE_PYTHON="python3",
               QARVEL_AGENT_PY="/x/agent.py", RPM_NAME="qarvel-agent", QARVEL_USER="qarvel-agent",
               is_agent_installed=f.fn("is_agent_installed", effect=lambda: not erased, pure=True),
               run_with_tee=f.fn("run_with_tee", effect=run))
    return env


def agent_uninstall(f, folder):
    return setup(uninstall_env(f, "YES"), [f.args(interactive=True)])


def agent_uninstall_declined(f, folder):
    return setup(uninstall_env(f, "no"), [f.args(interactive=True)])


def agent_uninstall_not_installed(f, folder):
    env = uninstall_env(f, "yes")
    env["is_agent_installed"] = f.fn("is_agent_installed", False)
    return setup(env, [f.args(interactive=True)])


def agent_show_details(f, folder):
    env = command_env(f)
    section = {"customer_key": "secret", "server": "s"}
    env.update(json=f.obj(dumps=f.fn("json.dumps", "{}")), qarvel_config=f.obj(get=f.fn("qarvel_config.get", section)),
               CONFIG_KEY_CUSTOMER="customer_key", print=f.fn("print"))
    return setup(env, [f.args()])


def agent_show_details_not_configured(f, folder):
    env = command_env(f, configured=False)
    return setup(env, [f.args()])


def agent_rebuild_metadata(f, folder):
    env = command_env(f)
    env.update(MSG_AGENT_REBUILD_METADATA="rebuilding", QARVEL_USER="qarvel-agent", EXE_PYTHON="python3",
               QARVEL_AGENT_PY="/x/agent.py", run_with_tee=f.fn("run_with_tee"))
    return setup(env, [f.args()])


class Scenario:
    def __init__(self, build, callable_name=None):
        self.build = build
        self.name = build.__name__
        self.callable_name = callable_name or build.__name__
        self.target = TARGETS[self.callable_name]

    def __repr__(self):
        return self.name


# The first scenario of each callable is its main path.
SCENARIOS = [Scenario(build) for build in (
    is_agent_configured, cleanup_manifest_file, update_config, update_config_with_customer_key,
    populate_config_file, add_default_section, install_rpm, cleanup_for_cloning_vm,
    post_agent_installation_task, agent_refresh_config, agent_install, agent_uninstall, agent_show_details,
    agent_rebuild_metadata)] + [
    Scenario(agent_refresh_config_not_installed, "agent_refresh_config"),
    Scenario(agent_install_in_container_unconfigured, "agent_install"),
    Scenario(agent_install_already_done, "agent_install"),
    Scenario(agent_install_manifest_not_a_file, "agent_install"),
    Scenario(agent_install_manifest_without_key, "agent_install"),
    Scenario(agent_uninstall_declined, "agent_uninstall"),
    Scenario(agent_uninstall_not_installed, "agent_uninstall"),
    Scenario(agent_show_details_not_configured, "agent_show_details"),
]
MAIN_PATHS = [s for i, s in enumerate(SCENARIOS) if s.callable_name not in {t.callable_name for t in SCENARIOS[:i]}]


# --- Running one scenario ---------------------------------------------------------------------------


def invoke(function, args, kwargs, hidden=()):
    """Calls `function` from a frame whose built-ins lack the names in `hidden`."""
    if not hidden:
        return function(*args, **kwargs)
    namespace = {"__builtins__": {k: v for k, v in vars(builtins).items() if k not in hidden}}
    exec("def call(function, args, kwargs):\n    return function(*args, **kwargs)\n", namespace)
    return namespace["call"](function, args, kwargs)


Outcome = collections.namedtuple("Outcome", "labels result error fakes setup file_problems written")


def snapshot(paths):
    state = {}
    for path in paths:
        try:
            with open(path, "rb") as f:
                state[path] = f.read()
        except FileNotFoundError:
            state[path] = None
    return state


def listing(folders):
    return {folder: sorted(os.listdir(folder)) for folder in folders}


def parses(data):
    """None when `data` is a whole INI file, else why not."""
    try:
        configparser.ConfigParser(interpolation=None).read_string(data.decode())
    except Exception as e:
        return "%s: %s" % (type(e).__name__, e)
    return None


def file_problems(before, listed, files, folders, exact=True):
    """What is wrong with the configuration files and their folders after a run. Each file must
    keep its bytes or hold the intended change in a whole INI text; nothing may be left beside them.
    Not `exact`: the call was given other arguments than the scenario's, so any whole INI text will
    do, also in a new file that the call was told to write."""
    problems = []
    after = listing(folders)
    for folder in folders:
        for name in sorted(set(after[folder]) - set(listed[folder])):
            path = os.path.join(folder, name)
            if exact or name.startswith(".") or not os.path.isfile(path):
                problems.append("left behind in %s: %r" % (folder, name))
                continue
            with open(path, "rb") as f:
                why = parses(f.read())
            if why:
                problems.append("%r created half-written (%s)" % (name, why))
        gone = sorted(set(listed[folder]) - set(after[folder]))
        if gone:
            problems.append("removed from %s: %s" % (folder, gone))
    written = {}
    for path, new in snapshot(files).items():
        if new == before[path]:
            continue
        written[path] = new
        intended = files[path]
        name = os.path.basename(path)
        if intended is None:
            problems.append("%s changed (%r)" % (name, new))
            continue
        why = parses(new) if new is not None else "it is gone"
        if why:
            problems.append("%s half-written (%s): %r" % (name, why, new))
            continue
        if exact:
            parser = configparser.ConfigParser(interpolation=None)
            parser.read_string(new.decode())
            if not intended(parser):
                problems.append("%s written without the change: %r" % (name, new))
    return problems, written


# Where the runs keep their files: memory when the machine has it, where syncing a file costs nothing.
# A child interpreter is given a folder of the parent's, which the parent removes even if it crashes.
SCRATCH = os.environ.get("AGENT_ROBUSTNESS_SCRATCH") or (
    "/dev/shm" if os.access("/dev/shm", os.W_OK | os.X_OK) else None)


def scratch_folder():
    return tempfile.mkdtemp(prefix="agent-robust-", dir=SCRATCH)


def execute(scenario, fault=None, vary=None):
    """One run of `scenario` under `fault`; `vary` turns the scenario's positional arguments into
    those of the call (and makes the file check less exact, see file_problems)."""
    folder, state = scratch_folder(), scratch_folder()
    try:
        fakes = Fakes(fault)
        s = scenario.build(fakes, folder)
        # The handlers' locks and record of unfinished work: a folder of the run's own, outside the
        # one whose listing is checked.
        s.env.setdefault("QARVEL_STATE_DIR", os.path.join(state, "state"))
        env = dict(s.env)
        hidden = ()
        if fault is not None and fault.kind == "missing":
            env[fault.name] = support.MISSING
            if hasattr(builtins, fault.name):
                hidden = (fault.name,)
        elif fault is not None and fault.kind == "rebound":
            env[fault.name] = fault.value
        folders = sorted({folder} | {os.path.dirname(path) for path in s.files})
        before, listed = snapshot(s.files), listing(folders)
        result = error = None
        # A relative path among bad arguments lands in the run's folder, where the checks look.
        cwd = os.getcwd()
        os.chdir(folder)
        try:
            with support.patched(**env):
                result = invoke(scenario.target, s.args if vary is None else vary(s.args), s.kwargs, hidden)
        except Exception as e:
            error = e
        finally:
            os.chdir(cwd)
        problems, written = file_problems(before, listed, s.files, folders, exact=vary is None)
        return Outcome(fakes.calls.names(), result, error, fakes, s, problems, written)
    finally:
        shutil.rmtree(folder, True)
        shutil.rmtree(state, True)


def describe(error):
    return "%s: %s" % (type(error).__name__, error)


def clean_error(error):
    """None when `error` is an outcome that a caller can handle: none, or an ordinary exception that
    is not the runtime's sign of a broken extension (SystemError)."""
    if error is None or (isinstance(error, Exception) and not isinstance(error, SystemError)):
        return None
    return "not a clean exception: %s\n%s" % (describe(error), "".join(traceback.format_exception(
        type(error), error, error.__traceback__)))


def missing_message(name):
    return "name '%s' is not defined" % name


# Steps that may follow a failed one: the `with` block closing the file it opened.
CLEANUP_LABELS = ("open().__exit__",)


def judge(base, fault, out):
    """The problems of one faulty run, against the baseline run of the same scenario."""
    problems = list(out.file_problems)
    unclean = clean_error(out.error)
    if unclean:
        return problems + [unclean]
    if fault.kind in ("raise", "returns", "absent"):
        i = base.labels.index(fault.label)
        if out.labels[: i + 1] != base.labels[: i + 1]:
            problems.append("the steps before the fault differ: %s, not %s" % (out.labels, base.labels[: i + 1]))
    if fault.kind == "missing":
        if not (isinstance(out.error, NameError) and str(out.error) == missing_message(fault.name)):
            problems.append("expected NameError %r, got %s" % (missing_message(fault.name),
                                                                 describe(out.error) if out.error else "no error"))
        k = len(out.labels)
        first = min([base.labels.index(label) for label in base.labels if global_of(label) == fault.name]
                    + [len(base.labels) - 1])
        if out.labels != base.labels[:k] or k > first:
            problems.append("steps %s ran; the baseline ran %s and calls %s at step %d"
                            % (out.labels, base.labels, fault.name, first))
    elif fault.kind == "raise":
        if out.error is not out.fakes.raised:
            problems.append("expected the injected exception itself, got %s"
                            % (describe(out.error) if out.error else "no error"))
        after = out.labels[base.labels.index(fault.label) + 1:]
        if any(label not in CLEANUP_LABELS for label in after) or len(after) > 1:
            problems.append("steps after the failing one ran: %s" % after)
    elif fault.kind == "absent":
        if not isinstance(out.error, AttributeError):
            problems.append("expected AttributeError, got %s" % (describe(out.error) if out.error else "no error"))
        if len(out.labels) != base.labels.index(fault.label) + 1:
            problems.append("steps after the failing read ran: %s" % out.labels)
    return problems


def universe(env):
    """Every name that a callable could look up: the scenario's, the module's and two built-ins."""
    names = set(env) | {name for name in vars(agent) if not name.startswith("__")} | {"open", "print"}
    return sorted(names)


# Names that a call may look up and do without. Without QARVEL_STATE_DIR the module keeps its state
# in its own folder under the machine's /var/lib, which no test may touch: it is never taken away,
# only bound to wrong values.
OPTIONAL = ("QARVEL_STATE_DIR",)


def used_names(scenario, base, report=None, case=lambda scenario, fault: True):
    """The names that the scenario's call looks up, each found by a run without it. With `report`,
    each of those runs is judged as a fault."""
    used = [name for name in OPTIONAL if name in base.setup.env]
    for name in universe(base.setup.env):
        if name in OPTIONAL:
            continue
        fault = Fault("missing", name=name)
        if not case(scenario, fault):
            continue
        out = execute(scenario, fault)
        if isinstance(out.error, NameError) and str(out.error) == missing_message(name):
            used.append(name)
            if name not in base.setup.env and report:
                report(scenario, fault, "the scenario has no fake for %s, which the call uses" % name)
            if report:
                for problem in judge(base, fault, out):
                    report(scenario, fault, problem)
        elif report and (out.error is not None or out.labels != base.labels):
            report(scenario, fault, "the call does without %s, yet it ended %s after %s"
                   % (name, describe(out.error) if out.error else "normally", out.labels))
    return used


def baseline(scenario, report=None):
    base = execute(scenario)
    problems = list(base.file_problems)
    if base.error is not None:
        problems.append("the main path raised %s" % describe(base.error))
    elif base.result != base.setup.result:
        problems.append("the main path returned %r, not %r" % (base.result, base.setup.result))
    if not problems:
        for path, intended in base.setup.files.items():
            if intended is not None and path not in base.written:
                problems.append("the main path did not write %s" % path)
    if report:
        for problem in problems:
            report(scenario, None, problem)
    return None if problems else base


def faults_of(base, used):
    """The faults of the walk after the missing names: each used name bound to wrong values, each
    recorded call made to raise and to return wrong values, each attribute read made to fail."""
    for name in used:
        for value_name, make in WRONG_VALUES:
            yield lambda name=name, make=make, value_name=value_name: Fault(
                "rebound", name=name, value=make(), value_name=value_name)
    for label in dict.fromkeys(base.labels):
        yield lambda label=label: Fault("raise", label=label)
        wrong = WRONG_VALUES + (WRONG_FILES if label in ("open", "open().__enter__") else ())
        for value_name, make in wrong:
            yield lambda label=label, make=make, value_name=value_name: Fault(
                "returns", label=label, value=make(), value_name=value_name)
        if label.startswith("args."):
            yield lambda label=label: Fault("absent", label=label)


# --- Child interpreters -------------------------------------------------------------------------------

MARK = "\x1eagent-robustness "
# Cases that killed an earlier child: the next one skips them (a JSON list in the environment).
SKIP = set(json.loads(os.environ.get("AGENT_ROBUSTNESS_SKIP", "[]")))


def case_name(scenario, fault):
    return "%s: %s" % (scenario, fault if fault else "main path")


def child_case(scenario, fault):
    """Announces a case; False when an earlier child died running it, so it is to be skipped."""
    name = case_name(scenario, fault)
    if name in SKIP:
        return False
    print(MARK + "case " + json.dumps(name), flush=True)
    return True


def child_report(scenario, fault, problem):
    print(MARK + "problem " + json.dumps([case_name(scenario, fault), problem]), flush=True)


def child_main(module, walk):
    """Entry point of the child: runs one walk, then says it got to the end."""
    __import__(module)
    getattr(sys.modules[module], walk)()
    print(MARK + "done", flush=True)


def run_walk(test, module, walk):
    """Runs `module.walk()` in a fresh interpreter; each problem that it reports fails a subtest.
    A child that dies fails a subtest naming the case that was running, and a new child goes on
    from there without it."""
    code = "from tests.python import test_robustness; test_robustness.child_main(%r, %r)" % (module, walk)
    crashed, seen = [], set()
    while True:
        scratch = scratch_folder()
        test.addCleanup(shutil.rmtree, scratch, True)
        # The debug allocator turns a stray write or a bad read of freed memory into a crash at the
        # case that made it, rather than at some later one; faulthandler shows where.
        env = dict({"PYTHONMALLOC": "debug"}, **os.environ)
        env.update(PYTHONPATH=os.pathsep.join([support.BUILD_PYTHON, support.REPO]), PYTHONDONTWRITEBYTECODE="1",
                   AGENT_ROBUSTNESS_SKIP=json.dumps(crashed), AGENT_ROBUSTNESS_SCRATCH=scratch, TMPDIR=scratch)
        child = subprocess.run([sys.executable, "-X", "faulthandler", "-c", code], cwd=scratch, env=env,
                               capture_output=True, text=True, timeout=600)
        last, done = None, False
        for line in child.stdout.split("\n"):
            if not line.startswith(MARK):
                continue
            kind, _, data = line[len(MARK):].partition(" ")
            if kind == "case":
                last = json.loads(data)
            elif kind == "problem" and data not in seen:
                seen.add(data)
                case, problem = json.loads(data)
                with test.subTest(case=case):
                    test.fail(problem)
            elif kind == "done":
                done = True
        if done:
            return
        with test.subTest(case=last):
            test.fail("the interpreter died (status %s) running this case\n%s"
                      % (child.returncode, child.stderr[-3000:]))
        if last is None or last in crashed or len(crashed) >= 20:
            test.fail("giving up on the walk after %d crashes" % len(crashed))
        crashed.append(last)


# --- The walks ----------------------------------------------------------------------------------------


def walk_faults():
    for scenario in SCENARIOS:
        if not child_case(scenario, None):
            continue
        base = baseline(scenario, child_report)
        if base is None:
            continue
        used = used_names(scenario, base, child_report, child_case)
        for make_fault in faults_of(base, used):
            fault = make_fault()
            if not child_case(scenario, fault):
                continue
            for problem in judge(base, fault, execute(scenario, fault)):
                child_report(scenario, fault, problem)


# add_default_section logs between reading the file and writing it back; the log handler here keeps a
# state file in the same folder through update_config, as a handler of the platform might.
NESTED_REWRITE = """
import os, sys
from tests.python import support
agent = support.agent
folder = sys.argv[1]
main, other, template = (os.path.join(folder, n) for n in ("agent.ini", "user.ini", "template.ini"))
for path, text in ((main, "[agent]\\nk = 1\\n"), (other, "[agent]\\nk = 1\\n"), (template, "[postgresql]\\np = 1\\n")):
    with open(path, "w") as f:
        f.write(text)

class Logger:
    def info(self, message):
        agent.update_config("agent", "logged", "yes", other)

with support.patched(logger=Logger(), QARVEL_TEMPLATE_FILE=template):
    agent.add_default_section(main)
print(open(main).read() + open(other).read())
"""


class FaultInjection(unittest.TestCase):
    def test_scenarios_cover_every_callable(self):
        self.assertEqual(sorted({s.callable_name for s in SCENARIOS}), sorted(TARGETS))
        self.assertEqual(len(TARGETS), 14)

    def test_every_call_site_missing_raising_and_returning_the_wrong_type(self):
        # Each case is a name taken away, a call made to raise, or a wrong value: the exception
        # reaches the caller unchanged, later steps do not run, and the files stay whole.
        run_walk(self, __name__, "walk_faults")

    def test_a_log_handler_may_rewrite_a_file_beside_the_one_being_rewritten(self):
        folder = scratch_folder()
        self.addCleanup(shutil.rmtree, folder, True)
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([support.BUILD_PYTHON, support.REPO]), TMPDIR=folder)
        try:
            child = subprocess.run([sys.executable, "-c", NESTED_REWRITE, folder], cwd=support.REPO, env=env,
                                   capture_output=True, text=True, timeout=5)
        except subprocess.TimeoutExpired:
            child = None
        if child is None:
            self.fail("add_default_section hangs when its log handler rewrites another file of the folder")
        self.assertEqual(child.returncode, 0, child.stderr)
        self.assertIn("[postgresql]\np = 1", child.stdout)
        self.assertIn("logged = yes", child.stdout)


# --- No leaks -----------------------------------------------------------------------------------------

LOOP = """
def loop(count, calls, target, args, kwargs, expected):
    for _ in range(count):
        calls.clear()
        try:
            target(*args, **kwargs)
        except expected:
            pass
"""


def make_loop(hidden=()):
    namespace = {"__builtins__": {k: v for k, v in vars(builtins).items() if k not in hidden}}
    exec(LOOP, namespace)
    return namespace["loop"]


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


class NoLeaks(unittest.TestCase):
    """Each callable thousands of times on its main path and on error paths; the interpreter's count
    of allocated memory blocks and the open descriptors stay flat once warmed up."""

    def paths(self, scenario):
        """(what, fault, missing name, arguments, expected exceptions) of the runs to repeat."""
        base = execute(scenario)
        self.assertIsNone(base.error, scenario)
        # The name whose absence lets the call get furthest, and the last call that it makes.
        deepest, depth = None, -1
        for name in sorted(set(base.setup.env) - set(OPTIONAL)):
            out = execute(scenario, Fault("missing", name=name))
            if isinstance(out.error, NameError) and len(out.labels) > depth:
                deepest, depth = name, len(out.labels)
        signature_size = len(inspect.signature(scenario.target).parameters)
        args = list(base.setup.args)
        too_many = args + [None] * (signature_size + 1 - len(args))
        return [
            ("main path", None, None, args, {}, ()),
            ("%s missing" % deepest, None, deepest, args, {}, NameError),
            ("%s raises" % base.labels[-1], Fault("raise", label=base.labels[-1]), None, args, {}, Injected),
            ("too many arguments", None, None, too_many, {}, TypeError),
            ("an unknown keyword", None, None, args, {"no_such_parameter": 1}, TypeError),
        ]

    def run_path(self, scenario, fault, missing, args, kwargs, expected):
        folder = scratch_folder()
        self.addCleanup(shutil.rmtree, folder, True)
        fakes = Fakes(fault)
        s = scenario.build(fakes, folder)
        # The scenario's own arguments name files of this run's folder; the extra ones stay.
        args = list(s.args) + list(args[len(s.args):])
        env = dict(s.env)
        hidden = ()
        if missing is not None:
            env[missing] = support.MISSING
            hidden = (missing,) if hasattr(builtins, missing) else ()
        loop = make_loop(hidden)
        # An INI rewrite costs a file system round trip and fills the parser's caches slowly: a longer
        # warm-up, then fewer calls, still ten times the slack.
        warm_up, count = (800, 500) if "configparser" in s.env else (300, 2000)
        with support.patched(**env):
            loop(warm_up, fakes.calls, scenario.target, args, kwargs, expected)
            for attempt in range(2):
                gc.collect()
                blocks, descriptors = sys.getallocatedblocks(), open_descriptors()
                loop(count, fakes.calls, scenario.target, args, kwargs, expected)
                gc.collect()
                grown = sys.getallocatedblocks() - blocks
                # Caches and free lists may still settle a little; one block lost per call is `count`.
                if grown <= count // 10 and open_descriptors() == descriptors:
                    return
        self.fail("after %d more calls: %d more memory blocks, %d more open descriptors"
                  % (count, grown, open_descriptors() - descriptors))

    def test_main_and_error_paths_leak_nothing(self):
        for scenario in MAIN_PATHS:
            for what, fault, missing, args, kwargs, expected in self.paths(scenario):
                with self.subTest(scenario=scenario.name, path=what):
                    self.run_path(scenario, fault, missing, args, kwargs, expected)


if __name__ == "__main__":
    unittest.main()
