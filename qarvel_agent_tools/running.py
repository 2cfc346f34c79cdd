"""Running one of the agent module's handlers: its outcome, the lock wait with a time limit, and
whether the appliance changed, judged while the command lock is held."""

import hashlib
import importlib
import os
import signal
import stat
import threading
from typing import Any, Callable, Dict, List, MutableMapping, Optional, Tuple

from . import dryrun, protocol
from .masking import Secrets
from .state import AgentState, agent_state, installed_configured_key
from .words import in_words

# The constants of the agent's files: the folders that hold them, and the cron file itself.
_AGENT_FOLDERS_OF = ("QARVEL_USER_CONFIG_FILE", "QARVEL_CONFIG_FILE", "QARVEL_DB_FILE", "QARVEL_AGENT_PY")
_AGENT_FILES = ("QARVEL_CRON",)
GAVE_UP = protocol.GAVE_UP

Fingerprint = Dict[str, Any]


def fingerprint(namespace: MutableMapping[str, Any], ask: bool = True) -> Fingerprint:
    """A fingerprint of the appliance's agent, from what the module's namespace names: each path under
    the folders of the agent's files with its type, mode, owner and content (a link's target, a
    file's SHA-256), the cron file, and unless `ask` is false (the files alone: no call of the
    platform, as while a signal is being handled), whether the package is installed and the stored
    manifest. Equal fingerprints mean the agent has not changed."""
    state: Fingerprint = {}

    def note(path: str) -> bool:
        # A path may go while we look: the temporary file of a rewrite, say.
        try:
            info = os.lstat(path)
            content = None
            if stat.S_ISREG(info.st_mode):
                digest = hashlib.sha256()
                with open(path, "rb") as src:
                    for block in iter(lambda: src.read(1 << 16), b""):
                        digest.update(block)
                content = digest.hexdigest()
            elif stat.S_ISLNK(info.st_mode):
                content = os.readlink(path)
        except (FileNotFoundError, NotADirectoryError):
            return False
        except OSError as exc:
            state[path] = ("unreadable", exc.errno)
            return False
        state[path] = (info.st_mode, info.st_uid, info.st_gid, content)
        return stat.S_ISDIR(info.st_mode)

    folders = sorted({os.path.dirname(os.fsdecode(namespace[name])) for name in _AGENT_FOLDERS_OF
                      if isinstance(namespace.get(name), (str, bytes))})
    for top in folders:
        if note(top):
            for folder, dirs, files in os.walk(top):
                for name in dirs + files:
                    note(os.path.join(folder, name))
    for name in _AGENT_FILES:
        if isinstance(namespace.get(name), (str, bytes)):
            note(os.fsdecode(namespace[name]))
    # A command that finishes another's work may change no file of the agent, and still take over or
    # remove the record of that work and the install's download. Its own record is its work in
    # progress, not a change.
    record = os.path.join(protocol.state_folder(namespace), protocol.RECORD_FILE)
    try:
        with open(record, encoding="utf-8", errors="surrogateescape") as src:
            work = protocol.parse_record(src.read())
    except FileNotFoundError:
        work = None
    except OSError as exc:
        work = protocol.Work("unreadable", {"errno": str(exc.errno)})
    if work is not None and work.pid != os.getpid():
        state[record] = repr(work)
    download = namespace.get("TMP_DIR")
    if isinstance(download, (str, bytes)) and note(os.fsdecode(download)):
        for folder, dirs, files in os.walk(os.fsdecode(download)):
            for name in dirs + files:
                note(os.path.join(folder, name))
    for name in ("is_agent_installed", "get_manifest_from_db") if ask else ():
        function = namespace.get(name)
        if callable(function):
            try:
                state[name] = repr(function())
            except Exception as exc:  # what it says is part of the state
                state[name] = "raised " + type(exc).__name__
    return state


class GaveUp(RuntimeError):
    """The time to wait for the command lock ran out."""


