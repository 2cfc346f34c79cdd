"""Random sequences of commands on sandbox appliances, checked against a model of the agent's life
(docs/pictures/agent-life.dot: not installed, installed but not configured, installed and configured,
unfinished work) after every step.

A sequence is drawn from its seed: the kind of appliance (default, enterprise, container), then steps:
the five commands through the front end (install with and without --configure-agent, the key given on
the command line, in the environment or in an input manifest, in odd forms: blanks or tabs at either
end, another key; a forced refresh, one without the metadata rebuild; an uninstall answered yes) and the
fleet module's states (when the machine has ansible-core); some with a fault: the front end's process
group stopped by SIGKILL, SIGTERM or SIGINT at one of its steps or just after one of its output lines,
an install script that fails or exits 0 having installed nothing, an `rpm -e` that fails or erases
nothing. After every step:

- a status that is not 0 ends with a line of ours; "nothing was changed" only when nothing was; "after
  it had done its work" only with no work left; "before it finished" only with the record there;
- what the command says equals what the model and the appliance show: the package (rpm's database), the
  files, the key read back as the INI reader reads it equal to the key given (blanks at its ends cut, the
  same rule for every path) and to the one the install script got, the files of a configured agent
  holding one database password, the record of unfinished work there whenever the files are not one of
  the agent's states, no temporary file left once the work is done, no process of the command left;
- a refusal leaves the appliance as it was, and the command it names gets further;
- the fleet module's `changed` is what the appliance shows, and the same play twice changes nothing.

A sequence that fails prints its seed and is shrunk (steps dropped, then faults, while it still fails
the same way) to the shortest that fails.

AGENT_WALK_SEQUENCES sets the sequences (default 160: the seeds 1 to 159 and the seed of the day, the
date, printed); with AGENT_WALK_SOAK=1 (`make soak`) they are drawn from the seed of the day, and
AGENT_WALK_SECONDS walks for that long instead. AGENT_WALK_WORKERS sets the processes (at most 4),
AGENT_WALK_SHRINK the replays a shrinking may take (default 40), AGENT_WALK_SEED one seed to walk alone
(to look at a failure again).
"""

from tests.python import support
from tests.python import test_end_to_end as e2e
from tests.python.test_outside import group_alive
from tests.python.walk_interruption import HOOKED_FRONT_END
from tests.python.walk_interruptions import faults_of_ours

import concurrent.futures
import configparser
import datetime
import hashlib
import json
import multiprocessing
import os
import random
import re
import select
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

SEQUENCES = int(os.environ.get("AGENT_WALK_SEQUENCES", "160"))
SOAK = os.environ.get("AGENT_WALK_SOAK") == "1"
SECONDS = float(os.environ.get("AGENT_WALK_SECONDS") or "0")
WORKERS = max(1, min(4, int(os.environ.get("AGENT_WALK_WORKERS", "4"))))
ONE_SEED = os.environ.get("AGENT_WALK_SEED")
# A failing sequence's shrinking stops after this many replays.
SHRINK_REPLAYS = int(os.environ.get("AGENT_WALK_SHRINK", "40"))
# The controller's interpreter for the fleet module: the one that has ansible-core.
CONTROLLER = "/usr/bin/python3"
FLEET_MODULE = os.path.join(support.REPO, "ansible", "ansible_collections", "brennic", "qarvel", "plugins", "modules",
                            "agent.py")

KEYS = ("walk-Key-5e1a9c", "walk-Other-77c0d2")
FORMS = ("{0}", "{0}", "{0}", " {0}", "{0} ", "\t{0}", "{0}\t", "  {0}  ", "walk\tKey-inner-tab")
KINDS = (("default", ()), ("default", ()), ("enterprise", ("--enterprise",)), ("container", ("--docker",)))
SIGNALS = (signal.SIGKILL, signal.SIGTERM, signal.SIGINT)
OURS = re.compile(r"^brennicadm: (error|hint|warning): ")
# A command line in a line: in single quotes, a quoted word (a path) within it.
NAMED = re.compile(r"'(brennicadm agent (?:'[^']*'|[^'])*?)'(?=[\s,;)]|$)")
RECORD = e2e.STATE + "/pending"
COMMANDS_OF_THE_FRONT_END = ("install", "uninstall", "refresh-config", "rebuild-metadata", "show-details")
PASSWORD = re.compile(r"(?m)^password\s*=\s*(\S+)\s*$")
# Not the appliance's state: logs, the package database's files (rpm is asked), the sandbox's own tools,
# the command lock's files (the holder's line changes each run).
NOT_STATE = re.compile(r"^(var/log(/|$)|var/lib/rpm(/|$)|sandbox(/|$)|{0}/(lock|rewrite\.lock)$)".format(
    re.escape(e2e.STATE)))
# A temporary file: a hidden one (.NAME.XXXX, .NAME.HASH~XXXX), one with ~ or sed's, one in tmp/.
TEMPORARY = re.compile(r"(^|/)\.[^/]+$|~|(^|/)sed[A-Za-z0-9]{6}$|\.[A-Za-z0-9]{6}$|^tmp/.")

# The walk's install script: records the key it is given beside the root, then runs the sandbox's own.
RECORDING_INSTALLER = r"""#!/bin/bash
key= prev=
for word in "$@"; do
    [ "$prev" = --customer-key ] && key=$word
    case $word in --customer-key=*) key=${word#--customer-key=} ;; esac
    prev=$word
done
printf '%s' "$key" >"$BRENNIC_APPLIANCE_ROOT.installer-key"
exec /bin/bash "$BRENNIC_APPLIANCE_ROOT/sandbox/lib/genuine-install.sh" "$@"
"""
FAULTY_INSTALLERS = {
    "fails": "#!/bin/bash\necho 'walk: the install script fails' >&2\nexit 5\n",
    "installs nothing": "#!/bin/bash\necho 'walk: the install script installs nothing'\nexit 0\n",
}
FAULTY_RPM = {
    "rpm -e fails": 'if [ "$1" = -e ]; then echo "error: walk: the erase fails" >&2; exit 1; fi\n',
    "rpm -e erases nothing": 'if [ "$1" = -e ]; then exit 0; fi\n',
}


