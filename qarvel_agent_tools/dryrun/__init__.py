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

import configparser
import json
import os
import signal
import subprocess
import sys
import time
from typing import Any, Dict, Optional

from .. import protocol
from ..masking import Secrets
from ..state import AgentState
from ..words import manifest_key
from .result import DryRun, file_diff
from .scratch import _SIGNALS, make_scratch, remove_leftovers, remove_scratch

__all__ = ["DryRun", "dry_run", "file_diff", "make_scratch", "remove_leftovers", "remove_scratch", "wanted_key"]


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
from qarvel_agent_tools.dryrun.child import _child
_child(request, sys.argv[2])
"""


def _search_path() -> Dict[str, Any]:
    """Where the caller finds the tools and the module: its module search path (its own standard
    library among it, which the child, the same interpreter, shares) and the search paths of the
    module's packages as the caller has them (an integrator may have joined a prefix to one). Handed
    in the request, never in the environment: every interpreter the child's commands start (a
    sandbox's tools, an install script's) would meet it there, another version's standard library."""
    path = [entry for entry in sys.path if entry]
    # The folder that holds the tools package (this file is in its package dryrun).
    tools = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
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
