#!/usr/bin/env python3
"""Benchmark of the agent module: start-up, the time per call of each callable beside the same
module written in Python (bench/peer/agent.py), the INI rewrite beside configparser's own
read+write cycle and the peer's, and peak memory.

    python bench/run.py [--build-python build/python] [--output bench/results.md]

Everything runs against a throw-away appliance root in a temporary folder, with the module's
outside names replaced by no-op fakes: no command is run and no file outside that folder is
touched; the handlers' state folder is one of that folder too. The calls are timed on this
interpreter and on the newest one found, each sample in a fresh interpreter pinned to one CPU, and the
state-changing ones once more with the syncs made no-ops (an LD_PRELOAD shim, bench/nosync.c), so
that their figure is the code's and its system calls', not the disk's; post_agent_installation_task
also beside its C floor (bench/floor.c), the same calls into Python from C. The Markdown table goes to
standard output and to --output. --short takes a few quick samples of everything: it proves that the
bench runs, not how fast anything is.
"""

import argparse
import configparser
import contextlib
import datetime
import gc
import importlib.util
import itertools
import json
import os
import platform
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import types

import readme_quote

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
MODULE = "brennic.qarvel.handlers.agent"
PEER = os.path.join(HERE, "peer", "agent.py")

# Seconds that one timed sample of a fast operation should take.
SAMPLE_SECONDS = 0.15
RUNS = 5           # samples per figure
CALL_RUNS = 7      # fresh interpreters per figure of the side-by-side call table
CALL_SECONDS = 0.1  # seconds of each timed sample there
START_UP_RUNS = 11  # fresh interpreters per start-up figure (cheap, and noisier)
LARGE_RUNS = 5     # samples of the 100,000-key rewrite, about half a second each
INI_SIZES = (10, 1000, 100000)


SHORT = False


def shorten():
    """A few quick samples of every figure (--short), in this process and the ones it starts."""
    global SHORT, SAMPLE_SECONDS, RUNS, CALL_RUNS, CALL_SECONDS, START_UP_RUNS, LARGE_RUNS
    SHORT = True
    SAMPLE_SECONDS, RUNS, CALL_RUNS, CALL_SECONDS, START_UP_RUNS, LARGE_RUNS = 0.01, 1, 1, 0.005, 1, 1


# ---------------------------------------------------------------------------------------------
# The environment: a temporary folder holding the appliance root, the work files and the bytecode
# caches of the stand-ins (so that nothing is written into the build tree).

class Environment:
    def __init__(self, build_python, folder):
        self.build_python = os.path.abspath(build_python)
        self.folder = folder
        self.root = os.path.join(folder, "root")
        self.files = os.path.join(folder, "files")
        self.pycache = os.path.join(folder, "pycache")
        self.state = os.path.join(folder, "state")
        for path in (self.root, self.files, self.pycache):
            os.makedirs(path, exist_ok=True)

    def child_env(self):
        env = dict(os.environ)
        env.update(PYTHONPATH=self.build_python, BRENNIC_APPLIANCE_ROOT=self.root,
                   PYTHONPYCACHEPREFIX=self.pycache)
        env.pop("PYTHONDONTWRITEBYTECODE", None)
        return env

    def enter(self, implementation="module"):
        """Makes this process see the environment, then imports the module, or the peer under
        the module's dotted name."""
        os.environ["BRENNIC_APPLIANCE_ROOT"] = self.root
        sys.pycache_prefix = self.pycache
        if self.build_python not in sys.path:
            sys.path.insert(0, self.build_python)
        if implementation == "peer":
            return self.own_state(load_peer(MODULE))
        return self.own_state(importlib.import_module(MODULE))

    def own_state(self, agent):
        """`agent` with its state folder in here, whatever the platform's stand-ins name."""
        vars(agent)["QARVEL_STATE_DIR"] = self.state
        return agent


def load_peer(name):
    """The Python peer, imported under `name` as the module would be."""
    package, _, attribute = name.rpartition(".")
    parent = importlib.import_module(package) if package else None
    spec = importlib.util.spec_from_file_location(name, PEER)
    peer = importlib.util.module_from_spec(spec)
    sys.modules[name] = peer
    spec.loader.exec_module(peer)
    if parent is not None:
        setattr(parent, attribute, peer)
    return peer


def run_child(env, *args, python=None, preload=None):
    """This script again in a fresh interpreter, in one of its child modes; returns its stdout."""
    command = [python or sys.executable, os.path.abspath(__file__), "--build-python", env.build_python,
               "--folder", env.folder] + (["--short"] if SHORT else []) + list(args)
    child_env = env.child_env()
    if preload is not None:
        child_env["LD_PRELOAD"] = preload
    result = subprocess.run(command, env=child_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            universal_newlines=True, timeout=300)
    if result.returncode != 0:
        raise RuntimeError("{0} failed:\n{1}".format(" ".join(args), result.stderr))
    return result.stdout


# ---------------------------------------------------------------------------------------------
# Timing.

def timed(function, count):
    """Seconds that `count` calls of `function` take, the collector off (and the garbage of the
    last sample collected first, untimed: configparser's objects hold cycles)."""
    gc.collect()
    enabled = gc.isenabled()
    gc.disable()
    try:
        start = time.perf_counter()
        for _ in itertools.repeat(None, count):
            function()
        return time.perf_counter() - start
    finally:
        if enabled:
            gc.enable()


def batch_size(function):
    """How many calls of `function` take about SAMPLE_SECONDS (at least one)."""
    count = 1
    while True:
        elapsed = timed(function, count)
        if elapsed >= SAMPLE_SECONDS / 10:
            break
        count *= 10
    return max(1, int(count * SAMPLE_SECONDS / elapsed))


# ---------------------------------------------------------------------------------------------
# No-op fakes of the outside names.

def noop(*args, **kwargs):
    return None


def returning(value):
    def fake(*args, **kwargs):
        return value
    return fake


