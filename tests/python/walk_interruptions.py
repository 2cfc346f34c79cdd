"""The front end stopped by Ctrl-C, SIGTERM and SIGHUP at many moments of each command: through a
pseudo-terminal, and as a signal to its whole process group. Whenever the signal comes, the command
it started ends before it does, it says in one line what was interrupted and what to run next, and
no traceback of ours is shown; the next command runs.

Heavy (a sandbox for every moment): run on the platform's interpreter alone, as a test of its own.
AGENT_INTERRUPT_MOMENTS sets the moments per command and signal (default 4), AGENT_INTERRUPT_SEED
the seed that draws them; the walk prints what it met.
"""

from tests.python import support
from tests.python.test_end_to_end import KEY, SandboxCase
from tests.python.test_outside import group_alive

import os
import pty
import random
import re
import select
import shutil
import signal
import subprocess
import sys
import time
import unittest

MOMENTS = int(os.environ.get("AGENT_INTERRUPT_MOMENTS", "4"))
SEED = int(os.environ.get("AGENT_INTERRUPT_SEED", "17"))
SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
ERROR = "brennicadm: error: "

# (name, command words, whether the agent is installed first)
COMMANDS = [
    ("install", ["install", "--configure-agent"], False),
    ("uninstall", ["uninstall"], True),
    ("refresh", ["refresh-config", "--force"], True),
    ("rebuild", ["rebuild-metadata"], True),
    ("show", ["show-details"], True),
]


def group_runs(pgid, word):
    """Whether a process of group `pgid` runs a command line holding `word`."""
    for pid in group_alive(pgid):
        try:
            with open("/proc/{0}/cmdline".format(pid), "rb") as src:
                if word in src.read():
                    return True
        except OSError:
            continue
    return False


# The download's cue: the sandbox's wget (its wrapper, then the real one) running. It prints one line
# only once it is done.
DOWNLOAD = b"/wget"


def slow_download(root, seconds=0.5):
    """Has the sandbox's wget wait `seconds` before it downloads, so that a watcher on a busy machine
    sees it run (it ignores the signals meanwhile, as it does while it starts)."""
    wget = os.path.join(root, "sandbox", "bin", "wget")
    with open(wget) as src:
        text = src.read()
    assert "\nexec " in text, text
    with open(wget, "w") as dst:
        dst.write(text.replace("\nexec ", "\nsleep {0}\nexec ".format(seconds), 1))


def faults_of_ours(text, roots):
    """The tracebacks in `text` that are ours: with a frame in our files (the tool, the stand-ins, a
    sandbox's programs) other than a program's first imports. A Ctrl-C that comes while a Python
    program starts, before its first line has put its handlers in place, is the interpreter's: it
    shows at an import, or at line 0 (the module entered, no line run yet)."""
    ours = []
    for trace in re.findall(r"Traceback \(most recent call last\):\n((?:  .*\n)*)", text):
        frames = re.findall(r'  File "([^"]+)", line (\d+), in (\S+)\n(?:    (.*)\n)?', trace)
        for path, line, where, code in frames:
            starting = where == "<module>" and (line == "0" or re.match(r"(import|from) \w", code or ""))
            if any(path.startswith(root) for root in roots) and not starting:
                ours.append(trace)
                break
    return ours


