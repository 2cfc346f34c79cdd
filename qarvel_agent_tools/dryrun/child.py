"""The dry run's interpreter: the module's handler run with its namespace rebound to a scratch copy
of the files it writes, its command runners to the recorder, each outside task that changes the
appliance to a note; the command lock held as a real run holds it."""

import argparse
import configparser
import errno
import fcntl
import importlib
import json
import os
import shutil
import stat
import sys
import time
from typing import Any, Dict, List, Optional

from .. import protocol
from ..masking import Secrets
from ..state import AgentState, agent_state
from ..words import in_words, manifest_key
from .capture import _Capture
from .record import _Run
from .recorder import _Runner
from .scratch import _Scratch, _content
from .result import file_diff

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
_FS_IOC_GETFLAGS = 0x80086601
_IMMUTABLE, _APPEND_ONLY = 0x10, 0x20


class _Child(_Run):
    """The dry run's own interpreter: the handler, run with its namespace rebound to the scratch copy."""

    def __init__(self, request: Dict[str, Any]):
        super().__init__(_Scratch(request["scratch"]), Secrets(request["secrets"]))
        self.request = request
        self.exited = False
        self.catalogue: Dict[str, str] = {}
        self.before: Optional[AgentState] = None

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
