"""The agent's state as one value: what the appliance shows, read from the module's namespace (its
installed and configured tests, its kind of appliance, its configuration) and from its state folder
(the command lock and the record of unfinished work). Callers decide from it, never from the words
of a message."""

import importlib
from dataclasses import dataclass, field
from typing import Any, Dict, Mapping, Optional, Tuple

from . import protocol
from .keys import same_key
from .protocol import Holder

# The kinds of appliance.
DEFAULT, ENTERPRISE, CONTAINER = "default", "enterprise", "container"


@dataclass(frozen=True)
class Unfinished:
    """The work of a state-changing command that has not finished, as its record names it: the
    handler (`command`), the options it ran with (`fields`), and whether a command is at work on it
    now (`running`: the command lock is held)."""
    command: str
    fields: Mapping[str, str]
    running: bool

    @property
    def known(self) -> bool:
        """Whether the record names a command of this version's."""
        return self.command in protocol.CHANGING

    def flag(self, name: str) -> bool:
        return self.fields.get(name) == "1"

    @property
    def install(self) -> bool:
        """Whether the work is an install, which only an install (with the key) finishes."""
        return self.command == "agent_install"

    def work(self) -> Dict[str, str]:
        """The record as one mapping, "command" the handler."""
        return dict(self.fields, command=self.command)


@dataclass(frozen=True)
class AgentState:
    """The agent as the appliance shows it.

    installed, configured: as the module's own tests tell; kind: DEFAULT, ENTERPRISE or CONTAINER;
    key: the customer key it is configured with (None when not configured; a secret, left out of
    repr and of `as_json`); unfinished: the unfinished work, or None; unreadable: why the record of
    unfinished work cannot be read, or None; holder: who holds the command lock now, None when
    nobody does."""
    installed: bool
    configured: bool
    kind: str
    key: Optional[str] = field(default=None, repr=False)
    unfinished: Optional[Unfinished] = None
    unreadable: Optional[str] = None
    locked: bool = False
    holder: Optional[Holder] = None

    def has_key(self, key: Optional[str]) -> bool:
        """Whether the agent is configured with `key`, by the one key rule."""
        return self.configured and same_key(self.key, key)

    @property
    def container(self) -> bool:
        return self.kind == CONTAINER

    @property
    def stopped_work(self) -> Optional[Unfinished]:
        """The unfinished work when no command is at work on it: what the next command must finish."""
        return self.unfinished if self.unfinished is not None and not self.unfinished.running else None

    @property
    def install_unfinished(self) -> bool:
        """Whether an install did not finish (or a record that cannot be read may be one)."""
        return self.unreadable is not None or (self.unfinished is not None and self.unfinished.install)

    def as_json(self, key: bool = False) -> Dict[str, Any]:
        """The state as JSON's types; the key only when `key` is true."""
        unfinished = self.unfinished
        data: Dict[str, Any] = {
            "installed": self.installed, "configured": self.configured, "kind": self.kind,
            "unfinished": None if unfinished is None else {
                "command": unfinished.command, "fields": dict(unfinished.fields), "running": unfinished.running,
                "known": unfinished.known},
            "unreadable": self.unreadable, "locked": self.locked,
            "holder": None if self.holder is None else {"pid": self.holder.pid, "command": self.holder.command},
        }
        if key:
            data["key"] = self.key
        return data

    @classmethod
    def from_json(cls, data: Mapping[str, Any]) -> "AgentState":
        unfinished, holder = data.get("unfinished"), data.get("holder")
        return cls(bool(data["installed"]), bool(data["configured"]), str(data["kind"]), data.get("key"),
                   None if unfinished is None else Unfinished(unfinished["command"], dict(unfinished["fields"]),
                                                              bool(unfinished["running"])),
                   data.get("unreadable"), bool(data.get("locked")), None if holder is None else Holder(holder["pid"], holder["command"]))


WorkState = Tuple[Optional[Unfinished], Optional[str], bool, Optional[Holder]]


def work_state(folder: str, held_here: bool = False) -> WorkState:
    """The part of the state that the state folder `folder` alone tells: the unfinished work, why its
    record cannot be read, whether a command holds the command lock now and who. `held_here`: the
    caller holds the lock itself, so that no other command is at work."""
    held = not held_here and protocol.lock_held(folder)
    holder = protocol.lock_holder(folder) if held else None
    try:
        work = protocol.unfinished_work(folder)
    except protocol.UnreadableRecord as exc:
        return None, str(exc), held, holder
    unfinished = None if work is None else Unfinished(work.command, dict(work.fields), held)
    return unfinished, None, held, holder


def installed_configured_key(namespace: Mapping[str, Any]) -> Tuple[bool, bool, Optional[str]]:
    """Whether the agent is installed, whether it is configured, and the customer key it is
    configured with, as the module's own installed test and configured check tell them."""
    installed = bool(namespace["is_agent_installed"]())
    configured = bool(namespace["is_agent_configured"]())
    key = None
    config = namespace.get("qarvel_config")
    if configured and config is not None:
        section = config.get("agent") or {}
        key = section.get(namespace.get("CONFIG_KEY_CUSTOMER", "customer_key"))
    return installed, configured, key


def agent_state(namespace: Optional[Mapping[str, Any]] = None, held_here: bool = False) -> AgentState:
    """The agent's state now, from the module's namespace (by default the module's, imported as the
    platform imports it: its start-up opens the appliance's log). `held_here`: as for work_state."""
    if namespace is None:
        namespace = vars(importlib.import_module(protocol.AGENT_MODULE))
    installed, configured, key = installed_configured_key(namespace)
    unfinished, unreadable, locked, holder = work_state(protocol.state_folder(namespace), held_here)
    return AgentState(installed, configured, _kind(namespace), key, unfinished, unreadable, locked, holder)


def _kind(namespace: Mapping[str, Any]) -> str:
    for name, kind in (("is_docker", CONTAINER), ("is_enterprise_instance", ENTERPRISE)):
        test = namespace.get(name)
        try:
            if callable(test) and test():
                return kind
        except Exception:  # a settings file that says neither: the handlers say so when they run
            pass
    return DEFAULT