class FakeConfig:
    """The platform's loaded configuration: get(section) or get(section, key)."""

    def __init__(self, sections):
        self.sections = sections

    def get(self, section, key=None):
        values = self.sections.get(section)
        if values is None or key is None:
            return values
        return values.get(key)


class FakeReader:
    def reader_ini(self, paths):
        return {}


LOGGER = types.SimpleNamespace(info=noop, debug=noop, error=noop, warning=noop)


def execute_cmd(cmd, *args, **kwargs):
    """The command runner, doing the one thing that the commands check was done: an `rm -f` removes
    its files (the bench's paths are plain words)."""
    if cmd.startswith("rm -f "):
        for path in cmd[len("rm -f "):].split(" "):
            try:
                os.unlink(path)
            except FileNotFoundError:
                pass


def package(installed):
    """is_agent_installed over one agent package, with the two steps that change it: the erase's
    command line (through run_with_tee) and the install script (install_rpm). The first question
    after a change sees it, as the uninstall's and the install's checks ask; the next one finds the
    package as it was, `installed`, so that each call of a handler starts from the same appliance."""
    changed = []

    def is_agent_installed():
        if changed:
            del changed[:]
            return not installed
        return installed

    def run_with_tee(cmd):
        if cmd.startswith("rpm -e "):
            changed.append(cmd)

    def install_rpm(customer_key):
        changed.append(customer_key)

    return is_agent_installed, run_with_tee, install_rpm

CALLABLES = (
    "is_agent_configured", "cleanup_manifest_file", "update_config", "update_config_with_customer_key",
    "populate_config_file", "add_default_section", "install_rpm", "cleanup_for_cloning_vm",
    "post_agent_installation_task", "agent_refresh_config", "agent_install", "agent_uninstall",
    "agent_show_details", "agent_rebuild_metadata",
)

# The callables that change state, each with its syncs: measured once more with the syncs no-ops.
SYNCING = ("update_config", "add_default_section", "agent_refresh_config", "agent_install", "agent_uninstall",
           "agent_rebuild_metadata")

# The callables whose system calls the peer must make as the module makes them (held by a test).
TRACED = SYNCING + ("agent_show_details", "cleanup_for_cloning_vm")

# The callable that is little but calls into Python, timed beside the same calls made from C and
# nothing else (bench/floor.c).
FLOORED = "post_agent_installation_task"

# Figures of the call table that measure something else than the module's own calls.
NOT_RANKED = {"agent_show_details": " (JSON encoder; not ranked)", "update_config": " (file write; see the INI table)",
              "add_default_section": " (file write; see the INI table)"}

SMALL_INI = ("[agent]\nserver = monitor.example\ncustomer_key = k-0001\naggregator_url = https://aggr.example\n\n"
             "[brennic]\nbrennic_nginx_cert = /etc/cert.pem\n\n[nginx]\nconsole_url = https://a.example\n\n"
             "[postgresql]\nhost = localhost\npassword = secret\n\n")
TEMPLATE_INI = "[postgresql]\nhost = localhost\nport = 5432\npassword = @@PASSWORD_QARVEL_PG@@\n\n"
# The metrics checks that the post-installation task writes from SMALL_INI: the same database password.
METRICS_INI = "[postgresql]\nhost = localhost\npassword = secret\n\n[nginx]\nconsole_url = https://a.example\n"


def recording(name, function, record):
    def fake(*args, **kwargs):
        record.append((name, described(args), described(kwargs)))
        return function(*args, **kwargs)
    return fake


def described(value):
    """`value` as JSON that two processes can compare: texts and numbers as they are, anything else
    by its type's name (reprs carry addresses)."""
    if value is None or isinstance(value, (str, int, float)):
        return value
    if isinstance(value, (list, tuple)):
        return [described(item) for item in value]
    if isinstance(value, dict):
        return {str(key): described(item) for key, item in value.items()}
    return type(value).__name__


# A step that each callable reaches only at the end of its main path (is_agent_configured must
# answer True; update_config's own write is checked by the INI figures).
MAIN_PATH_STEP = {
    "cleanup_manifest_file": "execute_cmd", "update_config_with_customer_key": "update_config",
    "populate_config_file": "update_config", "add_default_section": "logger.info",
    "install_rpm": "cleanup_temp_dir", "cleanup_for_cloning_vm": "execute_cmd",
    "post_agent_installation_task": "create_qarvel_cron", "agent_refresh_config": "agent_rebuild_metadata",
    "agent_install": "post_agent_installation_task", "agent_uninstall": "run_with_tee",
    "agent_show_details": "print", "agent_rebuild_metadata": "run_with_tee",
}