# --- Steps -------------------------------------------------------------------------------------------------

def draw_sequence(seed, fleet):
    """The kind of appliance and the steps of sequence `seed`."""
    draw = random.Random(seed)
    kind, _ = draw.choice(KINDS)
    steps = []
    for _ in range(draw.randint(3, 10)):
        last = steps[-1] if steps else {}
        if "signal" in last.get("fault", {}) and draw.random() < 0.6:
            # As an operator does: the stopped command again at once, which may be stopped too.
            last["follow"] = False
            again = dict(last, follow=False)
            again.pop("fault")
            if draw.random() < 0.7:
                again["fault"] = draw_signal(draw)
            steps.append(again)
            continue
        steps.append(draw_step(draw, fleet))
    return kind, steps


def draw_key(draw):
    return draw.choice(FORMS).format(draw.choice(KEYS))


def draw_step(draw, fleet):
    commands = ["install"] * 5 + ["install-cloning"] * 2 + ["uninstall"] * 4 + ["refresh"] * 3 + \
               ["rebuild"] * 2 + ["show"] * 2 + (["fleet"] * 4 if fleet else [])
    command = draw.choice(commands)
    step = {"command": command}
    if command in ("install", "install-cloning"):
        step.update(key=draw_key(draw), via=draw.choice(("option", "option", "environment", "manifest")))
    elif command == "uninstall":
        step["interactive"] = draw.random() < 0.3
    elif command == "refresh":
        step.update(force=draw.random() < 0.5, skip=draw.random() < 0.3)
    elif command == "fleet":
        state = draw.choice(("present", "present", "present", "absent", "refreshed", "rebuilt"))
        step["state"] = state
        if state == "present":
            step.update(key=draw_key(draw), configure=draw.random() < 0.85)
        if state == "refreshed":
            step["force"] = draw.random() < 0.5
    if draw.random() < 0.5:
        fault = draw_fault(draw, step)
        if fault:
            step["fault"] = fault
    # Whether the command that a stopped one names runs next (else the sequence goes on as drawn).
    step["follow"] = draw.random() < 0.5
    return step


def draw_fault(draw, step):
    command = step["command"]
    installs = command.startswith("install") or (command == "fleet" and step["state"] == "present")
    erases = command == "uninstall" or (command == "fleet" and step["state"] == "absent")
    kinds = []
    if command not in ("show", "fleet"):
        kinds += ["signal"] * 4
    if installs:
        kinds += ["installer"] * 2
    if erases:
        kinds += ["rpm"] * 2
    if not kinds:
        return None
    kind = draw.choice(kinds)
    if kind == "installer":
        return {"installer": draw.choice(sorted(FAULTY_INSTALLERS))}
    if kind == "rpm":
        return {"rpm": draw.choice(sorted(FAULTY_RPM))}
    return draw_signal(draw)


def draw_signal(draw):
    """A stop at one of the front end's steps (most commands take 10 to 40), or some milliseconds after
    one of its lines of output (a handful)."""
    signum = int(draw.choice(SIGNALS))
    if draw.random() < 0.5:
        return {"signal": signum, "at_step": draw.randint(1, 36)}
    return {"signal": signum, "after_line": draw.randint(1, 6), "ms": draw.randint(0, 30)}


def describe(step):
    command = step["command"]
    if command == "fleet":
        words = ["fleet state=" + step["state"]]
        if "key" in step:
            words.append("customer_key={0!r}".format(step["key"]))
            if not step["configure"]:
                words.append("configure=false")
        if step.get("force"):
            words.append("force=true")
    else:
        words = cli_words(step, shown=True)
    fault = step.get("fault")
    if fault:
        if "signal" in fault:
            name = signal.Signals(fault["signal"]).name
            at = ("at step {0}".format(fault["at_step"]) if "at_step" in fault else
                  "{0} ms after output line {1}".format(fault["ms"], fault["after_line"]))
            words.append("[{0} {1}]".format(name, at))
        else:
            words.append("[{0}]".format(fault.get("installer") or fault.get("rpm")))
    return " ".join(words)


def cli_words(step, shown=False, manifest=None):
    command = step["command"]
    if command in ("install", "install-cloning"):
        words = ["install"] + (["--configure-agent"] if command == "install" else [])
        if step["via"] == "option":
            words += ["--customer-key={0}".format(step["key"]) if not shown else
                      "--customer-key {0!r}".format(step["key"])]
        elif step["via"] == "manifest":
            words += ["--input-manifest", manifest or "MANIFEST(customer_key = {0!r})".format(step["key"])]
        elif shown:
            words += ["(QARVEL_CUSTOMER_KEY={0!r})".format(step["key"])]
        return words
    if command == "uninstall":
        return ["uninstall"] + (["--interactive"] if step.get("interactive") else [])
    if command == "refresh":
        return ["refresh-config"] + (["--force"] if step.get("force") else []) + \
            (["--skip-rebuild-metadata"] if step.get("skip") else [])
    if command == "named":
        return step["words"]
    return {"rebuild": ["rebuild-metadata"], "show": ["show-details"]}[command]


# --- The appliance ------------------------------------------------------------------------------------------

class Violation(AssertionError):
    def __init__(self, invariant, detail):
        super().__init__("{0}: {1}".format(invariant, detail))
        self.invariant, self.detail = invariant, detail


def read_ini(path):
    parser = configparser.ConfigParser(interpolation=None)
    try:
        if not parser.read(path):
            return None
    except (configparser.Error, UnicodeError):
        return "unreadable"
    return parser


def ini_key(path):
    parser = read_ini(path)
    if not isinstance(parser, configparser.ConfigParser):
        return parser
    return parser.get("agent", "customer_key", fallback=None)


