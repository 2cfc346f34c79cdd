"""Every kind of appliance (default, enterprise, container, enterprise container), each command after
a clean start and after an interrupted earlier one: the agent ends installed with the right key, or
the command failed before any change with its one line. Then the customer key in no line, in no form,
through every path that refuses one; and the standard streams and users that a command may meet."""

import concurrent.futures
import fcntl
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from tests.python import support
from tests.python import test_end_to_end as e2e
from tests.python.test_end_to_end import LOG, SandboxCase

ERROR = "brennicadm: error: "
KINDS = {"default": (), "enterprise": ("--enterprise",), "container": ("--docker",),
         "enterprise container": ("--enterprise", "--docker")}
# Appliances run side by side, few enough to leave the machine to the suites that time their signals.
WORKERS = 4
OLD_KEY, NEW_KEY = "kinds-Old-7f3a9c", "kinds-New-2b8e41"
# Lines after which a command has started its work: the moment it is interrupted.
STARTED = {"install": ("Running the monitoring agent's install script", "Writing the customer key"),
           "refresh-config": ("Filling in the appliance's settings",)}
# What no fingerprint of the appliance's state takes in: logs, the handlers' state folder, the
# sandbox's own tools and package database (the package is asked of rpm itself).
NOT_STATE = ("var/log", "var/lib/brennic/qarvel", "var/lib/brennic-qarvel-agent", "var/lib/rpm", "sandbox", "tmp")


