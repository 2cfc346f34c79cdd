"""The dry run's own safeguards: which recorded commands may run on the scratch copy, and the diffs it
shows; and that its own interpreter meets what a real run meets (the module found as the caller found
it, the environment as it is, its commands ended with it). That it tells the truth about real runs is
proved on sandboxes (platform_dry_run)."""

from tests.python import support
from tests.python.test_end_to_end import KEY, SandboxCase

import os
import signal
import subprocess
import sys
import time
import types
import unittest

import argparse

from qarvel_agent_tools import Secrets, dryrun
from qarvel_agent_tools.dryrun import recorder, scratch


class OnScratch(unittest.TestCase):
    """A recorded command runs only when it is a file tool writing inside the scratch copy, and the
    shell would hand it exactly the words the dry run sees: anything else could reach the appliance."""

    def setUp(self):
        tmp = support.temp_dir(self)
        self.scratch = os.path.join(tmp, "root")
        os.makedirs(os.path.join(self.scratch, "etc"))
        outside = os.path.join(tmp, "outside")
        os.mkdir(outside)
        os.symlink(outside, os.path.join(self.scratch, "etc", "link"))
        child = types.SimpleNamespace(scratch=scratch._Scratch(self.scratch), events=[], secrets=Secrets())
        self.runner = recorder._Runner(child, self.scratch + "/tmp/x")

    def test_commands(self):
        s = self.scratch
        cases = (
            ("cp /etc/hosts {0}/etc/user.ini", True),
            ("cp 'in dir ; $(x)/m.ini' {0}/etc/user.ini", True),
            ('sed -i "s/^\\s*server *=.*$"//g {0}/etc/user.ini', True),
            ("rm -f {0}/a {0}/b", True),
            ("wget https://127.0.0.1:1/s.sh -O {0}/tmp/x/s.sh", True),
            # Writes outside the copy, or through a link out of it.
            ("cp {0}/etc/user.ini /etc/user.ini", False),
            ("rm -f {0}/a /etc/b", False),
            ("cp /etc/hosts {0}/etc/link/user.ini", False),
            ("cp /etc/hosts {0}/../outside/user.ini", False),
            ("wget https://127.0.0.1:1/s.sh -O /tmp/s.sh", False),
            ("wget https://127.0.0.1:1/s.sh", False),
            # Not the tools or the options the handlers use.
            ("sed 's/a/b/' {0}/etc/user.ini", False),
            ("rm -rf {0}/a", False),
            ("cp -t /etc {0}/a {0}/b", False),
            ("/bin/bash {0}/tmp/x/s.sh --customer-key KEY", False),
            # The shell would run more, or other words, than the ones seen.
            ("cp /etc/hosts {0}/a; rm -f /etc/b", False),
            ("cp /etc/hosts {0}/a && touch /etc/b", False),
            ("cp /etc/hosts {0}/$(touch /etc/b)", False),
            ('cp /etc/hosts "{0}/`touch /etc/b`"', False),
            ('cp /etc/hosts "{0}/$HOME"', False),
            ("cp /etc/hosts {0}/*", False),
            ("cp /etc/hosts {0}/a #", False),
            ("cp /etc/hosts '{0}/a", False),
        )
        for template, expected in cases:
            cmd = template.format(s)
            with self.subTest(cmd=cmd):
                words = recorder._simple_words(cmd)
                self.assertEqual(words is not None and self.runner._on_scratch(words), expected)

    def test_words_are_the_shells(self):
        # Where the dry run runs a command without a shell, the words must be those sh would pass.
        for cmd in ("cp 'a b' \"c'd\" e\\ f", 'sed -i "s/^\\s*x *=.*$"//g f', "rm -f 'in dir ; $(x)'"):
            with self.subTest(cmd=cmd):
                shell = subprocess.run(["/bin/sh", "-c", "set -- " + cmd + '; for w; do printf "%s\\0" "$w"; done'],
                                       stdout=subprocess.PIPE, check=True).stdout
                self.assertEqual(recorder._simple_words(cmd), shell.decode().split("\0")[:-1])