class Appliance:
    """One sandbox of a worker, put back to its fresh copy for each sequence."""

    def __init__(self, folder, kind, options):
        self.kind, self.folder = kind, folder
        self.root = os.path.join(folder, "root-" + kind)
        self.pristine = self.root + "-pristine"
        self.work = os.path.join(folder, "work-" + kind)
        os.makedirs(self.work, exist_ok=True)
        made = subprocess.run([sys.executable, "-m", "brennicadm", "sandbox", "create", self.root] + list(options),
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              universal_newlines=True, env=self.env(), cwd=self.work, timeout=300)
        if made.returncode != 0:
            raise RuntimeError(made.stdout)
        shutil.copyfile(self.path(e2e.INSTALLER), self.path("sandbox/lib/genuine-install.sh"))
        self.set_installer(RECORDING_INSTALLER)
        os.rename(self.path("sandbox/bin/rpm"), self.path("sandbox/bin/rpm.real"))
        self.set_rpm("")
        # As an appliance where an agent command has run before: the handlers' state folder is there.
        subprocess.run([sys.executable, "-m", "brennicadm", "agent", "refresh-config"], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=self.env(), cwd=self.work, timeout=300)
        subprocess.run(["cp", "-a", self.root, self.pristine], check=True)

    def reset(self):
        shutil.rmtree(self.root)
        subprocess.run(["cp", "-a", self.pristine, self.root], check=True)
        self.forget_installer_key()

    def path(self, relative):
        return os.path.join(self.root, relative)

    def env(self, key=None):
        env = {k: v for k, v in os.environ.items() if k not in ("QARVEL_CUSTOMER_KEY", "PYTHONPATH")}
        env.update(PYTHONPATH=support.BUILD_PYTHON, PYTHONDONTWRITEBYTECODE="1", BRENNIC_APPLIANCE_ROOT=self.root)
        if key is not None:
            env["QARVEL_CUSTOMER_KEY"] = key
        return env

    def set_installer(self, script):
        with open(self.path(e2e.INSTALLER), "w") as out:
            out.write(script)
        digest = hashlib.sha256(script.encode()).hexdigest()
        with open(self.path(e2e.PACKAGE_CONFIG)) as src:
            config = src.read()
        with open(self.path(e2e.PACKAGE_CONFIG), "w") as out:
            out.write(re.sub(r"(?m)^install_script_sha256 = .*$", "install_script_sha256 = " + digest, config))

    def set_rpm(self, fault):
        with open(self.path("sandbox/bin/rpm"), "w") as out:
            out.write('#!/bin/sh\n{0}exec "$(dirname "$0")/rpm.real" "$@"\n'.format(fault))
        os.chmod(self.path("sandbox/bin/rpm"), 0o755)

    def installer_key(self):
        try:
            with open(self.root + ".installer-key") as src:
                return src.read()
        except FileNotFoundError:
            return None

    def forget_installer_key(self):
        if os.path.exists(self.root + ".installer-key"):
            os.remove(self.root + ".installer-key")

    def snapshot(self):
        """The appliance as a comparable value: every file's mode and bytes (logs, rpm's files, the lock
        files aside), the package's status and the agent's user."""
        seen = {}
        for folder, dirs, files in os.walk(self.root):
            for name in sorted(dirs + files):
                path = os.path.join(folder, name)
                relative = os.path.relpath(path, self.root)
                if NOT_STATE.match(relative):
                    continue
                info = os.lstat(path)
                if os.path.islink(path):
                    seen[relative] = ("link", os.readlink(path))
                elif os.path.isfile(path):
                    with open(path, "rb") as src:
                        seen[relative] = (oct(info.st_mode), hashlib.sha256(src.read()).hexdigest())
                else:
                    seen[relative] = (oct(info.st_mode),)
        seen["<package>"] = self.package()
        return seen

    def package(self):
        done = subprocess.run([self.path("sandbox/bin/rpm.real"), "-q", "qarvel-agent"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, env=self.env(), timeout=60)
        return done.returncode == 0

    def user(self):
        try:
            with open(self.path("etc/passwd")) as src:
                return any(line.startswith("qarvel-agent:") for line in src)
        except FileNotFoundError:
            return False

    def record(self):
        try:
            with open(self.path(RECORD), errors="replace") as src:
                return src.read()
        except FileNotFoundError:
            return None

    def observe(self):
        """What the appliance shows of the agent."""
        exists = lambda relative: os.path.lexists(self.path(relative))
        main_key = ini_key(self.path(e2e.MAIN))
        user_key = ini_key(self.path(e2e.USER))
        key = user_key if self.kind == "container" else main_key
        obs = {"package": self.package(), "main": exists(e2e.MAIN), "db": exists(e2e.DB), "cron": exists(e2e.CRON),
               "program": exists(e2e.PROGRAM), "user": self.user(), "key": key or None,
               "keys": {k for k in (main_key, user_key) if k}, "record": self.record()}
        if obs["package"] and key and obs["main"] and obs["db"] and (obs["cron"] or self.kind == "container"):
            obs["state"] = "configured"
        elif obs["package"] and not (obs["main"] or obs["db"] or obs["cron"]):
            obs["state"] = "unconfigured"  # installed for cloning (on a container, its key is in the user file)
        elif obs["package"] and self.kind == "container" and not key and not obs["cron"]:
            obs["state"] = "unconfigured"  # as the container's image has it
        elif not (obs["package"] or obs["main"] or obs["db"] or obs["cron"] or obs["program"]):
            obs["state"] = "absent"
        else:
            obs["state"] = "incoherent"
        return obs

    def passwords(self):
        """Each distinct database password and the files of the agent that hold it: its main configuration
        and the checks'. The user configuration is the install's input, filled in anew by each install (a
        forced refresh puts a new password into the main configuration alone): it counts only while the
        main configuration holds none."""
        found = {}
        top = self.path("opt/qarvel-agent")
        main_holds_one = False
        if os.path.exists(self.path(e2e.MAIN)):
            with open(self.path(e2e.MAIN), errors="replace") as src:
                main_holds_one = PASSWORD.search(src.read()) is not None
        for folder, _, names in os.walk(top):
            for name in names:
                relative = os.path.relpath(os.path.join(folder, name), self.root)
                if relative == e2e.USER and main_holds_one:
                    continue
                if name.endswith(".ini"):
                    with open(os.path.join(folder, name), errors="replace") as src:
                        for password in PASSWORD.findall(src.read()):
                            if not password.startswith("@@"):
                                found.setdefault(password, []).append(os.path.relpath(os.path.join(folder, name),
                                                                                        self.root))
        return found

    def leftovers(self, pristine_files):
        found = []
        for folder, _, names in os.walk(self.root):
            for name in names:
                relative = os.path.relpath(os.path.join(folder, name), self.root)
                if relative.startswith(("sandbox/", "var/lib/rpm/", "var/log/")) or relative in pristine_files:
                    continue
                if TEMPORARY.search(relative):
                    found.append(relative)
        state = self.path(e2e.STATE)
        if os.path.isdir(state):
            found += [e2e.STATE + "/" + name for name in os.listdir(state)
                      if name not in ("lock", "rewrite.lock") and e2e.STATE + "/" + name not in pristine_files]
        return sorted(set(found))


# --- Running a step -----------------------------------------------------------------------------------------

class Ran:
    """What one command did: its status, its lines, whether a fault was injected and came."""

    def __init__(self, status, out, err, faulted, came, pgid):
        self.status, self.out, self.err, self.faulted, self.came = status, out, err, faulted, came
        self.lines = [line for line in err.splitlines() if line.strip()]
        self.last = self.lines[-1] if self.lines else ""
        self.left = left_alive(pgid)


def left_alive(pgid):
    """The processes of group `pgid` still running once the command has ended (those a SIGKILL is ending
    are given a moment)."""
    deadline = time.monotonic() + 2
    while group_alive(pgid) and time.monotonic() < deadline:
        time.sleep(0.02)
    return group_alive(pgid)


class Proc:
    """A finished command: its process id (its group's), status and output."""

    def __init__(self, pid, status, out, err):
        self.pid, self.status = pid, status
        self.stdout_text, self.stderr_text = out.decode(errors="replace"), err.decode(errors="replace")


def run_front_end(app, words, key=None, stdin="", fault=None):
    """Runs `brennicadm agent WORDS` on `app`, stopped as `fault` says: at its Nth step (the hooked front
    end of the interruption walk), or some milliseconds after its Nth line of output. Returns the Proc and
    whether the signal was sent."""
    env = app.env(key)
    fault = fault or {}
    argv = [sys.executable, "-m", "brennicadm", "agent"] + words
    if "at_step" in fault:
        env.update(AGENT_STOP_AT=str(fault["at_step"]), AGENT_STOP_SIGNAL=str(fault["signal"]))
        argv = [sys.executable, "-c", HOOKED_FRONT_END, "agent"] + words
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                            cwd=app.work, start_new_session=True)
    if stdin:
        proc.stdin.write(stdin.encode())
    proc.stdin.close()
    out_fd, err_fd = proc.stdout.fileno(), proc.stderr.fileno()
    output = {out_fd: b"", err_fd: b""}
    open_fds = set(output)
    lines, send_at, came = 0, None, False
    want = fault.get("after_line")
    deadline = time.monotonic() + 300

    def send():
        try:
            os.killpg(proc.pid, fault["signal"])
            return True
        except ProcessLookupError:
            return False

    while open_fds and time.monotonic() < deadline:
        timeout = 0.5 if send_at is None else max(0.0, send_at - time.monotonic())
        ready = select.select(sorted(open_fds), [], [], timeout)[0]
        if send_at is not None and time.monotonic() >= send_at:
            came, send_at, want = send(), None, None
        for fd in ready:
            chunk = os.read(fd, 65536)
            if not chunk:
                open_fds.discard(fd)
                continue
            output[fd] += chunk
            lines += chunk.count(b"\n")
            if want is not None and send_at is None and lines >= want:
                send_at = time.monotonic() + fault["ms"] / 1000.0
    if send_at is not None:  # its output has ended: the signal still comes, as the process ends
        time.sleep(max(0.0, send_at - time.monotonic()))
        came = send()
    status = proc.wait(timeout=300)
    if "at_step" in fault:
        came = status != 0
    proc.stdout.close()
    proc.stderr.close()
    return Proc(proc.pid, status, output[out_fd], output[err_fd]), status, came


