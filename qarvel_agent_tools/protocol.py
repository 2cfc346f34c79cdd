"""The agent module's state folder and commands, as the tools meet them.

The module keeps its command lock and its record of unfinished work in a folder of its own: the
`QARVEL_STATE_DIR` of its namespace when one is bound there when a command runs, else a fixed default.
These are the facts of that folder's protocol on this side, each written here once.
"""

import fcntl
import os
from typing import Dict, Mapping, NamedTuple, Optional

# The module's dotted name, as the platform imports it.
AGENT_MODULE = "brennic.qarvel.handlers.agent"

# The state folder: its default, and the name in the module's namespace that overrides it.
DEFAULT_STATE_DIR = "/var/lib/brennic-qarvel-agent"
STATE_DIR_NAME = "QARVEL_STATE_DIR"
# The command lock, and the holder's line in it: "PID HANDLER\n".
LOCK_FILE = "lock"
HOLDER_LINE = "{pid} {command}\n"
# The record of the work of a state-changing command that has not finished.
RECORD_FILE = "pending"
# The module's info line when a command waits for the lock (formatted with the lock's path and its
# holder), and how it names the holder.
WAITING_LINE = "Waiting for another agent command to finish: {1} holds the lock on {0}"
HOLDER_PROCESS = "process {0} ({1})"
HOLDER_UNKNOWN = "another process"
# The tools' line when the wait for the lock runs out (the seconds, the holder, the lock's path).
GAVE_UP = "gave up after {0:g} s waiting for another agent command: {1} holds the lock on {2}"

# The commands of the admin tool's "agent" group and the handler each calls.
COMMANDS = {
    "install": "agent_install",
    "uninstall": "agent_uninstall",
    "refresh-config": "agent_refresh_config",
    "rebuild-metadata": "agent_rebuild_metadata",
    "show-details": "agent_show_details",
}
HANDLERS = {handler: command for command, handler in COMMANDS.items()}
# The handlers that change the appliance (and take the command lock), each with the attributes of
# `args` that it reads.
CHANGING = {
    "agent_install": ("configure_agent", "input_manifest", "customer_key", "preserve_server_key"),
    "agent_uninstall": ("interactive",),
    "agent_refresh_config": ("force", "is_skip_rebuild_metadata"),
    "agent_rebuild_metadata": (),
}


def state_folder(namespace: Mapping[str, object]) -> str:
    """The state folder that the module whose namespace is `namespace` uses now."""
    folder = namespace.get(STATE_DIR_NAME)
    return os.fsdecode(folder) if isinstance(folder, (str, bytes)) else DEFAULT_STATE_DIR


class Holder(NamedTuple):
    """Who holds the command lock, as the holder wrote it: its process id and handler."""
    pid: int
    command: str

    def __str__(self) -> str:
        return HOLDER_PROCESS.format(self.pid, self.command)


def parse_holder(text: str) -> Optional[Holder]:
    """The holder named by the lock file's text, or None when it names none."""
    line, newline, _ = text.partition("\n")
    pid, _, command = line.partition(" ")
    if not newline or not pid.isdigit() or not command or " " in command:
        return None
    return Holder(int(pid), command)


def lock_holder(folder: str) -> Optional[Holder]:
    """The holder named in the command lock of the state folder `folder` (whether it still holds it
    or not), or None when there is no such line."""
    try:
        with open(os.path.join(folder, LOCK_FILE), "rb") as src:
            text = src.read(256).decode("ascii")
    except (OSError, UnicodeError):
        return None
    return parse_holder(text)


class Work(NamedTuple):
    """The record of a state-changing command's work that did not finish: the handler and its fields
    (the options it ran with, "pid" the process that ran it)."""
    command: str
    fields: Dict[str, str]

    @property
    def pid(self) -> Optional[int]:
        pid = self.fields.get("pid", "")
        return int(pid) if pid.isdigit() else None

    def flag(self, name: str) -> bool:
        return self.fields.get(name) == "1"


def parse_record(text: str) -> Optional[Work]:
    """The work that a record's text names ("NAME VALUE" lines, odd bytes as %XX), or None when the
    text is no record."""
    if not text.endswith("\n"):
        return None
    fields = {}
    for line in text[:-1].split("\n"):
        name, blank, value = line.partition(" ")
        if not name or not blank:
            return None
        try:
            fields[name] = _unquote(value)
        except ValueError:
            return None
    command = fields.pop("command", None)
    return None if command is None else Work(command, fields)


def _unquote(value: str) -> str:
    data, i = bytearray(), 0
    while i < len(value):
        if value[i] == "%":
            data.append(int(value[i + 1:i + 3], 16))
            if len(value[i + 1:i + 3]) != 2:
                raise ValueError(value)
            i += 3
        else:
            data += value[i].encode("ascii")
            i += 1
    return data.decode("utf-8", "surrogateescape")


class UnreadableRecord(ValueError):
    """The state folder holds a record of unfinished work that cannot be read."""


def unfinished_work(folder: str) -> Optional[Work]:
    """The unfinished work recorded in the state folder `folder`, or None when there is none. A
    record that cannot be read raises UnreadableRecord, naming the file."""
    path = os.path.join(folder, RECORD_FILE)
    try:
        with open(path, "rb") as src:
            text = src.read(1 << 16).decode("utf-8")
    except FileNotFoundError:
        return None
    except (OSError, UnicodeError) as exc:
        raise UnreadableRecord("{0}: {1}".format(path, exc)) from None
    work = parse_record(text)
    if work is None:
        raise UnreadableRecord("{0}: no record of unfinished agent work".format(path))
    return work


def lock_held(folder: str) -> bool:
    """Whether a command holds the command lock of the state folder `folder` now, which is whether the
    holder lives: a process id may be another's once its holder died with its PID namespace. Seen by
    taking the lock and letting it go at once."""
    try:
        fd = os.open(os.path.join(folder, LOCK_FILE), os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        return True
    except OSError:
        return False
    else:
        fcntl.flock(fd, fcntl.LOCK_UN)
        return False
    finally:
        os.close(fd)


def process_alive(pid: Optional[int]) -> bool:
    """Whether the process `pid` still runs (a zombie counts as gone). Not whether a command's holder
    lives (see lock_held)."""
    if pid is None or pid <= 0:
        return False
    try:
        with open("/proc/{0}/stat".format(pid), "rb") as src:
            state = src.read().rpartition(b")")[2].split()[:1]
        return state != [b"Z"]
    except OSError:
        pass
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True
