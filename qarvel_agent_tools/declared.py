"""The agent as a declared state: what `present`, `absent`, `refreshed` and `rebuilt` mean, decided
and run here, and what a caller should do next after a command, as a step that each caller says in
its own words. Decisions come from the agent's state (AgentState), never from a message's words.

    result = apply(Declared("present", customer_key=key))
    result.changed, result.failed, result.line
"""

import os
import subprocess
import types
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, List, Optional, Tuple

from .dryrun import DryRun
from .keys import customer_key
from .masking import Secrets
from .running import Outcome, not_an_appliance, package_name, run_handler
from .state import AgentState, agent_state
from .words import in_words, key_refusal, manifest_key

STATES = ("present", "absent", "refreshed", "rebuilt")
HANDLERS = {
    "present": "agent_install",
    "absent": "agent_uninstall",
    "refreshed": "agent_refresh_config",
    "rebuilt": "agent_rebuild_metadata",
}
# What a dry run that would change the agent says, by handler.
WOULD = {
    "agent_install": "The monitoring agent would be installed",
    "agent_uninstall": "The monitoring agent would be uninstalled",
    "agent_refresh_config": "The agent's configuration would be refreshed from the platform",
    "agent_rebuild_metadata": "The agent would rebuild its metadata",
}

# The next steps after a command, for a caller to say (see next_step).
DECLINED = "declined"                # the uninstall was declined: nothing changed
KEY_KEPT = "key kept"                # the install found the agent installed and configured: its key stays
UNINSTALLED_FROM_IMAGE = "uninstalled from image"  # an uninstall on a container: only the image brings it back
AT_WORK = "at work"                  # another command is at work on unfinished work: run this one later
NOT_CONFIGURED = "not configured"    # configure it: an install with the key
NOT_INSTALLED = "not installed"      # install it first
NO_MANIFEST = "no manifest"          # the input manifest is no file
INSTALL_FAILED = "install failed"    # the install refused what it was given
FAILED = "failed"                    # the command ended with a status that is not 0
FINISH_WORK = "finish work"          # unfinished work that no command is at: the command that finishes it


@dataclass(frozen=True)
class Step:
    """What to do next: `kind` one of the names above; `work` the unfinished work's record (for
    FINISH_WORK); `container` whether the appliance is a container deployment, whose agent comes with
    its image."""
    kind: str
    work: Optional[Dict[str, str]] = None
    container: bool = False


def next_step(handler: str, outcome: Outcome, input_manifest: Optional[str] = None,
              work: Optional[Dict[str, str]] = None, earlier: bool = False) -> Optional[Step]:
    """What a caller should do next after `outcome` of `handler`, or None. `work`: the unfinished work
    that no command is at now (the caller reads it after the run; None when there is none);
    `earlier`: whether unfinished work was recorded before the command ran. A failed command names
    the command that finishes the work when the work was there before it, or when the module itself
    found it unfinished (its own refusal or check); after an outside step that failed (a download,
    a command) the line says what to mend first."""
    state = outcome.state
    before = outcome.before or state
    container = state is not None and state.container
    status = outcome.status
    maintenance = handler in ("agent_refresh_config", "agent_rebuild_metadata", "agent_show_details")
    if outcome.kind == "error":
        outside = isinstance(outcome.error, (OSError, subprocess.CalledProcessError))
        if work is not None and outcome.error is not None and (earlier or not outside):
            return Step(FINISH_WORK, work)
        return None
    if handler == "agent_uninstall" and outcome.exited and status == 0:
        return Step(DECLINED)
    if handler == "agent_install" and status == 0 and found_installed(outcome):
        return Step(KEY_KEPT, container=container)
    if handler == "agent_uninstall" and status == 0 and outcome.changed and state is not None and \
            not state.installed and container:
        return Step(UNINSTALLED_FROM_IMAGE, container=True)
    if status != 0 and state is not None and state.unfinished is not None and state.unfinished.running:
        return Step(AT_WORK)
    if status != 0 and maintenance and state is not None and state.installed and not state.configured:
        return Step(NOT_CONFIGURED, container=container)
    if status != 0 and maintenance and before is not None and not before.installed:
        return Step(NOT_INSTALLED, container=container)
    if status != 0 and handler == "agent_install" and input_manifest is not None and \
            not os.path.isfile(input_manifest):
        return Step(NO_MANIFEST)
    if status != 0 and handler == "agent_install":
        return Step(INSTALL_FAILED)
    if status != 0:
        return Step(FAILED)
    if work is not None:
        return Step(FINISH_WORK, work)
    return None