class _Watch:
    """The handler's run as the tools see it: every outside function of the module's namespace and
    its logger, watched. The first look once the command lock is held takes the fingerprint before,
    every later look the latest; the handler's log lines are kept; with a time limit, the wait for the
    lock gives up when it runs out. `began` is called once a look finds this process's record of
    unfinished work: the handler has begun its changes, and what it does is not undone by a stop."""

    def __init__(self, namespace: MutableMapping[str, Any], judge: bool, wait: Optional[float],
                 began: Optional[Callable[[], None]] = None):
        self.namespace, self.judge, self.wait, self.began = namespace, judge, wait, began
        self.saved: Dict[str, Any] = {}
        self.before: Optional[Fingerprint] = None
        self.latest: Optional[Fingerprint] = None
        self.state_before: Optional[AgentState] = None
        self.messages: List[str] = []
        self.armed = False
        self.previous_alarm: Any = None
        self.lock_path = os.path.join(protocol.state_folder(namespace), protocol.LOCK_FILE)
        self.main_thread = threading.current_thread() is threading.main_thread()

    def __enter__(self) -> "_Watch":
        for name, value in list(self.namespace.items()):
            if name.startswith("_") or isinstance(value, type) or not callable(value):
                continue
            self.saved[name] = value
            self.namespace[name] = self._watched(value)
        if "logger" in self.namespace:
            self.saved["logger"] = self.namespace["logger"]
            self.namespace["logger"] = _Logger(self, self.namespace["logger"])
        return self

    def __exit__(self, *exc: Any) -> None:
        self.disarm()
        self.namespace.update(self.saved)

    def originals(self) -> Dict[str, Any]:
        return dict(self.namespace, **self.saved)

    def look(self) -> None:
        # Called from within the handler, so with the lock held: the wait is over.
        self.disarm()
        if not self.judge or threading.current_thread() is not threading.main_thread():
            return
        self.latest = fingerprint(self.originals())
        if self.before is None:
            self.before = self.latest
            try:
                self.state_before = agent_state(self.originals(), held_here=True)
            except Exception:  # what the handler meets next, and says
                self.state_before = None
        if self.began is not None and self._ours_recorded():
            began, self.began = self.began, None
            began()

    def _ours_recorded(self) -> bool:
        try:
            work = protocol.unfinished_work(os.path.dirname(self.lock_path))
        except protocol.UnreadableRecord:
            return False
        return work is not None and work.pid == os.getpid()

    def _watched(self, function: Callable[..., Any]) -> Callable[..., Any]:
        def watched(*args: Any, **kwargs: Any) -> Any:
            self.look()
            try:
                return function(*args, **kwargs)
            finally:
                self.look()

        watched.__name__ = getattr(function, "__name__", "watched")
        watched.__doc__ = getattr(function, "__doc__", None)
        return watched

    def heard(self, text: str) -> None:
        if self.waiting():
            self.arm()  # the lock wait's line, whatever its words
            return
        self.messages.append(text)
        self.look()

    def waiting(self) -> bool:
        """Whether the command waits for the lock now: a state-changing one that has not looked yet
        (so does not hold the lock), while another process holds it."""
        if not self.judge or self.before is not None:
            return False
        folder = os.path.dirname(self.lock_path)
        if not protocol.lock_held(folder):
            return False
        holder = protocol.lock_holder(folder)
        return holder is None or holder.pid != os.getpid()

    def arm(self) -> None:
        if self.wait is None or self.armed or not self.main_thread:
            return
        self.armed = True
        self.previous_alarm = signal.signal(signal.SIGALRM, self._ring)
        signal.setitimer(signal.ITIMER_REAL, max(self.wait, 0.001))

    def _ring(self, signum: int, frame: Any) -> None:
        holder = protocol.lock_holder(os.path.dirname(self.lock_path))
        if holder is not None and holder.pid == os.getpid():
            return  # taken meanwhile: the command goes on
        raise GaveUp(GAVE_UP.format(self.wait, holder or protocol.HOLDER_UNKNOWN, self.lock_path))

    def disarm(self) -> None:
        if self.armed:
            self.armed = False
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, self.previous_alarm)

    @property
    def changed(self) -> bool:
        return self.before is not None and self.latest != self.before


class _Logger:
    """The module's logger, passed through, its lines heard first."""

    def __init__(self, watch: _Watch, logger: Any):
        self._watch, self._logger = watch, logger

    def _say(self, level: str, message: Any, *args: Any, **kwargs: Any) -> Any:
        text = str(message) % args if args else str(message)
        self._watch.heard(text)
        return getattr(self._logger, level)(message, *args, **kwargs)

    def info(self, message: Any, *args: Any, **kwargs: Any) -> Any:
        return self._say("info", message, *args, **kwargs)

    def warning(self, message: Any, *args: Any, **kwargs: Any) -> Any:
        return self._say("warning", message, *args, **kwargs)

    def error(self, message: Any, *args: Any, **kwargs: Any) -> Any:
        return self._say("error", message, *args, **kwargs)

    def __getattr__(self, name: str) -> Any:
        return getattr(self._logger, name)


class Outcome:
    """How one run of a handler went.

    status: the exit status a command line tool ends with (0 done, 1 a failure or a refusal, the
    handler's own `sys.exit` status otherwise); changed: whether the appliance changed (for a dry
    run: whether a real run would change it); line: the one line that says how it went, masked: the
    error in words when the run failed, else the handler's last line; kind: "error" when the line is
    an error still to be said, None when it is the handler's own, already on its console; error: the
    exception that ended the run; dry_run: the dry run's record when one ran; messages: the handler's
    log lines, in order; catalogue: the module's message texts (MSG_*), by name; exited: whether the
    handler ended through `sys.exit`; before: the AgentState as the command found it once it held the
    command lock (None when it ended before it looked); state: the AgentState once it had ended (for
    a dry run, as the run found it; None when it cannot be read)."""

    def __init__(self, status: int, changed: bool, line: Optional[str], kind: Optional[str] = None,
                 error: Optional[BaseException] = None, dry_run: Any = None, messages: Optional[List[str]] = None,
                 catalogue: Optional[Dict[str, str]] = None, exited: bool = False,
                 before: Optional[AgentState] = None, state: Optional[AgentState] = None):
        self.status, self.changed, self.line, self.kind = status, changed, line, kind
        self.error, self.dry_run, self.exited = error, dry_run, exited
        self.before, self.state = before, state
        self.messages = list(messages or [])
        self.catalogue = dict(catalogue or {})

    def logged(self, name: str, *arguments: object) -> bool:
        """Whether the handler logged the message `name` (formatted with `arguments`, if given)."""
        text = self.catalogue.get(name)
        if text is None:
            return False
        return (text.format(*arguments) if arguments else text) in self.messages

    def __repr__(self) -> str:
        return "Outcome(status={0}, changed={1}, line={2!r})".format(self.status, self.changed, self.line)


