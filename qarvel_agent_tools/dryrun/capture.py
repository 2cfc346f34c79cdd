"""The captured logger: the module's log lines kept as the dry run's events; the appliance's log
is not touched."""

import logging
from typing import Any

from .. import protocol

from .record import _Run

class _Capture:
    """The module's logger in the dry run: its lines kept in the record, in the form a console shows
    them; nothing goes to the appliance's log."""

    def __init__(self, child: _Run):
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
