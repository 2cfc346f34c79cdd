"""Each state-changing command stopped at each of its steps in turn, then the next command run: the
appliance must end exactly as after an uninterrupted run, or the next command must refuse naming the
command that makes it so.

A step is what the front end's process is about to do: a log line, a file opened for writing, a
rename, a removal, a folder made, a command started (the interpreter's audit events). The front end
runs in a process group of its own with a small hook that, at the chosen step, sends the signal to
the whole group, children included. By default a seeded sample of the steps of each command is
walked; AGENT_INTERRUPT_WALK=full walks every one (and prints the figures).
"""

from tests.python import support
from tests.python import test_end_to_end as e2e

import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import unittest

# Runs the front end with the hook: AGENT_STOP_AT=N sends AGENT_STOP_SIGNAL to the process group at
# the Nth step (0: none); AGENT_STEPS_FILE, when set, receives the steps seen, one a line. With
# AGENT_PAUSE_DIR, the Nth step instead makes the file "paused" there and waits for "resume".
HOOKED_FRONT_END = r"""
import logging, os, runpy, signal, sys, time
stop_at, signum = int(os.environ["AGENT_STOP_AT"]), int(os.environ["AGENT_STOP_SIGNAL"])
steps_file, pause_dir = os.environ.get("AGENT_STEPS_FILE"), os.environ.get("AGENT_PAUSE_DIR")
seen = []
WRITING = os.O_WRONLY | os.O_RDWR | os.O_CREAT | os.O_TRUNC | os.O_APPEND


def step(what):
    seen.append(what)
    if steps_file:
        with open(steps_file, "a") as out:  # not an audited step: the hook's own open runs first
            out.write(what + "\n")
    if len(seen) == stop_at and pause_dir:
        open(os.path.join(pause_dir, "paused"), "w").close()
        while not os.path.exists(os.path.join(pause_dir, "resume")):
            time.sleep(0.01)
    elif len(seen) == stop_at:
        os.killpg(os.getpgrp(), signum)


def audit(event, args):
    if event == "open":
        path, mode, flags = args
        if path == steps_file or path is None or pause_dir and str(path).startswith(pause_dir):
            return
        writes = any(c in mode for c in "wax+") if isinstance(mode, str) else bool(flags & WRITING)
        if writes:
            step("open " + str(path))
    elif event in ("os.rename", "os.remove", "os.rmdir", "os.mkdir", "shutil.rmtree", "os.chmod", "os.chown"):
        step(event + " " + str(args[0]))
    elif event == "subprocess.Popen":
        step("run " + str(args[1])[:80])


handle = logging.Logger.handle
def logged(self, record):
    step("log " + record.getMessage()[:80])
    return handle(self, record)


logging.Logger.handle = logged
sys.addaudithook(audit)
sys.argv = ["brennicadm"] + sys.argv[1:]
runpy.run_module("brennicadm", run_name="__main__", alter_sys=True)
"""

FULL = os.environ.get("AGENT_INTERRUPT_WALK") == "full"
SAMPLE = 8  # stop points a command, besides its first and last, when not walking all of them
SEED = int(os.environ.get("AGENT_INTERRUPT_SEED", "17"))

# Not the appliance's state: logs, the package database's files (its answer is asked of rpm), the
# handlers' own folder (whose record must be gone; checked on its own).
NOT_COMPARED = ("var/log", "var/lib/rpm", e2e.STATE)
PASSWORD = re.compile(r"(?m)^(password\s*=\s*)(\S+)")
REBUILT_AT = re.compile(r'"rebuilt_at": "[^"]*"')


