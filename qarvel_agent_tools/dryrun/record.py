"""The dry run's record as its parts write it while the handler runs: the events in the order a real
run acts, the secrets to mask, and the scratch copy, whose paths are shown as the appliance's."""

from typing import Any, List

from ..masking import Secrets
from .scratch import _Scratch


class _Run:
    """What the recorder, the captured logger and the child write to."""

    def __init__(self, scratch: _Scratch, secrets: Secrets):
        self.scratch, self.secrets = scratch, secrets
        self.events: List[List[Any]] = []
        # The module's logger as the dry run has it (the captured one), once the namespace is rebound.
        self.logger: Any = None

    def shown(self, text: str) -> str:
        return self.secrets.mask(self.scratch.real(text))

    def note(self, text: str) -> None:
        self.events.append(["note", self.shown(text)])

    def output(self, text: str) -> None:
        for line in text.splitlines():
            self.events.append(["output", self.shown(line)])
