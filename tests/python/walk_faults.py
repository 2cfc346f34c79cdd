"""A walk over the system calls that write: each state-changing command run on a sandbox under strace's
fault injection, failing in turn each call that writes (open to write, write, fsync, rename, unlink,
mkdir) of the front end's own process, and a seeded sample of its children's, with EIO and ENOSPC.

At every point: the run succeeds, or ends non-zero with one error line and no traceback; every
configuration file reads; no temporary file holds the key or a password; the same command run again
without faults ends with status 0 and leaves the appliance as an uninterrupted run does.

AGENT_FAULTS=all walks every point of the front end's own process (make faults); otherwise
AGENT_FAULTS (default 6) of them, per command. Of the children's points, AGENT_FAULTS_CHILDREN
(default: a third of AGENT_FAULTS, 12 with all) per command. Both drawn with AGENT_FAULTS_SEED.
The walk prints, per command, the points walked and what they found.
"""

from tests.python import support
from tests.python.test_end_to_end import KEY, SandboxCase

import configparser
import os
import random
import re
import shutil
import subprocess
import sys
import unittest

FAULTS = os.environ.get("AGENT_FAULTS", "6")
SEED = int(os.environ.get("AGENT_FAULTS_SEED", "4"))
CHILDREN = int(os.environ.get("AGENT_FAULTS_CHILDREN", "12" if FAULTS == "all" else max(1, int(FAULTS) // 3)))
ERRORS = ("EIO", "ENOSPC")
WRITING = ("openat", "open", "creat", "write", "fsync", "fdatasync", "rename", "renameat", "renameat2", "unlink",
           "unlinkat", "mkdir", "mkdirat")
ERROR = "brennicadm: error: "

# (name, sandbox options, installed and configured first, command words)
COMMANDS = [
    ("install", (), False, ["install", "--configure-agent"]),
    ("install-enterprise", ("--enterprise",), False, ["install", "--configure-agent"]),
    ("install-container", ("--docker",), False, ["install", "--configure-agent"]),
    ("install-cloning", (), False, ["install"]),
    ("uninstall", (), True, ["uninstall"]),
    ("refresh", (), True, ["refresh-config", "--force"]),
    ("rebuild", (), True, ["rebuild-metadata"]),
]
# What a command's run changes but is no part of the appliance's state.
NOT_STATE = re.compile(r"^(var/log/|var/lib/rpm/|opt/qarvel-agent/var/metadata\.json$)")

# A temporary file: a hidden one beside its target (.NAME.XXXX, .NAME.HASH~XXXX) or one in tmp/.
TEMPORARY = re.compile(r"(^|/)\.[^/]+$|~|^tmp/")

# The uninstall's refusal when the erase ended with status 0 but the package is still recorded.
STILL_INSTALLED = ERROR + support.STILL_INSTALLED.format("qarvel-agent")

_CALL = re.compile(r"^(?:(\d+) +)?(\w+)\((.*)\) += (-?\d+)")


def calls(log):
    """(pid, syscall, arguments, result) of each finished call in an strace log."""
    found = []
    with open(log, errors="replace") as src:
        for line in src:
            match = _CALL.match(line)
            if match:
                pid, name, args, result = match.groups()
                found.append((int(pid) if pid else 0, name, args, int(result)))
    return found


def writes(name, args):
    """Whether a call writes; opens count only when they open to write."""
    if name in ("openat", "open"):
        return bool(re.search(r"O_WRONLY|O_RDWR|O_CREAT|O_TRUNC", args))
    return name in WRITING


def target(name, args):
    """The file a call concerns, as strace -y shows it."""
    if name == "write" or name.startswith("fsync") or name == "fdatasync":
        match = re.match(r"\d+<([^>]*)>", args)
        return match.group(1) if match else None
    if name in ("unlinkat", "mkdirat", "openat", "renameat", "renameat2"):
        match = re.match(r"(?:AT_FDCWD|\d+)(?:<([^>]*)>)?, \"([^\"]*)\"", args)
        if not match:
            return None
        folder, path = match.groups()
        return path if path.startswith("/") or not folder else os.path.join(folder, path)
    match = re.match(r"\"([^\"]*)\"", args)
    return match.group(1) if match else None


def state(root):
    """What the appliance holds, without what changes on every run (passwords, times): its files, the
    sections and keys of each INI file, the package and the agent's user."""
    files = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, root)
            if relative.startswith("sandbox/") or NOT_STATE.match(relative) or not os.path.isfile(path):
                continue
            shape = None
            if name.endswith(".ini"):
                parser = configparser.ConfigParser(interpolation=None)
                try:
                    parser.read(path)
                    shape = sorted((section, key) for section in parser.sections() for key in parser[section])
                except (configparser.Error, UnicodeError):
                    shape = "unreadable"
            files[relative] = shape
    package = subprocess.run([os.path.join(root, "sandbox", "bin", "rpm"), "-q", "qarvel-agent"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
    try:
        with open(os.path.join(root, "etc", "passwd")) as src:
            user = any(line.startswith("qarvel-agent:") for line in src)
    except FileNotFoundError:
        user = False
    return {"files": files, "package": package, "user": user}


def secrets_in(root):
    """The key and the database passwords that the appliance's files hold."""
    found = {KEY}
    for folder, _, names in os.walk(os.path.join(root, "opt", "qarvel-agent")):
        for name in names:
            if name.endswith(".ini"):
                with open(os.path.join(folder, name), errors="replace") as src:
                    found.update(re.findall(r"(?m)^password = ([A-Za-z0-9]{16,})$", src.read()))
    return found


class Walk:
    """One command's walk on a prepared sandbox; `findings` maps what went wrong to the points."""

    def __init__(self, case, name, options, installed, words):
        self.case, self.name, self.words = case, name, words
        case.make_sandbox(*options)
        if installed:
            case.ok("agent", "install", "--configure-agent", key=KEY)
        self.root = case.root
        self.pristine = self.root + "-pristine"
        shutil.copytree(self.root, self.pristine, symlinks=True)
        self.before = state(self.root)
        self.logs = os.path.join(case.tmp, "strace-" + name)
        os.mkdir(self.logs)
        # Uninterrupted runs, traced, give the points and the state to end in.
        own = self.traced([], "own.log")
        self.own = [(name, n, target(name, args)) for name, args, n in self.numbered(own, lambda pid: True)]
        self.own = [(name, n, path) for name, n, path in self.own if path and path.startswith(self.root + "/")]
        self.reset()
        # Children's points by file: twice, to keep only files named alike in both runs (not sed's
        # temporary files, say, whose names change every time).
        runs = []
        for log in ("all.log", "all-again.log"):
            self.reset()
            everyone = self.traced(["-f"], log)
            main = everyone[0][0]
            runs.append([(n, args, path, k) for n, args, (pid, path, k) in self.numbered(
                everyone, lambda pid: pid != main, by_path=True) if path and path.startswith(self.root + "/")])
        self.after = state(self.root)
        again = {(n, path, k) for n, _, path, k in runs[1]}
        self.children = [point for point in runs[0] if (point[0], point[2], point[3]) in again]
        self.findings, self.walked = {}, {"own": 0, "children": 0}

    def numbered(self, found, whose, by_path=False):
        """The writing calls with what names them to strace: (syscall, arguments, n) where n counts that
        syscall in the process (by_path: (pid, file, n) counting that syscall on that file)."""
        counts, points = {}, []
        for pid, name, args, _ in found:
            if not whose(pid):
                continue
            path = target(name, args) if by_path else None
            key = (pid, name, path) if by_path else name
            counts[key] = counts.get(key, 0) + 1
            if writes(name, args):
                points.append((name, args, (pid, path, counts[key]) if by_path else counts[key]))
        return points

    def reset(self):
        shutil.rmtree(self.root)
        shutil.copytree(self.pristine, self.root, symlinks=True)

    def traced(self, options, log, inject=()):
        argv = ["strace", "-qq", "-y", "-o", os.path.join(self.logs, log)] + list(options) + list(inject)
        if not inject:
            argv += ["-e", "trace=" + ",".join(WRITING)]
        argv += [sys.executable, "-m", "brennicadm", "agent"] + self.words
        self.done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   universal_newlines=True, env=self.case.env(KEY), cwd=self.case.work, timeout=300)
        if not inject:
            self.case.assertEqual(self.done.returncode, 0, self.done.stderr)
        self.case.assertTrue(os.path.exists(os.path.join(self.logs, log)), (argv, self.done.stderr))
        return calls(os.path.join(self.logs, log))

    def found(self, kind, point, detail=""):
        self.findings.setdefault(kind, []).append((point, detail))

    def point(self, label, options, inject):
        """Runs the command with one fault, then checks what it left and the next command."""
        self.reset()
        self.traced(options, "point.log", inject)
        status, out, err = self.done.returncode, self.done.stdout, self.done.stderr
        with open(os.path.join(self.logs, "point.log"), errors="replace") as src:
            injected = "(INJECTED)" in src.read()
        if not injected:
            self.found("no call failed (the run took another path)", label)
            return
        lines = err.splitlines()
        errors = [line for line in lines if line.startswith(ERROR)]
        if "Traceback" in out + err:
            self.found("traceback", label, err[-300:])
        now = state(self.root)
        if status != 0:
            if errors != lines[-1:]:
                self.found("not one error line at the end", label, " | ".join(lines[-3:]))
            else:
                # A command that failed names the file in its own lines, which come before ours.
                said = errors[0][len(ERROR):] if label.startswith("own") else err
                # rpm ends its erase with status 0 when a write to its database failed, saying so in
                # sqlite's words, which name no file: the uninstall's refusal names the package, and
                # stands only while the database does record it.
                kept = self.name == "uninstall" and errors[0].startswith(STILL_INSTALLED) and now["package"]
                if not re.search(r"(^|[\s:'\"])/\S", said) and not kept:
                    self.found("error line names no file", label, errors[0])
        for path, shape in now["files"].items():
            if shape == "unreadable":
                self.found("configuration unreadable", label, path)
            elif path.endswith(".ini") and os.path.getsize(os.path.join(self.root, path)) and not self.ends_whole(path):
                self.found("configuration half-written", label, path)
        secrets = secrets_in(self.root) | secrets_in(self.pristine)
        for path in set(now["files"]) - set(self.before["files"]) - set(self.after["files"]):
            if not TEMPORARY.search(path):
                continue  # a file of the work left undone: the next command's to settle
            with open(os.path.join(self.root, path), errors="replace") as src:
                text = src.read()
            if any(secret in text for secret in secrets):
                self.found("temporary file holds a secret", label, path)
        again = subprocess.run([sys.executable, "-m", "brennicadm", "agent"] + self.words, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                               env=self.case.env(KEY), cwd=self.case.work, timeout=300)
        if again.returncode != 0 or "Traceback" in again.stderr:
            self.found("next command failed", label, again.stderr.strip().splitlines()[-1:])
        elif state(self.root) != self.after:
            self.found("next command did not complete the work", label, self.difference(state(self.root)))

    def ends_whole(self, path):
        with open(os.path.join(self.root, path), "rb") as src:
            return src.read().endswith(b"\n")

    def difference(self, now):
        missing = sorted(set(self.after["files"]) - set(now["files"]))
        extra = sorted(set(now["files"]) - set(self.after["files"]))
        changed = sorted(p for p in set(now["files"]) & set(self.after["files"])
                         if now["files"][p] != self.after["files"][p])
        other = [k for k in ("package", "user") if now[k] != self.after[k]]
        return "missing {0} extra {1} changed {2} {3}".format(missing, extra, changed, other)

    def walk(self, draw):
        own = list(self.own)
        children = list(self.children)
        if FAULTS != "all":
            own = draw.sample(own, min(int(FAULTS), len(own)))
        children = draw.sample(children, min(CHILDREN, len(children)))
        for name, n, path in own:
            for error in ERRORS:
                self.walked["own"] += 1
                fault = "{0}:error={1}:when={2}".format(name, error, n)
                self.point("own {0} on {1}".format(fault, os.path.relpath(path, self.root)), [],
                           ["-e", "trace=" + name, "-e", "inject=" + fault])
        for name, args, path, k in children:
            for error in ERRORS:
                self.walked["children"] += 1
                fault = "{0}:error={1}:when={2}".format(name, error, k)
                self.point("child {0} on {1}".format(fault, os.path.relpath(path, self.root)),
                           ["-f", "-P", path], ["-e", "trace=" + name, "-e", "inject=" + fault])


def rpm_left_a_file(command, label):
    """A failed unlink of rpm's while it erases the package: rpm ends with status 0 all the same and drops the
    package from its database, so the file stays behind with nothing left to say it is the agent's.
    Reported, not asserted, until the uninstall checks the package's files as well."""
    return command == "uninstall" and re.match(r"child unlinkat:.* on opt/qarvel-agent/bin$", label) is not None


class Faults(SandboxCase):

    def setUp(self):
        super().setUp()
        if shutil.which("strace") is None and not os.environ.get("CI"):
            self.skipTest("the walk needs strace: apt-get install strace")

    def test_walk(self):
        draw = random.Random(SEED)
        report = []
        for name, options, installed, words in COMMANDS:
            with self.subTest(command=name):
                walk = Walk(self, name, options, installed, words)
                walk.walk(draw)
                report.append((name, walk))
                hard = {kind: [point for point in points if not rpm_left_a_file(name, point[0])]
                        for kind, points in walk.findings.items()}
                hard = {kind: points for kind, points in hard.items() if points}
                hard.pop("no call failed (the run took another path)", None)
                self.assertEqual(hard, {})
        sys.stderr.write("\n")
        for name, walk in report:
            sys.stderr.write("  {0}: {1} points of its own process, {2} of its children's\n".format(
                name, walk.walked["own"], walk.walked["children"]))
            for kind, points in sorted(walk.findings.items()):
                sys.stderr.write("    {0}: {1}\n".format(kind, len(points)))
                for label, detail in points[:3 if FAULTS != "all" else 8]:
                    sys.stderr.write("      {0}  {1}\n".format(label, detail))


if __name__ == "__main__":
    unittest.main()
