"""The tools beside the agent module (`brennic.qarvel.handlers.agent`) that a front end and a
configuration manager share: running a handler and its outcome, the lock wait with a time limit, the
dry run, the appliance's fingerprint and the state of unfinished work.

They depend on the module and on the platform's interfaces that the module uses, and on nothing else.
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
    "AGENT_MODULE", "CHANGING", "COMMANDS", "DEFAULT_STATE_DIR", "DryRun", "GaveUp", "HANDLERS", "Holder",
    "LOCK_FILE", "MASK", "MAX_KEY_BYTES", "Outcome", "RECORD_FILE", "Secrets", "UnreadableRecord",
    "WAITING_LINE", "Work", "agent_now", "customer_key", "dry_run", "file_diff", "fingerprint", "in_words", "key_refusal",
    "lock_held", "lock_holder", "manifest_key", "not_an_appliance", "package_name", "process_alive", "run_handler", "same_key", "shown",
    "state_folder", "unfinished_work",
    "AgentState", "Unfinished", "Declared", "Result", "Step", "apply", "next_step", "agent_state", "work_state", "DEFAULT", "ENTERPRISE", "CONTAINER",
]
