"""The dry run of the agent's state-changing handlers: what a real run would do, shown before it is done.

    record = dry_run(args)      # args: the namespace a front end hands the handler, args.handler set
    print(record.render())

The module's own handler runs, in an interpreter of its own, where the names that the module looks up
when it runs are rebound in its namespace: the path constants of the files it writes or removes and its
state folder to a scratch copy of them; the two command runners to a recorder; every outside task that
changes the appliance to a note. Commands that only read and write files (cp, rm, sed -i, and wget
fetching the install script) run on the scratch copy, so that the steps after them see what they did;
any other command (the install script, the agent's own program, rpm, userdel) is recorded, not run. The
installed test answers as the appliance does, until the package's erase is recorded.

What comes back: the status a real run would exit with, the command lines in order, one unified diff for
each file the run would change, the notes, and the handler's log lines; secrets masked, every path shown
as the appliance's. The appliance's command lock is held (waited for as a real run waits) while the copy
is made and the handler runs.
"""

import argparse
import configparser
import difflib
import errno
import fcntl
import hashlib
import importlib
import json
import logging
import os
import re
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
from typing import Any, Dict, List, Optional, Sequence, Set, Tuple

from . import protocol
from .masking import Secrets
from .state import AgentState, agent_state
from .words import in_words, manifest_key

INTERRUPTED = 130
# The file constants that the scratch copy stands in for: each copied (the database is not: the
# module only removes it, and it may be large), and rebound in the module's namespace.
COPIED = ("QARVEL_USER_CONFIG_FILE", "QARVEL_CONFIG_FILE", "QARVEL_CRON")
NOT_COPIED = ("QARVEL_DB_FILE",)
FOLDERS = ("TMP_DIR",)
# The outside tasks that change the appliance, each a note instead; the text says what it would do.
NOTED = {
    "configure_metrics": "the agent's metrics would be configured from the agent configuration",
    "stage_custom_plugins": "the custom plugins would be staged",
    "stage_custom_countermeasures": "the custom countermeasures would be staged",
    "save_manifest_to_db": "{0} would be stored as the platform's manifest",
    "assign_sudoers": "the agent would be granted its sudo rights",
    "create_qarvel_repo_file": "the agent's package repository file would be written",
    "create_qarvel_cron": "the agent's cron entry would be installed",
}
# Scratch paths stand in for the appliance's in command lines: they need no quoting.
_PLAIN_PATH = re.compile(r"[A-Za-z0-9/._-]+")
# The tools whose effect is only on the files they name: run on the scratch copy when every file they
# write lies in it.
_FILE_TOOLS = {"cp": (), "rm": ("-f",), "sed": ("-i",), "wget": ("-O",)}
# Where the scratch copies live: one folder of this user's, each dry run a folder in it that it holds
# a lock on while it lives, so that the next dry run removes what a dead one left.
_SCRATCH_PARENT = "qarvel-agent-dry-runs-{0}"
_ALIVE = "alive"
_FS_IOC_GETFLAGS = 0x80086601
_IMMUTABLE, _APPEND_ONLY = 0x10, 0x20
_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT)


class DryRun:
    """What a real run of one command would do. `events` holds, in the order a real run acts, lists
    ["log", line], ["command", line, changes_the_appliance], ["diff", path, text], ["note", line] and
    ["output", line], the output of a file command that failed on the scratch copy."""

    def __init__(self, command: str, status: int, events: Sequence[Sequence[Any]], error: Optional[str] = None,
                 catalogue: Optional[Dict[str, str]] = None, exited: bool = False):
        self.command, self.status, self.error, self.exited = command, status, error, exited
        self.events = [tuple(event) for event in events]
        self.catalogue = dict(catalogue or {})
        # The agent as the run found it, once the lock was held; None when the run ended before.
        self.state: Optional[AgentState] = None
        # The key that an install would take (see wanted_key).
        self.wanted: Optional[str] = None

    @property
    def before(self) -> Dict[str, Any]:
        """The agent as the run found it: "installed", "configured", "same_key" (whether it is
        configured with the key the run takes; None when none is given or it is not configured) and
        "docker" (a container appliance)."""
        state = self.state
        if state is None:
            return {}
        same = None if self.wanted is None or not state.configured else state.has_key(self.wanted)
        return {"installed": state.installed, "configured": state.configured, "same_key": same,
                "docker": state.container}

    @property
    def commands(self) -> List[str]:
        """The command lines a real run would run, in order, secrets masked."""
        return [event[1] for event in self.events if event[0] == "command"]

    @property
    def diffs(self) -> List[Tuple[str, str]]:
        """(path, unified diff) of each file a real run would change, in order, secrets masked."""
        return [(event[1], event[2]) for event in self.events if event[0] == "diff"]

    @property
    def notes(self) -> List[str]:
        return [event[1] for event in self.events if event[0] == "note"]

    @property
    def messages(self) -> List[str]:
        """The handler's own log lines, without their level."""
        return [event[1].partition(": ")[2] for event in self.events if event[0] == "log"]

    @property
    def changed(self) -> bool:
        """Whether a real run would change the appliance: a file it writes, or a command that acts on
        the appliance beyond the files shown. An outside task that is noted counts for none: it
        mostly writes again what is there, which no dry run can tell."""
        return any(event[0] == "diff" or (event[0] == "command" and event[2]) for event in self.events)

    def render(self) -> str:
        """The dry run as a front end prints it."""
        lines = ["dry run of 'agent {0}': nothing on the appliance is changed; a real run would:".format(self.command)]
        for event in self.events:
            if event[0] == "command":
                lines.append("$ " + event[1])
            elif event[0] == "diff":
                lines.append(event[2].rstrip("\n"))
            elif event[0] == "note":
                lines.append("note: " + event[1])
            else:
                lines.append(event[1])
        if self.error is not None:
            lines.append("fail: " + self.error)
        lines.append("and exit with status {0}, {1}".format(
            self.status, "changing the appliance" if self.changed else "changing nothing"))
        return "\n".join(lines) + "\n"

    def __repr__(self) -> str:
        return "DryRun({0!r}, status={1}, changed={2})".format(self.command, self.status, self.changed)