class Runner:
    """Runs steps on an appliance and checks the model and the invariants after each."""

    def __init__(self, app):
        self.app = app
        self.checks = 0
        self.log = []

    def check(self, condition, invariant, detail):
        self.checks += 1
        if not condition:
            raise Violation(invariant, detail)

    def start(self):
        self.app.reset()
        self.pristine_files = set(self.app.snapshot())
        # The model: the agent's state, its key, and the rule for keys with blanks at their ends once seen.
        self.state = "unconfigured" if self.app.kind == "container" else "absent"
        self.key = None
        self.blank_rule = None
        obs = self.app.observe()
        self.check(obs["state"] == self.state, "the fresh appliance is as the model says", obs)

    def manifest(self, key):
        path = os.path.join(self.app.work, "walk manifest.ini")
        with open(self.app.path(e2e.TEMPLATE)) as src:
            text = src.read()
        text = re.sub(r"(?m)^customer_key =.*$", lambda _: "customer_key = " + key, text)
        with open(path, "w") as out:
            out.write(text)
        return path

    # One step: run, observe, check, update the model.
    def step(self, step):
        fault = step.get("fault") or {}
        app = self.app
        if "installer" in fault:
            app.set_installer(FAULTY_INSTALLERS[fault["installer"]])
        if "rpm" in fault:
            app.set_rpm(FAULTY_RPM[fault["rpm"]])
        app.forget_installer_key()
        before = app.snapshot()
        before_obs = app.observe()
        self.to_follow = None
        try:
            if step["command"] == "fleet":
                self.fleet_step(step, before, before_obs)
            else:
                self.cli_step(step, before, before_obs)
        finally:
            if "installer" in fault:
                app.set_installer(RECORDING_INSTALLER)
            if "rpm" in fault:
                app.set_rpm("")
        if self.to_follow is not None:
            self.follow(self.to_follow)

    def given_key(self, step):
        """The key the command is given, as the INI reader would read it back."""
        return step["key"].strip()

    def cli_step(self, step, before, before_obs):
        app = self.app
        fault = step.get("fault") or {}
        key, manifest = None, None
        if step["command"] in ("install", "install-cloning"):
            if step["via"] == "manifest":
                manifest = self.manifest(step["key"])
            elif step["via"] == "environment":
                key = step["key"]
        words = cli_words(step, manifest=manifest)
        stdin = "yes\n" if step.get("interactive") else ""
        proc, status, came = run_front_end(app, words, key=key, stdin=stdin, fault=fault)
        out, err = proc.stdout_text, proc.stderr_text
        ran = Ran(status, out, err, bool(fault), came, proc.pid)
        if ran.left:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.log.append("$ brennicadm agent {0}\n  status {1}; last line: {2}".format(
            " ".join(words) if step["command"] != "named" else " ".join(step["words"]), status, ran.last))
        self.check(not ran.left, "no process of the command is left", ran.left)
        # (A Ctrl-C that comes while a program of Python starts is the interpreter's to show.)
        self.check(not faults_of_ours(out + err, (support.BUILD_PYTHON, support.REPO, app.root)),
                   "no traceback of ours", err[-800:])
        obs = app.observe()
        after = app.snapshot()
        signalled = "signal" in fault and came
        killed = signalled and fault["signal"] == signal.SIGKILL and status == -signal.SIGKILL

        # Every exit that is not 0 ends with a line of ours (a SIGKILL leaves nothing to say it).
        if status != 0 and not killed:
            self.check(status > 0, "a stopped command ends with a line of its own, not the signal's default",
                       "status {0}, last line {1!r}".format(status, ran.last))
            self.check(OURS.match(ran.last), "a status that is not 0 ends with a line of ours",
                       "status {0}, last line {1!r}".format(status, ran.last))
        if "nothing was changed" in ran.last:
            self.check(after == before, "\"nothing was changed\" only when nothing was", changed(before, after))
        if "after it had done its work" in ran.last:
            self.check(obs["record"] is None, "\"after it had done its work\" only with no work left",
                       "the record is still there:\n" + (obs["record"] or ""))
        if "before it finished" in ran.last or "did not finish" in ran.last:
            self.check(obs["record"] is not None, "\"did not finish\" only with the record there", ran.last)
        claims = self.claims(step, ran)
        expected = self.expected(step, before_obs)
        if status == 0 and obs["record"] is None:
            # What it says it did, against what the appliance shows.
            self.check_claims(step, claims, obs, before, after)
        if step["command"] == "show" and status == 0 and obs["state"] == "configured":
            try:
                shown = json.loads(out)
            except ValueError:
                shown = None
            self.check(isinstance(shown, dict) and shown.get("customer_key") == obs["key"],
                       "show-details shows the agent's key", out[-300:])
        self.check_coherent(obs, ran)
        if obs["record"] is not None:
            return self.pending(step, ran, obs)
        if status == 0:
            if not fault:
                self.check(expected != "refused", "a command the model has refused does not end with status 0",
                           "'{0}' on an agent {1}: {2}".format(" ".join(words), before_obs["state"], ran.last))
            if isinstance(expected, tuple):
                self.check(obs["state"] == expected[0],
                           "the agent is in the state the model says after '{0}'".format(" ".join(words)),
                           "model {0}, appliance {1}".format(expected[0], summary(obs)))
            self.settle(obs)
            return
        # Not 0.
        if fault:
            self.check("installed successfully" not in err and "uninstalled successfully" not in err or signalled,
                       "a failed command does not say it succeeded", ran.last)
            # With no work left over, a stop leaves the agent where it was or where the command takes it.
            where = {before_obs["state"]} | ({expected[0]} if isinstance(expected, tuple) else set())
            self.check(expected is None or obs["state"] in where, "a command stopped with no work left over leaves "
                       "the agent where it was or where the command takes it",
                       "from {0}: {1}".format(before_obs["state"], summary(obs)))
            self.settle(obs)
            return
        refusal_allowed = expected == "refused" or self.blank_refusal(step, ran)
        if before_obs["record"] is None:
            self.check(after == before, "a refusal leaves the appliance as it was", changed(before, after))
        self.check(refusal_allowed or expected is None,
                   "refused where the model says '{0}' works".format(" ".join(words)),
                   "model {0}; status {1}: {2}".format(expected, status, ran.last))
        self.settle(obs)
        self.to_follow = ran

    def blank_refusal(self, step, ran):
        """A key with blanks at its ends refused: the rule must hold for every key and path."""
        if "key" not in step or step["key"] == step["key"].strip() or step.get("via") == "manifest":
            return False
        self.check(self.blank_rule in (None, "refuse"), "one rule for keys with blanks at their ends",
                   "one was accepted before, this one is refused: " + ran.last)
        self.blank_rule = "refuse"
        return True

    def accepted_blank(self, step):
        if "key" in step and step["key"] != step["key"].strip() and step.get("via") != "manifest":
            self.check(self.blank_rule in (None, "strip"), "one rule for keys with blanks at their ends",
                       "one was refused before, this one is accepted")
            self.blank_rule = "strip"

    def claims(self, step, ran):
        text = ran.err
        if "was installed successfully" in text:
            return "installed"
        if "was uninstalled successfully" in text:
            return "uninstalled"
        if "already installed" in text or "nothing to do" in text:
            return "nothing to do"
        return None

    def expected(self, step, obs):
        """What the model says a step without faults does: (state, key), "refused", or None (no say)."""
        if obs["record"] is not None or obs["state"] == "incoherent":
            return None
        state, command = obs["state"], step["command"]
        container = self.app.kind == "container"
        if command == "named":
            return None
        if command in ("install", "install-cloning"):
            if state == "configured":
                return (state, obs["key"])
            if container and state == "absent":
                return "refused"
            # The image's main configuration and database, once a clean-up before cloning has removed
            # them: only a container made anew from its image can be configured.
            if container and command == "install" and not (obs["main"] and obs["db"]):
                return "refused"
            if command == "install":
                return ("configured", self.given_key(step))
            return ("unconfigured", None)
        if command == "uninstall":
            return ("absent", None)
        if command == "show":
            return (state, obs["key"]) if state == "configured" else "refused"
        return (state, obs["key"]) if state == "configured" else "refused"

    def check_claims(self, step, claims, obs, before, after):
        command = step["command"]
        if claims == "installed":
            self.check(obs["package"], "an install that says it succeeded has the package installed",
                       summary(obs))
            if command == "install" or (command == "named" and "--configure-agent" in step["words"]):
                self.check(obs["state"] == "configured", "a configured install that says it succeeded "
                           "leaves the agent configured", summary(obs))
        if claims == "uninstalled":
            self.check(not obs["package"] and obs["state"] == "absent",
                       "an uninstall that says it succeeded leaves no agent", summary(obs))
        if claims == "nothing to do" and before.get(RECORD) is None:
            self.check(after == before, "\"nothing to do\" changes nothing", changed(before, after))
        if command in ("install", "install-cloning") and claims == "installed":
            self.accepted_blank(step)
            if obs["state"] == "configured":
                given = self.given_key(step)
                self.check(obs["key"] == given, "the key read back is the key given (blanks at its ends cut)",
                           "given {0!r}, read back {1!r}".format(step["key"], obs["key"]))
                got = self.app.installer_key()
                if got is not None and self.app.kind != "container":
                    self.check(got == obs["key"], "the install script got the key that is read back",
                               "it got {0!r}, read back {1!r}".format(got, obs["key"]))

    def check_coherent(self, obs, ran):
        """With no unfinished work: one of the agent's states, its files in agreement, nothing left over."""
        if obs["record"] is not None:
            return
        self.check(obs["state"] != "incoherent", "the record of unfinished work is there whenever the agent is not in "
                   "one of its states", summary(obs))
        # (Once the agent is gone, what its files held is the next install's to fill in anew.)
        passwords = self.app.passwords() if obs["state"] == "configured" else {}
        self.check(len(passwords) <= 1, "every file that holds the database password holds the same one",
                   {"password {0}".format(n + 1): files for n, files in enumerate(passwords.values())})
        if obs["state"] == "configured":
            self.check(len(obs["keys"]) == 1, "the agent's files hold one customer key", obs["keys"])
        leftovers = self.app.leftovers(self.pristine_files)
        self.check(not leftovers, "no temporary file is left once the work is done", leftovers)

    def settle(self, obs):
        self.state, self.key = obs["state"], obs["key"]

    def pending(self, step, ran, obs):
        """The record is there: what the step said must agree, and a later command finishes it."""
        status = ran.status
        if status == 0 and step["command"] != "show":
            self.check(False, "a command that ends with status 0 leaves no unfinished work",
                       "the record is there:\n" + obs["record"])
        killed = ran.status == -signal.SIGKILL  # (a line of the work it finished first may be its last)
        self.check(killed or "successfully" not in ran.last,
                   "a command that leaves unfinished work does not say it succeeded", ran.last)
        self.state = "pending"
        if step.get("follow") or not step.get("fault"):
            self.to_follow = ran

    def follow(self, ran):
        """Runs the command that the last line names; it must get further."""
        match = NAMED.search(ran.last)
        if not match or "recreate the container" in ran.last:
            return
        try:
            words = shlex.split(match.group(1))[2:]
        except ValueError:
            words = []
        self.check(words and words[0] in COMMANDS_OF_THE_FRONT_END, "a line names a command that exists", ran.last)
        key = self.key or KEYS[0]
        words = [("--customer-key=" + key) if w == "KEY" else w for w in words]
        words = [w for w in words if w != "--customer-key"]
        if "--input-manifest" in words[:-1]:
            at = words.index("--input-manifest")
            words[at + 1] = self.manifest(key)
        before = self.app.snapshot()
        record_before = self.app.record()
        named = {"command": "named", "words": words}
        proc, status, _ = run_front_end(self.app, words)
        out, err = proc.stdout_text, proc.stderr_text
        ran2 = Ran(status, out, err, False, False, proc.pid)
        self.log.append("$ brennicadm agent {0}   (named by the line before)\n  status {1}; last line: {2}".format(
            " ".join(words), status, ran2.last))
        obs = self.app.observe()
        self.check(status == 0 or self.app.snapshot() != before or self.app.record() != record_before,
                   "the command a line names gets further",
                   "'{0}' named by {1!r}: status {2}, {3!r}".format(" ".join(words), ran.last, status, ran2.last))
        if status != 0:
            self.check(OURS.match(ran2.last), "a status that is not 0 ends with a line of ours", ran2.last)
        self.check_coherent(obs, ran2)
        if status == 0:
            self.check(obs["record"] is None, "a command that ends with status 0 leaves no unfinished work",
                       obs["record"])
            self.check_claims(named, self.claims(named, ran2), obs, before, self.app.snapshot())
        self.settle(obs)

    def fleet_step(self, step, before, before_obs):
        app = self.app
        options = {"state": step["state"]}
        if "key" in step:
            options.update(customer_key=step["key"], configure=step["configure"])
        if step.get("force"):
            options["force"] = True
        arguments = os.path.join(app.work, "args.json")
        with open(arguments, "w") as out:
            json.dump({"ANSIBLE_MODULE_ARGS": options}, out)
        env = app.env()
        proc = subprocess.Popen([CONTROLLER, FLEET_MODULE, arguments], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, cwd=app.work,
                                start_new_session=True)
        out, err = proc.communicate(timeout=300)
        left = left_alive(proc.pid)
        self.log.append("$ fleet {0}\n  status {1}; {2}".format(options if "key" not in options else
                                                                dict(options, customer_key=repr(step["key"])),
                                                                proc.returncode, out.decode(errors="replace")[:300]))
        self.check(not left, "no process of the command is left", left)
        try:
            result = json.loads(out.decode())
        except ValueError:
            raise Violation("the fleet module answers in JSON", (out + err).decode(errors="replace")[-800:])
        obs = app.observe()
        after = app.snapshot()
        failed = bool(result.get("failed"))
        self.check(bool(result.get("msg")), "the fleet module says what it did", result)
        fault = step.get("fault") or {}
        if not failed and obs["record"] is None and step["state"] == "present":
            self.check(obs["package"], "a present task that succeeds has the package installed", summary(obs))
        if not failed and obs["record"] is None and step["state"] == "absent":
            self.check(obs["state"] == "absent", "an absent task that succeeds leaves no agent", summary(obs))
        self.check_coherent(obs, None)
        if obs["record"] is not None:
            # (A task that finds the agent as declared and runs no command leaves another's record alone.)
            self.check(failed or obs["record"] == before_obs["record"] and not result.get("changed"),
                       "a task that leaves unfinished work fails the host", result)
            self.state = "pending"
            return
        if not failed:
            # (The record of another's work, finished, is no change of the agent's.)
            unchanged = {p: v for p, v in before.items() if p != RECORD} == \
                {p: v for p, v in after.items() if p != RECORD}
            self.check(result.get("changed") == (not unchanged) or result.get("changed") and after != before,
                       "the fleet module's 'changed' is what the appliance shows",
                       "changed {0}; {1}".format(result.get("changed"), changed(before, after)))
        if failed:
            self.check(after == before or fault or before_obs["record"] is not None,
                       "a failed task with no fault leaves the appliance as it was", changed(before, after))
        state = step["state"]
        if state == "present" and not failed:
            self.accepted_blank(step)
            self.check(obs["package"], "a present task that succeeds has the package installed", summary(obs))
            if step["configure"]:
                self.check(obs["state"] == "configured" and obs["key"] == self.given_key(step),
                           "a present task leaves the agent configured with the key given (blanks at its ends cut)",
                           "given {0!r}: {1}".format(step["key"], summary(obs)))
        if state == "present" and not fault and before_obs["record"] is None:
            same = before_obs["state"] == "configured" and before_obs["key"] == self.given_key(step)
            if same:
                self.check(not failed and not result.get("changed") or
                           failed and step["key"] != step["key"].strip() and after == before,
                           "the same play twice changes nothing", "key {0!r} on an agent configured with {1!r}: {2}"
                           .format(step["key"], before_obs["key"], result.get("msg")))
            if failed and step["key"] != step["key"].strip() and (same or before_obs["state"] != "configured"):
                self.check(self.blank_rule in (None, "refuse"), "one rule for keys with blanks at their ends",
                           "one was accepted before, this one is refused: " + str(result.get("msg")))
                self.blank_rule = "refuse"
        if state == "absent" and not failed:
            self.check(obs["state"] == "absent", "an absent task that succeeds leaves no agent", summary(obs))
        self.settle(obs)


