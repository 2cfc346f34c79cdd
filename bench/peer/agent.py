"""The agent module written in Python, for the benchmark to measure the compiled module against.

It does what the compiled module does, step for step, with the same safeguards (the command lock and
its record of unfinished work, finished by the next command; every operator value and path as one
shell word; the stripped customer key and its refusals; the checks after the erase, the install and
the clean-up; the guarded INI rewrite and its read-back checks; the install script's private folder
and digest), written as plain Python, and is loaded under the same dotted name over the same
stand-ins.
"""

from brennic.commonlibs.utils import execute_cmd, is_enterprise_instance, get_certificate_cn, get_mq_config, \
    is_docker
from brennic.qarvel.utilities.consts import *
from brennic.qarvel.utilities.message_constants import *
from brennic.qarvel.utilities.config import qarvel_config
from brennic.qarvel.handlers.metrics import configure_metrics, get_nginx_cert_path
from brennic.qarvel.utilities.utils import *
from brennic.qarvel.handlers.plugins import stage_custom_plugins
from brennic.qarvel.handlers.countermeasures import stage_custom_countermeasures
from brennic.qarvel.utilities.config import get_qarvel_logger
from brennic.commonlibs.utils import GenericConfigReader
from brennic.qarvel.handlers.shared_data import get_manifest_from_db, save_manifest_to_db

logger = get_qarvel_logger(__name__)

import sys
import json
import os
import configparser

sys.path.append("/opt/brennic/scripts/")
from brennicadm.utils import take_choice_input

PLACEHOLDER_PG = "@@PASSWORD_QARVEL_PG@@"
PLACEHOLDER_IS_EXTN_SME = "@@IS_EXTERNAL_SME@@"

import builtins as _builtins
import errno as _errno
import fcntl as _fcntl
import hashlib as _hashlib
import io as _io
import itertools as _itertools
import random as _random
import re as _re
import stat as _stat
import threading as _threading
from types import SimpleNamespace as _SimpleNamespace

_PATH_MARKS = _re.compile(r"[A-Za-z0-9/._-]+").fullmatch
_KEY_MARKS = _re.compile(r"[A-Za-z0-9._-]+").fullmatch
_URL_MARKS = _re.compile(r"[A-Za-z0-9/._:@%+=,-]+").fullmatch
_REFUSED_KEY = _re.compile("[\r\n\0\ud800-\udfff]").search
_SURROGATE = _re.compile("[\ud800-\udfff]").search
_RANDOM_PART = _re.compile(rb"[A-Za-z0-9]{6}").fullmatch
_DIGITS = _re.compile("[0-9]+").fullmatch
_ALPHANUMERIC = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
_temporary_names = _random.Random()

_COMMAND_LOCK_WAIT = "Waiting for another agent command to finish: {1} holds the lock on {0}"
_NO_CUSTOMER_KEY = "No customer key was given; nothing was installed"
_LONG_CUSTOMER_KEY = "The customer key is longer than 4096 bytes, the most that a key may hold; nothing was installed"
_REFUSED_CUSTOMER_KEY = ("The customer key holds a line break, a NUL or characters that cannot be encoded; nothing "
                         "was installed")


def _shell_word(value, plain=_KEY_MARKS):
    if not isinstance(value, str):
        return value
    if plain(value):
        return value
    return "'" + value.replace("'", "'\\''") + "'"


def _shell_path(value, plain=_PATH_MARKS):
    if not isinstance(value, str):
        return value
    if value.startswith("-"):
        value = "./" + value
    if plain(value):
        return value
    return "'" + value.replace("'", "'\\''") + "'"


def _os_error(number, filename):
    return OSError(number, os.strerror(number), filename)


class _Refused(OSError):
    """A file that is there but must not be used; its strerror says why."""

    def __init__(self, reason, filename=None):
        super().__init__(_errno.EINVAL, reason, filename)


def _final_target(path):
    for _ in range(40):
        try:
            if not _stat.S_ISLNK(os.lstat(path).st_mode):
                return path
            link = os.readlink(path)
        except OSError:
            return path
        path = link if link.startswith(b"/") else _directory_of(path) + b"/" + link
    return b""


def _directory_of(path):
    slash = path.rfind(b"/")
    return b"." if slash < 0 else b"/" if slash == 0 else path[:slash]