def found_installed(outcome: Outcome) -> bool:
    """Whether the install found the agent installed and configured, with no install to finish: it
    then changes nothing and the agent keeps its key."""
    before = outcome.before
    return before is not None and before.installed and before.configured and not before.install_unfinished


@dataclass(frozen=True)
class Declared:
    """The agent's declared state and its options (see the fleet module's documentation)."""
    state: str = "present"
    configure: bool = True
    customer_key: Optional[str] = field(default=None, repr=False)
    input_manifest: Optional[str] = None
    preserve_server_key: bool = False
    force: bool = False


@dataclass(frozen=True)
class Result:
    """How bringing the agent to its declared state went: `changed`, `failed`, the one `line` (secrets
    masked), the exit `status` a command line tool would end with (None when no command ran), and
    for check mode the dry run's record (`dry_run`) of the last command."""
    changed: bool
    failed: bool
    line: str
    status: Optional[int] = None
    dry_run: Optional[DryRun] = None


class _Failed(Exception):
    def __init__(self, result: Result):
        super().__init__(result.line)
        self.result = result


def apply(declared: Declared, check: bool = False, secrets: Optional[Secrets] = None,
          around: Optional[Callable[[], Any]] = None) -> Result:
    """Brings the agent to `declared`; with `check`, nothing changes: the dry run tells what would.
    `around`: a context manager factory that each run of a handler goes inside (the fleet module's,
    which keeps the handlers' output out of its result)."""
    return _Applier(declared, check, secrets if secrets is not None else Secrets(), around).apply()