def changed(before, after):
    paths = sorted(p for p in before.keys() | after.keys() if before.get(p) != after.get(p))
    return "changed: " + ", ".join(paths) if paths else "nothing changed"


def summary(obs):
    return {k: v for k, v in obs.items() if k != "record"}


# --- Sequences, shrinking, workers --------------------------------------------------------------------------

_APPLIANCES = {}
# The walk's folder, made before the workers start: theirs are in it, and it goes when the walk ends.
WALK_DIR = None
FLEET = shutil.which(CONTROLLER) is not None and subprocess.run(
    [CONTROLLER, "-c", "import ansible.module_utils.basic"], stdout=subprocess.DEVNULL,
    stderr=subprocess.DEVNULL).returncode == 0


def appliance(kind):
    """The worker's sandbox of `kind`, made on first use."""
    if kind not in _APPLIANCES:
        folder = _APPLIANCES.setdefault("<folder>", tempfile.mkdtemp(prefix="worker-", dir=WALK_DIR))
        _APPLIANCES[kind] = Appliance(folder, kind, dict(KINDS)[kind])
    return _APPLIANCES[kind]


def play(kind, steps):
    """Runs `steps` on a fresh appliance of `kind`. Returns (the violation or None, the index of the step
    it came at, figures, the log)."""
    runner = Runner(appliance(kind))
    figures = {"steps": 0, "faults": 0, "checks": 0}
    try:
        runner.start()
        for index, step in enumerate(steps):
            runner.log.append("# step {0}: {1}".format(index + 1, describe(step)))
            figures["steps"] += 1
            figures["faults"] += bool(step.get("fault"))
            runner.step(step)
    except Violation as violation:
        figures["checks"] = runner.checks
        return (violation.invariant, str(violation.detail)), index if steps else 0, figures, runner.log
    except Exception:
        import traceback
        return ("the walk itself fails", traceback.format_exc()), index if steps else 0, figures, runner.log
    figures["checks"] = runner.checks
    return None, None, figures, runner.log


