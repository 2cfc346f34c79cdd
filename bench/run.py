#!/usr/bin/env python3
"""Benchmark of the agent module: start-up, calls per second of each callable, the INI rewrite
beside configparser's own read+write cycle, and peak memory.

    python bench/run.py [--build-python build/python] [--output bench/results.md]

Everything runs against a throw-away appliance root in a temporary folder, with the module's
outside names replaced by no-op fakes: no command is run and no file outside that folder is
touched. The Markdown table goes to standard output and to --output.
"""

import argparse
import configparser
import contextlib
import datetime
import fcntl
import gc
import itertools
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

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
MODULE = "brennic.qarvel.handlers.agent"

# Seconds that one timed sample of a fast operation should take.
SAMPLE_SECONDS = 0.15
RUNS = 5           # samples per figure
START_UP_RUNS = 11  # fresh interpreters per start-up figure (cheap, and noisier)
LARGE_RUNS = 5     # samples of the 100,000-key rewrite, about half a second each
INI_SIZES = (10, 1000, 100000)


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
        for path in (self.root, self.files, self.pycache):
            os.makedirs(path, exist_ok=True)

    def child_env(self):
        env = dict(os.environ)
        env.update(PYTHONPATH=self.build_python, BRENNIC_APPLIANCE_ROOT=self.root,
                   PYTHONPYCACHEPREFIX=self.pycache)
        env.pop("PYTHONDONTWRITEBYTECODE", None)
        return env

    def enter(self):
        """Makes this process see the environment, then imports the module."""
        os.environ["BRENNIC_APPLIANCE_ROOT"] = self.root
        sys.pycache_prefix = self.pycache
        if self.build_python not in sys.path:
            sys.path.insert(0, self.build_python)
        import importlib
        return importlib.import_module(MODULE)