class CallBench:
    """Each callable on its main path, the module's outside names bound to no-op fakes. The INI
    writers write small files in the work folder, through the real configparser and open."""

    def __init__(self, agent, env):
        self.agent = agent
        user_ini = os.path.join(env.files, "user.ini")
        agent_ini = os.path.join(env.files, "agent.ini")
        template = os.path.join(env.files, "agent.template.ini")
        # Beside the main configuration, where the install and the refresh look for it.
        metrics = os.path.join(env.files, "conf.d", "brennic_metrics.ini")
        # The template's [postgresql] put into a file of its own: the install's and the refresh's
        # files keep one password.
        default_ini = os.path.join(env.files, "default.ini")
        # The clean-up before cloning removes files of its own, made here once: the first call finds
        # them, the later ones find them gone.
        clone = {name: os.path.join(env.files, "clone", name.lower()) for name in ("QARVEL_DB_FILE", "QARVEL_CONFIG_FILE",
                                                                                   "QARVEL_CRON")}
        for folder in ("clone", "conf.d"):
            os.makedirs(os.path.join(env.files, folder), exist_ok=True)
        for path, text in ((user_ini, SMALL_INI), (agent_ini, SMALL_INI), (default_ini, SMALL_INI),
                           (template, TEMPLATE_INI), (metrics, METRICS_INI)) + tuple(
                (path, SMALL_INI) for path in clone.values()):
            with open(path, "w") as f:
                f.write(text)
        # An installed agent for every handler but the install, which its install script installs.
        is_agent_installed, run_with_tee, _ = package(True)
        not_installed, _, install_script = package(False)
        self.services = {
            "logger": LOGGER, "execute_cmd": execute_cmd, "run_with_tee": run_with_tee, "create_temp_dir": noop,
            "cleanup_temp_dir": noop, "replace_placeholder": noop, "generate_random_password": returning("pw"),
            "get_nginx_cert_path": returning("/etc/cert.pem"), "get_fqdn": returning("appliance.example"),
            "is_enterprise_instance": returning(True), "is_docker": returning(False),
            "create_qarvel_repo_file": noop, "stage_custom_countermeasures": noop, "stage_custom_plugins": noop,
            "assign_sudoers": noop, "assign_perms": noop, "configure_metrics": noop, "create_qarvel_cron": noop,
            "GenericConfigReader": FakeReader, "get_manifest_from_db": returning({"postgresql": {"password": "pw"}}),
            "save_manifest_to_db": noop, "take_choice_input": returning("yes"), "is_agent_installed": is_agent_installed,
            "qarvel_config": FakeConfig({"agent": {"server": "s", "customer_key": "k", "aggregator_url": "u"}}),
            "print": noop,
            "TMP_DIR": os.path.join(env.files, "tmp"), "QARVEL_USER_CONFIG_FILE": user_ini,
            "QARVEL_CONFIG_FILE": agent_ini, "QARVEL_TEMPLATE_FILE": template, "QARVEL_STATE_DIR": env.state,
        }
        args = types.SimpleNamespace(configure_agent=True, input_manifest=None, customer_key="k-0001",
                                     preserve_server_key=False, force=False, is_skip_rebuild_metadata=False,
                                     interactive=True)
        # Arguments of each main path, and the fakes that differ from the common ones.
        self.cases = {
            "is_agent_configured": ((), {}),
            "cleanup_manifest_file": ((user_ini, False), {}),
            "update_config": (("agent", "server", "monitor.example", user_ini), {}),
            "update_config_with_customer_key": (("k-0001", user_ini), {}),
            "populate_config_file": ((user_ini, True, {"postgresql": {"password": "pw"}}), {}),
            "add_default_section": ((default_ini,), {}),
            "install_rpm": (("k-0001",), {"qarvel_config": FakeConfig({})}),
            "cleanup_for_cloning_vm": ((), clone),
            "post_agent_installation_task": ((user_ini, True, False), {}),
            "agent_refresh_config": ((args,), {}),
            "agent_install": ((args,), {"is_agent_installed": not_installed, "install_rpm": install_script}),
            "agent_uninstall": ((args,), {}),
            "agent_show_details": ((args,), {}),
            "agent_rebuild_metadata": ((args,), {}),
        }

    @contextlib.contextmanager
    def bound(self, name, record=None):
        """The module's namespace set up for `name`'s main path; put back afterwards. The module's
        other callables are no-op fakes too (is_agent_configured answering True), so that the
        figure is the callable's own cost. With a `record` list, the fakes append their names to it
        when called."""
        namespace = vars(self.agent)
        names = dict(self.services)
        for other in CALLABLES:
            if other != name:
                names[other] = returning(True) if other == "is_agent_configured" else noop
        names.update(self.cases[name][1])
        if record is not None:
            for key, value in names.items():
                if isinstance(value, types.FunctionType):
                    names[key] = recording(key, value, record)
            names["logger"] = types.SimpleNamespace(
                **{level: recording("logger." + level, noop, record) for level in ("info", "debug", "error", "warning")})
        saved = dict(namespace)
        try:
            namespace.update(names)
            yield
        finally:
            namespace.clear()
            namespace.update(saved)

    def function(self, name, target=None):
        """A call of `name` with its main path's arguments; of `target` in its place when given."""
        target = target or getattr(self.agent, name)
        args = self.cases[name][0]
        return lambda: target(*args)

    def check(self, name, target=None):
        """Raises unless `name` (or `target` in its place) goes all along its main path with these
        fakes; returns the calls of the fakes on the way, each as [name, arguments, keyword arguments]."""
        record = []
        with self.bound(name, record):
            result = self.function(name, target)()
        step = MAIN_PATH_STEP.get(name)
        if not (result is True if name == "is_agent_configured" else step is None or
                step in (call[0] for call in record)):
            raise AssertionError("{0} left its main path: it called {1}".format(name, record))
        return [list(call) for call in record]

    def sample(self, name, seconds, target=None):
        """Seconds per call of `name` (or `target` in its place) on its own main path: one timed
        sample of about `seconds`."""
        call = self.function(name, target)
        with self.bound(name):
            call()
            count = 1
            while timed(call, count) < seconds / 10:
                count *= 10
            count = max(1, int(count * seconds / timed(call, count)))
            return timed(call, count) / count

    def exercise(self, count):
        """Every callable `count` times on its main path (for the memory figures)."""
        for name in CALLABLES:
            call = self.function(name)
            with self.bound(name):
                for _ in range(count):
                    call()


# ---------------------------------------------------------------------------------------------
# The INI rewrite.

def ini_text(keys):
    lines = ["[agent]"]
    lines.extend("key_{0:06d} = value of key {0}".format(i) for i in range(keys))
    return "\n".join(lines) + "\n\n"


def configparser_cycle(section, key, value, path):
    """The floor: what the rewrite is at least, configparser's own read, change and write."""
    parser = configparser.ConfigParser()
    parser.read(path)
    parser[section][key] = value
    with open(path, "w") as f:
        parser.write(f)