class FileDiff(unittest.TestCase):

    def test_diff_applies_with_patch(self):
        # What an administrator or a configuration manager does with it: the diff turns the file as it
        # is into the file as the real run leaves it.
        tmp = support.temp_dir(self)
        cases = (
            ("changed", b"a\nb\nc\n", b"a\nB\nc\nd\n"),
            ("no newline at the end", b"a\nb", b"a\nc"),
            ("emptied", b"a\n", b""),
        )
        for name, before, after in cases:
            with self.subTest(name):
                path = os.path.join(tmp, "f.ini")
                with open(path, "wb") as out:
                    out.write(before)
                text = dryrun.file_diff(path, (0o100600, before), (0o100600, after))
                subprocess.run(["patch", "-s", path], input=text.encode(), check=True)
                with open(path, "rb") as src:
                    self.assertEqual(src.read(), after)

    def test_heads(self):
        cases = (
            ("new", None, (0o100600, b"x\n"), ["new file mode 0600", "--- /dev/null", "+++ /f"]),
            ("removed", (0o100644, b"x\n"), None, ["deleted file mode 0644", "--- /f", "+++ /dev/null"]),
            ("mode", (0o100644, b"x\n"), (0o100600, b"y\n"), ["old mode 0644", "new mode 0600", "--- /f"]),
            ("binary", (0o100600, b"\0a"), (0o100600, b"\0b"), ["Binary files /f and /f differ"]),
        )
        for name, before, after, head in cases:
            with self.subTest(name):
                self.assertEqual(dryrun.file_diff("/f", before, after).splitlines()[:len(head)], head)


class Refusals(unittest.TestCase):

    def test_unknown_command(self):
        with self.assertRaisesRegex(ValueError, "show-details"):
            dryrun.dry_run(argparse.Namespace(handler="agent_show_details"))


# The front end over the platform's packages, with the module joined to the handlers package from a
# prefix of its own, as the integrator's guide joins it.
JOINED = """
import sys
import brennic.qarvel.handlers as handlers
handlers.__path__.append(sys.argv[1])
from brennicadm.cli import main
sys.exit(main(sys.argv[2:]))
"""
# A cp that is still at work when the front end is stopped.
SLOW_CP = """#!/bin/sh
echo $$ >> "{0}"
exec sleep 30
"""

# A signal right after the fork of the dry run's interpreter, before the caller has the process: the
# interpreter must be ended before the stop goes on.
AFTER_THE_FORK = """
import os, signal, subprocess
from qarvel_agent_tools import dryrun

class Stop(BaseException):
    pass

def stop(signum, frame):
    raise Stop()

signal.signal(signal.SIGTERM, stop)
started = []
start = subprocess.Popen.__init__
def stopped_at_start(self, *args, **kwargs):
    start(self, *args, **kwargs)
    started.append(self.pid)
    os.kill(os.getpid(), signal.SIGTERM)
subprocess.Popen.__init__ = stopped_at_start
try:
    dryrun._in_child({"handler": "agent_install", "args": {}, "scratch": "/nonexistent", "wait": None, "secrets": []})
except Stop:
    pass
try:
    with open("/proc/{0}/stat".format(started[0]), "rb") as src:
        print("runs" if src.read().rpartition(b")")[2].split()[0] != b"Z" else "ended")
except FileNotFoundError:
    print("ended")
"""


def interpreters():
    return subprocess.run([os.path.join(support.REPO, "tools", "interpreters")], stdout=subprocess.PIPE,
                          universal_newlines=True, check=True).stdout.split()


def alive(pid):
    try:
        with open("/proc/{0}/stat".format(pid), "rb") as src:
            return src.read().rpartition(b")")[2].split()[:1] != [b"Z"]
    except OSError:
        return False