def run_child(env, *args):
    """This script again in a fresh interpreter, in one of its child modes; returns its stdout."""
    command = [sys.executable, os.path.abspath(__file__), "--build-python", env.build_python,
               "--folder", env.folder] + list(args)
    result = subprocess.run(command, env=env.child_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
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


def calls_per_second(function, runs=RUNS):
    """Median rate over `runs` samples of about SAMPLE_SECONDS each."""
    count = batch_size(function)
    return statistics.median(count / timed(function, count) for _ in range(runs))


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

CALLABLES = (
    "is_agent_configured", "cleanup_manifest_file", "update_config", "update_config_with_customer_key",
    "populate_config_file", "add_default_section", "install_rpm", "cleanup_for_cloning_vm",
    "post_agent_installation_task", "agent_refresh_config", "agent_install", "agent_uninstall",
    "agent_show_details", "agent_rebuild_metadata",
)

# Which of the module's own callables each one calls on its main path.
NESTED = {
    "update_config_with_customer_key": ("update_config",),
    "populate_config_file": ("update_config",),
    "agent_install": ("cleanup_manifest_file", "populate_config_file", "install_rpm",
                      "post_agent_installation_task"),
    "agent_refresh_config": ("is_agent_configured", "populate_config_file", "post_agent_installation_task",
                             "agent_rebuild_metadata"),
    "agent_show_details": ("is_agent_configured",),
    "agent_rebuild_metadata": ("is_agent_configured",),
}

SMALL_INI = ("[agent]\nserver = monitor.example\ncustomer_key = k-0001\naggregator_url = https://aggr.example\n\n"
             "[brennic]\nbrennic_nginx_cert = /etc/cert.pem\n\n[nginx]\nconsole_url = https://a.example\n\n"
             "[postgresql]\nhost = localhost\npassword = secret\n\n")
TEMPLATE_INI = "[postgresql]\nhost = localhost\nport = 5432\npassword = @@PASSWORD_QARVEL_PG@@\n\n"


def recording(name, function, record):
    def fake(*args, **kwargs):
        record.append(name)
        return function(*args, **kwargs)
    return fake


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
        for path, text in ((user_ini, SMALL_INI), (agent_ini, SMALL_INI), (template, TEMPLATE_INI)):
            with open(path, "w") as f:
                f.write(text)
        self.services = {
            "logger": LOGGER, "execute_cmd": noop, "run_with_tee": noop, "create_temp_dir": noop,
            "cleanup_temp_dir": noop, "replace_placeholder": noop, "generate_random_password": returning("pw"),
            "get_nginx_cert_path": returning("/etc/cert.pem"), "get_fqdn": returning("appliance.example"),
            "is_enterprise_instance": returning(True), "is_docker": returning(False),
            "create_qarvel_repo_file": noop, "stage_custom_countermeasures": noop, "stage_custom_plugins": noop,
            "assign_sudoers": noop, "assign_perms": noop, "configure_metrics": noop, "create_qarvel_cron": noop,
            "GenericConfigReader": FakeReader, "get_manifest_from_db": returning({"postgresql": {"password": "pw"}}),
            "save_manifest_to_db": noop, "take_choice_input": returning("yes"), "is_agent_installed": returning(True),
            "qarvel_config": FakeConfig({"agent": {"server": "s", "customer_key": "k", "aggregator_url": "u"}}),
            "print": noop,
            "TMP_DIR": os.path.join(env.files, "tmp"), "QARVEL_USER_CONFIG_FILE": user_ini,
            "QARVEL_CONFIG_FILE": agent_ini, "QARVEL_TEMPLATE_FILE": template,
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
            "add_default_section": ((agent_ini,), {}),
            "install_rpm": (("k-0001",), {"qarvel_config": FakeConfig({})}),
            "cleanup_for_cloning_vm": ((), {}),
            "post_agent_installation_task": ((user_ini, True, False), {}),
            "agent_refresh_config": ((args,), {}),
            "agent_install": ((args,), {"is_agent_installed": returning(False)}),
            "agent_uninstall": ((args,), {}),
            "agent_show_details": ((args,), {}),
            "agent_rebuild_metadata": ((args,), {}),
        }

    @contextlib.contextmanager
    def bound(self, name, nested_real, record=None):
        """The module's namespace set up for `name`'s main path; put back afterwards. Unless
        `nested_real`, the module's other callables are no-op fakes too (is_agent_configured
        answering True), so that the figure is the callable's own cost. With a `record` list, the
        fakes append their names to it when called."""
        namespace = vars(self.agent)
        names = dict(self.services)
        if not nested_real:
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

    def function(self, name):
        target = getattr(self.agent, name)
        args = self.cases[name][0]
        return lambda: target(*args)

    def check(self, name):
        """Raises unless `name` goes all along its main path with these fakes."""
        record = []
        with self.bound(name, False, record):
            result = self.function(name)()
        step = MAIN_PATH_STEP.get(name)
        if not (result is True if name == "is_agent_configured" else step is None or step in record):
            raise AssertionError("{0} left its main path: it called {1}".format(name, record))

    def run(self, name, nested_real, runs=RUNS):
        call = self.function(name)
        with self.bound(name, nested_real):
            call()  # it must work before it is timed
            return calls_per_second(call, runs)

    def exercise(self, count):
        """Every callable `count` times on its main path (for the memory figures)."""
        for name in CALLABLES:
            call = self.function(name)
            with self.bound(name, False):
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


def python_guarded_cycle(section, key, value, path):
    """The same cycle with the module's guarantees, written in Python: a lock on the folder, the
    new text in a temporary file beside the target, synced, renamed over it, the folder synced."""
    folder = os.path.dirname(path)
    lock = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(lock, fcntl.LOCK_EX)
        parser = configparser.ConfigParser()
        parser.read(path)
        parser[section][key] = value
        handle, temporary = tempfile.mkstemp(dir=folder, prefix="." + os.path.basename(path) + ".")
        try:
            os.fchmod(handle, os.stat(path).st_mode & 0o7777)
            with open(handle, "w") as f:
                parser.write(f)
                f.flush()
                os.fsync(f.fileno())
            os.rename(temporary, path)
        except BaseException:
            os.unlink(temporary)
            raise
        directory = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
        try:
            os.fsync(directory)
        finally:
            os.close(directory)
    finally:
        os.close(lock)


def ini_bench(agent, env, keys, runs):
    """Seconds per rewrite of one key of a `keys`-key file: the module, the floor, the guarded cycle."""
    variants = (("module", agent.update_config), ("floor", configparser_cycle),
                ("guarded", python_guarded_cycle))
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
    return size, figures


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
    for _ in range(2):  # warm the caches (bytecode of the stand-ins, the page cache)
        wall_seconds(with_module, child_env)
    bare_times, module_times, own, cumulative = [], [], [], []
    for _ in range(runs):
        bare_times.append(wall_seconds(bare, child_env))
        module_times.append(wall_seconds(with_module, child_env))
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
        "own": statistics.median(own),
        "cumulative": statistics.median(cumulative),
    }