def catalogue_of(namespace: MutableMapping[str, Any]) -> Dict[str, str]:
    return {name: value for name, value in namespace.items() if name.startswith("MSG_") and isinstance(value, str)}


def run_handler(args: Any, dry_run: bool = False, wait: Optional[float] = None,
                secrets: Optional[Secrets] = None, debug: bool = False,
                began: Optional[Callable[[], None]] = None) -> Outcome:
    """Runs the handler that `args.handler` names (or its dry run) with `args`, as a command line tool
    does, and returns its Outcome. `wait`: the most seconds to wait for another command's lock (None:
    as long as it takes). A failed step is reported in the Outcome, not raised; an interruption
    (KeyboardInterrupt, any BaseException that is not an Exception) passes. `began`, for a handler
    that changes the appliance: called once it has recorded its work, so that the caller knows an
    interruption from then on comes after changes (that the files may not show: a rewrite of equal
    content, a command's effect elsewhere)."""
    secrets = secrets if secrets is not None else Secrets()
    secrets.add(getattr(args, "customer_key", None))
    if dry_run:
        try:
            record = dryrun.dry_run(args, wait=wait, secrets=secrets)
        except Exception as exc:
            return Outcome(1, False, secrets.mask(in_words(exc, debug)), "error", exc)
        kind = "error" if record.error is not None else None
        line = record.error if record.error is not None else (record.messages[-1] if record.messages else None)
        return Outcome(record.status, record.changed, line, kind, None, record, record.messages, record.catalogue,
                       record.status != 0 or record.exited, record.state, record.state)

    # Imported only now: its start-up loads the appliance's configuration and opens the log.
    agent = importlib.import_module(protocol.AGENT_MODULE)
    namespace = vars(agent)
    handler = namespace[args.handler]
    exited, error = False, None
    with _Watch(namespace, args.handler in protocol.CHANGING, wait, began) as watch:
        try:
            handler(args)
            status = 0
        except SystemExit as exc:
            if not isinstance(exc.code, (int, type(None))):
                raise
            exited, status = True, exc.code or 0
        except Exception as exc:  # GaveUp among them
            error, status = exc, 1
    messages = [secrets.mask(message) for message in watch.messages]
    catalogue = catalogue_of(namespace)
    try:
        after: Optional[AgentState] = agent_state(namespace)
    except Exception:  # a platform that cannot tell now: the handler has said what it met
        after = None
    if error is not None:
        return Outcome(1, watch.changed, secrets.mask(in_words(error, debug)), "error", error, None, messages,
                       catalogue, exited, watch.state_before, after)
    return Outcome(status, watch.changed, messages[-1] if messages else None, None, None, None, messages, catalogue,
                   exited, watch.state_before, after)


def agent_now(namespace: Optional[MutableMapping[str, Any]] = None) -> Tuple[bool, bool, Optional[str]]:
    """Whether the agent is installed, whether it is configured, and the customer key it is
    configured with, as the module's own installed test and configured check tell them."""
    if namespace is None:
        namespace = vars(importlib.import_module(protocol.AGENT_MODULE))
    return installed_configured_key(namespace)


# The monitoring package's modules whose public names the module takes whole, in start-up's order.
_WILDCARD_MODULES = ("brennic.qarvel.utilities.consts", "brennic.qarvel.utilities.message_constants",
                     "brennic.qarvel.utilities.utils")


def package_name(name: str) -> Any:
    """The value that the module's start-up binds to `name` from the monitoring package's wildcard
    modules (the last one that has it wins), without importing the module itself; None when none has it."""
    value = None
    for dotted in _WILDCARD_MODULES:
        module = importlib.import_module(dotted)
        public = getattr(module, "__all__", None)
        if public is None:
            public = [n for n in vars(module) if not n.startswith("_")]
        if name in public:
            value = getattr(module, name)
    return value


def not_an_appliance() -> Optional[str]:
    """Why this host is no appliance with the monitoring package (its agent configuration template
    is missing), or None when it is one. Nothing is imported that writes anything."""
    try:
        template = package_name("QARVEL_TEMPLATE_FILE")
    except ImportError as exc:
        return "the monitoring package cannot be imported: {0}".format(exc)
    if not isinstance(template, str) or not os.path.isfile(template):
        return "no monitoring package here (its agent configuration template {0} is missing), so this host is " \
               "not an appliance".format(template)
    return None