class _Applier:

    def __init__(self, declared: Declared, check: bool, secrets: Secrets, around: Optional[Callable[[], Any]]):
        if declared.state not in STATES:
            raise ValueError("no declared state {0!r}; one of: {1}".format(declared.state, ", ".join(STATES)))
        self.declared, self.check, self.secrets = declared, check, secrets
        self.around = around
        secrets.add(declared.customer_key)

    def apply(self) -> Result:
        try:
            refusal = not_an_appliance()
            if refusal is not None:
                return Result(False, True, refusal)
            if self.declared.customer_key is not None:
                refusal = key_refusal(self.declared.customer_key, "customer_key")
                if refusal is not None:
                    return Result(False, True, refusal)
            if self.declared.state == "present":
                return self.present()
            handler = HANDLERS[self.declared.state]
            return self.finish(self.run(handler), handler)
        except _Failed as failed:
            return failed.result

    def arguments(self, handler: str) -> Any:
        """The argument object that the handler reads, with the declared options."""
        d = self.declared
        key = d.customer_key
        if key is not None:
            key = customer_key(key, "customer_key")
        return types.SimpleNamespace(
            handler=handler, configure_agent=d.configure, input_manifest=d.input_manifest, customer_key=key,
            preserve_server_key=d.preserve_server_key, interactive=False, force=d.force,
            is_skip_rebuild_metadata=False)

    def inside(self, action: Callable[[], Any]) -> Any:
        if self.around is None:
            return action()
        with self.around():
            return action()

    def run(self, handler: str) -> Outcome:
        return self.inside(lambda: run_handler(self.arguments(handler), dry_run=self.check, secrets=self.secrets))

    def state_now(self) -> AgentState:
        return self.inside(agent_state)

    def advice(self, outcome: Outcome, handler: str) -> Optional[str]:
        """The handler's line, with what to do next where it leaves that unsaid."""
        line = outcome.line
        if outcome.kind == "error":
            return line
        step = next_step(handler, outcome, self.declared.input_manifest)
        if step is not None and step.kind == NOT_CONFIGURED:
            return "{0}; to configure it, use state=present with configure=true and the customer key".format(line)
        if step is not None and step.kind == NOT_INSTALLED:
            return "{0}; install it first: state=present with the customer key".format(line)
        if outcome.status != 0 and line is None:
            return "the command ended with status {0}".format(outcome.status)
        return line

    def finish(self, outcome: Outcome, handler: str, changed: Optional[bool] = None,
               msg: Optional[str] = None) -> Result:
        changed = outcome.changed if changed is None else changed
        line = self.advice(outcome, handler)
        if self.check:
            if outcome.status != 0:
                line = "A real run would fail: {0}".format(line)
            elif msg is None:
                line = WOULD[handler] if outcome.changed else "Nothing would be done: {0}".format(line)
        line = msg or line or "the command ended with status {0}".format(outcome.status)
        return Result(changed, outcome.status != 0, line, outcome.status, outcome.dry_run)

    def fail(self, line: str) -> None:
        raise _Failed(Result(False, True, line))

    def present(self) -> Result:
        wanted = self.wanted_key()
        if not self.declared.configure:
            installed, configured = self.agent_before()
            if installed:
                return Result(False, False, "The agent is installed and configured already; configure: false "
                                            "leaves it configured" if configured else
                                            "The agent is installed for cloning already")
        # The install decides under the command lock; one that did not finish is finished by it.
        outcome = self.run("agent_install")
        if outcome.status != 0 or outcome.kind == "error" or not found_installed(outcome):
            return self.finish(outcome, "agent_install")
        state = outcome.before
        assert state is not None  # found_installed
        self.secrets.add(state.key)
        if wanted is None or state.has_key(wanted):
            return self.finish(outcome, "agent_install",
                               msg="The agent is installed and configured with this customer key already")
        if state.container:
            # Its package came with the container's image: an uninstall would leave no agent.
            return Result(False, True, "The customer key differs from the agent's; on a container appliance the "
                                       "agent cannot be installed again with another key (its package comes with the "
                                       "container's image): nothing was changed")
        # The installed agent keeps its key: the new one takes a new install.
        removed = self.run("agent_uninstall")
        if removed.status != 0 or self.check:
            return self.finish(removed, "agent_uninstall", msg=None if removed.status else
                               "The customer key differs from the agent's: it would be reinstalled with the new key")
        # A failed install after the uninstall fails with its own line: the agent is gone.
        again = self.run("agent_install")
        return self.finish(again, "agent_install", changed=True, msg=None if again.status else
                           "The customer key differed from the agent's: it was reinstalled with the new key")

    def agent_before(self) -> Tuple[bool, bool]:
        """Whether the agent is installed (with no install left unfinished) and whether it is configured."""
        if self.check:
            # Without importing the module, whose start-up opens the appliance's log.
            probe = self.run("agent_install")
            state = probe.before
            if state is None:
                return False, False
        else:
            state = self.state_now()
        return state.installed and not state.install_unfinished, state.configured

    def wanted_key(self) -> Optional[str]:
        """The key the install takes: the input manifest's first. A manifest that cannot be read fails,
        before anything changes, with the line that an install from it would end with."""
        manifest = self.declared.input_manifest
        key = None
        if manifest is not None and not os.path.isfile(manifest):
            message = package_name("MSG_FILE_DOES_NOT_EXIST") or "File {0} does not exist"
            self.fail(message.format(manifest))
        if manifest is not None:
            try:
                key = manifest_key(manifest)
            except Exception as exc:  # the INI reader's, the OS's
                self.fail(self.secrets.mask(in_words(exc)))
            self.secrets.add(key)
            refusal = None if key is None else key_refusal(key, "the input manifest's customer_key")
            if refusal is not None:
                self.fail(refusal)
        return key if key is not None else self.declared.customer_key


__all__: List[str] = ["AT_WORK", "DECLINED", "Declared", "FAILED", "FINISH_WORK", "HANDLERS", "INSTALL_FAILED",
                      "KEY_KEPT", "NOT_CONFIGURED", "NOT_INSTALLED", "NO_MANIFEST", "Result", "STATES", "Step",
                      "UNINSTALLED_FROM_IMAGE", "WOULD", "apply", "found_installed", "next_step"]