def walk_seed(seed):
    kind, steps = draw_sequence(seed, FLEET)
    began = time.monotonic()
    violation, index, figures, log = play(kind, steps)
    figures["seconds"] = time.monotonic() - began
    return {"seed": seed, "kind": kind, "steps": steps, "violation": violation, "index": index,
            "figures": figures, "log": log}


def without_fault(step):
    step = dict(step)
    step.pop("fault", None)
    return step


def shrink(kind, steps, invariant, budget):
    """The shortest sequence found that still fails with `invariant`: delta debugging over the steps
    (chunks dropped, halving), then each fault dropped. Returns (steps, replays, log of its failing run)."""
    replays = [0]
    found = {"log": None}

    def fails(candidate):
        if replays[0] >= budget or not candidate:
            return False
        replays[0] += 1
        violation, index, _, log = play(kind, candidate)
        if violation is not None and violation[0] == invariant:
            found["log"] = log
            # Steps after the failing one are not needed.
            return candidate[:index + 1]
        return False

    # A failure that hangs on a moment may take a few replays to come again.
    first = fails(steps) or fails(steps) or fails(steps)
    if not first:
        return steps, replays[0], None
    steps = first
    chunks = 2
    while len(steps) >= 2 and replays[0] < budget:
        size = max(1, len(steps) // chunks)
        reduced = False
        for start in range(0, len(steps), size):
            candidate = steps[:start] + steps[start + size:]
            result = fails(candidate)
            if result:
                steps, reduced = result, True
                chunks = max(chunks - 1, 2)
                break
        if not reduced:
            if size == 1:
                break
            chunks = min(len(steps), chunks * 2)
    at = 0
    while at < len(steps) and replays[0] < budget:
        if steps[at].get("fault"):
            result = fails(steps[:at] + [without_fault(steps[at])] + steps[at + 1:])
            if result:
                steps = result
        at += 1
    return steps, replays[0], found["log"]


def shrink_job(args):
    kind, steps, invariant, budget = args
    return shrink(kind, steps, invariant, budget)


def seed_of_the_day():
    return int(datetime.datetime.now(datetime.timezone.utc).strftime("%Y%m%d"))


class Sequences(unittest.TestCase):

    def setUp(self):
        support.skip_without_sandbox_tools(self)

    def test_sequences(self):
        global WALK_DIR
        WALK_DIR = tempfile.mkdtemp(prefix="agent-walk-")
        self.addCleanup(shutil.rmtree, WALK_DIR, True)
        day = seed_of_the_day()
        if ONE_SEED:
            seeds = [int(ONE_SEED)]
        elif SOAK and SECONDS:
            seeds = None
        elif SOAK:
            draw = random.Random(day)
            seeds = [draw.randrange(10 ** 9) for _ in range(SEQUENCES)]
        else:
            seeds = list(range(1, SEQUENCES)) + [day]
        sys.stderr.write("\nsequence walk: seed of the day {0}; {1} workers; fleet module {2}\n".format(
            day, WORKERS, "on" if FLEET else "off (no ansible-core for {0})".format(CONTROLLER)))
        began = time.monotonic()
        results = []
        context = multiprocessing.get_context("fork")
        with concurrent.futures.ProcessPoolExecutor(WORKERS, mp_context=context) as pool:
            if seeds is not None:
                results = list(pool.map(walk_seed, seeds))
            else:
                draw, running = random.Random(day), set()
                while time.monotonic() - began < SECONDS or running:
                    while time.monotonic() - began < SECONDS and len(running) < WORKERS * 2:
                        running.add(pool.submit(walk_seed, draw.randrange(10 ** 9)))
                    done, running = concurrent.futures.wait(running, return_when=concurrent.futures.FIRST_COMPLETED)
                    results += [future.result() for future in done]
            walked = time.monotonic() - began
            failing = [r for r in results if r["violation"] is not None]
            # Shrink the first failure of each invariant.
            firsts = {}
            for order, result in enumerate(results):
                if result["violation"] is not None:
                    firsts.setdefault(result["violation"][0], (order, result))
            jobs = {invariant: pool.submit(shrink_job, (r["kind"], r["steps"][:r["index"] + 1], invariant,
                                                        SHRINK_REPLAYS))
                    for invariant, (_, r) in firsts.items()}
            shrunk = {invariant: job.result() for invariant, job in jobs.items()}
        totals = {k: sum(r["figures"][k] for r in results) for k in ("steps", "faults", "checks")}
        sys.stderr.write("sequence walk: {0} sequences, {1} steps, {2} faults injected, {3} invariants checked, "
                         "{4:.0f} s walking, {5:.0f} s in all; {6} sequences failed\n".format(
                             len(results), totals["steps"], totals["faults"], totals["checks"], walked,
                             time.monotonic() - began, len(failing)))
        report = []
        for invariant, (order, result) in sorted(firsts.items(), key=lambda item: item[1][0]):
            count = sum(1 for r in failing if r["violation"][0] == invariant)
            commands = {}
            for r in failing:
                if r["violation"][0] == invariant:
                    name = describe(dict(r["steps"][r["index"]], fault=None)).split(" ")[0:2]
                    commands[" ".join(name)] = commands.get(" ".join(name), 0) + 1
            steps, replays, log = shrunk[invariant]
            how = "shrunk in {0} replays to {1} steps".format(replays, len(steps))
            if log is None:
                steps, log = result["steps"][:result["index"] + 1], result["log"]
                how = "not shrunk (it did not fail so again in {0} replays): its {1} steps".format(replays, len(steps))
            at = ", ".join("{0} x{1}".format(c, n) for c, n in sorted(commands.items(), key=lambda i: -i[1]))
            report.append("\nFAILED: {0}\n  first at sequence {1} (seed {2}, {3} appliance), step {4}; {5} "
                          "sequences fail so, at {10}\n  detail: {6}\n  {7} on a {3} appliance:\n{8}  its run:\n"
                          "{9}\n".format(
                              invariant, order + 1, result["seed"], result["kind"], result["index"] + 1, count,
                              result["violation"][1][:1500], how,
                              "".join("    {0}. {1}\n".format(n + 1, describe(s)) for n, s in enumerate(steps)),
                              "\n".join("    " + line.replace("\n", "\n    ") for line in log), at))
        sys.stderr.write("".join(report) + "\n")
        self.assertEqual(sorted(firsts), [], "invariants that failed (above, with their shrunk sequences)")


if __name__ == "__main__":
    unittest.main()
