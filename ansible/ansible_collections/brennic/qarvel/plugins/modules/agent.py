# -*- coding: utf-8 -*-
# Copyright: brennic platform team
# License: LicenseRef-Proprietary (the package's licence)
# The monitoring agent of a brennic appliance as a declared state. The work is done by the agent
# module's own handlers, in the platform's interpreter, through the agent tools installed beside it.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: agent
short_description: Install, maintain and remove the monitoring agent of a brennic appliance
version_added: "1.0.0"
description:
  - Brings the monitoring agent of the appliance to the declared I(state) by running the agent
    module's command handlers (C(agent_install), C(agent_uninstall), C(agent_refresh_config),
    C(agent_rebuild_metadata)) through the agent tools (C(qarvel_agent_tools)) that the module's
    packages install beside it.
  - Runs in the platform's interpreter (Python 3.9 on an appliance), which the host's
    C(ansible_python_interpreter) names.
  - C(changed) is true exactly when the task changed the agent on the appliance, judged while the
    agent's command lock is held, so that of two tasks at once on one host only the one that changed
    it reports a change.
  - A refusal (the agent not installed or not configured, a manifest that is not a file or cannot be
    read, an unusable key) fails the host with one line as C(msg); the key is never part of it.
options:
  state:
    description:
      - C(present) installs the agent when it is not installed (or installed for cloning and
        I(configure) is true), and finishes an install that did not finish, with the key given. An
        agent installed and configured with the same customer key is left as it is; with another key
        it is uninstalled and installed again with the new one.
      - C(absent) uninstalls the agent; nothing is done when it is not installed.
      - C(refreshed) refreshes the agent's configuration from the platform, then has the agent rebuild
        its metadata (the agent must be installed and configured).
      - C(rebuilt) has the agent rebuild its metadata (the agent must be installed and configured).
    type: str
    choices: [present, absent, refreshed, rebuilt]
    default: present
  configure:
    description:
      - With I(state=present), also configure the agent. When false the agent is installed for
        cloning (its database, main configuration and cron entry removed); an agent that is
        configured already stays configured.
    type: bool
    default: true
  customer_key:
    description:
      - The customer's key for the monitoring service, with I(state=present). Needed unless
        I(input_manifest) gives one. Kept out of the task's output and logs (C(no_log)); taken from
        the variable C(QARVEL_CUSTOMER_KEY) of the task's environment when not given.
    type: str
  input_manifest:
    description:
      - With I(state=present), install from this agent configuration file on the host instead of the
        template. Its C([agent]) C(customer_key), when it has one, is the key used.
    type: path
  preserve_server_key:
    description:
      - With I(state=present), keep the server key of the configuration file.
    type: bool
    default: false
  force:
    description:
      - With I(state=refreshed), also restore the template's C([postgresql]) section and rewrite the
        metrics checks.
    type: bool
    default: false
attributes:
  check_mode:
    description: Runs the dry run of the command; nothing on the host changes, and C(msg) says what
      would be done.
    support: full
  diff_mode:
    description: In check mode, the unified diff of each file that the command would write, secrets masked.
    support: partial
    details: Only in check mode; a real run returns no diff.
notes:
  - A second run of the same task reports no change.
requirements:
  - The monitoring package with the agent module and the agent tools (C(qarvel_agent_tools)),
    importable by the host's interpreter (the platform's Python 3.9).
author:
  - Brennic platform team (@brennic)
'''

EXAMPLES = r'''
- name: Install and configure the agent
  brennic.qarvel.agent:
    state: present
    customer_key: "{{ vault_qarvel_customer_key }}"

- name: Install from an agent configuration file, keeping its server key
  brennic.qarvel.agent:
    input_manifest: /root/agent-manifest.ini
    preserve_server_key: true

- name: Install for cloning (an image), without configuring
  brennic.qarvel.agent:
    configure: false
    customer_key: "{{ vault_qarvel_customer_key }}"

- name: Refresh the configuration, restoring the database section
  brennic.qarvel.agent:
    state: refreshed
    force: true

- name: Have the agent rebuild its metadata
  brennic.qarvel.agent:
    state: rebuilt

- name: Remove the agent
  brennic.qarvel.agent:
    state: absent
'''

RETURN = r'''
msg:
  description: The one line that says how it went (on a failure, why), secrets masked.
  returned: always
  type: str
  sample: The monitoring agent was installed successfully
status:
  description: The exit status that a command line tool would end with for the same command.
  returned: when a command ran
  type: int
  sample: 0