def peak_kib(env, mode, runs):
    return statistics.median(int(run_child(env, "--child", mode).split()[-1]) for _ in range(runs))


def child(mode, env):
    """The child modes: do one thing in this fresh interpreter, then print the peak resident set."""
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


def report(machine, startup, calls, ini, memory):
    out = ["# Benchmark of the agent module", ""]
    out.append("Machine: {cpu}, {cores} cores ({usable} usable); {system}. Interpreter: CPython {version} "
               "({executable}). Work files on {fs}. Run {date}.".format(**machine))
    out.append("")
    out.append("Each figure is the median of several runs (the runs column). Outside names are no-op fakes; "
               "the INI writers write small files in a temporary folder (each write synced to disk).")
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
    out.append("")
    out.append("## Calls per second, main path, no-op services")
    out.append("")
    out.append("*Own*: the module's other callables that it calls are no-op fakes too. *Whole path*: they are "
               "the module's own, so their file writes count.")
    out.append("")
    out.append("| Callable | Own (calls/s) | Whole path (calls/s) | Nested module callables | Runs |")
    out.append("|---|---:|---:|---|---:|")
    for name in CALLABLES:
        own, whole = calls[name]
        nested = ", ".join("`{0}`".format(n) for n in NESTED.get(name, ())) or "none"
        out.append("| `{0}` | {1} | {2} | {3} | {4} |".format(
            name, rate(own), rate(whole) if whole is not None else "= own", nested, RUNS))
    out.append("")
    out.append("## INI rewrite: `update_config` beside configparser's read+write cycle")
    out.append("")
    out.append("One key of a one-section file replaced. *Floor*: `ConfigParser().read`, item assignment, "
               "`write` into `open(path, \"w\")`, from Python. *Guarded Python*: the floor plus what the module "
               "adds (folder lock, temporary file, fsync, rename, folder fsync), written in Python. Both "
               "files end byte for byte equal.")
    out.append("")
    out.append("| Keys | File | Floor (ms/call) | Module (ms/call) | **Module over floor (ms)** | Module / floor "
               "| Guarded Python (ms/call) | Runs |")
    out.append("|---:|---:|---:|---:|---:|---:|---:|---:|")
    for keys, (size, figures, runs) in ini.items():
        module, floor, guarded = figures["module"], figures["floor"], figures["guarded"]
        out.append("| {0:,} | {1} | {2} | {3} | **{4}** | {5:.2f} | {6} | {7} |".format(
            keys, "{0:,.0f} KiB".format(size / 1024) if size >= 1024 else "{0} B".format(size),
            ms(floor), ms(module), ms(module - floor), module / floor, ms(guarded), runs))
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
    parser.add_argument("--folder", help=argparse.SUPPRESS)
    parser.add_argument("--child", help=argparse.SUPPRESS)
    options = parser.parse_args()

    if not os.path.isfile(os.path.join(options.build_python, "brennic", "qarvel", "handlers", "agent.abi3.so")):
        parser.error("no built module under {0}: run `make build` first".format(options.build_python))

    if options.child:
        child(options.child, Environment(options.build_python, options.folder))
        return

    folder = tempfile.mkdtemp(prefix="agent-bench-")
    try:
        env = Environment(options.build_python, folder)
        began = time.perf_counter()

        def progress(text):
            sys.stderr.write("[{0:5.1f}s] {1}\n".format(time.perf_counter() - began, text))

        progress("start-up")
        startup = start_up(env, START_UP_RUNS)

        agent = env.enter()
        bench = CallBench(agent, env)
        calls = {}
        for name in CALLABLES:
            progress("calls: " + name)
            bench.check(name)
            own = bench.run(name, nested_real=False)
            whole = bench.run(name, nested_real=True) if name in NESTED else None
            calls[name] = (own, whole)

        ini = {}
        for keys in INI_SIZES:
            progress("INI rewrite: {0:,} keys".format(keys))
            runs = LARGE_RUNS if keys >= 100000 else RUNS
            size, figures = ini_bench(agent, env, keys, runs)
            ini[keys] = (size, figures, runs)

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
            "version": platform.python_version(), "executable": sys.executable,
            "fs": file_system(os.path.realpath(folder)),
            "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        }
        text = report(machine, startup, calls, ini, memory)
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


if __name__ == "__main__":
    main()