def ini_bench(agent, peer, env, keys, runs):
    """Seconds per rewrite of one key of a `keys`-key file: the module, the floor, the peer's."""
    variants = (("module", agent.update_config), ("floor", configparser_cycle), ("peer", peer.update_config))
    paths = {}
    for label, _ in variants:
        paths[label] = os.path.join(env.files, "ini-{0}-{1}".format(keys, label), "agent.ini")
        os.makedirs(os.path.dirname(paths[label]), exist_ok=True)
        with open(paths[label], "w") as f:
            f.write(ini_text(keys))
    size = os.path.getsize(paths["module"])
    key = "key_{0:06d}".format(keys // 2)
    values = itertools.cycle(("first value", "second value"))
    results = {label: [] for label, _ in variants}
    calls = {label: (lambda f=f, p=paths[label]: f("agent", key, next(values), p)) for label, f in variants}
    for call in calls.values():
        call()
    # Interleaved, the order turning each round, so that a slow moment of the machine (or the
    # writing back of the last variant's unsynced file) falls on all three alike.
    batch = {label: batch_size(call) for label, call in calls.items()}
    order = list(calls)
    for round_ in range(runs):
        for label in order[round_ % 3:] + order[:round_ % 3]:
            results[label].append(timed(calls[label], batch[label]) / batch[label])
    figures = {label: statistics.median(samples) for label, samples in results.items()}
    # The same last update, so the same bytes.
    contents = set()
    for label, function in variants:
        function("agent", key, "last value", paths[label])
        with open(paths[label], "rb") as f:
            contents.add(f.read())
    if len(contents) != 1:
        raise AssertionError("the three files differ at {0:,} keys".format(keys))
    ratios = [peer / module for peer, module in zip(results["peer"], results["module"])]
    return size, figures, (min(ratios), max(ratios))


def ini_rewrites(agent, peer, env):
    """The rewrite at each of INI_SIZES: keys -> [file size, figures, runs, (min, max) of the rounds'
    peer / module]."""
    result = {}
    for keys in INI_SIZES:
        runs = LARGE_RUNS if keys >= 100000 else RUNS
        size, figures, spread = ini_bench(agent, peer, env, keys, runs)
        result[keys] = [size, figures, runs, spread]
    return result


# ---------------------------------------------------------------------------------------------
# Start-up and memory, each in fresh interpreters.

def wall_seconds(command, env):
    start = time.perf_counter()
    subprocess.run(command, env=env, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def start_up(env, runs):
    child_env = env.child_env()
    bare = [sys.executable, "-c", "pass"]
    with_module = [sys.executable, "-c", "import " + MODULE]
    # The peer in the module's place, as load_peer puts it there.
    with_peer = [sys.executable, "-c", "import importlib, importlib.util, sys\n"
                 "importlib.import_module({0!r})\n"
                 "spec = importlib.util.spec_from_file_location({1!r}, {2!r})\n"
                 "sys.modules[spec.name] = importlib.util.module_from_spec(spec)\n"
                 "spec.loader.exec_module(sys.modules[spec.name])\n".format(MODULE.rpartition(".")[0], MODULE, PEER)]
    for _ in range(2):  # warm the caches (bytecode of the stand-ins and the peer, the page cache)
        wall_seconds(with_module, child_env)
        wall_seconds(with_peer, child_env)
    bare_times, module_times, peer_times, own, cumulative = [], [], [], [], []
    for _ in range(runs):
        bare_times.append(wall_seconds(bare, child_env))
        module_times.append(wall_seconds(with_module, child_env))
        peer_times.append(wall_seconds(with_peer, child_env))
        result = subprocess.run([sys.executable, "-X", "importtime", "-c", "import " + MODULE], env=child_env,
                                check=True, stderr=subprocess.PIPE, universal_newlines=True)
        for line in result.stderr.splitlines():
            fields = [field.strip() for field in line.split(":", 1)[-1].split("|")]
            if len(fields) == 3 and fields[2] == MODULE:
                own.append(int(fields[0]) / 1e6)
                cumulative.append(int(fields[1]) / 1e6)
    return {
        "bare": statistics.median(bare_times),
        "with_module": statistics.median(module_times),
        "difference": statistics.median(m - b for m, b in zip(module_times, bare_times)),
        "peer_difference": statistics.median(p - b for p, b in zip(peer_times, bare_times)),
        "own": statistics.median(own),
        "cumulative": statistics.median(cumulative),
    }


def peak_kib(env, mode, runs):
    return statistics.median(int(run_child(env, "--child", mode).split()[-1]) for _ in range(runs))


def interpreters():
    """This interpreter, and the newest CPython found when it is another."""
    found = subprocess.run([os.path.join(REPO, "tools", "interpreters")], stdout=subprocess.PIPE,
                           universal_newlines=True, check=True).stdout.split()
    newest = found[-1] if found else sys.executable
    version = subprocess.run([newest, "-c", "import platform; print(platform.python_version())"],
                             stdout=subprocess.PIPE, universal_newlines=True, check=True).stdout.strip()
    result = [(sys.executable, platform.python_version())]
    if version.split(".")[:2] != platform.python_version().split(".")[:2]:
        result.append((newest, version))
    return result


# The commands that take the command lock, replayed in C (bench/replay.c) beside the module.
COMMANDS = ("agent_refresh_config", "agent_install", "agent_uninstall", "agent_rebuild_metadata")


def load():
    """The machine's 1-minute load average now."""
    return os.getloadavg()[0]


def idle_times():
    """Each usable CPU's idle time so far, from /proc/stat (empty where there is none)."""
    usable, idle = os.sched_getaffinity(0), {}
    try:
        with open("/proc/stat") as f:
            for line in f:
                fields = line.split()
                if fields[0].startswith("cpu") and fields[0] != "cpu" and int(fields[0][3:]) in usable:
                    idle[int(fields[0][3:])] = int(fields[4]) + int(fields[5])
    except (OSError, ValueError, IndexError):
        return {}
    return idle


def quiet_cpu():
    """The usable CPU that was idle the most over the last half second: on a shared machine the
    samples then meet the least of the others' work (the last usable CPU where that cannot be read)."""
    before = idle_times()
    time.sleep(0.5)
    after = idle_times()
    if not before or set(before) != set(after):
        return max(os.sched_getaffinity(0))
    return max(after, key=lambda cpu: (after[cpu] - before[cpu], cpu))


def call_samples(env, python, version, progress, nosync=None, replay=None, floor=None):
    """Seconds per call of every callable, peer and module, on `python` (CPython `version`): CALL_RUNS pairs of fresh
    interpreters, peer and module in turns, each pinned to the same one CPU. With `nosync` (the
    shim's path), of the SYNCING callables only, their syncs made no-ops; with `replay` too (its
    path), the C replay of each command's system calls, after each pair, under the same shim. With
    `floor` (the C floor built for `python`), the floor of FLOORED too, in the module's interpreter.
    Returns the runs of each (implementation -> name -> [seconds]), the CPU and the load before
    and after."""
    cpu = str(quiet_cpu())
    samples = {"peer": [], "module": []}
    names = SYNCING if nosync else CALLABLES
    replays = {name: [] for name in COMMANDS} if replay else {}
    started = load()
    for run in range(CALL_RUNS):
        progress("calls on {0}{1}: run {2} of {3}".format(python, ", no syncs" if nosync else "", run + 1, CALL_RUNS))
        for implementation in ("peer", "module") if run % 2 == 0 else ("module", "peer"):
            output = run_child(env, "--child", "samples", "--implementation", implementation, "--cpu", cpu,
                               *(["--no-sync"] if nosync else []),
                               *(["--floor", floor] if floor and implementation == "module" else []),
                               python=python, preload=nosync)
            samples[implementation].append(json.loads(output))
        for name in replays:
            replays[name].append(replayed(env, replay, nosync, cpu, name))
    check_same_calls(samples["peer"][0]["calls"], samples["module"][0]["calls"], python)
    runs = {implementation: {name: [run["times"][name] for run in done] for name in names}
            for implementation, done in samples.items()}
    if replays:
        runs["replay"] = replays
    if floor:
        module = samples["module"][0]
        check_same_calls({FLOORED: module["floor"]["calls"]}, module["calls"], python, "the C floor")
        runs["floor"] = {FLOORED: [run["floor"]["seconds"] for run in samples["module"]]}
    return {"runs": runs, "cpu": cpu, "load": (started, load())}


def replay_arguments(files, name):
    """The C replay's options for command `name`, with the agent's files in the folder `files` as
    CallBench makes them: the refresh reads the main configuration's sections before its record;
    before the record's removal the refresh compares the main configuration's database password with
    the metrics checks', and the install the user configuration's with theirs, then checks the key
    in the main configuration and the password in all three, each file read once."""
    user_ini, agent_ini = os.path.join(files, "user.ini"), os.path.join(files, "agent.ini")
    metrics = os.path.join(files, "conf.d", "brennic_metrics.ini")
    if name == "agent_refresh_config":
        return ["-m", agent_ini], [agent_ini, metrics]
    if name == "agent_install":
        return [], [user_ini, metrics, agent_ini, user_ini, metrics]
    return [], []


def replayed(env, replay, nosync, cpu, name):
    """Seconds per command of the C replay of `name`'s calls, pinned to `cpu`, its syncs no-ops."""
    os.makedirs(env.state, mode=0o700, exist_ok=True)
    options, checked = replay_arguments(env.files, name)
    command = ["taskset", "-c", cpu, replay] + options + [env.state, name, str(CALL_SECONDS)] + checked
    result = subprocess.run(command, env=dict(os.environ, LD_PRELOAD=nosync), stdout=subprocess.PIPE,
                            universal_newlines=True, check=True, timeout=300)
    return float(result.stdout)


def build_replay(folder):
    """bench/replay.c, compiled into `folder`; returns its path."""
    compiler = os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        raise RuntimeError("no C compiler (cc) for the replay of the commands' system calls")
    path = os.path.join(folder, "replay")
    subprocess.run([compiler, "-O2", "-o", path, os.path.join(HERE, "replay.c")], check=True)
    return path


def build_nosync(folder):
    """The shim of bench/nosync.c, compiled into `folder`; returns its path."""
    compiler = os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        raise RuntimeError("no C compiler (cc) for the shim that makes the syncs no-ops")
    path = os.path.join(folder, "nosync.so")
    subprocess.run([compiler, "-shared", "-fPIC", "-O2", "-o", path, os.path.join(HERE, "nosync.c")], check=True)
    return path


def build_floor(folder, python):
    """bench/floor.c, compiled into `folder` for the interpreter `python` against its own headers;
    returns the extension's path."""
    compiler = os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        raise RuntimeError("no C compiler (cc) for the C floor of {0}".format(FLOORED))
    include, suffix = json.loads(subprocess.run(
        [python, "-c", "import json, sysconfig\n"
         "print(json.dumps([sysconfig.get_paths()['include'], sysconfig.get_config_var('EXT_SUFFIX')]))"],
        stdout=subprocess.PIPE, universal_newlines=True, check=True).stdout)
    if not os.path.isfile(os.path.join(include, "Python.h")):
        raise RuntimeError("no Python.h in {0} for the C floor on {1}: install that interpreter's headers "
                           "(python3-dev for the system's python3)".format(include, python))
    path = os.path.join(folder, "bench_floor" + suffix)
    subprocess.run([compiler, "-shared", "-fPIC", "-O2", "-I", include, "-o", path, os.path.join(HERE, "floor.c")],
                   check=True)
    return path


def load_floor(path, agent):
    """The C floor that build_floor built for this interpreter, bound to the namespace of `agent`:
    its post_agent_installation_task."""
    spec = importlib.util.spec_from_file_location("bench_floor", path)
    floor = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(floor)
    floor.bind(vars(agent))
    return floor.post_agent_installation_task


def skipped_syncs():
    """How many syncs the preloaded shim has skipped in this process."""
    import ctypes
    try:
        counter = ctypes.CDLL(None).nosync_skipped
    except AttributeError:
        raise RuntimeError("the shim that makes the syncs no-ops is not loaded") from None
    counter.restype = ctypes.c_ulong
    return counter()


def check_same_calls(peer, module, python, other="the peer"):
    """Raises unless the peer (or `other`) and the module called the same fakes with the same
    arguments, in the same order, on each callable's main path: the figures compare the same work."""
    for name in peer:
        if peer[name] != module[name]:
            first = next((i for i, (p, m) in enumerate(zip(peer[name], module[name])) if p != m),
                         min(len(peer[name]), len(module[name])))
            raise AssertionError("{0} on {1}: {2} and the module part at call {3}:\n  {4:<8}{5}\n"
                                 "  module: {6}".format(name, python, other, first + 1, other.split()[-1] + ":",
                                                        peer[name][first:first + 1], module[name][first:first + 1]))


def child(mode, env, implementation="module", cpu=None, nosync=False, floor=None):
    """The child modes: do one thing in this fresh interpreter, then print the peak resident set
    (or, for `samples`, the seconds per call of each callable as JSON; with `nosync`, of those that
    sync, each checked to have had its syncs skipped; with `floor`, the C floor's path, its calls
    of FLOORED's fakes and its seconds per call too, bound to the module's namespace)."""
    if mode == "samples":
        if cpu is not None:
            os.sched_setaffinity(0, {int(cpu)})
        bench = CallBench(env.enter(implementation), env)
        names = SYNCING if nosync else CALLABLES
        calls, times, result = {}, {}, {}
        floored = None if floor is None else load_floor(floor, bench.agent)
        for name in names:
            before = skipped_syncs() if nosync else 0
            calls[name] = bench.check(name)
            if nosync and skipped_syncs() == before:
                raise RuntimeError("{0} of the {1} made no sync that the shim skipped".format(name, implementation))
        if floored is not None:
            result["floor"] = {"calls": bench.check(FLOORED, floored)}
        for name in names:
            times[name] = bench.sample(name, CALL_SECONDS)
            if floored is not None and name == FLOORED:
                result["floor"]["seconds"] = bench.sample(name, CALL_SECONDS, floored)
        result.update(calls=calls, times=times)
        print(json.dumps(result))
        return
    if mode == "ini":
        if cpu is not None:
            os.sched_setaffinity(0, {int(cpu)})
        print(json.dumps(ini_rewrites(env.enter(), env.own_state(load_peer("bench_peer_agent")), env)))
        return
    if mode == "floor-calls":
        # For a test: the calls of FLOORED's fakes, the module's and its C floor's, as the samples check them.
        bench = CallBench(env.enter(), env)
        floored = load_floor(floor, bench.agent)
        print(json.dumps({"module": bench.check(FLOORED), "floor": bench.check(FLOORED, floored)}))
        return
    if mode == "marked":
        # For a trace of the system calls: each callable that touches the state folder or a file
        # twice, then once more between two getppid() calls that mark where its calls are.
        bench = CallBench(env.enter(implementation), env)
        for name in TRACED:
            call = bench.function(name)
            with bench.bound(name):
                call()
                call()
                os.getppid()
                call()
                os.getppid()
        return
    if mode != "bare":
        agent = env.enter()
        if mode == "calls":
            CallBench(agent, env).exercise(300)
        elif mode in ("rewrite", "floor"):
            path = os.path.join(env.files, "child-{0}-{1}".format(mode, os.getpid()), "agent.ini")
            os.makedirs(os.path.dirname(path))
            with open(path, "w") as f:
                f.write(ini_text(100000))
            rewrite = agent.update_config if mode == "rewrite" else configparser_cycle
            rewrite("agent", "key_050000", "a new value", path)
            shutil.rmtree(os.path.dirname(path))
    print(peak_rss_kib())


def peak_rss_kib():
    """The peak resident set of this process in KiB. Linux keeps ru_maxrss across execve, so a
    child would report its parent's peak when that is higher: read the high-water mark of this
    process image instead, where there is one."""
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


# ---------------------------------------------------------------------------------------------
# The report.

def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.lower().startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def file_system(path):
    """The type of the file system holding `path`, from /proc/mounts."""
    best, kind = "", "unknown"
    try:
        with open("/proc/mounts") as f:
            for line in f:
                fields = line.split()
                if len(fields) >= 3 and (path + "/").startswith(fields[1].rstrip("/") + "/") \
                        and len(fields[1]) > len(best):
                    best, kind = fields[1], fields[2]
    except OSError:
        pass
    return kind


def rate(value):
    return "{0:,.0f}".format(value)


def ms(seconds):
    return "{0:,.3f}".format(seconds * 1000) if seconds < 1 else "{0:,.1f}".format(seconds * 1000)


def spread(values):
    return "{0:.2f}–{1:.2f}".format(min(values), max(values))


def ratio_table(samples, names, notes=None):
    """The table of `names` beside each other: the median time per call of the peer and the module
    over the paired runs, the median ratio of the pairs and their spread, and with a C replay, the
    module over the replay the same way."""
    runs = samples["runs"]
    replay = runs.get("replay", {})
    head = "| Callable | Peer (ns/call) | Module (ns/call) | **Peer / module** | min–max |"
    rule = "|---|---:|---:|---:|---:|"
    if replay:
        head += " C replay (ns/call) | Module / replay | min–max |"
        rule += "---:|---:|---:|"
    rows = [head, rule]
    for name in names:
        peer, module = runs["peer"][name], runs["module"][name]
        ratios = [p / m for p, m in zip(peer, module)]
        label = "`{0}`".format(name) + (notes or {}).get(name, "")
        row = "| {0} | {1:,.0f} | {2:,.0f} | **{3:.2f}x** | {4} |".format(
            label, statistics.median(peer) * 1e9, statistics.median(module) * 1e9, statistics.median(ratios),
            spread(ratios))
        if replay:
            if name in replay:
                over = [m / r for m, r in zip(module, replay[name])]
                row += " {0:,.0f} | {1:.2f}x | {2} |".format(statistics.median(replay[name]) * 1e9,
                                                             statistics.median(over), spread(over))
            else:
                row += " | | |"
        rows.append(row)
    return rows


def floor_table(samples):
    """FLOORED beside its C floor: the median time per call of the peer, the floor and the module
    over the paired runs (the floor in the module's interpreter), and the median ratios of the
    pairs over the floor with their spread."""
    runs = samples["runs"]
    peer, floor, module = runs["peer"][FLOORED], runs["floor"][FLOORED], runs["module"][FLOORED]
    peer_over = [p / f for p, f in zip(peer, floor)]
    module_over = [m / f for m, f in zip(module, floor)]
    return ["| Callable | Peer (ns/call) | C floor (ns/call) | Module (ns/call) | Peer / C floor | min–max "
            "| Module / C floor | min–max |",
            "|---|---:|---:|---:|---:|---:|---:|---:|",
            "| `{0}` | {1:,.0f} | {2:,.0f} | {3:,.0f} | {4:.2f}x | {5} | {6:.2f}x | {7} |".format(
                FLOORED, statistics.median(peer) * 1e9, statistics.median(floor) * 1e9,
                statistics.median(module) * 1e9, statistics.median(peer_over), spread(peer_over),
                statistics.median(module_over), spread(module_over))]


def conditions(samples):
    """The line under a table that says where its runs ran."""
    return ("Pinned to CPU {0}; 1-minute load average {1:.1f} before the runs, {2:.1f} after, on {3} "
            "cores.".format(samples["cpu"], samples["load"][0], samples["load"][1], os.cpu_count()))


def report(machine, startup, calls, nosync, ini, memory):
    out = ["# Benchmark of the agent module", ""]
    out.append("Machine: {cpu}, {cores} cores ({usable} usable); {system}. Interpreter: CPython {version}. "
               "Work files on {fs}. Run {date}.".format(**machine))
    out.append("")
    out.append("Each figure is the median of several runs (the runs column). Outside names are no-op fakes, but "
               "for what the commands check was done: the runner's `rm -f` removes its files, the agent's "
               "package is gone after its erase and there after the install script, whose main configuration "
               "holds the key given and the database password of the user configuration and the metrics "
               "checks. The INI writers write small files in a temporary folder, and the "
               "handlers keep their state folder there (each write synced to disk).")
    out.append("")
    out.append("## Start-up (fresh interpreter each run)")
    out.append("")
    out.append("| Figure | ms | Runs |")
    out.append("|---|---:|---:|")
    out.append("| Bare interpreter (`-c pass`) | {0} | {1} |".format(ms(startup["bare"]), START_UP_RUNS))
    out.append("| Interpreter importing the module | {0} | {1} |".format(ms(startup["with_module"]), START_UP_RUNS))
    out.append("| **Import of the module, over the bare interpreter** | **{0}** | {1} |".format(
        ms(startup["difference"]), START_UP_RUNS))
    out.append("| of which the module's own start-up (`-X importtime` self: load and exec slot) | {0} | {1} |".format(
        ms(startup["own"]), START_UP_RUNS))
    out.append("| the import with all it pulls in (`-X importtime` cumulative: stand-ins, stdlib) | {0} | {1} |".format(
        ms(startup["cumulative"]), START_UP_RUNS))
    out.append("| Import of the Python peer in its place, over the bare interpreter | {0} | {1} |".format(
        ms(startup["peer_difference"]), START_UP_RUNS))
    out.append("")
    out.append("## Time per call beside the same module in Python, main path, no-op services")
    out.append("")
    out.append("The peer is the module written in Python (`bench/peer/agent.py`), loaded under the same dotted name "
               "over the same stand-ins, making the module's own system calls in its order (a test holds the two "
               "traces equal). Each sample is one fresh interpreter pinned to one CPU; peer and module run in "
               "pairs, in turns, {0} pairs. The times are the medians of the runs; *Peer / module* is the median "
               "of the pairs' ratios, *min–max* their spread. The module's other callables that a callable calls "
               "are no-op fakes, so that each figure is the callable's own cost. *Peer / module* above 1 means "
               "the module is faster. `agent_show_details` is bound by the JSON encoder in both, and the two INI "
               "writers by their synced file writes: reported, not ranked. With real syncs the commands' figures "
               "are mostly the disk's, and the machine's other work moves them all. *C floor*: the calls of "
               "`post_agent_installation_task` into the services and the configuration reader, the same in the "
               "same order (the recording fakes hold them equal), made from C and nothing else with the "
               "interpreter's own full API (`bench/floor.c`, built for each interpreter), in the module's "
               "interpreter right after its figure. *Module / C floor* is how far the module is from the cost "
               "of those calls from C; *Peer / C floor* below 1 means that Python calls Python faster than an "
               "extension can (from 3.11 on).".format(CALL_RUNS))
    for version, figures in calls:
        out.append("")
        out.append("### CPython {0}".format(version))
        out.append("")
        out += ratio_table(figures, CALLABLES, NOT_RANKED)
        out.append("")
        out.append("`{0}` beside its C floor, from the same runs:".format(FLOORED))
        out.append("")
        out += floor_table(figures)
        out.append("")
        out.append(conditions(figures))
    out.append("")
    out.append("## The state-changing callables with their syncs made no-ops")
    out.append("")
    out.append("The same samples of the callables that sync (the record of unfinished work, the INI rewrite), "
               "in fresh interpreters that preload `bench/nosync.c`: `fsync` and its kin return at once, for the "
               "module and the peer alike (each sample checks that its syncs went through the shim). What is left "
               "is the code's and its other system calls' cost, not the disk's. *C replay*: the same system "
               "calls of each command in C and nothing else (`bench/replay.c`, the same shim, the same CPU, run "
               "after each pair; the files that the install and the refresh read back to check their work are "
               "opened and read whole, as the module reads a plain INI file, but not parsed): *Module / replay* "
               "is how far the module's command is from that floor.")
    for version, figures in nosync:
        out.append("")
        out.append("### CPython {0}, syncs no-ops".format(version))
        out.append("")
        out += ratio_table(figures, SYNCING)
        out.append("")
        out.append(conditions(figures))
    out.append("")
    out.append("## INI rewrite: `update_config` beside configparser's read+write cycle")
    out.append("")
    out.append("One key of a one-section file replaced. *Floor*: `ConfigParser().read`, item assignment, "
               "`write` into `open(path, \"w\")`, from Python, with nothing around it. *Module* and *Peer* (the "
               "peer's `update_config`, written in Python) add what the module guarantees: the rewrite lock, a "
               "temporary file, its fsync, the rename and the folder's fsync. A plain file (printable ASCII, "
               "lines that the INI reader reads without doubt), as this one is, set to a plain entry, both "
               "rewrite without `configparser`, in the bytes that its `write` gives; any other goes through "
               "it. All three files end byte for byte equal. On the platform's interpreter with real syncs, "
               "then on each interpreter in a fresh one pinned to one CPU with the syncs made no-ops (the "
               "floor's write has none to skip). *min–max*: the spread of *Peer / module* over the rounds, "
               "each round timing all three in turn.")
    for version, nosync_run, rewrites in ini:
        out.append("")
        out.append("### CPython {0}{1}".format(version, ", syncs no-ops" if nosync_run else ", real syncs"))
        out.append("")
        out.append("| Keys | File | Floor (ms/call) | Module (ms/call) | Module / floor | Peer (ms/call) "
                   "| **Peer / module** | min–max | Runs |")
        out.append("|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        for keys, (size, figures, runs, spread) in rewrites.items():
            module, floor, peer = figures["module"], figures["floor"], figures["peer"]
            out.append("| {0:,} | {1} | {2} | {3} | {4:.2f} | {5} | **{6:.2f}x** | {7:.2f}–{8:.2f} | {9} |".format(
                keys, "{0:,.0f} KiB".format(size / 1024) if size >= 1024 else "{0} B".format(size),
                ms(floor), ms(module), module / floor, ms(peer), peer / module, spread[0], spread[1], runs))
    out.append("")
    out.append("## Peak memory (fresh interpreter each run)")
    out.append("")
    out.append("Peak resident set. The whole run: its `ru_maxrss`. The fresh interpreters: the high-water mark "
               "of their own process image (`VmHWM`), since Linux carries `ru_maxrss` over `execve` from the "
               "larger benchmark process that starts them.")
    out.append("")
    out.append("| Run | Peak RSS (MiB) | Runs |")
    out.append("|---|---:|---:|")
    for label, (kib, runs) in memory.items():
        out.append("| {0} | {1:,.1f} | {2} |".format(label, kib / 1024, runs))
    out.append("")
    return "\n".join(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-python", default=os.path.join(REPO, "build", "python"))
    parser.add_argument("--output", default=os.path.join(HERE, "results.md"))
    parser.add_argument("--readme", help="also rewrite this README's quote of the results")
    parser.add_argument("--folder", help=argparse.SUPPRESS)
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--implementation", default="module", help=argparse.SUPPRESS)
    parser.add_argument("--cpu", help=argparse.SUPPRESS)
    parser.add_argument("--no-sync", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--floor", help=argparse.SUPPRESS)
    parser.add_argument("--short", action="store_true", help="a few quick samples: that the bench runs")
    options = parser.parse_args()
    if options.short:
        shorten()

    if not os.path.isfile(os.path.join(options.build_python, "brennic", "qarvel", "handlers", "agent.abi3.so")):
        parser.error("no built module under {0}: run `make build` first".format(options.build_python))

    if options.child:
        child(options.child, Environment(options.build_python, options.folder), options.implementation,
              options.cpu, options.no_sync, options.floor)
        return

    folder = tempfile.mkdtemp(prefix="agent-bench-")
    try:
        env = Environment(options.build_python, folder)
        began = time.perf_counter()

        def progress(text):
            sys.stderr.write("[{0:5.1f}s] {1}\n".format(time.perf_counter() - began, text))

        progress("start-up")
        startup = start_up(env, START_UP_RUNS)

        nosync = build_nosync(folder)
        replay = build_replay(folder)
        calls, nosync_calls = [], []
        for python, version in interpreters():
            floor = build_floor(folder, python)
            calls.append((version, call_samples(env, python, version, progress, floor=floor)))
            nosync_calls.append((version, call_samples(env, python, version, progress, nosync, replay)))

        agent = env.enter()
        peer = env.own_state(load_peer("bench_peer_agent"))
        progress("INI rewrite")
        ini = [(platform.python_version(), False, ini_rewrites(agent, peer, env))]
        for python, version in interpreters():
            progress("INI rewrite on {0}, no syncs".format(python))
            output = run_child(env, "--child", "ini", "--cpu", str(quiet_cpu()), python=python, preload=nosync)
            ini.append((version, True, {int(keys): figures for keys, figures in json.loads(output).items()}))

        progress("peak memory")
        memory = {
            "Bare interpreter": (peak_kib(env, "bare", RUNS), RUNS),
            "Interpreter importing the module": (peak_kib(env, "import", RUNS), RUNS),
            "… then each callable 300 times on its main path (own)": (peak_kib(env, "calls", RUNS), RUNS),
            "… then one `update_config` of the 100,000-key file": (peak_kib(env, "rewrite", LARGE_RUNS), LARGE_RUNS),
            "… then one configparser cycle of that file instead (floor)": (peak_kib(env, "floor", LARGE_RUNS),
                                                                            LARGE_RUNS),
            "This whole benchmark run (`ru_maxrss`)": (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, 1),
        }

        machine = {
            "cpu": cpu_model(), "cores": os.cpu_count(), "usable": len(os.sched_getaffinity(0)),
            "system": "{0} {1}".format(platform.system(), platform.release()),
            "version": platform.python_version(),
            "fs": file_system(os.path.realpath(folder)),
            "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        }
        text = report(machine, startup, calls, nosync_calls, ini, memory)
        progress("done")
    finally:
        shutil.rmtree(folder, ignore_errors=True)

    sys.stdout.write(text)
    sys.stdout.flush()
    if options.output != "-":
        temporary = options.output + ".tmp"
        with open(temporary, "w") as f:
            f.write(text)
        os.replace(temporary, options.output)
    if options.readme:
        with open(options.readme) as f:
            readme = f.read()
        temporary = options.readme + ".tmp"
        with open(temporary, "w") as f:
            f.write(readme_quote.update(readme, text))
        os.replace(temporary, options.readme)


if __name__ == "__main__":
    main()
