"""The dry run's result: what a real run would do, as events in the order it acts, and each
file's change as a unified diff."""

import difflib
import stat
from typing import Any, Dict, List, Optional, Sequence, Tuple

from ..state import AgentState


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