commands:
  description: In check mode, the command lines a real run would run, in order, secrets masked.
  returned: in check mode, when a dry run ran
  type: list
  elements: str
  sample:
    - rpm -e --noscripts qarvel-agent
    - userdel -r qarvel-agent
notes:
  description: In check mode, what the dry run says of steps that it does not run.
  returned: in check mode, when a dry run ran
  type: list
  elements: str
  sample:
    - "not run: the custom plugins would be staged (stage_custom_plugins)"
diff:
  description: In check mode with C(--diff), one entry for each file the command would write, its
    unified diff from the file as it is (secrets masked, each secret numbered so that a changed one
    shows as changed).
  returned: in check mode with diff mode, when a dry run ran
  type: list
  elements: dict
  sample:
    - before_header: /opt/qarvel-agent/etc/user.ini
      after_header: /opt/qarvel-agent/etc/user.ini
      prepared: "--- /opt/qarvel-agent/etc/user.ini\n+++ /opt/qarvel-agent/etc/user.ini\n@@ -1 +1 @@\n-customer_key =\n+customer_key = ****1\n"
'''

import os
import sys
import types

from ansible.module_utils.basic import AnsibleModule, env_fallback

CUSTOMER_KEY_ENV = "QARVEL_CUSTOMER_KEY"

ARGUMENT_SPEC = dict(
    state=dict(type="str", default="present", choices=["present", "absent", "refreshed", "rebuilt"]),
    configure=dict(type="bool", default=True),
    customer_key=dict(type="str", no_log=True, fallback=(env_fallback, [CUSTOMER_KEY_ENV])),
    input_manifest=dict(type="path"),
    preserve_server_key=dict(type="bool", default=False),
    force=dict(type="bool", default=False),
)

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


class _ConsoleToStderr:
    """The commands' output must not mix with the result, which is this process's standard output."""

    def __enter__(self):
        sys.stdout.flush()
        self.saved = os.dup(1)
        os.dup2(2, 1)

    def __exit__(self, *exc):
        sys.stdout.flush()
        os.dup2(self.saved, 1)
        os.close(self.saved)


class Agent:
    """The agent of this host, through the agent tools."""

    def __init__(self, module, tools):
        self.module, self.tools = module, tools
        self.params = module.params
        self.secrets = tools.Secrets([self.params["customer_key"]])

    def arguments(self, handler):
        """The argument object that the handler reads, with this task's options."""
        params = self.params
        return types.SimpleNamespace(
            handler=handler, configure_agent=params["configure"], input_manifest=params["input_manifest"],
            customer_key=params["customer_key"], preserve_server_key=params["preserve_server_key"],
            interactive=False, force=params["force"], is_skip_rebuild_metadata=False)

    def run(self, handler):
        with _ConsoleToStderr():
            return self.tools.run_handler(self.arguments(handler), dry_run=self.module.check_mode,
                                          secrets=self.secrets)

    def advice(self, outcome):
        """The handler's line, with what to do next where it leaves that unsaid."""
        line = outcome.line
        if outcome.kind == "error":
            return line
        if outcome.logged("MSG_AGENT_NOT_CONFIGURED"):
            return "{0}; to configure it, use state=present with configure=true and the customer key".format(line)
        if outcome.status != 0 and outcome.logged("MSG_AGENT_NOT_INSTALLED"):
            return "{0}; install it first: state=present with the customer key".format(line)
        if outcome.status != 0 and line is None:
            return "the command ended with status {0}".format(outcome.status)
        return line

    def finish(self, outcome, handler, changed=None, msg=None):
        """Exits with what `outcome` says; a non-zero status fails the host."""
        changed = outcome.changed if changed is None else changed
        line = self.advice(outcome)
        if self.module.check_mode:
            if outcome.status != 0:
                line = "A real run would fail: {0}".format(line)
            elif msg is None:
                line = WOULD[handler] if outcome.changed else "Nothing would be done: {0}".format(line)
        result = dict(changed=changed, status=outcome.status,
                      msg=msg or line or "the command ended with status {0}".format(outcome.status))
        dry = outcome.dry_run
        if dry is not None:
            result.update(commands=list(dry.commands), notes=list(dry.notes))
            if self.module._diff:
                result["diff"] = [dict(before_header=path, after_header=path, prepared=text)
                                  for path, text in dry.diffs]
        if outcome.status != 0:
            self.module.fail_json(**result)
        self.module.exit_json(**result)

    def present(self):
        tools = self.tools
        wanted = self.wanted_key()
        if not self.params["configure"]:
            installed, configured = self.agent_before()
            if installed:
                self.module.exit_json(changed=False, msg="The agent is installed and configured already; "
                                                         "configure: false leaves it configured" if configured
                                      else "The agent is installed for cloning already")
        # The install decides under the command lock; one that did not finish is finished by it.
        outcome = self.run("agent_install")
        if not outcome.logged("MSG_AGENT_INSTALLED"):
            return self.finish(outcome, "agent_install")
        if self.module.check_mode:
            same = outcome.dry_run.before.get("same_key")
        else:
            with _ConsoleToStderr():
                state = tools.agent_state()
            self.secrets.add(state.key)
            same = wanted is None or state.has_key(wanted)
        if same is not False:
            return self.finish(outcome, "agent_install",
                               msg="The agent is installed and configured with this customer key already")
        if self.container(outcome):
            # Its package came with the container's image: an uninstall would leave no agent.
            self.module.fail_json(changed=False, msg="The customer key differs from the agent's; on a container "
                                  "appliance the agent cannot be installed again with another key (its package "
                                  "comes with the container's image): nothing was changed")
        # The installed agent keeps its key: the new one takes a new install.
        removed = self.run("agent_uninstall")
        if removed.status != 0 or self.module.check_mode:
            return self.finish(removed, "agent_uninstall", msg=None if removed.status else
                               "The customer key differs from the agent's: it would be reinstalled with the new key")
        # A failed install after the uninstall fails the host with its own line: the agent is gone.
        installed = self.run("agent_install")
        self.finish(installed, "agent_install", changed=True, msg=None if installed.status else
                    "The customer key differed from the agent's: it was reinstalled with the new key")

    def container(self, outcome):
        """Whether this appliance is a container deployment, as the module's own test tells."""
        if outcome.dry_run is not None:
            return bool(outcome.dry_run.before.get("docker"))
        import importlib
        with _ConsoleToStderr():
            return bool(vars(importlib.import_module(self.tools.AGENT_MODULE))["is_docker"]())

    def agent_before(self):
        """Whether the agent is installed and whether it is configured, with no install left unfinished."""
        tools = self.tools
        if self.module.check_mode:
            # Without importing the module, whose start-up opens the appliance's log.
            probe = self.tools.run_handler(self.arguments("agent_install"), dry_run=True, secrets=self.secrets)
            before = probe.dry_run.before if probe.dry_run is not None else {}
            return before.get("installed", False) and not self.install_pending(probe), before.get("configured", False)
        with _ConsoleToStderr():
            state = tools.agent_state()
        return state.installed and not state.install_unfinished, state.configured

    def install_pending(self, probe):
        """Whether the dry run found an install that did not finish (or a record that cannot be read)."""
        state = probe.dry_run.state if probe.dry_run is not None else None
        return state is not None and state.install_unfinished

    def wanted_key(self):
        """The key the install takes: the input manifest's first. A manifest that cannot be read fails
        the host, before anything changes, with the line that an install from it would end with."""
        manifest = self.params["input_manifest"]
        key = None
        if manifest is not None and not os.path.isfile(manifest):
            message = self.tools.package_name("MSG_FILE_DOES_NOT_EXIST") or "File {0} does not exist"
            self.module.fail_json(changed=False, msg=message.format(manifest))
        if manifest is not None:
            try:
                key = self.tools.manifest_key(manifest)
            except Exception as exc:  # the INI reader's, the OS's
                self.module.fail_json(changed=False, msg=self.secrets.mask(self.tools.in_words(exc)))
            self.secrets.add(key)
            refusal = None if key is None else self.tools.key_refusal(key, "the input manifest's customer_key")
            if refusal is not None:
                self.module.fail_json(changed=False, msg=refusal)
        return key if key is not None else self.params["customer_key"]


def main():
    module = AnsibleModule(
        argument_spec=ARGUMENT_SPEC,
        required_if=[("state", "present", ("customer_key", "input_manifest"), True)],
        supports_check_mode=True,
    )
    try:
        import qarvel_agent_tools as tools
    except ImportError as exc:
        module.fail_json(msg="the agent tools cannot be imported by {0}: {1}".format(sys.executable, exc))
    refusal = tools.not_an_appliance()
    if refusal is not None:
        module.fail_json(msg=refusal)
    key = module.params["customer_key"]
    if key is not None:
        refusal = tools.key_refusal(key, "customer_key")
        if refusal is not None:
            module.fail_json(msg=refusal)

    agent = Agent(module, tools)
    state = module.params["state"]
    if state == "present":
        agent.present()
    else:
        agent.finish(agent.run(HANDLERS[state]), HANDLERS[state])


if __name__ == "__main__":
    main()
