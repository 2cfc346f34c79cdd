"""The command lock as others meet it, through the front end on sandboxes: another user holding
every lock it can take, the module's file replaced while a command runs, --wait, two sandboxes."""

from tests.python import support
from tests.python import test_end_to_end as e2e
from tests.python.test_hardening_attacks import ATTACKER, _attacker_missing
from tests.python.walk_interruption import HookedCase

import json
import os
import select
import shutil
import subprocess
import sys
import time
import unittest

# Holds a lock of the kind given on every file and folder it can open under the folders given, until
# its standard input closes; prints those it holds.
HOLDER = r"""
import fcntl, json, os, sys
kind = fcntl.LOCK_EX if sys.argv[1] == "exclusive" else fcntl.LOCK_SH
held = []
for top in sys.argv[2:]:
    for folder, dirs, files in os.walk(top):
        for path in [folder] + [os.path.join(folder, name) for name in dirs + files]:
            try:
                fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
            except OSError:
                continue
            try:
                fcntl.flock(fd, kind | fcntl.LOCK_NB)
                held.append((fd, path))
            except OSError:
                os.close(fd)
print(json.dumps([path for _, path in held]), flush=True)
sys.stdin.read()
"""
# The attacker's interpreter: pyenv's live in root's home, which it cannot enter.
SYSTEM_PYTHON = "/usr/bin/python3"
WAITING = "Waiting for another agent command to finish"


class LockHolder(HookedCase):

    def pause(self, argv, before, key=None):
        """Starts `argv` and stops it, lock held, at its first step that starts with `before`."""
        steps = self.steps_of(argv, key)
        point = next(n for n, step in enumerate(steps, 1) if step.startswith(before))
        pause_dir = support.temp_dir(self)
        proc = self.start_hooked(argv, stop_at=point, key=key, pause_dir=pause_dir)
        self.addCleanup(lambda: proc.poll() is not None or proc.kill())
        deadline = time.monotonic() + 60
        while not os.path.exists(os.path.join(pause_dir, "paused")):
            self.assertIsNone(proc.poll(), proc.stderr.read() if proc.poll() is not None else "")
            self.assertLess(time.monotonic(), deadline, "the command did not get to its step")
            time.sleep(0.01)
        return proc, pause_dir

    def resume(self, proc, pause_dir):
        open(os.path.join(pause_dir, "resume"), "w").close()
        out, err = proc.communicate(timeout=120)
        self.assertEqual(proc.returncode, 0, err)

    def lock_file(self):
        return self.path(e2e.STATE + "/lock")

    def test_a_replaced_module_changes_nothing_and_wait_gives_up_naming_the_holder(self):
        self.make_sandbox()
        self.ok("agent", "install", "--configure-agent", key=e2e.KEY)
        holder, pause_dir = self.pause(["agent", "refresh-config"], "log Filling in")
        # As an upgrade replaces it: a copy renamed over it.
        shutil.copy2(support.MODULE_PATH, support.MODULE_PATH + ".new")
        os.replace(support.MODULE_PATH + ".new", support.MODULE_PATH)

        done = self.front_end("agent", "rebuild-metadata", "--wait", "0.5")
        held = "process {0} (agent_refresh_config) holds the lock on {1}".format(holder.pid, self.lock_file())
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertEqual(done.stderr.splitlines(), [
            "INFO: {0}: {1}".format(WAITING, held),
            "brennicadm: error: gave up after 0.5 s waiting for another agent command: " + held])

        # One that may wait long enough goes on once the holder is done, having said so once.
        waiter = subprocess.Popen([sys.executable, "-m", "brennicadm", "agent", "rebuild-metadata", "--wait", "60"],
                                  env=self.env(), cwd=self.work, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, universal_newlines=True)
        self.addCleanup(lambda: waiter.poll() is not None or waiter.kill())
        self.assertTrue(select.select([waiter.stderr], [], [], 60)[0])
        self.assertIn(WAITING, waiter.stderr.readline())
        self.resume(holder, pause_dir)
        _, err = waiter.communicate(timeout=120)
        self.assertEqual(waiter.returncode, 0, err)
        self.assertNotIn(WAITING, err)
        self.assertIn("Rebuilding the monitoring agent's metadata", err)

    def test_two_sandboxes_do_not_wait_for_each_other(self):
        self.make_sandbox()
        self.ok("agent", "install", "--configure-agent", key=e2e.KEY)
        holder, pause_dir = self.pause(["agent", "refresh-config"], "log Filling in")
        self.make_sandbox()
        for argv in (["install", "--configure-agent"], ["refresh-config", "--force"], ["uninstall"]):
            with self.subTest(argv):
                done = self.ok("agent", *argv, "--wait", "5", key=e2e.KEY)
                self.assertNotIn(WAITING, done.stderr)
        self.resume(holder, pause_dir)


@unittest.skipIf(os.geteuid() != 0 or shutil.which("unshare") is None, "unmounts /proc in a namespace: needs root")
class WithoutProc(e2e.SandboxCase):

    def test_the_commands_lock_without_proc(self):
        self.make_sandbox()
        for argv in (["install", "--configure-agent"], ["refresh-config", "--force"], ["uninstall"]):
            with self.subTest(argv):
                done = subprocess.run(
                    ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                     'umount -l /proc && ! test -e /proc/self && exec "$0" "$@"', sys.executable, "-m", "brennicadm",
                     "agent"] + argv, env=self.env(e2e.KEY), cwd=self.work, stdin=subprocess.DEVNULL,
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=120)
                self.assertEqual(done.returncode, 0, done.stderr)


@unittest.skipIf(_attacker_missing() or not os.path.exists(SYSTEM_PYTHON),
                 _attacker_missing() or "needs " + SYSTEM_PYTHON)
class AnotherUsersLocks(e2e.SandboxCase):

    def setUp(self):
        super().setUp()
        # The attacker must reach the sandbox and the module's folder.
        for folder in (self.tmp, os.path.dirname(support.BUILD_PYTHON)):
            os.chmod(folder, 0o755)
            self.addCleanup(os.chmod, folder, 0o700)

    def hold(self, kind):
        holder = subprocess.Popen(["setpriv", "--reuid=" + ATTACKER[0], "--regid=" + ATTACKER[1], "--clear-groups",
                                   SYSTEM_PYTHON, "-c", HOLDER, kind, self.root,
                                   os.path.dirname(support.MODULE_PATH)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, universal_newlines=True)
        held = json.loads(holder.stdout.readline())

        def release():
            holder.communicate(timeout=30)
        return held, release

    def test_locks_held_on_all_it_can_open_delay_no_command(self):
        self.make_sandbox("--enterprise")
        commands = [["install", "--configure-agent"], ["refresh-config", "--force"], ["rebuild-metadata"],
                    ["uninstall"]]
        for kind in ("exclusive", "shared"):
            for argv in commands:
                with self.subTest(kind=kind, command=argv):
                    held, release = self.hold(kind)
                    try:
                        # What the old locks were on, among everything else.
                        self.assertIn(support.MODULE_PATH, held)
                        self.assertIn(os.path.dirname(self.path(e2e.USER)), held)
                        done = self.front_end("agent", *argv, "--wait", "5", key=e2e.KEY)
                    finally:
                        release()
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertNotIn(WAITING, done.stderr)


if __name__ == "__main__":
    unittest.main()