class HookedCase(e2e.SandboxCase):

    def start_hooked(self, argv, stop_at=0, signum=signal.SIGKILL, steps_file=None, key=None, pause_dir=None):
        env = self.env(key)
        env.update(AGENT_STOP_AT=str(stop_at), AGENT_STOP_SIGNAL=str(int(signum)))
        if steps_file:
            env["AGENT_STEPS_FILE"] = steps_file
        if pause_dir:
            env["AGENT_PAUSE_DIR"] = pause_dir
        return subprocess.Popen([sys.executable, "-c", HOOKED_FRONT_END] + list(argv), env=env, cwd=self.work,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                universal_newlines=True, start_new_session=True)

    def hooked(self, argv, stop_at=0, signum=signal.SIGKILL, steps_file=None, key=None):
        proc = self.start_hooked(argv, stop_at, signum, steps_file, key)
        try:
            out, err = proc.communicate(timeout=120)
        finally:
            try:
                os.killpg(proc.pid, signal.SIGKILL)  # whatever of the group outlived it
            except ProcessLookupError:
                pass
        self.shown += [out, err]
        return proc.returncode, out, err

    def state(self):
        """The appliance as a comparable value: every file's kind, mode and bytes with the database
        passwords replaced by tokens (each run makes new ones; which files agree must not change), the
        package's status and the agent's user."""
        # Each distinct password by the first file that holds it: which files agree must not change.
        passwords = {}
        for relative in (e2e.USER, e2e.MAIN, e2e.METRICS):
            if os.path.exists(self.path(relative)):
                for found in PASSWORD.finditer(self.read(relative)):
                    passwords.setdefault(found.group(2), "<password {0}>".format(len(passwords) + 1))
        seen = {}
        for folder, dirs, files in os.walk(self.root):
            for name in sorted(dirs + files):
                path = os.path.join(folder, name)
                relative = os.path.relpath(path, self.root)
                if any(relative == skip or relative.startswith(skip + "/") for skip in NOT_COMPARED):
                    continue
                info = os.lstat(path)
                if os.path.islink(path):
                    seen[relative] = ("link", os.readlink(path))
                elif os.path.isfile(path):
                    with open(path, "rb") as src:
                        text = src.read().decode("utf-8", "replace")
                    for password, token in passwords.items():
                        text = text.replace(password, token)
                    text = REBUILT_AT.sub('"rebuilt_at": "<time>"', text)
                    seen[relative] = (oct(info.st_mode), text)
                else:
                    seen[relative] = (oct(info.st_mode),)
        seen["<package>"] = self.package_query()
        return seen

    def snapshot(self):
        saved = self.root + ".saved"
        shutil.rmtree(saved, True)
        subprocess.run(["cp", "-a", self.root, saved], check=True)
        return saved

    def restore(self, saved):
        shutil.rmtree(self.root)
        subprocess.run(["cp", "-a", saved, self.root], check=True)

    def assert_same(self, expected, context):
        found = self.state()
        changed = sorted(p for p in expected.keys() | found.keys() if expected.get(p) != found.get(p))
        self.assertEqual(changed, [], "{0}\n{1}".format(context, "\n".join(
            "{0}:\n  expected {1}\n  found    {2}".format(p, expected.get(p), found.get(p)) for p in changed)))
        self.assertFalse(os.path.exists(self.path(e2e.STATE + "/pending")), context + ": the record is still there")

    def steps_of(self, argv, key=None):
        """Runs `argv` once without stopping it: the steps it took."""
        steps_file = os.path.join(self.tmp, "steps")
        if os.path.exists(steps_file):
            os.remove(steps_file)
        status, out, err = self.hooked(argv, steps_file=steps_file, key=key)
        self.assertEqual(status, 0, err)
        with open(steps_file) as src:
            return src.read().splitlines()