def _temporary_prefix(base):
    """The start of the temporary files' names of rewrites of `base`; six random characters follow."""
    digest = 14695981039346656037
    for c in base:
        digest = ((digest ^ c) * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return b"." + base[:32] + b"." + b"%016x" % digest + b"~"


def _write_all(fd, data):
    data = memoryview(data)
    while data:
        data = data[os.write(fd, data):]


def _current_umask():
    mask = os.umask(0o22)
    os.umask(mask)
    return mask


_held = _threading.local()

# The handlers' own folder: their locks and the record of unfinished work. QARVEL_STATE_DIR in this
# module's namespace, when there is one, names another (a sandbox's, a test's).
_DEFAULT_STATE_DIR = "/var/lib/brennic-qarvel-agent"
_FOLDER_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
# A file of the state folder is opened without following a link or waiting for a FIFO's writer.
_FILE_FLAGS = os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC
_RECORD = "pending"
_record_names = _itertools.count(1)


def _state_dir():
    return globals().get("QARVEL_STATE_DIR", _DEFAULT_STATE_DIR)


def _quote(value):
    """The record's escape: plain characters as they are, any other byte as %XX."""
    return "".join(chr(b) if chr(b).isalnum() and b < 128 or chr(b) in "/._-+:@,=" else "%%%02x" % b for b in value)


def _make_folder(path):
    """`path` made as mkdir -p makes it, itself 0700, missing parents 0755; one that is there is no failure."""
    def make(folder, mode):
        try:
            os.mkdir(folder, mode)
        except FileExistsError:
            pass
        except OSError:
            if not os.path.isdir(folder):
                raise
    try:
        make(path, 0o700)
        return
    except FileNotFoundError:
        pass
    slash = path.find("/", 1)
    while slash >= 0:
        make(path[:slash], 0o755)
        slash = path.find("/", slash + 1)
    make(path, 0o700)


class _StateFolder:
    """The state folder, held open: a real folder of ours that nobody else can write. Opened first,
    since it is there on every command but the first; made 0700 only when it is missing."""

    def __init__(self, create):
        path = _state_dir()
        while len(path) > 1 and path.endswith("/"):  # "dir/" would follow a link
            path = path[:-1]
        self.path = path
        try:
            try:
                self.fd = os.open(path, _FOLDER_FLAGS)
            except FileNotFoundError:
                if not create:
                    raise
                _make_folder(path)
                self.fd = os.open(path, _FOLDER_FLAGS)
        except OSError:
            try:
                link = _stat.S_ISLNK(os.lstat(path).st_mode)
            except OSError:
                link = False
            if link:
                raise _Refused("Is a symbolic link", path) from None
            raise
        try:
            status = os.fstat(self.fd)
            self.owner = os.geteuid()
            if status.st_uid != self.owner:
                raise _Refused("Not owned by the effective user", path)
            if status.st_mode & 0o022:
                raise _Refused("Writable by group or others", path)
        except BaseException:
            os.close(self.fd)
            raise

    def close(self):
        os.close(self.fd)

    def open_file(self, name, flags):
        """`name` in the folder, and its status: a regular file of ours that only we can read or write."""
        try:
            fd = os.open(name, flags | _FILE_FLAGS, 0o600, dir_fd=self.fd)
        except OSError as e:
            if e.errno == _errno.ELOOP:
                raise _Refused("Is a symbolic link", os.path.join(self.path, name)) from None
            raise OSError(e.errno, e.strerror, os.path.join(self.path, name)) from None
        try:
            status = os.fstat(fd)
            if not _stat.S_ISREG(status.st_mode):
                raise _Refused("Not a regular file", os.path.join(self.path, name))
            if status.st_uid != self.owner:
                raise _Refused("Not owned by the effective user", os.path.join(self.path, name))
            if status.st_mode & 0o077:
                raise _Refused("Open to group or others", os.path.join(self.path, name))
        except BaseException:
            os.close(fd)
            raise
        return fd, status

    def read(self, name):
        fd, _ = self.open_file(name, os.O_RDONLY)
        try:
            chunks = []
            while True:
                chunk = os.read(fd, 65536)
                if not chunk:
                    return b"".join(chunks)
                chunks.append(chunk)
        finally:
            os.close(fd)

    def write(self, name, text, tag):
        """`name` replaced by `text`: written into a file without a name and synced, linked in as `name`
        (beside it and renamed over it when there is one), the folder synced; named temporarily where
        unnamed files are not to be had."""
        try:
            fd = os.open(".", os.O_TMPFILE | os.O_WRONLY | os.O_CLOEXEC, 0o600, dir_fd=self.fd)
        except OSError as e:
            if e.errno in (_errno.EOPNOTSUPP, _errno.EISDIR, _errno.EINVAL):
                return self._write_named(name, text, tag)
            raise
        unnamed = "/proc/self/fd/%d" % fd
        try:
            _write_all(fd, text)
            os.fsync(fd)
            try:
                os.link(unnamed, name, dst_dir_fd=self.fd)
            except FileExistsError:
                self._link_over(unnamed, name, tag)
            except FileNotFoundError:  # no /proc to link from
                return self._write_named(name, text, tag)
        finally:
            os.close(fd)
        os.fsync(self.fd)

    def _link_over(self, unnamed, name, tag):
        for _ in range(100):
            temporary = ".%s~%s.%d" % (name, tag, next(_record_names))
            try:
                os.link(unnamed, temporary, dst_dir_fd=self.fd)
            except FileExistsError:
                continue
            try:
                os.rename(temporary, name, src_dir_fd=self.fd, dst_dir_fd=self.fd)
            except BaseException:
                os.unlink(temporary, dir_fd=self.fd)
                raise
            return
        raise _os_error(_errno.EEXIST, os.path.join(self.path, name))

    def _write_named(self, name, text, tag):
        fd = None
        for _ in range(100):
            temporary = ".%s~%s.%d" % (name, tag, next(_record_names))
            try:
                fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600,
                             dir_fd=self.fd)
                break
            except FileExistsError:
                continue
        if fd is None:
            raise _os_error(_errno.EEXIST, os.path.join(self.path, name))
        try:
            try:
                _write_all(fd, text)
                os.fsync(fd)
            finally:
                os.close(fd)
            os.rename(temporary, name, src_dir_fd=self.fd, dst_dir_fd=self.fd)
        except BaseException:
            os.unlink(temporary, dir_fd=self.fd)
            raise
        os.fsync(self.fd)

    def remove(self, name):
        try:
            os.unlink(name, dir_fd=self.fd)
        except FileNotFoundError:  # a command run inside this one removed it
            return
        os.fsync(self.fd)


class _Lock:
    """An exclusive flock on one file of the state folder until the `with` block ends. A second one
    on the same file, in the thread that holds it, holds nothing."""

    def __init__(self, folder, name, waiting=None, holder=None):
        self.fd, status = folder.open_file(name, os.O_RDWR | os.O_CREAT)
        self.key = None
        try:
            held = _held.__dict__.setdefault("locks", [])
            key = (status.st_dev, status.st_ino)
            self.reentered = key in held
            if self.reentered:
                return
            size = status.st_size
            try:
                _fcntl.flock(self.fd, _fcntl.LOCK_EX | _fcntl.LOCK_NB)
            except BlockingIOError:
                size = -1  # the holder writes its own text
                if waiting is not None:
                    waiting(os.path.join(folder.path, name))
                _fcntl.flock(self.fd, _fcntl.LOCK_EX)
            self.key = key
            held.append(key)
            if holder is not None:  # for whoever waits next: who holds it, written over what was there
                os.pwrite(self.fd, holder, 0)
                if size < 0 or size > len(holder):
                    os.ftruncate(self.fd, len(holder))
        except BaseException:
            if self.key is not None:
                held.remove(self.key)
            os.close(self.fd)
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.key is not None:
            _held.locks.remove(self.key)
        os.close(self.fd)  # closing releases the lock


def _say_command_lock_wait(path):
    logger.info(_COMMAND_LOCK_WAIT.format(path, "another process"))


def _read_record(folder):
    """The recorded work, as a dict; None when there is none."""
    try:
        text = folder.read(_RECORD).decode("utf-8", "surrogateescape")
    except FileNotFoundError:
        return None
    work = dict(line.split(" ", 1) for line in text.splitlines() if " " in line)
    if "command" not in work:
        raise RuntimeError("{0} is no record of unfinished agent work; once the agent's state is checked, remove it"
                           .format(os.path.join(folder.path, _RECORD)))
    return work


