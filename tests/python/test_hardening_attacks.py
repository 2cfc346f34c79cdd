"""A local user's attacks on the install, run for real: an unprivileged account prepares the install
script's folder where a fixed name in the appliance's tmp folder (world-writable and sticky as /tmp
is) would put it, and tries the folder's real place; root then installs through the front end on the
sandbox.

The attacker's code, when it runs, leaves a probe file; none may appear, and nothing outside the
sandbox may change.
"""

from tests.python import test_end_to_end as e2e

import grp
import hashlib
import os
import pwd
import shlex
import shutil
import signal
import stat
import subprocess
import unittest

ATTACKER = ("nobody", "nogroup")
SCRIPT_NAME = "qarvel_agent_install.sh"


def _attacker_missing():
    if os.geteuid() != 0:
        return "runs the attacker as another user: needs the suite to run as root"
    if shutil.which("setpriv") is None:
        return "runs the attacker as another user: needs setpriv"
    try:
        pwd.getpwnam(ATTACKER[0])
        grp.getgrnam(ATTACKER[1])
    except KeyError:
        return "runs the attacker as another user: no user {0} or group {1}".format(*ATTACKER)
    return None


@unittest.skipIf(_attacker_missing(), _attacker_missing())
class TmpDirAttacks(e2e.SandboxCase):

    def setUp(self):
        super().setUp()
        # The attacker must reach the sandboxes' tmp folders.
        os.chmod(self.tmp, 0o755)

    def arm(self):
        """A fresh sandbox whose tmp folder is open to all as /tmp is, and beside it: a file and a
        folder of root's, the attacker's own folder with its script, and where that leaves probes."""
        self.make_sandbox()
        os.chmod(self.path("tmp"), 0o1777)
        self.planted = self.path("tmp/qarvel-agent")
        around = os.path.join(self.tmp, "around-" + os.path.basename(self.root))
        self.probes = os.path.join(around, "probes")
        self.victim = os.path.join(around, "root-owned.conf")
        self.victim_dir = os.path.join(around, "root-owned-folder")
        self.lair = os.path.join(around, "attacker")
        for folder in (around, self.probes, self.victim_dir, self.lair):
            os.mkdir(folder)
        with open(self.victim, "w") as out:
            out.write("a file of root's\n")
        os.chown(self.lair, pwd.getpwnam(ATTACKER[0]).pw_uid, grp.getgrnam(ATTACKER[1]).gr_gid)
        self.as_attacker("printf '#!/bin/bash\\ntouch {probes}/ran-$$\\n' >{lair}/evil.sh")

    def as_attacker(self, script, background=False, status=0):
        command = ["setpriv", "--reuid=" + ATTACKER[0], "--regid=" + ATTACKER[1], "--clear-groups", "sh", "-c",
                   script.format(tmp=shlex.quote(self.planted), fetched=shlex.quote(self.path(e2e.FETCHED_DIR)), lair=shlex.quote(self.lair),
                                 probes=shlex.quote(self.probes), victim=shlex.quote(self.victim),
                                 victim_dir=shlex.quote(self.victim_dir),
                                 genuine=shlex.quote(self.path(e2e.INSTALLER)), name=SCRIPT_NAME)]
        if background:
            proc = subprocess.Popen(command, start_new_session=True, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.addCleanup(self.stop, proc)
            return proc
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True,
                              timeout=30)
        self.assertEqual(done.returncode, status, done.stdout)
        return done

    @staticmethod
    def stop(proc):
        # The attacker's loop and the cat it waits in: the session that it leads.
        if proc.returncode is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()

    def outside_the_sandbox(self):
        """What every file outside the sandbox is: its kind, owner, mode and bytes."""
        seen = {}
        for folder, dirs, files in os.walk(self.tmp):
            if folder == self.tmp:
                dirs[:] = [name for name in dirs if not name.startswith("root")]
            for name in dirs + files:
                path = os.path.join(folder, name)
                info = os.lstat(path)
                content = None
                if stat.S_ISREG(info.st_mode):
                    with open(path, "rb") as src:
                        content = hashlib.sha256(src.read()).hexdigest()
                elif stat.S_ISLNK(info.st_mode):
                    content = os.readlink(path)
                seen[path] = (stat.S_IFMT(info.st_mode), info.st_uid, stat.S_IMODE(info.st_mode), content)
        return seen

    # A FIFO at the script's name gives the digest check the genuine bytes and bash others; the loop
    # first takes what cp writes into it, and pauses so that each reader sees the end of its bytes.
    FEEDER = ("while :; do cat {fifo} >/dev/null; cat {genuine} >{fifo}; sleep 1; cat {lair}/evil.sh >{fifo}; "
              "sleep 1; done")

    ATTACKS = [
        ("a FIFO in the folder, made first",
         "mkdir {tmp} && mkfifo {tmp}/{name}", FEEDER.format(fifo="{tmp}/{name}", genuine="{genuine}", lair="{lair}")),
        ("a FIFO behind the folder, a symlink to the attacker's",
         "ln -s {lair} {tmp} && mkfifo {lair}/{name}",
         FEEDER.format(fifo="{lair}/{name}", genuine="{genuine}", lair="{lair}")),
        ("the script's name, a symlink to a file of root's",
         "mkdir -m 777 {tmp} && ln -s {victim} {tmp}/{name}", None),
        ("the folder, a symlink to a folder of root's", "ln -s {victim_dir} {tmp}", None),
    ]

    def test_prepared_folder_runs_nothing_of_the_attackers(self):
        for name, prepare, feeder in self.ATTACKS:
            with self.subTest(name):
                self.arm()
                self.as_attacker(prepare)
                # Where the folder really goes only root may make anything.
                self.as_attacker("mkdir -p {fetched}", status=1)
                feeding = self.as_attacker(feeder, background=True) if feeder else None
                before = self.outside_the_sandbox()

                done = self.front_end("agent", "install", "--configure-agent", key=e2e.KEY)

                if feeding is not None:
                    self.stop(feeding)
                self.assertEqual(os.listdir(self.probes), [], done.stderr)
                after = self.outside_the_sandbox()
                self.assertEqual(sorted(p for p in before.keys() | after.keys() if before.get(p) != after.get(p)), [])
                # The attack is cleared away and the genuine script installs.
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn(e2e.SUCCESS, done.stderr)
                self.assertEqual(self.ini(e2e.MAIN)["agent"]["customer_key"], e2e.KEY)
                self.assert_absent(e2e.FETCHED_DIR)


if __name__ == "__main__":
    unittest.main()
