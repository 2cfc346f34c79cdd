"""The scratch folders of dry runs, and the scratch copy in one: one private folder of this user's for them all, each dry run a
folder in it that it holds a lock on while it lives, so that the next dry run removes what a dead one
left; removed with signals held back, so that no copy of a secret outlives its run."""

import errno
import fcntl
import hashlib
import os
import re
import shutil
import signal
import stat
import tempfile
import time
from typing import Any, Dict, List, Optional, Set, Tuple


# Scratch paths stand in for the appliance's in command lines: they need no quoting.
_PLAIN_PATH = re.compile(r"[A-Za-z0-9/._-]+")
# Where the scratch copies live: one folder of this user's, each dry run a folder in it that it holds
# a lock on while it lives, so that the next dry run removes what a dead one left.
_SCRATCH_PARENT = "qarvel-agent-dry-runs-{0}"
_ALIVE = "alive"
_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT)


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
    took) is raised once it is gone. Such a handler may run between any two steps here, and each step
    is done again until it is through: each can be done twice."""
    steps = [lambda: _remove_quietly(work), lambda: _let_go(work), lambda: _remove_parent(work)]
    stopped: Optional[BaseException] = None
    previous: Optional[Set[int]] = None
    while True:
        try:
            if previous is None:
                previous = signal.pthread_sigmask(signal.SIG_BLOCK, [])  # the mask as it is
            signal.pthread_sigmask(signal.SIG_BLOCK, _SIGNALS)
            while steps:
                steps[0]()
                del steps[0]
            signal.pthread_sigmask(signal.SIG_SETMASK, previous)
            break
        except BaseException as exc:  # a signal's handler: the secrets go first
            stopped = stopped or exc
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


# The scratch copy itself.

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