class Interruptions(SandboxCase):

    @classmethod
    def setUpClass(cls):
        cls.met = {}  # what the walk met, printed at the end

    @classmethod
    def tearDownClass(cls):
        for (name, signame), outcomes in sorted(cls.met.items()):
            sys.stderr.write("\n  {0:<10} {1:<8} {2}".format(name, signame, ", ".join(
                "{0} {1}".format(count, what) for what, count in sorted(outcomes.items()))))
        sys.stderr.write("\n")

    def note(self, name, signum, what):
        outcomes = self.met.setdefault((name, signal.Signals(signum).name), {})
        outcomes[what] = outcomes.get(what, 0) + 1

    def prepared(self, installed):
        """A sandbox at self.root as the command expects it, and a pristine copy to put back."""
        self.make_sandbox()
        if installed:
            self.ok("agent", "install", "--configure-agent", key=KEY)
        pristine = self.root + "-pristine"
        shutil.copytree(self.root, pristine, symlinks=True)
        return pristine

    def reset(self, pristine):
        shutil.rmtree(self.root)
        shutil.copytree(pristine, self.root, symlinks=True)

    def start(self, words):
        return subprocess.Popen([sys.executable, "-m", "brennicadm", "agent"] + words, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                                env=self.env(KEY), cwd=self.work, start_new_session=True)

    def assert_stopped_well(self, name, signum, status, out, err, pgid):
        """One run that was sent `signum`: how it ended. Returns what it was."""
        shown = out + err
        lines = err.splitlines()
        self.assertEqual(group_alive(pgid), [], "the front end ended before the command it started")
        roots = (support.BUILD_PYTHON, support.REPO, self.root)
        self.assertEqual(faults_of_ours(shown, roots), [], shown)
        self.assertNotIn(KEY, err)  # show-details prints it on standard output, as it exists to
        started = "Traceback" in shown
        if status == 128 + signum:
            self.assertEqual([line for line in lines if line.startswith(ERROR)], lines[-1:], err)
            self.assertIn("interrupted by " + signal.Signals(signum).name, lines[-1])
            return "interrupted" + (" (a program's start-up traceback)" if started else "")
        if status == 0:
            self.assertNotIn("Traceback", shown)
            return "done before it"
        if status == -signum and "INFO:" in shown:
            # The work done, the interpreter was ending: its own handling of signals is back.
            self.assertNotIn("Traceback", shown)
            return "done, at the interpreter's exit"
        # Before the interpreter ran the tool's first line, the signal is the interpreter's: SIGTERM and
        # SIGHUP end it unseen, Ctrl-C may show the interpreter's own traceback.
        self.assertIn(status, (-signum, 1), shown)
        self.assertNotIn("INFO:", shown)
        return "at the interpreter's start-up"

    def test_signal_to_the_process_group(self):
        draw = random.Random(SEED)
        for name, words, installed in COMMANDS:
            pristine = self.prepared(installed)
            began = time.monotonic()
            self.ok("agent", *words, key=KEY)
            length = time.monotonic() - began
            for signum in SIGNALS:
                # The first moments fall in the start-up, the others anywhere in the run.
                moments = [draw.uniform(0, 0.05)] + [draw.uniform(0, length * 1.1) for _ in range(MOMENTS - 1)]
                for moment in moments:
                    with self.subTest(command=name, signal=signum, moment=round(moment, 3)):
                        self.reset(pristine)
                        proc = self.start(words)
                        time.sleep(moment)
                        os.killpg(proc.pid, signum)
                        out, err = proc.communicate(timeout=120)
                        self.note(name, signum, self.assert_stopped_well(name, signum, proc.returncode, out, err,
                                                                         proc.pid))
                        # The next command runs (finishing the work is the record's, not the signal's).
                        again = self.front_end("agent", *words, key=KEY)
                        self.assertEqual(again.returncode, 0, again.stderr)
                        self.assertNotIn("Traceback", again.stdout + again.stderr)

    def test_signal_to_the_front_end_alone(self):
        # As `kill PID` sends it: only the front end hears it, and hands it to what it runs. Sent once
        # the download has begun, and once the install script has (it takes a while: ended by SIGTERM
        # or SIGHUP, not waited out, its last line never comes).
        for stream, cue in ((None, DOWNLOAD), ("stdout", "installing qarvel-agent")):
            for signum in SIGNALS:
                with self.subTest(cue=cue, signal=signum):
                    self.make_sandbox()
                    if stream is None:
                        slow_download(self.root)
                    proc = self.start(["install", "--configure-agent"])
                    seen = ""
                    deadline = time.monotonic() + 60
                    while stream is None and not group_runs(proc.pid, cue):
                        self.assertLess(time.monotonic(), deadline)
                        self.assertIsNone(proc.poll())
                        time.sleep(0.001)
                    while stream is not None and cue not in seen:
                        line = getattr(proc, stream).readline()
                        self.assertTrue(line, seen)
                        seen += line
                    os.kill(proc.pid, signum)
                    out, err = proc.communicate(timeout=60)
                    out = seen + out
                    self.assertEqual(self.assert_stopped_well("install", signum, proc.returncode, out, err, proc.pid),
                                     "interrupted")
                    if stream == "stdout" and signum != signal.SIGINT:
                        # (On Ctrl-C, rpm finishes its transaction and bash, seeing it did, goes on.)
                        self.assertNotIn("7.4.2 installed", out)

    def terminal(self, words, act, timeout=60):
        """The front end on a new pseudo-terminal; `act(fd, pid, shown)` is called as output comes and
        returns True once it has acted. Returns the exit status and what the terminal showed."""
        pid, fd = pty.fork()
        if pid == 0:
            try:
                signal.signal(signal.SIGINT, signal.SIG_DFL)
                os.chdir(self.work)
                os.execve(sys.executable, [sys.executable, "-m", "brennicadm", "agent"] + words, self.env(KEY))
            finally:
                os._exit(127)
        shown, acted, closed = b"", False, False
        deadline = time.monotonic() + timeout
        try:
            while time.monotonic() < deadline:
                if not acted:
                    acted = act(fd, pid, shown)
                    closed = acted == "closed"
                    if closed:
                        break
                if not select.select([fd], [], [], 0.01)[0]:
                    continue
                try:
                    chunk = os.read(fd, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                shown += chunk
        finally:
            if not closed:
                os.close(fd)
            _, status = os.waitpid(pid, 0)
        self.assertTrue(acted, shown)
        self.assertEqual(group_alive(pid), [])
        return (os.WEXITSTATUS(status) if os.WIFEXITED(status) else -os.WTERMSIG(status)), shown.decode(
            errors="replace").replace("\r\n", "\n")

    def test_ctrl_c_and_hangup_on_a_terminal(self):
        # Typed once the command's own work shows: the terminal signals the whole foreground group.
        cases = [
            ("install", ["install", "--configure-agent"], False, DOWNLOAD),
            ("install", ["install", "--configure-agent"], False, "Running the monitoring agent's install"),
            ("uninstall", ["uninstall"], True, "Uninstalling"),
            ("refresh", ["refresh-config", "--force"], True, "Filling in"),
        ]
        for name, words, installed, cue in cases:
            for key, signum in ((b"\x03", signal.SIGINT), (None, signal.SIGHUP)):
                with self.subTest(command=name, cue=cue, signal=signum):
                    self.make_sandbox()
                    if cue is DOWNLOAD:
                        slow_download(self.root)
                    if installed:
                        self.ok("agent", "install", "--configure-agent", key=KEY)

                    def act(fd, pid, shown, cue=cue, key=key):
                        if not (group_runs(pid, cue) if cue is DOWNLOAD else cue.encode() in shown):
                            return False
                        if key is None:  # the terminal goes away
                            os.close(fd)
                            return "closed"
                        os.write(fd, key)
                        return True

                    status, shown = self.terminal(words, act)
                    self.assertEqual(status, 128 + signum, shown)
                    self.assertNotIn("Traceback", shown)
                    if key is not None:
                        lines = shown.rstrip("\n").split("\n")
                        # Nothing of the command after the line, which stands on a line of its own.
                        self.assertRegex(lines[-1], r"^brennicadm: error: '.*' interrupted by SIGINT before it "
                                                    r"finished; run 'brennicadm agent .*' to finish its work$")
                    again = self.front_end("agent", *words, key=KEY)
                    self.assertEqual(again.returncode, 0, again.stderr)

    def test_at_the_prompt_and_in_the_lock_wait(self):
        # Nothing has changed at either: the line says so.
        self.make_sandbox()
        self.ok("agent", "install", "--configure-agent", key=KEY)
        for signum in SIGNALS:
            with self.subTest("prompt", signal=signum):
                def act(fd, pid, shown, signum=signum):
                    if b"(yes/no)" not in shown:
                        return False
                    self.wait_until_asleep(pid)
                    if signum == signal.SIGINT:
                        os.write(fd, b"\x03")
                    else:
                        os.killpg(pid, signum)
                    return True

                status, shown = self.terminal(["uninstall", "--interactive"], act)
                self.assertEqual(status, 128 + signum, shown)
                self.assertEqual(shown.rstrip("\n").split("\n")[-1],
                                 ERROR + "interrupted by {0}: nothing was changed".format(signal.Signals(signum).name))
                self.assertNotIn("Traceback", shown)

        # A command that holds the lock (an uninstall asking) keeps the next one waiting.
        holder = subprocess.Popen([sys.executable, "-m", "brennicadm", "agent", "uninstall", "--interactive"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  env=self.env(), cwd=self.work, start_new_session=True)
        try:
            asked = b""
            while b"(yes/no)" not in asked:  # it holds the lock once it asks
                chunk = os.read(holder.stdout.fileno(), 4096)
                self.assertTrue(chunk, asked)
                asked += chunk
            for signum in SIGNALS:
                with self.subTest("lock wait", signal=signum):
                    waiter = self.start(["rebuild-metadata"])
                    err = ""
                    while "Waiting" not in err:
                        line = waiter.stderr.readline()
                        self.assertTrue(line, err)
                        err += line
                    os.killpg(waiter.pid, signum)
                    out, rest = waiter.communicate(timeout=60)
                    self.assertEqual(waiter.returncode, 128 + signum, err + rest)
                    # Stopped before it began its work: nothing to finish.
                    self.assertEqual((err + rest).splitlines()[-1],
                                     ERROR + "interrupted by {0}: nothing was changed".format(signal.Signals(signum).name))
                    self.assertNotIn("Traceback", out + err + rest)
        finally:
            holder.communicate(b"no\n", timeout=60)
        self.assertEqual(holder.returncode, 0)


if __name__ == "__main__":
    unittest.main()