class _CommandLock:
    """The commands' lock, taken once by a command run inside another, and the record of the work
    in progress beside it: durable before the first change, its removal durable after the last."""

    def __init__(self, command):
        self.outer = getattr(_held, "command", None)
        if self.outer is not None:
            return
        self.folder = _StateFolder(True)
        try:
            self.pid = str(os.getpid())
            self.lock = _Lock(self.folder, "lock", _say_command_lock_wait, ("%s %s\n" % (self.pid, command)).encode())
        except BaseException:
            self.folder.close()
            raise
        _held.command = self

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.outer is None:
            _held.command = None
            self.lock.__exit__()
            self.folder.close()

    def pending(self):
        return None if self.outer is not None else _read_record(self.folder)

    def record(self, fields):
        root = self.outer or self
        text = "".join("%s %s\n" % field for field in fields + [("pid", root.pid)])
        root.folder.write(_RECORD, text.encode(), root.pid)

    def clear(self):
        (self.outer or self).folder.remove(_RECORD)


_KNOWN_COMMANDS = ("agent_install", "agent_uninstall", "agent_refresh_config", "agent_rebuild_metadata")
_WORK = {"agent_uninstall": "uninstall", "agent_rebuild_metadata": "metadata rebuild"}


def _did_not_finish(work):
    """"the install (configured) of process 123 did not finish"; work that this version does not
    know is named as such, not taken for an install."""
    command = work["command"]
    if command not in _KNOWN_COMMANDS:
        return "the work of process {1}, of a command that this version does not know ({0}), did not finish".format(
            command, work.get("pid", ""))
    if command == "agent_refresh_config":
        what = "forced refresh" if work.get("force") == "1" else "refresh"
    elif command == "agent_install":
        what = "install (configured)" if work.get("configure_agent") == "1" else "install (for cloning)"
    else:
        what = _WORK[command]
    return "the {0} of process {1} did not finish".format(what, work.get("pid", ""))


def _install_finishes(work):
    """Only an install finishes an install, or work it does not know (it does all its steps): it
    needs the customer key, which the record never holds."""
    return work["command"] == "agent_install" or work["command"] not in _KNOWN_COMMANDS


def _how_to_finish(work):
    if _install_finishes(work):
        return _did_not_finish(work) + "; an install must finish it (it needs the customer key)"
    return _did_not_finish(work) + "; the next install, uninstall, refresh or metadata rebuild finishes it first"


def _finish_unfinished(lock, command):
    """Finishes the work that a stopped command recorded, before anything else; says what it did:
    "superseded", "install", "uninstall" or None."""
    work = lock.pending()
    if work is None:
        return None
    recorded = work["command"]
    if command == "agent_uninstall" and recorded != "agent_uninstall":
        logger.warning(_did_not_finish(work) + ": the uninstall removes the agent instead")
        return "superseded"
    if _install_finishes(work):
        if command != "agent_install":
            raise RuntimeError(_how_to_finish(work))
        logger.warning(_did_not_finish(work) + ": this install does all its steps")
        return "install"  # its own record replaces this one before its first change
    # The work is this command's now: stopped, it is told as its own, and the next command finishes it.
    lock.record([field for field in work.items() if field[0] != "pid"])
    if recorded == "agent_uninstall":
        logger.warning(_did_not_finish(work) + ": finishing it first")
        _uninstall_steps(resuming=True)
        lock.clear()
        logger.info(MSG_AGENT_UNINSTALL_SUCCESS)
        return "uninstall"
    if recorded == "agent_refresh_config":
        logger.warning(_did_not_finish(work) + ": doing it again in full first")
        if is_agent_installed() and is_agent_configured():
            _own_refresh(_SimpleNamespace(force=work.get("force") == "1", is_skip_rebuild_metadata=False))
        lock.clear()
        return None
    # What is left is a metadata rebuild.
    logger.warning(_did_not_finish(work) + ": doing it again first")
    if is_agent_installed() and is_agent_configured():
        _own_rebuild(None)
    lock.clear()
    return None


def _running_holder():
    """"process PID (COMMAND)" when a command holds the lock now: it sees to the record before
    anything else. Whether the holder lives is whether the lock is held, not whether a process has
    that id (one that died with its PID namespace may have left its id to another)."""
    try:
        folder = _StateFolder(False)
    except OSError:
        return None
    try:
        try:
            text = folder.read("lock").decode("utf-8", "surrogateescape")
        except OSError:
            return None
        line, newline, _ = text.partition("\n")
        pid, blank, command = line.partition(" ")
        if not newline or not blank or not pid or not _DIGITS(pid) or pid == str(os.getpid()):
            return None
        try:
            fd, _ = folder.open_file("lock", os.O_RDONLY)
        except OSError:
            return None
        try:
            _fcntl.flock(fd, _fcntl.LOCK_EX | _fcntl.LOCK_NB)
            _fcntl.flock(fd, _fcntl.LOCK_UN)
        except BlockingIOError:
            return "process {0} ({1})".format(pid, command)
        except OSError:
            return None
        finally:
            os.close(fd)
        return None
    finally:
        folder.close()


def _unfinished_work():
    """The recorded work, read without the lock; None when there is none, or the folder is missing or another's."""
    try:
        folder = _StateFolder(False)
    except (FileNotFoundError, PermissionError):
        return None
    except _Refused as e:
        if e.strerror == "Not owned by the effective user":
            return None
        raise
    try:
        return _read_record(folder)
    finally:
        folder.close()


def _warn_unfinished():
    try:
        work = _unfinished_work()
    except (OSError, RuntimeError) as e:  # a record that cannot be read must not hide the settings
        logger.warning(str(e))
        return
    if work is None:
        return
    holder = _running_holder()
    if holder is not None:
        logger.warning("{0} is running now; what is shown may change when it ends".format(holder))
    else:
        logger.warning(_how_to_finish(work))


_command_lock = _CommandLock