class Appliance:
    """One sandbox appliance of a kind, driven through the front end in subprocesses."""

    def __init__(self, case, kind):
        self.case, self.kind = case, kind
        self.root = tempfile.mkdtemp(prefix=kind.replace(" ", "-") + "-", dir=case.tmp)
        made = self.run("sandbox", "create", self.root, *KINDS[kind])
        case.assertEqual(made.returncode, 0, made.stderr)

    @property
    def container(self):
        return "container" in self.kind

    def env(self):
        env = {k: v for k, v in os.environ.items() if k not in ("QARVEL_CUSTOMER_KEY", "PYTHONPATH")}
        env.update(PYTHONPATH=support.BUILD_PYTHON, PYTHONDONTWRITEBYTECODE="1", BRENNIC_APPLIANCE_ROOT=self.root)
        return env

    def run(self, *argv, key=None):
        env = self.env()
        if key is not None:
            env["QARVEL_CUSTOMER_KEY"] = key
        return subprocess.run([sys.executable, "-m", "brennicadm"] + list(argv), stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                              env=env, cwd=self.case.tmp, timeout=120)

    def agent(self, *argv, key=None):
        return self.run("agent", *argv, key=key)

    def interrupted(self, *argv):
        """Runs the agent command and stops it with SIGINT once it has started its work."""
        proc = subprocess.Popen([sys.executable, "-m", "brennicadm", "agent"] + list(argv), stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, universal_newlines=True,
                                env=self.env(), cwd=self.case.tmp)
        shown = []
        for line in proc.stderr:
            shown.append(line)
            if any(mark in line for mark in STARTED[argv[0]]):
                proc.send_signal(signal.SIGINT)
                break
        shown.append(proc.stderr.read())
        proc.stderr.close()
        proc.wait(timeout=120)
        return "".join(shown)

    def installed(self):
        done = subprocess.run([os.path.join(self.root, "sandbox", "bin", "rpm"), "-q", "qarvel-agent"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=self.env(), timeout=60)
        return done.returncode == 0

    def key(self):
        done = self.agent("show-details")
        return json.loads(done.stdout).get("customer_key") if done.returncode == 0 else None

    def state(self):
        """The appliance's files, each with its mode and content, and whether the package is there."""
        seen = {"package": self.installed()}
        for folder, dirs, files in os.walk(self.root):
            rel = os.path.relpath(folder, self.root)
            dirs[:] = [d for d in dirs if os.path.normpath(os.path.join(rel, d)) not in NOT_STATE]
            for name in files:
                path = os.path.join(folder, name)
                info = os.lstat(path)
                with open(path, "rb") as src:
                    seen[os.path.relpath(path, self.root)] = (info.st_mode, hashlib.sha256(src.read()).hexdigest())
        return seen

    def log(self):
        path = os.path.join(self.root, LOG)
        if not os.path.exists(path):
            return ""
        with open(path, encoding="utf-8", errors="replace") as src:
            return src.read()


def refused_before_any_change(case, done, before, after, *words):
    """The command failed with its one error line, the last it printed, and changed nothing."""
    lines = done.stderr.splitlines()
    case.assertEqual(done.returncode, 1, done.stderr)
    case.assertTrue(lines and lines[-1].startswith(ERROR), done.stderr)
    case.assertEqual([line for line in lines if line.startswith(ERROR)], lines[-1:])
    for word in words:
        case.assertIn(word, lines[-1])
    case.assertEqual(before, after)


class EveryKindEveryCommand(SandboxCase):

    def scenario(self, kind, command, earlier):
        box = Appliance(self, kind)
        if command != "install" or earlier is not None:
            if command != "install":
                self.assertEqual(box.agent("install", "--configure-agent", "--customer-key=" + OLD_KEY).returncode, 0)
        if earlier is not None:
            box.interrupted(*earlier)
        want = OLD_KEY
        before = box.state()
        if command == "install":
            done = box.agent("install", "--configure-agent", "--customer-key=" + OLD_KEY)
        elif command == "key change":
            done = box.agent("install", "--configure-agent", "--customer-key=" + NEW_KEY)
            if "brennicadm: hint:" in done.stderr and "run 'brennicadm agent uninstall'" in done.stderr:
                # The front end's way, as its hint gives it.
                self.assertEqual(box.agent("uninstall").returncode, 0)
                done = box.agent("install", "--configure-agent", "--customer-key=" + NEW_KEY)
                want = NEW_KEY
        elif command == "uninstall":
            done = box.agent("uninstall")
        else:
            done = box.agent(*command.split())
        after = box.state()
        return box, done, want, before, after

    def check(self, kind, command, earlier):
        box, done, want, before, after = self.scenario(kind, command, earlier)
        shown = done.stdout + done.stderr
        self.assertNotIn("Traceback", shown)
        self.assertNotIn(OLD_KEY, done.stderr + box.log())
        self.assertNotIn(NEW_KEY, done.stderr + box.log())
        if command == "uninstall":
            self.assertEqual(done.returncode, 0, shown)
            self.assertFalse(box.installed())
            if box.container:  # the one line that leads back to a working agent
                self.assertIn("recreate the container from its image", done.stderr.splitlines()[-1])
        elif command.startswith("refresh-config") and kind == "enterprise container":
            # The image's main configuration has no [nginx], which an enterprise refresh writes into.
            refused_before_any_change(self, done, before, after, "[nginx]", "nothing was changed")
            self.assertEqual(box.key(), want)
        elif command == "key change" and box.container:
            # Refused: an uninstall there would erase the package that only the image brings.
            self.assertEqual(done.returncode, 0, shown)
            self.assertIn("recreate the container from its image", done.stderr.splitlines()[-1])
            if earlier is None:  # else the stopped command's work is finished first
                self.assertEqual(before, after)
            self.assertEqual(box.key(), OLD_KEY)
        else:
            self.assertEqual(done.returncode, 0, shown)
            self.assertTrue(box.installed())
            self.assertEqual(box.key(), want)

    def test_every_kind_and_command(self):
        cases = []
        for kind in KINDS:
            cases += [(kind, "install", None), (kind, "install", ("install", "--configure-agent", "--customer-key=" + OLD_KEY))]
            for command in ("key change", "refresh-config", "refresh-config --force", "uninstall"):
                cases += [(kind, command, None), (kind, command, tuple(command.split()) if command.startswith("refresh")
                                                  else ("refresh-config",))]
            cases.append((kind, "uninstall", ("install", "--configure-agent", "--customer-key=" + OLD_KEY)))
        # A fresh appliance each: they run side by side.
        with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
            results = list(pool.map(lambda case: self.run_case(*case), cases))
        failures = [failure for failure in results if failure is not None]
        self.assertEqual(failures, [])

    def run_case(self, kind, command, earlier):
        try:
            self.check(kind, command, earlier)
        except AssertionError as exc:
            return "{0}, {1}, after {2}: {3}".format(kind, command, earlier and " ".join(earlier[:1]), exc)
        return None

    def test_uninstall_after_a_failed_install(self):
        # The download fails after the user configuration was written: the install failed part way.
        box = Appliance(self, "default")
        config = os.path.join(box.root, "opt/brennic/qarvel/conf/qarvel.ini")
        with open(config) as src:
            text = src.read()
        with open(config, "w") as out:
            out.write(text.replace("download_url = ", "download_url = /nowhere/install.sh\n#", 1))
        self.assertEqual(box.agent("install", "--configure-agent", "--customer-key=" + OLD_KEY).returncode, 1)
        done = box.agent("uninstall")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("the uninstall removes the agent instead", done.stderr)


# Keys that quote, escape, break lines or read as INI syntax; each also put after a '%'.
KEYS = [
    "back\\slash%key3", "Plain\"Quote'mix-key", "pct%%and%(ref)s-key", "clé-ünïcødé-κλειδί-鍵",
    "line\u2028sep-key", "para\u2029sep-key", "nel\x85key-abc", "form\x0cfeed-key", "tab\there-key",
    "$(touch PWNED) `x` ;key-9", "odd%tail",
]


class EdgeBlankKeys(SandboxCase):
    """A key with blanks at either end is the key without them on every kind: the agent holds it so,
    and the same install again, with other blanks, changes nothing."""

    def test_the_same_install_twice_on_every_kind(self):
        def one(kind):
            box = Appliance(self, kind)
            first = box.agent("install", "--configure-agent", "--customer-key= " + OLD_KEY + "\t")
            before = box.state()
            again = box.agent("install", "--configure-agent", "--customer-key=\u00a0" + OLD_KEY + "\n")
            return kind, first, again, box.key(), before == box.state()

        with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
            results = list(pool.map(one, KINDS))
        for kind, first, again, key, unchanged in results:
            with self.subTest(kind):
                self.assertEqual(first.returncode, 0, first.stderr)
                self.assertEqual(again.returncode, 0, again.stderr)
                self.assertIn("already installed", again.stderr)
                self.assertEqual(key, OLD_KEY)
                self.assertTrue(unchanged)


class KeyInNoLine(SandboxCase):
    """The key table through every path of the front end that can refuse a key, and through the
    installs that take it: no form of it in what is printed or logged."""

    def assert_no_form(self, key, text):
        from standin_support import redact
        for form in redact.forms(key) | {key[-5:], key[:5]}:
            self.assertNotIn(form, text, "{0!r} shows as {1!r}".format(key, form))

    def test_keys_on_every_kind(self):
        def one(kind, key):
            box = Appliance(self, kind)
            shown = []
            for argv in (["install", "--configure-agent", "--customer-key=" + key],
                         ["install", "--configure-agent", "--debug", "--customer-key=" + key + "\nx"],
                         ["install", "--configure-agent", "--customer-key=" + key + "%"],
                         ["install", "--configure-agent", "--dry-run", "--customer-key=" + key + "%"]):
                done = box.agent(*argv)
                shown += [done.stdout, done.stderr]
            # Too long for a key; in the environment with a line break.
            for argv, env_key in ((["install", "--configure-agent", "--customer-key=" + key * (4097 // len(key) + 1)],
                                   None), (["install", "--configure-agent"], key + "\r")):
                done = box.agent(*argv, key=env_key)
                shown += [done.stdout, done.stderr]
            manifest = os.path.join(box.root, "in.ini")
            for text in ("[agent]\ncustomer_key = {0}%\n", "[agent]\ncustomer_key = {0}\x00\n",
                         "[agent]\ncustomer_key = {0}\n[postgresql]\npassword {0}\n"):
                with open(manifest, "w", encoding="utf-8") as out:
                    out.write(text.format(key))
                done = box.agent("install", "--configure-agent", "--debug", "--input-manifest", manifest)
                shown += [done.stdout, done.stderr]
            shown.append(box.log())
            return key, kind, "".join(shown)

        with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
            results = list(pool.map(lambda case: one(*case), [(kind, key) for kind in ("default", "container")
                                                              for key in KEYS]))
        for key, kind, shown in results:
            with self.subTest(kind=kind, key=key):
                self.assert_no_form(key, shown)

    def test_the_masking_rule(self):
        from standin_support import redact
        key = "back\\slash%ke\u2028y3\"q'"
        secrets = redact.forms(key)
        for shown in (key, repr(key), ascii(key), json.dumps(key), json.dumps(repr(key)), json.dumps({"m": repr(key)}),
                      key.replace("\\", "\\\\"), "found: %r" % key[10:], "cut: '" + key[:6] + "'"):
            with self.subTest(shown=shown):
                masked = redact.mask("<" + shown + ">", secrets)
                self.assertIn("****", masked)
                for piece in (key[:4], key[-4:], "slash", "ke\u2028y3", "ke\\u2028y3"):
                    self.assertNotIn(piece, masked)
        # Pieces that are not quoted, and short ones, are ordinary text.
        self.assertEqual(redact.mask("a backslash and 'y3'", secrets), "a backslash and 'y3'")

    def test_module_masks_what_it_lets_pass(self):
        # The module's own boundary, on any caller: the INI parser's refusal quotes the key.
        import configparser
        import tempfile
        agent = support.agent
        folder = tempfile.mkdtemp(dir=support.temp_dir(self))
        path = os.path.join(folder, "user.ini")
        for key in KEYS:
            with self.subTest(key=key):
                with open(path, "w") as out:
                    out.write("[agent]\n")
                with support.patched(logger=support.Calls().logger()):
                    try:
                        agent.update_config_with_customer_key(key + "%", path)
                    except (ValueError, configparser.Error) as exc:
                        import traceback
                        text = "".join(traceback.format_exception(type(exc), exc, exc.__traceback__)) + repr(exc.args)
                        self.assert_no_form(key, text)
                        self.assertIn("****", text)
                    else:
                        self.fail("taken")


class Streams(SandboxCase):
    """Closed, full and broken standard output, and a user other than root, on each command."""

    COMMANDS = [["install", "--configure-agent", "--customer-key=" + OLD_KEY], ["show-details"],
                ["refresh-config"], ["rebuild-metadata"], ["install", "--dry-run", "--configure-agent",
                                                           "--customer-key=" + OLD_KEY], ["uninstall"]]

    def setUp(self):
        super().setUp()
        self.box = Appliance(self, "default")

    def front_end_with(self, argv, stdout, close_stdout=False):
        preexec = (lambda: os.close(1)) if close_stdout else None
        return subprocess.run([sys.executable, "-m", "brennicadm", "agent"] + argv, stdin=subprocess.DEVNULL,
                              stdout=stdout, stderr=subprocess.PIPE, universal_newlines=True, env=self.box.env(),
                              cwd=self.tmp, timeout=120, preexec_fn=preexec)

    def test_output_that_is_closed_broken_or_full(self):
        for how in ("closed", "broken", "full"):
            for argv in self.COMMANDS:
                with self.subTest(how=how, command=" ".join(argv[:2])):
                    log_before = len(self.box.log())
                    if how == "closed":
                        done = self.front_end_with(argv, None, close_stdout=True)
                    elif how == "full":
                        with open("/dev/full", "w") as full:
                            done = self.front_end_with(argv, full)
                    else:
                        read_end, write_end = os.pipe()
                        os.close(read_end)
                        try:
                            done = self.front_end_with(argv, write_end)
                        finally:
                            os.close(write_end)
                    self.assertNotIn("Traceback", done.stderr)
                    self.assertNotIn("Exception", done.stderr)
                    errors = [line for line in done.stderr.splitlines() if line.startswith(ERROR)]
                    # Only a command whose work is its output fails on a full disk, saying so.
                    output_is_the_work = argv[0] == "show-details" or "--dry-run" in argv
                    if how == "full" and output_is_the_work:
                        self.assertEqual(done.returncode, 1, done.stderr)
                        self.assertEqual(errors, [ERROR + "No space left on device: standard output"])
                    else:
                        self.assertEqual((done.returncode, errors), (0, []), done.stderr)
                    if argv[0] == "install" and "--dry-run" not in argv:
                        # Every line of the install script is in the log.
                        self.assertIn("qarvel-agent 7.4.2 installed", self.box.log()[log_before:])
                    if argv[0] == "uninstall":  # the next round installs again
                        self.assertFalse(self.box.installed())

    def test_a_user_other_than_root(self):
        if os.geteuid() != 0 or shutil.which("setpriv") is None:
            self.skipTest("needs root and setpriv to run as another user")
        # An interpreter that the other user may run: the system's, when it can load the module.
        python = "/usr/bin/python3"
        if not os.access(python, os.X_OK) or subprocess.run([python, "-c", "import sys; sys.exit(sys.version_info < (3, 9))"]).returncode:
            self.skipTest("no system interpreter of 3.9 or later")
        # The other user may reach the appliance and the built tree, as on a real one.
        os.chmod(self.tmp, 0o755)
        os.chmod(self.box.root, 0o755)
        tree = os.path.join(self.tmp, "python")
        shutil.copytree(support.BUILD_PYTHON, tree)
        env = dict(self.box.env(), PYTHONPATH=tree)
        self.box.agent("install", "--configure-agent", "--customer-key=" + OLD_KEY)
        before = self.box.state()
        for argv in self.COMMANDS:
            with self.subTest(command=" ".join(argv[:2])):
                done = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", python, "-m",
                                       "brennicadm", "agent"] + argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, universal_newlines=True, env=env, cwd="/",
                                      timeout=120)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertEqual(done.stderr.splitlines(), [done.stderr.splitlines()[-1]])
                self.assertRegex(done.stderr, r"^brennicadm: error: 'agent [a-z-]+' needs root, .*nothing was changed$")
                self.assertEqual(done.stdout, "")
        self.assertEqual(self.box.state(), before)

    def test_a_key_that_starts_with_a_dash(self):
        done = self.box.agent("install", "--customer-key", "-abc")
        self.assertEqual(done.returncode, 2)
        self.assertIn("--customer-key=-KEY", done.stderr.splitlines()[-1])

    def test_stopped_in_the_lock_wait_nothing_was_changed(self):
        self.box.agent("install", "--configure-agent", "--customer-key=" + OLD_KEY)
        state = os.path.join(self.box.root, "var/lib/brennic/qarvel")
        # Held by this process, as another command would hold it.
        holder = open(os.path.join(state, "lock"), "r+")
        self.addCleanup(holder.close)
        fcntl.flock(holder, fcntl.LOCK_EX)
        for argv in (["uninstall"], ["install", "--configure-agent", "--customer-key=" + NEW_KEY], ["refresh-config"],
                     ["rebuild-metadata"]):
            with self.subTest(command=argv[0]):
                proc = subprocess.Popen([sys.executable, "-m", "brennicadm", "agent"] + argv, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, universal_newlines=True,
                                        env=self.box.env(), cwd=self.tmp)
                first = proc.stderr.readline()
                self.assertIn("Waiting for another agent command", first)
                proc.send_signal(signal.SIGINT)
                rest = proc.stderr.read()
                proc.stderr.close()
                self.assertEqual(proc.wait(timeout=60), 130)
                self.assertEqual(rest.splitlines()[-1], ERROR + "interrupted by SIGINT: nothing was changed")


class FinishingAnotherCommandsWork(SandboxCase):
    """A command that finishes the work a stopped one left holds its record: stopped itself, it says
    that work is not done, and the command it names finishes it."""

    def test_a_stopped_refresh_that_was_finishing_an_uninstall(self):
        box = Appliance(self, "default")
        self.assertEqual(box.agent("install", "--configure-agent", "--customer-key=" + OLD_KEY).returncode, 0)
        state = os.path.join(box.root, "var/lib/brennic/qarvel")
        # An uninstall stopped before its erase, by a process that is gone.
        with open(os.open(os.path.join(state, "pending"), os.O_WRONLY | os.O_CREAT, 0o600), "w") as out:
            out.write("command agent_uninstall\npid 999999\n")
        # A userdel that takes its time, so that the refresh finishing the uninstall is stopped in it.
        userdel = os.path.join(box.root, "sandbox", "bin", "userdel")
        os.rename(userdel, userdel + ".real")
        started = os.path.join(self.tmp, "userdel-started")
        with open(userdel, "w") as out:
            out.write("#!/bin/sh\ntouch {0}\nwhile :; do sleep 0.05; done\n".format(started))
        os.chmod(userdel, 0o755)
        proc = subprocess.Popen([sys.executable, "-m", "brennicadm", "agent", "refresh-config"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                universal_newlines=True, env=box.env(), cwd=self.tmp)
        deadline = time.monotonic() + 60
        while not os.path.exists(started) and time.monotonic() < deadline and proc.poll() is None:
            time.sleep(0.01)
        proc.send_signal(signal.SIGTERM)
        shown = proc.stderr.read()
        proc.stderr.close()
        self.assertEqual(proc.wait(timeout=60), 143, shown)
        self.assertEqual(shown.splitlines()[-1], ERROR + "'agent refresh-config' interrupted by SIGTERM before it "
                         "finished; run 'brennicadm agent uninstall' to finish its work")
        with open(os.path.join(state, "pending")) as src:
            self.assertEqual(src.read(), "command agent_uninstall\npid {0}\n".format(proc.pid))
        os.replace(userdel + ".real", userdel)
        done = box.agent("uninstall")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertFalse(box.installed())
        with open(os.path.join(box.root, "etc", "passwd")) as src:
            self.assertNotIn("qarvel-agent:", src.read())
        self.assertFalse(os.path.exists(os.path.join(state, "pending")))


class ShowDetailsBesideOtherWork(SandboxCase):
    """show-details tells a command that runs now from one that was stopped, and a record that it
    cannot read does not hide the settings."""

    def test_running_stopped_and_unreadable_records(self):
        box = Appliance(self, "default")
        self.assertEqual(box.agent("install", "--configure-agent", "--customer-key=" + OLD_KEY).returncode, 0)
        state = os.path.join(box.root, "var/lib/brennic/qarvel")
        pending = os.path.join(state, "pending")
        alive = subprocess.Popen(["sleep", "60"])
        self.addCleanup(alive.wait)
        self.addCleanup(alive.kill)
        lock = os.path.join(state, "lock")
        with open(lock, "w") as out:
            out.write("{0} agent_install\n".format(alive.pid))
        # The holder lives while the lock is held: here, by this process for it.
        held = os.open(lock, os.O_RDONLY)
        self.addCleanup(os.close, held)
        record = "command agent_install\nconfigure_agent 1\npreserve_server_key 0\npid {0}\n"
        cases = [
            ("running", record.format(alive.pid), "process {0} (agent_install) is running now".format(alive.pid)),
            ("stopped", record.format(999999), "of process 999999 did not finish"),
            # Killed with its PID namespace: in this one a live process has its id, and the lock is free.
            ("id of another", record.format(1), "of process 1 did not finish"),
            # Another version's work: named as such, and the install that the hint names finishes it.
            ("another version's", "command agent_frobnicate\npid 5\n",
             "the work of process 5, of a command that this version does not know (agent_frobnicate), did not finish"),
            ("corrupt", "no record at all", "is no record of unfinished agent work"),
            ("empty", "", "is no record of unfinished agent work"),
            ("unreadable", None, "Not a regular file"),
        ]
        for name, text, warning in cases:
            with self.subTest(name):
                with open(lock, "w") as out:
                    out.write("{0} agent_install\n".format(1 if name == "id of another" else alive.pid))
                fcntl.flock(held, fcntl.LOCK_EX if name == "running" else fcntl.LOCK_UN)
                if os.path.isdir(pending):
                    os.rmdir(pending)
                elif os.path.exists(pending):
                    os.remove(pending)
                if text is None:
                    os.mkdir(pending, 0o700)
                else:
                    with open(os.open(pending, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as out:
                        out.write(text)
                    os.chmod(pending, 0o600)
                done = box.agent("show-details")
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(json.loads(done.stdout)["customer_key"], OLD_KEY)
                first, *rest = done.stderr.splitlines()
                self.assertTrue(first.startswith("WARNING: "), done.stderr)
                self.assertIn(warning, first)
                # Only stopped work is sent to the command that finishes it.
                self.assertEqual(rest, ["brennicadm: hint: run 'brennicadm agent install --configure-agent "
                                        "--customer-key KEY' to finish it"]
                                 if name in ("stopped", "id of another", "another version's") else [])
        # While the install that runs has not yet put the package in, it is not sent to install.
        os.rmdir(pending)  # the unreadable one, last
        fcntl.flock(held, fcntl.LOCK_UN)
        self.assertEqual(box.agent("uninstall").returncode, 0)
        with open(os.path.join(state, "lock"), "w") as out:
            out.write("{0} agent_install\n".format(alive.pid))
        fcntl.flock(held, fcntl.LOCK_EX)
        with open(os.open(pending, os.O_WRONLY | os.O_CREAT, 0o600), "w") as out:
            out.write(record.format(alive.pid))
        done = box.agent("show-details")
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn("is running now", done.stderr.splitlines()[0])
        self.assertEqual(done.stderr.splitlines()[-1],
                         "brennicadm: hint: another agent command is at work now; run this one again once it has ended")


if __name__ == "__main__":
    unittest.main()


def set_installer(box, script):
    """The install script the install fetches, with the digest the configuration asks of it."""
    with open(os.path.join(box.root, e2e.INSTALLER), "w") as out:
        out.write(script)
    config = os.path.join(box.root, e2e.PACKAGE_CONFIG)
    with open(config) as src:
        text = src.read()
    digest = hashlib.sha256(script.encode()).hexdigest()
    with open(config, "w") as out:
        out.write(re.sub(r"(?m)^install_script_sha256 = .*$", "install_script_sha256 = " + digest, text))


def stop_when(case, argv, box, mark, signum, delay=0.0):
    """Runs `brennicadm agent ARGV` in a group of its own and sends the group `signum` `delay` seconds
    after a line with `mark` comes; returns its status and output (both streams, in order)."""
    proc = subprocess.Popen([sys.executable, "-m", "brennicadm", "agent"] + list(argv), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True,
                            env=box.env(), cwd=case.tmp, start_new_session=True)
    shown = []
    for line in proc.stdout:
        shown.append(line)
        if mark in line:
            time.sleep(delay)
            try:
                os.killpg(proc.pid, signum)
            except ProcessLookupError:
                pass
            break
    shown.append(proc.stdout.read())
    proc.stdout.close()
    return proc.wait(timeout=120), "".join(shown)


class SuccessAfterAnotherCommandsWork(SandboxCase):
    """A command that finishes what another left says success only when the appliance shows it, and
    "nothing was changed" only when nothing was."""

    def no_agent_left(self, box):
        left = [path for path in (e2e.MAIN, e2e.DB, e2e.CRON, e2e.PROGRAM)
                if os.path.lexists(os.path.join(box.root, path))]
        fetched = os.path.join(box.root, e2e.FETCHED_DIR)
        left += [e2e.FETCHED_DIR + "/" + name for name in (os.listdir(fetched) if os.path.isdir(fetched) else [])]
        self.assertFalse(box.installed())
        self.assertEqual(left, [])
        self.assertFalse(os.path.exists(os.path.join(box.root, e2e.STATE, "pending")))

    def test_an_uninstall_that_finishes_an_install_leaves_no_agent(self):
        install = ("install", "--configure-agent", "--customer-key=" + OLD_KEY)
        for how in ("its script installed nothing", "it was killed in its script"):
            with self.subTest(how):
                box = Appliance(self, "default")
                if how == "its script installed nothing":
                    set_installer(box, "#!/bin/bash\nexit 0\n")
                    done = box.agent(*install)
                    self.assertEqual(done.returncode, 1, done.stderr)
                else:
                    set_installer(box, "#!/bin/bash\necho 'install script started'\nsleep 60\n")
                    status, shown = stop_when(self, install, box, "install script started", signal.SIGKILL)
                    self.assertEqual(status, -signal.SIGKILL, shown)
                done = box.agent("uninstall")
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn("uninstalled successfully", done.stderr)
                self.no_agent_left(box)

    def test_an_uninstall_after_a_killed_rewrite_leaves_no_temporary_file(self):
        box = Appliance(self, "default")
        self.assertEqual(box.agent("install", "--configure-agent", "--customer-key=" + OLD_KEY).returncode, 0)
        # A refresh killed in the platform's rewrite of the main configuration: its temporary file,
        # which may hold the password, beside the file.
        with open(os.open(os.path.join(box.root, e2e.STATE, "pending"), os.O_WRONLY | os.O_CREAT, 0o600), "w") as out:
            out.write("command agent_refresh_config\nforce 0\npid 999999\n")
        leftover = os.path.join(box.root, os.path.dirname(e2e.MAIN), ".agent.ini.k3x_9q2z")
        with open(leftover, "w") as out:
            out.write("[postgresql]\npassword = half-written\n")
        done = box.agent("uninstall")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertFalse(os.path.exists(leftover))
        self.no_agent_left(box)

    def test_a_container_configured_after_its_clean_up_before_cloning(self):
        box = Appliance(self, "container")
        self.assertEqual(box.agent("install", "--customer-key=" + OLD_KEY).returncode, 0)
        before = box.state()
        done = box.agent("install", "--configure-agent", "--customer-key=" + OLD_KEY)
        refused_before_any_change(self, done, before, box.state(), "recreate the container from its image")
        self.assertNotIn("successfully", done.stderr)
        shown = box.agent("show-details")
        self.assertEqual(shown.returncode, 1, shown.stderr)
        self.assertIn("recreate the container from its image", shown.stderr.splitlines()[-1])

    def test_a_container_install_that_finishes_an_uninstall(self):
        box = Appliance(self, "container")
        rpm = os.path.join(box.root, "sandbox", "bin", "rpm")
        os.rename(rpm, rpm + ".real")
        with open(rpm, "w") as out:
            out.write('#!/bin/sh\nif [ "$1" = -e ]; then echo "error: the erase fails" >&2; exit 1; fi\n'
                      'exec "$0.real" "$@"\n')
        os.chmod(rpm, 0o755)
        self.assertEqual(box.agent("uninstall").returncode, 1)
        os.replace(rpm + ".real", rpm)
        done = box.agent("install", "--customer-key=" + OLD_KEY)
        last = done.stderr.splitlines()[-1]
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertTrue(last.startswith(ERROR), done.stderr)
        self.assertIn("recreate the container from its image", last)
        self.assertNotIn("nothing was changed", done.stderr)
        self.no_agent_left(box)

    def test_a_rebuild_stopped_just_after_the_agent_rebuilt(self):
        box = Appliance(self, "default")
        self.assertEqual(box.agent("install", "--configure-agent", "--customer-key=" + OLD_KEY).returncode, 0)
        for delay_ms in range(0, 21, 2):
            status, shown = stop_when(self, ("rebuild-metadata",), box, "metadata rebuilt", signal.SIGTERM,
                                      delay_ms / 1000.0)
            lines = [line for line in shown.splitlines() if line.strip()]
            if status != 0:
                self.assertEqual(status, 143, shown)
                self.assertTrue(lines[-1].startswith(ERROR), shown)
            self.assertNotIn("nothing was changed", shown)
