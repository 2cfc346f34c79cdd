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


def result_of(module, outcome):
    """The task's result from the tools' outcome: in check mode the dry run's command lines, notes
    and (with --diff) diffs."""
    result = dict(changed=outcome.changed, msg=outcome.line)
    if outcome.status is not None:
        result["status"] = outcome.status
    dry = outcome.dry_run
    if dry is not None:
        result.update(commands=list(dry.commands), notes=list(dry.notes))
        if module._diff:
            result["diff"] = [dict(before_header=path, after_header=path, prepared=text) for path, text in dry.diffs]
    return result


def main():
    module = AnsibleModule(
        argument_spec=ARGUMENT_SPEC,
        required_if=[("state", "present", ("customer_key", "input_manifest"), True)],
        supports_check_mode=True,
    )
    try:
        # By name: a folder that the package's erase left behind imports as an empty package.
        from qarvel_agent_tools import Declared, apply
    except ImportError as exc:
        module.fail_json(msg="the agent tools cannot be imported by {0}: {1}".format(sys.executable, exc))
    params = module.params
    declared = Declared(params["state"], configure=params["configure"], customer_key=params["customer_key"],
                        input_manifest=params["input_manifest"], preserve_server_key=params["preserve_server_key"],
                        force=params["force"])
    outcome = apply(declared, check=module.check_mode, around=_ConsoleToStderr)
    result = result_of(module, outcome)
    if outcome.failed:
        module.fail_json(**result)
    module.exit_json(**result)


if __name__ == "__main__":
    main()