class _IniRewrite:
    """One read-modify-write of an agent INI file under the folder's lock, written beside the file
    and renamed over it."""

    def __init__(self, file):
        self.file = file
        self.fs_path = os.fspath(file)
        self.target = _final_target(os.fsencode(self.fs_path))
        if not self.target:
            raise _os_error(_errno.ELOOP, self.fs_path)
        self.folder = _directory_of(self.target)
        state = _StateFolder(True)
        try:
            self.lock = _Lock(state, "rewrite.lock")
        finally:
            state.close()
        try:
            self._prepare()
        except BaseException:
            self.lock.__exit__()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.lock.__exit__()

    def _prepare(self):
        try:
            status = os.stat(self.target)
        except FileNotFoundError:
            pass
        except OSError as e:
            raise _os_error(e.errno, self.fs_path) from None
        else:
            if not _stat.S_ISREG(status.st_mode):
                raise OSError(_errno.EINVAL, "Not a regular file", self.fs_path)
            try:
                os.close(os.open(self.target, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC))
            except OSError as e:
                raise _os_error(e.errno, self.fs_path) from None
        # A nested rewrite must not take the outer one's temporary file for a leftover.
        if not self.lock.reentered:
            self._remove_leftovers()

    def _remove_leftovers(self):
        prefix = _temporary_prefix(os.path.basename(self.target))
        try:
            names = os.listdir(self.folder)
        except OSError:
            return
        for name in names:
            if name.startswith(prefix) and _RANDOM_PART(name[len(prefix):]):
                leftover = self.folder + b"/" + name
                try:
                    if _stat.S_ISREG(os.lstat(leftover).st_mode):
                        os.unlink(leftover)
                except OSError:
                    pass

    def read(self):
        parser = configparser.ConfigParser()
        parser.read(self.file)
        return parser

    def _create_temporary(self):
        prefix = self.folder + b"/" + _temporary_prefix(os.path.basename(self.target))
        while True:
            temporary = prefix + bytes(_temporary_names.choices(_ALPHANUMERIC, k=6))
            try:
                return temporary, os.open(temporary, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
            except FileExistsError:
                continue
            except OSError as e:
                raise _os_error(e.errno, self.fs_path) from None

    def write(self, parser):
        def write_parser(temporary, fd):
            with open(os.fsdecode(temporary), "w") as configfile:
                ours, theirs = os.fstat(fd), os.fstat(configfile.fileno())
                if (ours.st_dev, ours.st_ino) != (theirs.st_dev, theirs.st_ino):
                    raise TypeError("open() did not return the file that the configuration is written to")
                parser.write(configfile)
        self._replace(write_parser)

    def write_text(self, text):
        """`text` (ASCII) as the new content, written straight to the temporary file."""
        def write_bytes(temporary, fd):
            data = memoryview(text.encode("ascii"))
            while data:
                try:
                    data = data[os.write(fd, data):]
                except OSError as e:
                    raise _os_error(e.errno, self.fs_path) from None
        self._replace(write_bytes)

    def _replace(self, write):
        temporary, fd = self._create_temporary()
        committed = False
        try:
            try:
                old = os.stat(self.target)
            except OSError:
                old = None
            try:
                os.fchmod(fd, old.st_mode & 0o7777 if old is not None else 0o666 & ~_current_umask())
                if old is not None and os.geteuid() == 0:
                    os.fchown(fd, old.st_uid, old.st_gid)
            except OSError as e:
                raise _os_error(e.errno, self.fs_path) from None
            write(temporary, fd)
            try:
                os.fsync(fd)
                os.rename(temporary, self.target)
            except OSError as e:
                raise _os_error(e.errno, self.fs_path) from None
            committed = True
            self._sync_folder()
        finally:
            os.close(fd)
            if not committed:
                os.unlink(temporary)

    def _sync_folder(self):
        """Best effort: the rename is done, and durable on most file systems already."""
        try:
            directory = os.open(self.folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        except OSError:
            return
        try:
            os.fsync(directory)
        except OSError:
            pass
        finally:
            os.close(directory)


def _comment(line):
    return line.strip().startswith(("#", ";"))


def _unreadable_entry(key, value):
    """Why `key = value` would not read back as written, or None."""
    if _SURROGATE(key) or _SURROGATE(value):
        return "it holds characters that cannot be encoded (lone surrogates)"
    if not key.strip():
        return "the key is empty"
    leading = len(key) - len(key.lstrip())
    last_break = max(key.rfind("\r", 0, leading), key.rfind("\n", 0, leading))
    key = key[last_break + 1:]
    if "\r" in key or "\n" in key:
        return "the key holds a line break"
    if key[0].isspace():
        return "the key starts with a blank"
    if "=" in key or ":" in key:
        return "the key holds a delimiter ('=' or ':')"
    if _comment(key):
        return "the key would start a comment"
    if "\r" in value:
        return "the value holds a carriage return"
    lines = value.split("\n")
    first = key + " = " + lines[0]
    if first.startswith("[") and first.find("]", 2) >= 0:
        return "the key would read back as a section header"
    if any(_comment(line) for line in lines[1:]):
        return "a line of the value would read back as a comment"
    return None


def _check_entry(parser, section, key, value):
    if not isinstance(key, str) or not isinstance(value, str):
        return
    folded = key.lower()
    if not isinstance(folded, str):
        return
    reason = _unreadable_entry(folded, value)
    if reason is None:
        read_back = folded.strip()
        if read_back != folded and parser.has_option(section, read_back):
            reason = "the key would read back as another key of the section"
    if reason is not None:
        raise ValueError("cannot set {0!r} in section {1!r} of the agent configuration: {2}".format(key, section, reason))


def is_agent_configured():
    """Return True when the agent section of the monitoring configuration names the server, the customer key and the aggregator URL."""
    if qarvel_config is None:
        return False
    agent_config = qarvel_config.get("agent")
    if agent_config is None:
        return False
    return bool({CONFIG_KEY_SERVER, CONFIG_KEY_CUSTOMER, CONFIG_KEY_AGGR_URL}.issubset(agent_config.keys()))


def cleanup_manifest_file(file, preserve_server_key=False):
    """Blank the aggregator URL, version and, unless preserved, server key lines of an agent configuration file."""
    keys_to_remove = [CONFIG_KEY_AGGR_URL, CONFIG_KEY_VERSION]
    if not preserve_server_key:
        keys_to_remove.append(CONFIG_KEY_SERVER)
    for key_to_remove in keys_to_remove:
        cmd = "sed -i \"s/^\\s*" + key_to_remove + " *=.*$\"//g " + _shell_path(file)
        execute_cmd(cmd, True, logger=logger)


def update_config(section, key, value, file=QARVEL_USER_CONFIG_FILE):
    """Set one key of one section of an agent configuration file."""
    with _IniRewrite(file) as ini:
        text = _plain_rewrite(file, section, key, value)
        if text is not None:
            ini.write_text(text)
            return
        parser_current = ini.read()
        section_current = parser_current[section]
        section_current[key] = value
        _check_entry(parser_current, section, key, value)
        ini.write(parser_current)


def update_config_with_customer_key(customer_key, file=QARVEL_USER_CONFIG_FILE):
    """Set the customer key in the agent section of an agent configuration file."""
    logger.info(MSG_UPDATE_CUSTOMER_KEY.format(file))
    update_config("agent", CONFIG_KEY_CUSTOMER, customer_key, file)


def populate_config_file(file=QARVEL_USER_CONFIG_FILE, is_enterprise=True, manifest_from_db=None):
    """Fill an agent configuration file made from the template with the platform's settings."""
    logger.info(MSG_POPULATE_FILE.format(file))
    if manifest_from_db:
        pg_password = manifest_from_db.get("postgresql", {}).get("password", generate_random_password())
    else:
        pg_password = generate_random_password()
    replace_placeholder(PLACEHOLDER_PG, pg_password, file)
    is_external_sme_str = "false"
    if not is_enterprise:
        is_external_sme_str = "true"
    replace_placeholder(PLACEHOLDER_IS_EXTN_SME, is_external_sme_str, file)
    if not is_enterprise:
        return
    nginx_cert_path = get_nginx_cert_path()
    if nginx_cert_path != "":
        logger.info(MSG_UPDATE_NGINX_CERT_KEY.format(file))
        update_config("brennic", "brennic_nginx_cert", nginx_cert_path, file)
    fqdn = get_fqdn()
    logger.info(MSG_UPDATE_NGINX_CONSOLE_URL_KEY.format(file))
    update_config("nginx", "console_url", "https://{0}".format(fqdn), file)


def add_default_section(file=QARVEL_CONFIG_FILE):
    """Put the template's postgresql section into an agent configuration file."""
    with _IniRewrite(file) as ini:
        parser_current = ini.read()
        parser_default = configparser.ConfigParser()
        parser_default.read(QARVEL_TEMPLATE_FILE)
        parser_current["postgresql"] = parser_default["postgresql"]
        logger.info(MSG_ADD_DEFAULT_PLACEHOLDER.format(file))
        ini.write(parser_current)


def _installer_setting(key):
    if qarvel_config is None:
        return None
    return qarvel_config.get("agent_installer", key)


def _read_private_file(folder, file):
    """The bytes of `file`, fetched into `folder` to be run: the folder must be a real directory owned
    by the effective user and writable by nobody else, the file a regular file."""
    own = folder.rstrip("/") or folder[:1]  # "dir/" would follow a link
    status = os.lstat(own)
    if _stat.S_ISLNK(status.st_mode):
        raise _Refused("Is a symbolic link")
    if not _stat.S_ISDIR(status.st_mode):
        raise _os_error(_errno.ENOTDIR, None)
    if status.st_uid != os.geteuid():
        raise _Refused("Not owned by the effective user")
    if status.st_mode & (_stat.S_IWGRP | _stat.S_IWOTH):
        raise _Refused("Writable by group or others")
    try:
        fd = os.open(file, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    except OSError as e:
        if e.errno == _errno.ELOOP:
            raise _Refused("Is a symbolic link") from None
        raise
    with open(fd, "rb") as f:
        if not _stat.S_ISREG(os.fstat(fd).st_mode):
            raise _Refused("Not a regular file")
        return f.read()


def _check_install_script(tmp_dir, script_path):
    expected = _installer_setting("install_script_sha256")
    if not expected:
        return
    expected = expected.strip().lower()
    try:
        script = _read_private_file(tmp_dir, script_path)
    except OSError as e:
        error = e
    else:
        error = None
        actual = _hashlib.sha256(script).hexdigest()
        if actual == expected:
            return
    cleanup_temp_dir(tmp_dir)
    if error is None:
        raise RuntimeError("the agent install script does not have the SHA-256 digest that the monitoring "
                           "configuration expects (expected {0}, found {1}); it was not run".format(expected, actual))
    if error.errno == _errno.ENOENT:
        raise RuntimeError("the agent install script was not fetched to {0}; nothing was run".format(script_path))
    raise RuntimeError("the agent install script {0} was not run: it must be a regular file in a folder that is "
                       "no symbolic link, owned by the effective user and writable by nobody else ({1})"
                       .format(script_path, error.strerror))


def install_rpm(customer_key):
    """Fetch the agent's install script and run it with the customer key."""
    tmp_dir = TMP_DIR
    create_temp_dir(tmp_dir)
    script_path = tmp_dir + "/qarvel_agent_install.sh"
    location = DEFAULT_AGENT_INSTALL_SCRIPT_URL
    configured_location = _installer_setting("download_url")
    if configured_location:
        location = configured_location
    fetch = "wget " + _shell_path(location, _URL_MARKS) + " -O " + _shell_path(script_path)
    if location.startswith("/"):
        fetch = "cp " + _shell_path(location) + " " + _shell_path(script_path)
    execute_cmd(fetch, logger=logger)
    _check_install_script(tmp_dir, script_path)
    install = _shell_path(EXE_BASH) + " " + _shell_path(script_path) + " --customer-key " + _shell_word(customer_key)
    extra_args = _installer_setting("additional_install_args")
    if extra_args:
        logger.debug("additional args [" + extra_args + "]")
        install = install + " " + extra_args
    logger.info(MSG_AGENT_INSTALL)
    run_with_tee(install)
    cleanup_temp_dir(tmp_dir)


def cleanup_for_cloning_vm():
    """Remove the agent's database, main configuration and cron files before the appliance is cloned."""
    file_list = " ".join([QARVEL_DB_FILE, QARVEL_CONFIG_FILE, QARVEL_CRON])
    logger.info(MSG_FILE_REMOVE.format(file_list))
    words = " ".join([_shell_path(QARVEL_DB_FILE), _shell_path(QARVEL_CONFIG_FILE), _shell_path(QARVEL_CRON)])
    execute_cmd("rm -f " + words, True)
    # `rm` is best effort, but a configuration left in place holds the customer key that every clone
    # would take: the install must not be reported as done.
    for path in (QARVEL_DB_FILE, QARVEL_CONFIG_FILE, QARVEL_CRON):
        try:
            os.lstat(path)
        except FileNotFoundError:
            continue
        raise RuntimeError("{0} is still there after the clean-up before cloning; the install did not finish"
                           .format(path))


def post_agent_installation_task(file, configure_agent=True, force=False):
    """Run the tasks that make an installed agent operable on the appliance."""
    is_enterprise = is_enterprise_instance()
    create_qarvel_repo_file()
    if is_enterprise:
        stage_custom_countermeasures()
    assign_sudoers()
    if configure_agent:
        manifest_config = GenericConfigReader().reader_ini([file])
        configure_metrics(manifest_config, force)
        create_qarvel_cron()


class _ReadBack:
    """The files that one check reads back, each read once, as the INI reader reads them (no
    interpolation): a plain text by hand, any other (and any file when `configparser` is not the
    runtime's own) by the reader. A text that an `earlier` check read, byte for byte, is not read
    apart again."""

    def __init__(self, earlier=None):
        self._files = []
        self._earlier = earlier
        self._plain = {}  # text -> what it holds, for a later check

    def value_in(self, path, section, key):
        """The value of [section] `key` in `path`; None when the file, the section or the key is not there."""
        for index, (known, parser, plain) in enumerate(self._files):
            if known == path:
                break
        else:
            index = len(self._files)
            parser, plain = None, None
            found, data = _read_plain(path)
            if found:
                plain = None if data is None else self._plain_of(data)
                if data is not None and plain is None:
                    parser = self._parser(path)
            else:
                parser = self._parser(path)
            self._files.append((path, parser, plain))
        if plain is not None:
            if type(section) is str and type(key) is str and key.isascii():
                sections, values = plain
                key = key.lower()
                if section and section != "DEFAULT":
                    if section not in sections:
                        return None
                    if (section, key) in values:
                        return values[section, key]
                return values.get(("DEFAULT", key))
            parser = self._parser(path)
            self._files[index] = (path, parser, None)
        if parser is None or not parser.has_option(section, key):
            return None
        return parser.get(section, key)

    def _plain_of(self, data):
        plain = self._earlier._plain.get(data) if self._earlier is not None else None
        if plain is None:
            plain = _plain_ini(data)
        if plain is not None:
            self._plain[data] = plain
        return plain

    @staticmethod
    def _parser(path):
        parser = configparser.ConfigParser(interpolation=None)
        return parser if parser.read(path) else None


def _metrics_file():
    """The metrics checks' file, which holds the database password too: QARVEL_METRICS_CONFIG_FILE
    when this namespace binds one, else conf.d/brennic_metrics.ini beside the main configuration."""
    names = globals()
    if "QARVEL_METRICS_CONFIG_FILE" in names:
        return names["QARVEL_METRICS_CONFIG_FILE"]
    return os.fsdecode(_directory_of(os.fsencode(QARVEL_CONFIG_FILE)) + b"/conf.d/brennic_metrics.ini")


def _metrics_password_differs(file, read_back=None):
    """True when the metrics checks hold a database password other than the one that `file` holds."""
    read_back = read_back if read_back is not None else _ReadBack()
    password = read_back.value_in(file, "postgresql", "password")
    kept = read_back.value_in(_metrics_file(), "postgresql", "password")
    return password is not None and kept is not None and bool(password != kept)


def _check_installed(docker, configure_agent, file, customer_key, before_tasks):
    """What the install is about to say, seen on the appliance first: the package there, the key it
    was given in the file that holds it, one database password in every file that holds one."""
    if not docker and not is_agent_installed():
        raise RuntimeError("the agent's package {0!s} is not installed after its install script ran: the install did "
                           "not finish; the next install finishes it".format(RPM_NAME))
    read_back = _ReadBack(before_tasks)
    key_file = file if docker else QARVEL_CONFIG_FILE
    key = read_back.value_in(key_file, "agent", CONFIG_KEY_CUSTOMER)
    if key is None or not key == customer_key:
        raise RuntimeError("{0!s} does not hold the customer key that the install was given: the install did not "
                           "finish; the next install finishes it".format(key_file))
    if not configure_agent:  # nothing was given a password
        return
    first_file = first = None
    for path in (file, QARVEL_CONFIG_FILE, _metrics_file()):
        password = read_back.value_in(path, "postgresql", "password")
        if password is None:
            continue
        if first is None:
            first_file, first = path, password
        elif password != first:
            raise RuntimeError("{0!s} and {1!s} hold different database passwords: the install did not finish; the "
                               "next install finishes it".format(first_file, path))


def _installed_and_configured():
    if not is_agent_installed():
        logger.info(MSG_AGENT_NOT_INSTALLED)
        sys.exit(1)
        return False
    if not is_agent_configured():
        logger.info(MSG_AGENT_NOT_CONFIGURED)
        sys.exit(1)
        return False
    return True


_PLAIN_INI = _re.compile(rb"[\t\n\x20-\x7e]*").fullmatch
_PRINTABLE_ASCII = _re.compile("[\x20-\x7e]*").fullmatch


def _plain_ini(data):
    """What ConfigParser() reads from these bytes, when the text is plain enough to be sure without
    the parser (printable ASCII, tabs and "\\n" only; each line blank, a comment, a "[name]" header
    with no other bracket, a key line or a value's continuation; no section or key twice; nothing
    before the first header): (sections, {(section, folded key): raw value}); None otherwise."""
    if not _PLAIN_INI(data):
        return None
    sections, values = [], {}
    section, key, key_indent = None, None, 0
    for line in data.decode("ascii").split("\n"):
        value = line.strip(" \t")
        if not value:
            if key is not None:
                values[key].append("")
            continue
        if value[0] in "#;":
            continue
        indent = len(line) - len(line.lstrip(" \t"))
        if section is not None and key is not None and indent > key_indent:
            values[key].append(value)
            continue
        key_indent = indent
        if value[0] == "[":
            if len(value) < 3 or value.find("]") != len(value) - 1:
                return None
            name = value[1:-1]
            if name != "DEFAULT":
                if name in sections:
                    return None
                sections.append(name)
            section, key = name, None
            continue
        if section is None:
            return None
        equals, colon = value.find("="), value.find(":")
        delimiter = min(equals, colon) if equals >= 0 and colon >= 0 else max(equals, colon)
        name = value[:delimiter].rstrip(" \t").lower()
        if delimiter < 0 or not name or (section, name) in values:
            return None
        key = (section, name)
        values[key] = [value[delimiter + 1:].strip(" \t")]
    return sections, {key: "\n".join(lines).rstrip(" \t\n") for key, lines in values.items()}


def _plain_rewrite(file, section, key, value):
    """What update_config writes, found without the parser: for a plain `file`, an entry of printable
    ASCII with no '%' and no blank at the key's ends, the runtime's own `configparser` and `open`, the
    parser's write() of the file with the entry set; refused as _check_entry refuses it. None for
    anything else, and for a section that the file lacks: the parser's to read, refuse and write."""
    if not all(type(text) is str and _PRINTABLE_ASCII(text) for text in (section, key, value)) or "%" in value \
            or not key or key[0] == " " or key[-1] == " " or globals().get("open", _builtins.open) is not _io.open:
        return None
    found, data = _read_plain(file)
    plain = _plain_ini(data) if found and data is not None else None
    if plain is None:
        return None
    sections, values = plain
    if section != "DEFAULT" and section not in sections:
        return None
    folded = key.lower()
    reason = _unreadable_entry(folded, value)
    if reason is not None:
        raise ValueError("cannot set {0!r} in section {1!r} of the agent configuration: {2}".format(key, section, reason))
    values[section, folded] = value
    names = (["DEFAULT"] if any(name == "DEFAULT" for name, _ in values) else []) + sections
    lines = []
    for name in names:
        lines.append("[{0}]\n".format(name))
        lines.extend("{0} = {1}\n".format(option, text.replace("\n", "\n\t"))
                     for (where, option), text in values.items() if where == name)
        lines.append("\n")
    return "".join(lines)


def _read_plain(file):
    """(True, the bytes of `file`) when what the INI reader reads of it may be read from them: `file`
    a str, `configparser` the runtime's own, a regular file read whole; (True, None) when it cannot
    be opened, which the reader skips; (False, None) when the reader must read it."""
    if type(file) is not str or configparser is not sys.modules.get("configparser"):
        return False, None
    try:
        path = os.fsencode(file)
    except UnicodeError:
        return False, None
    if b"\0" in path:
        return False, None
    try:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK)
    except OSError:
        return True, None
    data = None
    try:
        if _stat.S_ISREG(os.fstat(fd).st_mode):
            chunks = []
            while True:
                chunk = os.read(fd, 65536)
                if not chunk:
                    break
                chunks.append(chunk)
            data = b"".join(chunks)
    except OSError:
        data = None
    finally:
        os.close(fd)
    return data is not None, data


def _main_sections(file):
    """The main configuration's sections as the INI reader reads them: by the headers of a plain
    text, else by the reader; None when the file cannot be opened, which the reader skips."""
    found, data = _read_plain(file)
    if found and data is None:
        return None
    plain = _plain_ini(data) if found else None
    if plain is not None:
        return plain[0]
    parser = configparser.ConfigParser()
    if not parser.read(file):
        return None
    return parser.sections()


def _check_enterprise_sections(file):
    """Population writes into [nginx] on an enterprise instance, and into [brennic] when there is an
    nginx certificate: a file without them is refused before any change. One that cannot be read is
    left to the steps."""
    sections = _main_sections(file)
    if sections is None:
        return
    for section in ("nginx", "brennic"):
        if section in sections or section == "brennic" and get_nginx_cert_path() == "":
            continue
        raise RuntimeError("{0} has no [{1}] section, which a refresh on an enterprise instance writes into; nothing "
                           "was changed: add an empty [{1}] section to it, then refresh again".format(file, section))


def agent_refresh_config(args):
    """Refresh the configuration of the installed agent from the platform."""
    with _command_lock("agent_refresh_config") as lock:
        _finish_unfinished(lock, "agent_refresh_config")
        if not _installed_and_configured():
            return
        force = args.force
        file = QARVEL_CONFIG_FILE
        is_enterprise = is_enterprise_instance()
        if is_enterprise:
            _check_enterprise_sections(file)
        lock.record([("command", "agent_refresh_config"), ("force", "1" if force else "0")])
        if force:
            add_default_section(file)
        manifest_from_db = None
        if is_enterprise:
            manifest_from_db = get_manifest_from_db()
        populate_config_file(file, is_enterprise, manifest_from_db)
        stage_custom_plugins()
        # Metrics checks left with another password (by an earlier version's reinstall) are written again.
        post_agent_installation_task(file, force=True if not force and _metrics_password_differs(file) else force)
        if not args.is_skip_rebuild_metadata:
            agent_rebuild_metadata(args)
        lock.clear()


def _usable_key(key):
    """The key as the agent's files can hold it: the INI reader strips the blanks at either end of a
    value, so the stripped key is the only one that reads back; None when nothing is left of it."""
    if not isinstance(key, str):
        return key
    key = key.strip()
    return key if key else None


def _check_key_entry(customer_key):
    parser = configparser.ConfigParser()
    parser.add_section("agent")
    try:
        parser["agent"][CONFIG_KEY_CUSTOMER] = customer_key
    except ValueError:
        raise ValueError("the customer key holds a '%' that the agent's configuration cannot take (the INI reader "
                         "starts a reference there); nothing was installed") from None
    _check_entry(parser, "agent", CONFIG_KEY_CUSTOMER, customer_key)


def agent_install(args):
    """Install the monitoring agent on the appliance and, on request, configure it."""
    with _command_lock("agent_install") as lock:
        # After a stopped install the agent may look installed and configured, and lack half its files.
        resumed = _finish_unfinished(lock, "agent_install") == "install"
        installed = False
        if not resumed:
            installed = is_agent_installed()
            if installed and is_agent_configured():
                logger.info(MSG_AGENT_INSTALLED)
                return
        is_enterprise = is_enterprise_instance()
        configure_agent = args.configure_agent
        input_manifest_file = args.input_manifest
        customer_key = _usable_key(args.customer_key)
        preserve_server_key = args.preserve_server_key
        file = QARVEL_USER_CONFIG_FILE

        force = False
        if input_manifest_file is None:
            source = QARVEL_TEMPLATE_FILE
        else:
            if not os.path.isfile(input_manifest_file):
                logger.error(MSG_FILE_DOES_NOT_EXIST.format(input_manifest_file))
                sys.exit(1)
                return
            source = input_manifest_file
            manifest = GenericConfigReader().reader_ini([input_manifest_file])
            agent_section = manifest.get("agent")
            manifest_key = _usable_key(None if agent_section is None else agent_section.get("customer_key"))
            if manifest_key is not None:
                customer_key = manifest_key
            force = True
        # Without a usable key the install cannot succeed: refuse before anything changes.
        if customer_key is None or (isinstance(customer_key, str) and _REFUSED_KEY(customer_key)):
            if customer_key is not None:
                message = _REFUSED_CUSTOMER_KEY
            elif input_manifest_file is None:
                message = _NO_CUSTOMER_KEY
            else:
                message = ("The input manifest {0} has no customer key in its [agent] section, and none was given"
                           .format(input_manifest_file))
            logger.error(message)
            sys.exit(1)
            return
        if isinstance(customer_key, str) and len(customer_key.encode()) > 4096:
            logger.error(_LONG_CUSTOMER_KEY)
            sys.exit(1)
            return
        # On a container the package comes with the image and an install only writes the key: without
        # the package, or with a key that the INI rewrite refuses, it is refused before any change.
        docker = is_docker()
        if docker:
            if resumed:
                installed = is_agent_installed()
            if not installed:
                raise RuntimeError("the agent's package {0} is not installed, and on a container appliance it comes "
                                   "with the container's image, which an install does not install; nothing was "
                                   "changed: recreate the container from its image, then install the agent"
                                   .format(RPM_NAME))
            _check_key_entry(customer_key)
        cmd = "cp " + _shell_path(source) + " " + _shell_path(file)

        work = [("command", "agent_install"), ("configure_agent", "1" if configure_agent else "0")]
        if isinstance(input_manifest_file, (str, bytes)):
            work.append(("input_manifest", _quote(os.fsencode(input_manifest_file))))
        lock.record(work + [("preserve_server_key", "1" if preserve_server_key else "0")])
        execute_cmd(cmd, logger=logger)
        assign_perms(file, "root")
        cleanup_manifest_file(file, preserve_server_key)

        manifest_from_db = None
        if configure_agent and is_enterprise:
            manifest_from_db = get_manifest_from_db()
        if configure_agent:
            populate_config_file(file, is_enterprise, manifest_from_db)
        stage_custom_plugins()

        if docker:
            update_config_with_customer_key(customer_key, file)
        else:
            install_rpm(customer_key)
        # A stopped install may have written the metrics checks with a password that population has
        # just replaced, and an uninstall keeps them: then they are written again.
        before_tasks = _ReadBack()
        rewrite_metrics = force or resumed or (bool(configure_agent) and _metrics_password_differs(file, before_tasks))
        post_agent_installation_task(file, configure_agent, rewrite_metrics)
        _check_installed(docker, configure_agent, file, customer_key, before_tasks)
        if not configure_agent:
            cleanup_for_cloning_vm()
        if is_enterprise and manifest_from_db is None and configure_agent:
            save_manifest_to_db(QARVEL_USER_CONFIG_FILE)
        lock.clear()
        logger.info(MSG_AGENT_INSTALL_SUCCESS)


def _uninstall_steps(resuming=False):
    # A stopped uninstall may have erased the package already, or taken the agent's program with a
    # part-way erase: only what is left is done.
    package_there = not resuming or is_agent_installed()
    program_there = not resuming or os.path.isfile(QARVEL_AGENT_PY)
    logger.info(MSG_AGENT_UNINSTALL)
    if package_there:
        if program_there:
            run_with_tee(_shell_path(EXE_PYTHON) + " " + _shell_path(QARVEL_AGENT_PY) + " --uninstall --remove-instance")
        run_with_tee("rpm -e --noscripts " + RPM_NAME)
        # rpm can end with status 0 and keep the package: the user stays, and so does the record.
        if is_agent_installed():
            raise RuntimeError("the package {0} is still installed after its erase: the uninstall did not finish; "
                               "the next install, uninstall, refresh or metadata rebuild finishes it first"
                               .format(RPM_NAME))
        run_with_tee("userdel -r " + QARVEL_USER)
    else:
        execute_cmd("userdel -r " + QARVEL_USER, True, logger=logger)


def agent_uninstall(args):
    """Remove the monitoring agent from the appliance."""
    with _command_lock("agent_uninstall") as lock:
        unfinished = _finish_unfinished(lock, "agent_uninstall")
        if unfinished == "uninstall":
            return
        superseding = unfinished == "superseded"
        if not superseding and not is_agent_installed():
            logger.info(MSG_AGENT_NOT_INSTALLED)
            return
        if args.interactive:
            answer = take_choice_input(msg=MSG_AGENT_UNINSTALL_WARN, validation_msg="Do you want to continue? (yes/no):")
            if answer.lower() != "yes":
                sys.exit(0)
                return
        lock.record([("command", "agent_uninstall")])
        _uninstall_steps(resuming=superseding)
        lock.clear()
        logger.info(MSG_AGENT_UNINSTALL_SUCCESS)


def agent_show_details(args):
    """Print the agent's settings as JSON."""
    _warn_unfinished()  # read without the lock: this command changes nothing
    if not _installed_and_configured():
        return
    dumps = json.dumps
    section = qarvel_config.get("agent")
    print(dumps(section, indent=4, sort_keys=True))


def agent_rebuild_metadata(args):
    """Have the installed agent rebuild its metadata."""
    with _command_lock("agent_rebuild_metadata") as lock:  # the refresh's, when the refresh calls it
        _finish_unfinished(lock, "agent_rebuild_metadata")
        if not _installed_and_configured():
            return
        if lock.outer is None:  # inside the refresh, the refresh's record covers it
            lock.record([("command", "agent_rebuild_metadata")])
        logger.info(MSG_AGENT_REBUILD_METADATA)
        cmd = ("sudo -u " + QARVEL_USER + " " + _shell_path(EXE_PYTHON) + " " + _shell_path(QARVEL_AGENT_PY)
               + " --rebuild-metadata")
        run_with_tee(cmd)
        if lock.outer is None:
            lock.clear()


# The work of a stopped command is done again by this module's own handlers, whatever the namespace
# binds to their names now.
_own_refresh, _own_rebuild = agent_refresh_config, agent_rebuild_metadata