class Interrupted(HookedCase):
    # The signals sent at each step: the power cut, and Ctrl-C as the terminal sends it to the group.
    SIGNALS = (signal.SIGKILL, signal.SIGINT)

    def stop_points(self, count):
        if os.environ.get("AGENT_INTERRUPT_POINTS"):  # to look at a few again
            return [int(n) for n in os.environ["AGENT_INTERRUPT_POINTS"].split(",") if int(n) <= count]
        if FULL or count <= SAMPLE + 2:
            return list(range(1, count + 1))
        rng = random.Random("{0}-{1}".format(SEED, self.id()))
        return sorted({1, count} | set(rng.sample(range(2, count), SAMPLE)))

    def walk(self, prepare, argv, key=None):
        """Stops `argv` at each step (or the sample), runs it again, and compares with one run
        that was not stopped. Returns the figures: steps, points walked."""
        prepare()
        saved = self.snapshot()
        steps = self.steps_of(argv, key)
        expected = self.state()
        points = self.stop_points(len(steps))
        for signum in self.SIGNALS:
            for point in points:
                context = "{0} stopped by {1} at step {2} of {3}: {4}".format(
                    " ".join(argv), signal.Signals(signum).name, point, len(steps), steps[point - 1])
                with self.subTest(context):
                    self.restore(saved)
                    status, _, err = self.hooked(argv, stop_at=point, signum=signum, key=key)
                    self.assertNotEqual(status, 0, context + ": the stopped command reported success\n" + err)
                    done = self.front_end(*argv, key=key)
                    self.assertEqual(done.returncode, 0, context + "\n" + done.stderr)
                    self.assertNotIn("Traceback", done.stderr)
                    self.assert_same(expected, context)
        figures = {"walk": self._testMethodName, "command": " ".join(argv), "steps": len(steps),
                   "walked": len(points) * len(self.SIGNALS)}
        if FULL:
            print("\n" + json.dumps(figures), file=sys.stderr)
        return figures

    def installed(self, *sandbox_options):
        def prepare():
            self.make_sandbox(*sandbox_options)
            self.ok("agent", "install", "--configure-agent", key=e2e.KEY)
        return prepare

    def test_install_configured(self):
        self.walk(self.make_sandbox, ["agent", "install", "--configure-agent"], key=e2e.KEY)

    def test_install_on_an_enterprise_instance(self):
        self.walk(lambda: self.make_sandbox("--enterprise"), ["agent", "install", "--configure-agent"], key=e2e.KEY)

    def test_install_in_a_container(self):
        self.walk(lambda: self.make_sandbox("--docker"), ["agent", "install", "--configure-agent"], key=e2e.KEY)

    def test_install_for_cloning(self):
        self.walk(self.make_sandbox, ["agent", "install"], key=e2e.KEY)

    def test_uninstall(self):
        self.walk(self.installed(), ["agent", "uninstall"])

    def test_forced_refresh(self):
        self.walk(self.installed("--enterprise"), ["agent", "refresh-config", "--force"])

    def test_rebuild_metadata(self):
        self.walk(self.installed(), ["agent", "rebuild-metadata"])


class RefusedUntilFinished(HookedCase):
    """After a stopped install no other command acts on the half-made agent: each names the command
    that finishes it, and that command does."""

    def test_a_stopped_install_is_named_by_every_other_command(self):
        self.make_sandbox()
        argv = ["agent", "install", "--configure-agent", "--preserve-server-key"]
        saved = self.snapshot()
        steps = self.steps_of(argv, e2e.KEY)
        expected = self.state()
        # The post-installation tasks: the package is in, and the agent looks installed and configured.
        point = next(n for n, step in enumerate(steps, 1) if "sudoers" in step)
        self.restore(saved)
        self.assertEqual(self.hooked(argv, stop_at=point, key=e2e.KEY)[0], -signal.SIGKILL)
        with open(self.path(e2e.STATE + "/pending")) as record:
            self.assertNotIn(e2e.KEY, record.read())

        stopped = r"the install \(configured\) of process \d+ did not finish"
        finish = "'brennicadm agent install --configure-agent --customer-key KEY --preserve-server-key'"
        refusal = re.compile(r"^brennicadm: error: {0}; an install must finish it \(it needs the customer key\); run {1} "
                             r"to finish it$".format(stopped, re.escape(finish)))
        # (An uninstall takes the stopped install's work with the agent instead.)
        for command in ("refresh-config", "rebuild-metadata"):
            with self.subTest(command):
                done = self.front_end("agent", command)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertRegex(done.stderr.splitlines()[-1], refusal)
        shown = self.front_end("agent", "show-details").stderr.splitlines()
        self.assertRegex(shown[-2], "^WARNING: " + stopped + "; an install must finish it")
        self.assertEqual(shown[-1], "brennicadm: hint: run {0} to finish it".format(finish))

        done = self.ok(*argv, key=e2e.KEY)
        self.assertRegex(done.stderr, "WARNING: " + stopped + ": this install does all its steps")
        self.assert_same(expected, "finished by the named command")
        self.assertNotIn("WARNING", self.ok("agent", "show-details").stderr)


if __name__ == "__main__":
    unittest.main()