def dry_run(args: Any, wait: Optional[float] = None, secrets: Optional[Secrets] = None) -> DryRun:
    """Dry-runs the handler `args.handler` (one that changes the appliance) with `args`; returns a
    DryRun. Nothing on the appliance is written and no command that changes it runs; the scratch copy
    is removed before this returns, also when a signal comes meanwhile. `wait`: the most seconds to
    wait for another command's lock, as in a real run."""
    handler = getattr(args, "handler", None)
    if not isinstance(handler, str) or handler not in protocol.CHANGING:
        raise ValueError("no dry run for {0!r}; one of: {1}".format(
            protocol.HANDLERS.get(str(handler), handler), ", ".join(protocol.HANDLERS[h] for h in protocol.CHANGING)))
    secrets = secrets if secrets is not None else Secrets()
    work = make_scratch()
    try:
        request = {
            "handler": handler,
            "args": {name: value for name, value in vars(args).items() if _plain_value(value)},
            "scratch": os.path.join(work, "root"),
            "wait": wait,
            "secrets": secrets.values,
        }
        answer = _in_child(request)
    finally:
        remove_scratch(work)
    for value in answer["secrets"]:
        secrets.add(value)
    record = DryRun(protocol.HANDLERS[handler], answer["status"], answer["events"], answer["error"],
                    answer["catalogue"], answer["exited"])
    if answer["state"] is not None:
        record.state = AgentState.from_json(answer["state"])
    record.wanted = wanted_key(args)
    return record


# The scratch folders.

def _scratch_parent() -> str:
    folder = tempfile.gettempdir()
    if not _PLAIN_PATH.fullmatch(os.path.abspath(folder)):
        folder = "/tmp"
    return os.path.join(folder, _SCRATCH_PARENT.format(os.geteuid()))


