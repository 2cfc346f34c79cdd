"""The tools beside the agent module (`brennic.qarvel.handlers.agent`) that a front end and a
configuration manager share, and the `qarvel-agent` command (`python -m qarvel_agent_tools`).

The agent's state: `agent_state()` -> `AgentState` (installed, configured, kind, `has_key`, the
unfinished work and whether a command is at it, the command lock's holder), `work_state(folder)`
for the state folder's part alone. Callers decide from it, never from a message's words.

The declared states: `apply(Declared(...), check=...)` -> `Result` (changed, failed, one line), and
`next_step(handler, outcome, ...)` -> `Step`, what to do after a command, for each caller to say.

Running a handler: `run_handler(args, dry_run=..., wait=...)` -> `Outcome` (status, changed, line,
the state before and after); `dry_run(args)` -> `DryRun`; `GaveUp` when the lock wait runs out.

The key's rule (`customer_key`, `same_key`, `key_refusal`), the masking of secrets (`Secrets`), the
one line of an error (`in_words`), and the facts of the module's state folder (`protocol`).

They depend on the module and on the platform's interfaces that the module uses, and on nothing else.
Changes: CHANGELOG.md beside this file.
"""

from .declared import Declared, Result, Step, apply, next_step
from .dryrun import DryRun, dry_run, file_diff
from .keys import MAX_KEY_BYTES, customer_key, same_key
from .masking import MASK, Secrets
from .protocol import (AGENT_MODULE, CHANGING, COMMANDS, DEFAULT_STATE_DIR, HANDLERS, LOCK_FILE, RECORD_FILE,
                       WAITING_LINE, Holder, UnreadableRecord, Work, lock_held, lock_holder, process_alive, state_folder,
                       unfinished_work)
from .state import CONTAINER, DEFAULT, ENTERPRISE, AgentState, Unfinished, agent_state, work_state
from .running import GaveUp, Outcome, agent_now, fingerprint, not_an_appliance, package_name, run_handler
from .words import in_words, key_refusal, manifest_key, shown

__all__ = [
    # The agent's state.
    "AgentState", "Unfinished", "agent_state", "work_state", "DEFAULT", "ENTERPRISE", "CONTAINER",
    # The declared states and the next step.
    "Declared", "Result", "Step", "apply", "next_step",
    # Running a handler, and its dry run.
    "Outcome", "GaveUp", "run_handler", "agent_now", "fingerprint", "DryRun", "dry_run", "file_diff",
    # The key, secrets, words.
    "MAX_KEY_BYTES", "customer_key", "same_key", "key_refusal", "manifest_key", "MASK", "Secrets", "in_words",
    "shown", "not_an_appliance", "package_name",
    # The module's state folder and commands.
    "AGENT_MODULE", "CHANGING", "COMMANDS", "HANDLERS", "DEFAULT_STATE_DIR", "LOCK_FILE", "RECORD_FILE",
    "WAITING_LINE", "Holder", "Work", "UnreadableRecord", "lock_held", "lock_holder", "process_alive",
    "state_folder", "unfinished_work",
]
