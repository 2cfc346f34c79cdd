"""File helpers of the monitoring package."""

import contextlib
import errno
import fcntl
import os
import re
import shutil
import stat
import sys
import tempfile

# The lock that the agent handlers hold across every rewrite of an agent INI file, in their state
# folder: a file that no other user can open, so none can hold it.
REWRITE_LOCK = "rewrite.lock"
# The agent handlers' state folder when their namespace names none, as they have it.
DEFAULT_STATE_DIR = "/var/lib/brennic-qarvel-agent"
AGENT_MODULE = "brennic.qarvel.handlers.agent"
# What tempfile puts after the prefix of a temporary file's name.
_RANDOM_PART = re.compile(r"[a-z0-9_]{8}")


def write_file(path, text, mode, owner=None):
    """Replace `path` with `text` at once: readers see the old file or the new one, never a part.
    `owner` is a (uid, gid) pair to give the new file; only root can. An OS error names `path`."""
    directory = os.path.dirname(path)
    prefix = "." + os.path.basename(path) + "."
    try:
        os.makedirs(directory, exist_ok=True)
        _remove_leftovers(directory, prefix)
        fd, tmp = tempfile.mkstemp(dir=directory, prefix=prefix)
    except OSError as exc:
        if exc.filename is None:
            raise OSError(exc.errno, exc.strerror, path) from None
        raise
    try:
        with os.fdopen(os.dup(fd), "w", newline="") as out:
            out.write(text)
            out.flush()
            os.fsync(out.fileno())  # on disk before it takes the name: a power cut leaves old or new
        os.chmod(tmp, mode)
        if owner is not None and os.geteuid() == 0:
            os.chown(tmp, *owner)
        os.replace(tmp, path)
    except BaseException as exc:
        # The text may hold a password: emptied first, so that a leftover that cannot be removed
        # holds nothing; but only while it is still the temporary, for a stop that lands just after
        # the rename would empty the file itself. The failure reported is the first one, naming the file.
        if _still_named(fd, tmp):
            for undo in (lambda: os.ftruncate(fd, 0), lambda: os.unlink(tmp)):
                try:
                    undo()
                except OSError:
                    pass
        if isinstance(exc, OSError) and exc.filename is None:  # a full disk on write or close
            raise OSError(exc.errno, exc.strerror, path) from None
        raise
    finally:
        os.close(fd)


def _still_named(fd, tmp):
    """Whether the open file `fd` still has the temporary name `tmp` (not yet renamed)."""
    try:
        named, opened = os.lstat(tmp), os.fstat(fd)
    except OSError:
        return False
    return (named.st_dev, named.st_ino) == (opened.st_dev, opened.st_ino)


def _remove_leftovers(directory, prefix):
    """The temporary files of earlier writes of this file that were killed before their rename (they
    may hold a password): regular files of ours named as write_file names them."""
    for name in os.listdir(directory):
        if not (name.startswith(prefix) and _RANDOM_PART.fullmatch(name[len(prefix):])):
            continue
        leftover = os.path.join(directory, name)
        try:
            info = os.lstat(leftover)
            if stat.S_ISREG(info.st_mode) and info.st_uid == os.geteuid():
                os.unlink(leftover)
        except FileNotFoundError:
            pass


def agent_state_dir():
    """The agent handlers' state folder, found as they find it when a command runs: the
    QARVEL_STATE_DIR of their namespace when it holds one, else their default. Until they are
    loaded, their namespace is to hold what the constants give it."""
    from brennic.qarvel.utilities import consts
    agent = sys.modules.get(AGENT_MODULE)
    return vars(agent if agent is not None else consts).get("QARVEL_STATE_DIR", DEFAULT_STATE_DIR)


@contextlib.contextmanager
def rewrite_lock():
    """Holds the agent INI files' rewrite lock for the block."""
    state_dir = agent_state_dir()
    folder = _private_folder(state_dir)
    try:
        try:
            fd = os.open(REWRITE_LOCK, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, 0o600,
                         dir_fd=folder)
        except OSError as exc:
            raise OSError(exc.errno, exc.strerror, os.path.join(state_dir, REWRITE_LOCK)) from None
    finally:
        os.close(folder)
    try:
        _check_ours(fd, os.path.join(state_dir, REWRITE_LOCK), stat.S_ISREG, 0o077)
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield
    finally:
        os.close(fd)  # which releases the lock


def _private_folder(path):
    """The agent handlers' state folder, opened; made 0700 when missing, as they make it."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    try:
        os.mkdir(path, 0o700)
    except FileExistsError:
        pass
    try:
        fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError:
        if os.path.islink(path):
            raise OSError(errno.EINVAL, "Is a symbolic link", path) from None
        raise
    try:
        _check_ours(fd, path, stat.S_ISDIR, 0o022)
    except BaseException:
        os.close(fd)
        raise
    return fd


def _check_ours(fd, path, kind, foreign_bits):
    info = os.fstat(fd)
    if not kind(info.st_mode):
        raise OSError(errno.EINVAL, "Not a regular file" if kind is stat.S_ISREG else "Not a directory", path)
    if info.st_uid != os.geteuid():
        raise OSError(errno.EINVAL, "Not owned by the effective user", path)
    if info.st_mode & foreign_bits:
        raise OSError(errno.EINVAL, "Open to group or others" if foreign_bits == 0o077 else
                      "Writable by group or others", path)


def stage_files(source_dir, target_dir):
    """Copy the tree `source_dir` into `target_dir`; returns the names staged (none when there is no
    source)."""
    if not os.path.isdir(source_dir):
        return []
    shutil.copytree(source_dir, target_dir, dirs_exist_ok=True)
    return sorted(os.listdir(source_dir))