def make_scratch() -> str:
    """A new private scratch folder (0700, this user's, in a parent of this user's that nobody else
    can write), locked while this process lives; what dead dry runs left there is removed first."""
    parent = _scratch_parent()
    # The parent goes with its last dry run (see _remove_parent): held shared while a folder is made
    # in it, so that it is not removed under the making; made again when it went just before.
    for attempt in range(20):
        try:
            os.mkdir(parent, 0o700)
        except FileExistsError:
            pass
        held = os.open(parent, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
        try:
            fcntl.flock(held, fcntl.LOCK_SH)
            info = os.fstat(held)
            try:
                current = os.lstat(parent)
            except FileNotFoundError:
                continue  # removed meanwhile: again
            if (current.st_dev, current.st_ino) != (info.st_dev, info.st_ino):
                continue
            if info.st_uid != os.geteuid() or info.st_mode & 0o077:
                raise OSError(errno.EPERM, "not a private folder of this user's (another user's, or open to "
                                           "others); remove it", parent)
            remove_leftovers(parent)
            work = tempfile.mkdtemp(prefix="run-", dir=parent)
            break
        finally:
            os.close(held)
    else:
        raise OSError(errno.EAGAIN, "the scratch folders' parent kept going away", parent)
    # Locked before it has its name: whoever finds the name finds it locked while this run lives.
    alive = os.open(os.path.join(work, _ALIVE + ".new"), os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
    fcntl.flock(alive, fcntl.LOCK_EX)
    os.rename(os.path.join(work, _ALIVE + ".new"), os.path.join(work, _ALIVE))
    # Kept open (and locked) until the folder is removed; a dead process lets go of it.
    _alive_locks[work] = alive
    return work


_alive_locks: Dict[str, int] = {}


def remove_leftovers(parent: str) -> None:
    """Removes every scratch folder in `parent` whose dry run no longer lives."""
    for name in os.listdir(parent):
        try:
            _remove_if_dead(os.path.join(parent, name))
        except OSError:
            pass  # gone meanwhile: another dry run removed it


def _remove_if_dead(folder: str) -> None:
    try:
        alive = os.open(os.path.join(folder, _ALIVE), os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except FileNotFoundError:
        alive = None  # killed before it could lock: not yet, or never
    try:
        if alive is not None:
            try:
                fcntl.flock(alive, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                return  # a dry run that lives
        elif time.time() - os.lstat(folder).st_mtime < 60:
            return  # perhaps one that is just starting
        _remove_quietly(folder)
    finally:
        if alive is not None:
            os.close(alive)


def remove_scratch(work: str) -> None:
    """Removes the scratch folder `work` (and its parent, when no other dry run uses it), signals held
    back until it is gone; one whose handler raises meanwhile (run for a signal that another thread
    took) is raised once it is gone."""
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, _SIGNALS)
    stopped: Optional[BaseException] = None
    try:
        for step in (lambda: _remove_quietly(work), lambda: _let_go(work), lambda: _remove_parent(work)):
            while True:
                try:
                    step()
                    break
                except BaseException as exc:  # a signal's handler: the secrets go first
                    stopped = stopped or exc
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)
    if stopped is not None:
        raise stopped


def _let_go(work: str) -> None:
    alive = _alive_locks.pop(work, None)
    if alive is not None:
        os.close(alive)


def _remove_parent(work: str) -> None:
    parent = os.path.dirname(work)
    try:
        held = os.open(parent, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError:
        return
    try:
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)  # no dry run is making its folder in it
        os.rmdir(parent)
    except OSError:
        pass  # another dry run's folder is in it, or one is being made
    finally:
        os.close(held)


def _remove_quietly(folder: str) -> None:
    def writable(function: Any, path: str, excinfo: Any) -> None:
        # A copy of a file the appliance keeps read-only: its folder made writable, then again.
        try:
            os.chmod(os.path.dirname(path), 0o700)
            function(path)
        except OSError:
            pass

    shutil.rmtree(folder, onerror=writable)


def _plain_value(value: Any) -> bool:
    return value is None or isinstance(value, (str, bool, int, float))


# The child's first steps, before anything of ours can be imported: the signals that were held while
# it was started let go; the request read; the module search path made the caller's own.
_CHILD = """
import json, os, signal, sys
signal.pthread_sigmask(signal.SIG_UNBLOCK, [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT])
try:
    with os.fdopen(int(sys.argv[1])) as src:
        request = json.load(src)
except ValueError:  # the caller was stopped before it could ask: nothing to do
    sys.exit(1)
sys.path[:] = request["path"]
from qarvel_agent_tools.dryrun import _child
_child(request, sys.argv[2])
"""


def _search_path() -> Dict[str, Any]:
    """Where the caller finds the tools and the module: its module search path (its own standard
    library among it, which the child, the same interpreter, shares) and the search paths of the
    module's packages as the caller has them (an integrator may have joined a prefix to one). Handed
    in the request, never in the environment: every interpreter the child's commands start (a
    sandbox's tools, an install script's) would meet it there, another version's standard library."""
    path = [entry for entry in sys.path if entry]
    tools = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    if tools not in path:
        path.append(tools)
    packages = {}
    parts = protocol.AGENT_MODULE.split(".")[:-1]
    for depth in range(1, len(parts) + 1):
        package = sys.modules.get(".".join(parts[:depth]))
        if package is not None and hasattr(package, "__path__"):
            packages[package.__name__] = [os.fsdecode(entry) for entry in package.__path__]
    return {"path": path, "packages": packages}


def _in_child(request: Dict[str, Any]) -> Dict[str, Any]:
    """Runs the handler in an interpreter of its own, in a process group of its own with what it
    starts; the request and the answer go through pipes, so that no secret is written to disk or shown
    in the process list. Stopped (a signal, as the caller handles it), the dry run ends the whole group
    before it lets the stop through: nothing of it outlives it."""
    request = dict(request, **_search_path())
    request_read, request_write = os.pipe()
    answer_read, answer_write = os.pipe()
    open_fds = [request_read, request_write, answer_read, answer_write]
    interactive = bool(request["args"].get("interactive"))
    # Held from before the fork until the child is known: one that comes meanwhile acts once it is, so
    # that the group is ended; the child lets them go first thing.
    held = signal.pthread_sigmask(signal.SIG_BLOCK, _SIGNALS)
    try:
        child = subprocess.Popen(
            [sys.executable, "-c", _CHILD, str(request_read), str(answer_write)],
            pass_fds=(request_read, answer_write), start_new_session=True,
            stdin=None if interactive else subprocess.DEVNULL,
            stdout=None if interactive else subprocess.DEVNULL)
        try:
            signal.pthread_sigmask(signal.SIG_SETMASK, held)
            for fd in (request_read, answer_write):
                open_fds.remove(fd)
                os.close(fd)
            open_fds.remove(request_write)
            with os.fdopen(request_write, "w") as out:
                json.dump(request, out)
            open_fds.remove(answer_read)
            with os.fdopen(answer_read) as src:
                answer = src.read()
            child.wait()
        except BaseException:
            signal.pthread_sigmask(signal.SIG_BLOCK, _SIGNALS)
            _end_group(child)
            raise
    finally:
        for fd in open_fds:
            os.close(fd)
        signal.pthread_sigmask(signal.SIG_SETMASK, held)
    if not answer:
        raise RuntimeError("the dry run of 'agent {0}' ended with status {1} before it could report".format(
            protocol.HANDLERS[request["handler"]], child.returncode))
    return json.loads(answer)


def _end_group(child: "subprocess.Popen[Any]") -> None:
    """Ends the child and every command of its process group, and waits until none of them runs."""
    try:
        os.killpg(child.pid, signal.SIGKILL)
    except OSError:
        pass  # all gone already
    child.wait()
    deadline = time.monotonic() + 10
    while _group_runs(child.pid) and time.monotonic() < deadline:
        time.sleep(0.01)


def _group_runs(group: int) -> bool:
    """Whether a process of process group `group` runs (a zombie, which its new parent reaps, does not)."""
    try:
        names = os.listdir("/proc")
    except OSError:
        return False
    for name in names:
        if not name.isdigit():
            continue
        try:
            with open("/proc/{0}/stat".format(name), "rb") as src:
                fields = src.read().rpartition(b")")[2].split()
        except OSError:
            continue  # gone meanwhile
        if len(fields) > 2 and fields[2] == str(group).encode() and fields[0] != b"Z":
            return True
    return False


# The child's side.

class _Scratch:
    """The scratch copy: a mirror of the appliance's paths under one folder, and what each file was at
    the start; files are compared by digest as the run goes, read whole only for the diffs."""

    def __init__(self, scratch: str):
        self.scratch = scratch
        self.start: Dict[str, Any] = {}
        self.last: Dict[str, Any] = {}
        self.order: List[str] = []
        self.begun = False
        self.state = ""
        # Files that a command shown but not run writes (the install script's main configuration): the
        # copy is as that command leaves it, for the steps after it, and no diff of them is shown.
        self.hidden: Set[str] = set()

    def of(self, path: str) -> str:
        """The scratch copy's path for the appliance's `path`."""
        return self.scratch + os.path.abspath(path)

    def real(self, text: str) -> str:
        """`text` with the scratch copy's paths written as the appliance's."""
        return text.replace(self.scratch + "/", "/")

    def real_bytes(self, data: bytes) -> bytes:
        return data.replace(os.fsencode(self.scratch) + b"/", b"/")

    def inside(self, path: str) -> bool:
        resolved = os.path.realpath(path)
        return resolved == self.scratch or resolved.startswith(self.scratch + "/")

    def snapshot(self) -> Dict[str, Any]:
        files = {}
        for folder, folders, names in os.walk(self.scratch):
            for name in names:
                path = os.path.join(folder, name)
                if path.startswith(self.state + "/"):
                    continue  # the handler's own bookkeeping: no change of the appliance
                try:
                    info = os.lstat(path)
                    if stat.S_ISLNK(info.st_mode):
                        files[path] = (stat.S_IFMT(info.st_mode), os.readlink(path))
                    elif stat.S_ISREG(info.st_mode):
                        digest = hashlib.sha256()
                        with open(path, "rb") as src:
                            for block in iter(lambda: src.read(1 << 16), b""):
                                digest.update(block)
                        files[path] = (info.st_mode, digest.hexdigest())
                    else:
                        files[path] = (info.st_mode, "")
                except OSError:
                    continue
        return files

    def begin(self, state: str) -> None:
        self.state = state
        self.begun = True
        self.start = self.last = self.snapshot()
        self.start_content = {path: _content(path) for path in self.start}

    def changed(self, events: List[List[Any]]) -> None:
        """Notes, as a "diff" event, each file that changes for the first time since the last look."""
        if not self.begun:
            return
        now = self.snapshot()
        for path in sorted(set(now) | set(self.last)):
            if now.get(path) != self.last.get(path) and path not in self.order and path not in self.hidden:
                self.order.append(path)
                events.append(["diff", path])
        self.last = now


def _content(path: str) -> Optional[Tuple[int, bytes]]:
    try:
        info = os.lstat(path)
        if stat.S_ISLNK(info.st_mode):
            return stat.S_IFMT(info.st_mode), os.fsencode(os.readlink(path))
        if stat.S_ISREG(info.st_mode):
            with open(path, "rb") as src:
                return info.st_mode, src.read()
        return info.st_mode, b""
    except OSError:
        return None


def file_diff(path: str, before: Optional[Tuple[int, bytes]], after: Optional[Tuple[int, bytes]]) -> str:
    """The unified diff of the file `path` from `before` to `after`, each None (no file) or a pair
    (st_mode, content bytes); a change of permission bits is shown as git shows it. Lines break at
    line feeds only, as the files' readers break them."""
    head = []
    if before is None and after is not None:
        head.append("new file mode {0:04o}".format(stat.S_IMODE(after[0])))
    elif after is None and before is not None:
        head.append("deleted file mode {0:04o}".format(stat.S_IMODE(before[0])))
    elif before is not None and after is not None and stat.S_IMODE(before[0]) != stat.S_IMODE(after[0]):
        head += ["old mode {0:04o}".format(stat.S_IMODE(before[0])), "new mode {0:04o}".format(stat.S_IMODE(after[0]))]
    old = before[1] if before else b""
    new = after[1] if after else b""
    from_name = path if before else "/dev/null"
    to_name = path if after else "/dev/null"
    if b"\0" in old or b"\0" in new:
        head.append("Binary files {0} and {1} differ".format(from_name, to_name))
        return "\n".join(head) + "\n"
    body = difflib.unified_diff(_lines(old), _lines(new), from_name, to_name, lineterm="\n")
    return "".join(line + "\n" for line in head) + "".join(body)


def _lines(data: bytes) -> List[str]:
    lines = [line + "\n" for line in data.decode("utf-8", "replace").split("\n")]
    if lines[-1] == "\n":
        lines.pop()  # the text ended with a line feed: no further line
    else:
        lines[-1] = lines[-1][:-1] + "\n\\ No newline at end of file\n"
    return lines


def _simple_words(cmd: str) -> Optional[List[str]]:
    """The words of `cmd` when it is one simple command that a shell runs without expanding anything
    (no operator, substitution, parameter, glob or comment outside single quotes), else None."""
    quote = None
    i = 0
    while i < len(cmd):
        c, after = cmd[i], cmd[i + 1:i + 2]
        if quote == "'":
            if c == "'":
                quote = None
        elif c == "`" or (c == "$" and after and (after.isalnum() or after in "({_@*#?!$-")):
            return None
        elif c == "\\":
            if quote == '"' and after in ("$", "`", "\n"):
                return None  # the shell and a word splitter read these two differently
            i += 1
        elif quote == '"':
            if c == '"':
                quote = None
        elif c in "'\"":
            quote = c
        elif c in ";&|<>()*?[~#\n":
            return None
        i += 1
    if quote is not None:
        return None
    try:
        return shlex.split(cmd) or None
    except ValueError:
        return None


class _Output:
    """What a command run on the scratch copy printed."""

    def __init__(self):
        self.text = ""

    def write(self, text: str) -> int:
        self.text += text
        return len(text)

    def flush(self) -> None:
        pass

    def fileno(self) -> int:
        raise OSError(errno.EBADF, "no file descriptor")


class _Runner:
    """The two command runners of the appliance, recording instead of running."""

    def __init__(self, child: "_Child", temp_dir: str, runners: Optional[Dict[str, Any]] = None):
        self.child, self.temp_dir = child, temp_dir
        self.runners = runners or {}
        self.scratch = child.scratch
        self.erased = False  # whether the package's erase was recorded: it is not installed after it
        # Whether the install script was recorded: it is taken to have done what the install checks of
        # it (the package in; the main configuration `main_config` made from the user configuration
        # `user_config` with the key under `key_name`).
        self.script_taken = False
        self.main_config: Optional[str] = None
        self.user_config: Optional[str] = None
        self.key_name = "customer_key"

    def execute_cmd(self, cmd: str, best_effort: bool = False, logger: Any = None) -> int:
        return self._command(cmd, best_effort, "execute_cmd")

    def run_with_tee(self, cmd: str) -> int:
        return self._command(cmd, False, "run_with_tee")

    def _command(self, cmd: str, best_effort: bool, via: str) -> Any:
        words = _simple_words(cmd)
        for word in _key_words(words or []):
            self.child.secrets.add(word)
        shown = self.child.shown(cmd)
        on_scratch = words is not None and self._on_scratch(words)
        events = self.child.events
        events.append(["command", shown, not on_scratch])
        self.erased = self.erased or (words or [])[:2] == ["rpm", "-e"]
        if not on_scratch:
            fetched = [word for word in (words or [])[1:] if self._in_temp_dir(word)]
            if fetched:
                events.append(["note", "not run: the install script {0} would install the agent's package; "
                                       "the steps below go on as if it had succeeded".format(
                                           self.scratch.real(fetched[0]))])
                self._as_the_script_leaves_it(_key_words(words or []))
            return 0
        # Run by the appliance's own runner, as a real run runs it (its environment, its failure), its
        # output kept for the record: it writes only in the scratch copy.
        runner = self.runners["run_with_tee" if via == "run_with_tee" else "execute_cmd"]
        output = _Output()
        saved = sys.stdout, sys.stderr
        sys.stdout = sys.stderr = output  # type: ignore[assignment]
        try:
            if via == "run_with_tee":
                status = runner(cmd)
            elif best_effort:
                status = runner(cmd, True, logger=self.child.logger)
            else:
                status = runner(cmd, logger=self.child.logger)
        except Exception:
            self.child.output(output.text)
            raise
        finally:
            sys.stdout, sys.stderr = saved
            self.scratch.changed(events)
        if status:
            self.child.output(output.text)
        return status

    def _as_the_script_leaves_it(self, keys: List[str]) -> None:
        self.script_taken = True
        if not keys or not self.main_config or not self.user_config:
            return
        parser = configparser.ConfigParser(interpolation=None)
        try:
            parser.read(self.user_config, encoding="utf-8")
        except (configparser.Error, UnicodeError):
            return  # the script would fail on it, which the dry run cannot tell
        if not parser.has_section("agent"):
            parser.add_section("agent")
        parser.set("agent", self.key_name, keys[0])
        self.scratch.hidden.add(self.main_config)
        os.makedirs(os.path.dirname(self.main_config), exist_ok=True)
        with open(self.main_config, "w", encoding="utf-8") as out:
            parser.write(out)

    def _on_scratch(self, words: List[str]) -> bool:
        """Whether the command only reads files and writes files of the scratch copy: one of the file
        tools, with the options the handlers give it and nothing else, every file it writes in the copy."""
        tool, rest = words[0], words[1:]
        if tool not in _FILE_TOOLS:
            return False
        options = [word for word in rest if word.startswith("-")]
        operands = [word for word in rest if not word.startswith("-")]
        if any(option not in _FILE_TOOLS[tool] for option in options):
            return False
        if tool == "wget":
            written = [rest[i + 1] for i, word in enumerate(rest[:-1]) if word == "-O"]
        elif tool == "sed":
            written = operands[1:] if "-i" in options else []
        elif tool == "cp":
            written = operands[-1:] if len(operands) == 2 else []
        else:
            written = operands
        return bool(written) and all(self.scratch.inside(path) for path in written)

    def _in_temp_dir(self, word: str) -> bool:
        return self.scratch.inside(word) and (word == self.temp_dir or word.startswith(self.temp_dir + "/"))


def _key_words(words: List[str]) -> List[str]:
    return [words[i + 1] for i, word in enumerate(words[:-1]) if word == "--customer-key"] + \
        [word.partition("=")[2] for word in words if word.startswith("--customer-key=")]


class _Capture:
    """The module's logger in the dry run: its lines kept in the record, in the form a console shows
    them; nothing goes to the appliance's log."""

    def __init__(self, child: "_Child"):
        self.child = child

    def _keep(self, level: str, message: Any, *args: Any) -> None:
        text = str(message) % args if args else str(message)
        self.child.events.append(["log", "{0}: {1}".format(level, self.child.shown(text))])
        self.child.scratch.changed(self.child.events)

    def info(self, message: Any, *args: Any, **kwargs: Any) -> None:
        self._keep("INFO", message, *args)

    def warning(self, message: Any, *args: Any, **kwargs: Any) -> None:
        self._keep("WARNING", message, *args)

    def error(self, message: Any, *args: Any, **kwargs: Any) -> None:
        self._keep("ERROR", message, *args)

    def debug(self, message: Any, *args: Any, **kwargs: Any) -> None:
        pass  # the log file's alone

    def __getattr__(self, name: str) -> Any:
        return getattr(logging.getLogger(protocol.AGENT_MODULE + ".dry-run"), name)


class _Child:
    """The dry run's own interpreter: the handler, run with its namespace rebound to the scratch copy."""

    def __init__(self, request: Dict[str, Any]):
        self.request = request
        self.events: List[List[Any]] = []
        self.secrets = Secrets(request["secrets"])
        self.scratch = _Scratch(request["scratch"])
        self.exited = False
        self.catalogue: Dict[str, str] = {}
        self.before: Optional[AgentState] = None

    def shown(self, text: str) -> str:
        return self.secrets.mask(self.scratch.real(text))

    def note(self, text: str) -> None:
        self.events.append(["note", self.shown(text)])

    def output(self, text: str) -> None:
        for line in text.splitlines():
            self.events.append(["output", self.shown(line)])

    def run(self) -> Dict[str, Any]:
        args = argparse.Namespace(**self.request["args"])
        status, error = 0, None
        try:
            namespace = self.load()
            self.catalogue = {name: value for name, value in namespace.items()
                              if name.startswith("MSG_") and isinstance(value, str)}
            lock = self.take_lock(namespace)
            try:
                self.prepare(namespace, args)
                namespace[self.request["handler"]](args)
            finally:
                if lock is not None:
                    os.close(lock)
        except SystemExit as exc:
            self.exited = True
            if isinstance(exc.code, (int, type(None))):
                status = exc.code or 0
            else:
                status, error = 1, str(exc.code)
        except KeyboardInterrupt:
            status, error = INTERRUPTED, "interrupted"
        except _GaveUp as exc:
            status, error = 1, str(exc)
        except Exception as exc:  # what a front end would report of it, in its words
            status, error = 1, in_words(exc)
        self.scratch.changed(self.events)
        return {"status": status, "events": self.result_events(), "exited": self.exited,
                "error": None if error is None else self.shown(error), "catalogue": self.catalogue,
                "secrets": self.secrets.values,
                "state": None if self.before is None else self.before.as_json(key=True)}

    def load(self) -> Dict[str, Any]:
        """The module, imported as the platform imports it; its logger made by the platform's factory
        is replaced by one of the dry run's own before start-up, so that the appliance's log is not
        touched."""
        config = importlib.import_module("brennic.qarvel.utilities.config")
        setattr(config, "get_qarvel_logger", lambda name: _Capture(self))
        # The module's packages search where the caller's do.
        for name, path in self.request["packages"].items():
            package = importlib.import_module(name)
            for entry in path:
                if entry not in package.__path__:
                    package.__path__.append(entry)
        return vars(importlib.import_module(protocol.AGENT_MODULE))

    def take_lock(self, namespace: Dict[str, Any]) -> Optional[int]:
        """The appliance's command lock, held while the copy is made and the handler runs: a command
        that runs is waited for as a real run would wait (for at most `wait` seconds), and none starts
        half-way through. Nothing is made: where no command ever ran there is no lock to wait for."""
        folder = protocol.state_folder(namespace)
        path = os.path.join(folder, protocol.LOCK_FILE)
        try:
            fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
        except (FileNotFoundError, NotADirectoryError):
            return None
        try:
            info = os.fstat(fd)
            if not stat.S_ISREG(info.st_mode) or info.st_uid != os.geteuid() or info.st_mode & 0o077:
                raise OSError(errno.EINVAL, "Not the agent commands' own (another user's, a link, or open to others)",
                              path)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                holder = protocol.lock_holder(folder)
                sys.stderr.write("INFO: {0}\n".format(protocol.WAITING_LINE.format(
                    path, holder or protocol.HOLDER_UNKNOWN)))
                sys.stderr.flush()
                self.wait_for(fd, path, folder)
            return fd
        except BaseException:
            os.close(fd)
            raise

    def wait_for(self, fd: int, path: str, folder: str) -> None:
        wait = self.request["wait"]
        deadline = None if wait is None else time.monotonic() + wait
        while True:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return
            except BlockingIOError:
                pass
            if deadline is not None and time.monotonic() >= deadline:
                holder = protocol.lock_holder(folder)
                raise _GaveUp(protocol.GAVE_UP.format(wait, holder or protocol.HOLDER_UNKNOWN, path))
            time.sleep(0.01)

    def prepare(self, namespace: Dict[str, Any], args: Any) -> None:
        """Copies what the handler writes to the scratch copy and rebinds the module's names to it."""
        scratch = self.scratch
        os.makedirs(scratch.scratch, 0o700)
        real_state = protocol.state_folder(namespace)
        state = scratch.of(real_state)
        _make_folders(real_state, state)
        os.chmod(state, 0o700)
        pending = os.path.join(real_state, protocol.RECORD_FILE)
        if os.path.isfile(pending):
            shutil.copy2(pending, os.path.join(state, protocol.RECORD_FILE))
        rebound = {protocol.STATE_DIR_NAME: state}
        for name in COPIED + NOT_COPIED + FOLDERS:
            real = namespace.get(name)
            if not isinstance(real, str):
                continue
            rebound[name] = scratch.of(real)
            if name in COPIED:
                self.copy(real)
            else:
                _make_folders(os.path.dirname(real), os.path.dirname(scratch.of(real)))
            if name in FOLDERS and os.path.isdir(real):
                _make_folders(real, scratch.of(real))
            if name in NOT_COPIED and os.path.lexists(real):
                self.note("{0} is not copied: what a real run does to it shows in the command lines".format(real))
        self.gather_secrets(namespace, args)
        installed = bool(namespace["is_agent_installed"]())
        self.before = _agent_before(namespace, installed, args)
        self.secrets.add(self.before.key)
        runner = _Runner(self, rebound.get("TMP_DIR", ""),
                         {name: namespace[name] for name in ("execute_cmd", "run_with_tee") if name in namespace})
        self.logger = _Capture(self)
        runner.main_config = rebound.get("QARVEL_CONFIG_FILE")
        runner.user_config = rebound.get("QARVEL_USER_CONFIG_FILE")
        runner.key_name = str(namespace.get("CONFIG_KEY_CUSTOMER", "customer_key"))
        for name in list(namespace):
            value = namespace[name]
            if name.startswith("_") or isinstance(value, type) or not callable(value):
                continue
            namespace[name] = self.watched(self.stand_in(name, value))
        namespace.update(rebound)
        namespace.update(execute_cmd=self.watched(runner.execute_cmd), run_with_tee=self.watched(runner.run_with_tee),
                         is_agent_installed=self.watched(
                             lambda: (installed or runner.script_taken) and not runner.erased),
                         logger=self.logger)
        scratch.begin(state)

    def copy(self, path: str) -> None:
        """Copies the appliance's file `path` into the scratch copy: a link as a link to the copy of
        the file it names, so that a write through it changes the copy of the file a real run would
        change; a file the real run could not write named in a note."""
        scratch = self.scratch
        target = scratch.of(path)
        if os.path.lexists(target):
            return
        _make_folders(os.path.dirname(path), os.path.dirname(target))
        if os.path.islink(path):
            named = os.path.realpath(path)
            if os.path.exists(named):
                self.copy(named)
            os.symlink(scratch.of(named), target)
            return
        try:
            info = os.stat(path)
        except OSError:
            return  # missing, or a dangling link: nothing a real run could read either
        if stat.S_ISREG(info.st_mode):
            shutil.copy2(path, target)
            self.note_unwritable(path)
        elif stat.S_ISFIFO(info.st_mode):
            os.mkfifo(target, stat.S_IMODE(info.st_mode))  # refused by the handlers as it is on the appliance

    def note_unwritable(self, path: str) -> None:
        reason = None
        try:
            if os.statvfs(path).f_flag & os.ST_RDONLY:
                reason = "is on a read-only mount"
            else:
                fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
                try:
                    flags = bytearray(4)
                    fcntl.ioctl(fd, _FS_IOC_GETFLAGS, flags)
                    value = int.from_bytes(flags, sys.byteorder)
                    if value & _IMMUTABLE:
                        reason = "is immutable"
                    elif value & _APPEND_ONLY:
                        reason = "is append-only"
                finally:
                    os.close(fd)
        except OSError:
            return  # a file system without such flags
        if reason is not None:
            self.note("{0} {1}: a real run that writes, replaces or removes it fails there".format(path, reason))

    def gather_secrets(self, namespace: Dict[str, Any], args: Any) -> None:
        # The keys and passwords in the files the run starts from, and the key of the input manifest.
        self.secrets.add(getattr(args, "customer_key", None))
        manifest = getattr(args, "input_manifest", None)
        paths = [namespace.get(name) for name in ("QARVEL_USER_CONFIG_FILE", "QARVEL_CONFIG_FILE")]
        # The placeholders that population replaces are no secret.
        placeholders = {namespace.get("PLACEHOLDER_PG"), namespace.get("PLACEHOLDER_IS_EXTN_SME")}
        for path in [p for p in paths if isinstance(p, str)] + ([manifest] if manifest else []):
            if not os.path.isfile(path) or os.path.getsize(path) > (1 << 24):
                continue
            parser = configparser.ConfigParser(interpolation=None)
            try:
                parser.read(path, encoding="utf-8-sig")
            except (configparser.Error, OSError, UnicodeError):
                continue
            for section in parser.sections():
                for key, value in parser.items(section):
                    if (key == "customer_key" or "password" in key) and value not in placeholders:
                        self.secrets.add(value)
        if manifest and os.path.isfile(manifest):
            try:
                self.secrets.add(manifest_key(manifest))
            except (configparser.Error, OSError, UnicodeError):
                pass

    def stand_in(self, name: str, function: Any) -> Any:
        """What the dry run calls in place of the outside function `name`."""
        scratch = self.scratch
        if name in NOTED:
            def noted(*args: Any, **kwargs: Any) -> None:
                self.note("not run: " + NOTED[name].format(*[self.scratch.real(str(a)) for a in args]) +
                          " ({0})".format(name))
            return noted
        if name == "generate_random_password":
            def password() -> Any:
                value = function()
                self.secrets.add(value)
                return value
            return password
        if name == "get_manifest_from_db":
            def manifest() -> Any:
                value = function()
                try:
                    self.secrets.add(value["postgresql"]["password"])
                except (KeyError, TypeError, IndexError):
                    pass
                return value
            return manifest
        if name == "replace_placeholder":
            def replace(token: str, value: str, path: str) -> None:
                if not scratch.inside(path):
                    self.note("not run: {0} would be replaced in {1} (replace_placeholder)".format(token, path))
                    return
                with open(path, newline="") as src:
                    text = src.read()
                with open(path, "w", newline="") as out:
                    out.write(text.replace(token, value))
            return replace
        if name == "create_temp_dir":
            def create(path: str) -> str:
                if scratch.inside(os.path.dirname(path)):
                    shutil.rmtree(path, True)
                    os.makedirs(path, 0o700)
                return path
            return create
        if name == "cleanup_temp_dir":
            def cleanup(path: str) -> None:
                if scratch.inside(path):
                    shutil.rmtree(path, True)
            return cleanup
        if name == "assign_perms":
            def perms(path: str, account: str) -> Any:
                if scratch.inside(path):
                    return function(path, account)
                self.note("not run: the permissions of {0} would be set for {1} (assign_perms)".format(path, account))
                return None
            return perms
        return function

    def watched(self, function: Any) -> Any:
        # Every step the handler takes is followed by a look at the scratch copy, so that each diff
        # comes where its file first changes.
        def watched(*args: Any, **kwargs: Any) -> Any:
            try:
                return function(*args, **kwargs)
            finally:
                self.scratch.changed(self.events)

        watched.__name__ = getattr(function, "__name__", "watched")
        return watched

    def result_events(self) -> List[List[Any]]:
        """The events, each file's place holding its diff from the start to the end (a file that came
        back to what it was has none), in the appliance's paths, secrets masked and numbered, so that
        a changed secret shows as changed."""
        scratch = self.scratch
        result = []
        for event in self.events:
            if event[0] == "diff":
                before = getattr(scratch, "start_content", {}).get(event[1])
                after = _content(event[1])
                before = None if before is None else (before[0], scratch.real_bytes(before[1]))
                after = None if after is None else (after[0], scratch.real_bytes(after[1]))
                if before == after:
                    continue
                path = scratch.real(event[1])
                event = ["diff", path, self.secrets.mask_numbered(file_diff(path, before, after))]
            result.append(event)
        return result


class _GaveUp(RuntimeError):
    pass


def _agent_before(namespace: Dict[str, Any], installed: bool, args: Any) -> AgentState:
    """The agent as the run finds it, with the lock held by the run itself: installed as the test
    answered before the run rebound it."""
    return agent_state(dict(namespace, is_agent_installed=lambda: installed), held_here=True)


def wanted_key(args: Any) -> Optional[str]:
    """The key that an install with `args` takes: the input manifest's first (None when none is
    given, or the manifest cannot be read)."""
    manifest = getattr(args, "input_manifest", None)
    if manifest and os.path.isfile(manifest):
        try:
            key = manifest_key(manifest)
        except (configparser.Error, OSError, UnicodeError):
            key = None
        if key is not None:
            return key
    return getattr(args, "customer_key", None)


def _make_folders(source: str, target: str) -> None:
    # The folders above a copied file too, with the modes the appliance's have.
    missing = []
    while not os.path.isdir(target):
        missing.append((source, target))
        source, target = os.path.dirname(source), os.path.dirname(target)
    for source, target in reversed(missing):
        os.mkdir(target)
        try:
            shutil.copymode(source, target)
            os.chmod(target, os.stat(target).st_mode | stat.S_IRWXU)
        except OSError:
            pass


def _child(request: Dict[str, Any], answer_fd: str) -> None:
    answer = _Child(request).run()
    with os.fdopen(int(answer_fd), "w") as out:
        json.dump(answer, out)