class LikeTheRealRun(SandboxCase):

    def dry_run(self, *argv, **kwargs):
        return self.front_end("agent", "install", "--configure-agent", "--dry-run", *argv, key=KEY, **kwargs)

    def test_module_joined_from_a_prefix(self):
        self.make_sandbox()
        build = os.environ.get("AGENT_BUILD_DIR", os.path.join(support.REPO, "build"))
        prefix, platform = os.path.join(self.tmp, "prefix"), os.path.join(self.tmp, "platform")
        subprocess.run(["cmake", "--install", build, "--prefix", prefix], stdout=subprocess.DEVNULL, check=True)
        support.copy_platform(platform)
        env = dict(self.env(KEY), PYTHONPATH=os.pathsep.join([platform, prefix]))
        for dry in (["--dry-run"], []):
            with self.subTest(dry_run=bool(dry)):
                done = subprocess.run([sys.executable, "-c", JOINED, os.path.join(prefix, "brennic", "qarvel", "handlers"),
                                       "agent", "install", "--configure-agent"] + dry, env=env, cwd=self.work,
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True,
                                      timeout=120)
                self.assertEqual(done.returncode, 0, done.stdout)

    def test_sandbox_of_another_interpreter(self):
        # The sandbox's tools run on the interpreter that made it; the front end's standard library must
        # not reach them, nor the install script's python3.
        others = [python for python in interpreters() if os.path.realpath(python) != os.path.realpath(sys.executable)]
        if not others:
            self.skipTest("one interpreter only")
        for python in sorted({others[0], others[-1]}):
            with self.subTest(python):
                self.root = os.path.join(self.tmp, "root-" + os.path.basename(python))
                made = subprocess.run([python, "-m", "brennicadm", "sandbox", "create", self.root], env=self.env(),
                                      cwd=self.work, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                      universal_newlines=True, timeout=120)
                self.assertEqual(made.returncode, 0, made.stdout)
                done = self.dry_run()
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def test_at_the_terminal(self):
        # The dry run's interpreter, in a session of its own, still reads the answer from the terminal;
        # Ctrl-C there reaches the front end, which ends it.
        self.make_sandbox()
        self.ok("agent", "install", "--configure-agent", key=KEY)
        for answer, status, last in ((b"yes\n", 0, "and exit with status 0, changing the appliance"),
                                     (b"\x03", 130, "brennicadm: error: interrupted by SIGINT before any change")):
            with self.subTest(answer=answer):
                shown_status, shown = self.in_terminal(["agent", "uninstall", "--interactive", "--dry-run"], answer)
                self.assertEqual((shown_status, shown.replace("\r\n", "\n").rstrip("\n").split("\n")[-1]),
                                 (status, last), shown)

    def test_a_stop_right_after_the_fork(self):
        done = subprocess.run([sys.executable, "-c", AFTER_THE_FORK], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              universal_newlines=True, timeout=60)
        self.assertEqual(done.stdout, "ended\n")

    def test_its_commands_end_with_it(self):
        self.make_sandbox()
        tools, pids = os.path.join(self.tmp, "tools"), os.path.join(self.tmp, "cp-pids")
        os.mkdir(tools)
        with open(os.path.join(tools, "cp"), "w") as out:
            out.write(SLOW_CP.format(pids))
        os.chmod(os.path.join(tools, "cp"), 0o755)
        manifest = os.path.join(self.tmp, "manifest.ini")
        with open(self.path("opt/brennic/qarvel/conf/agent.template.ini")) as src, open(manifest, "w") as out:
            out.write(src.read())
        env = dict(self.env(KEY), PATH=tools + os.pathsep + os.environ["PATH"])
        front_end = subprocess.Popen([sys.executable, "-m", "brennicadm", "agent", "install", "--configure-agent",
                                      "--input-manifest", manifest, "--dry-run"], env=env, cwd=self.work,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
        deadline = time.monotonic() + 60
        while not os.path.exists(pids) and time.monotonic() < deadline and front_end.poll() is None:
            time.sleep(0.05)
        with open(pids) as src:
            cp = int(src.read())
        self.addCleanup(lambda: alive(cp) and os.kill(cp, signal.SIGKILL))
        front_end.send_signal(signal.SIGTERM)
        out = front_end.communicate(timeout=60)[0]
        self.assertEqual(front_end.returncode, 128 + signal.SIGTERM, out)
        self.assertEqual(out.splitlines()[-1:], ["brennicadm: error: interrupted by SIGTERM before any change"])
        self.assertFalse(alive(cp), "the dry run's cp outlived it")


if __name__ == "__main__":
    unittest.main()
