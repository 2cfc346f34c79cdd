# -*- coding: utf-8 -*-
# The monitoring agent of a brennic appliance as a declared state. The work is done by the platform's
# own front end, in the platform's interpreter: this module only says which handler to run.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: agent
short_description: Install, maintain and remove the monitoring agent of a brennic appliance
description:
  - Brings the monitoring agent of the appliance to the declared I(state) by running the agent
    module's command handlers through the platform's admin tool (C(brennicadm)), as C(brennicadm agent
    install), C(uninstall), C(refresh-config) and C(rebuild-metadata) would.
  - Runs in the platform's interpreter (Python 3.9 on an appliance), which the host's
    C(ansible_python_interpreter) names.
  - C(changed) is true exactly when the agent's files on the appliance changed.
  - A refusal (the agent not installed or not configured, a manifest that is not a file or cannot be
    read, an unusable key) fails the host with the admin tool's one line as C(msg); the key is never
    part of it.
options:
  state:
    description:
      - C(present) installs the agent when it is not installed (or installed for cloning and
        I(configure) is true). An agent installed and configured with the same customer key is left
        as it is; with another key it is uninstalled and installed again with the new one.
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
    description: Runs the admin tool's dry run of the command; nothing on the host changes.
    support: full
  diff_mode:
    description: In check mode, the unified diff of each file that the command would write, secrets masked.
    support: partial
notes:
  - The appliance's root is C(/), or the folder named by C(BRENNIC_APPLIANCE_ROOT) in the task's
    environment (a sandbox appliance).
  - A second run of the same task reports no change.
requirements:
  - The platform's admin tool (C(brennicadm)) and the monitoring package, importable by the host's
    interpreter.
author:
  - brennic platform team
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
  description: The exit status that the admin tool would end with for the same command.
  returned: when a command ran
  type: int
  sample: 0
commands:
  description: In check mode, the command lines a real run would run, in order, secrets masked.
  returned: in check mode, when a dry run ran
  type: list
  elements: str
notes:
  description: In check mode, what the dry run says of steps whose outcome it cannot know.
  returned: in check mode, when a dry run ran
  type: list
  elements: str
'''

import configparser
import contextlib
import os
import sys

from ansible.module_utils.basic import AnsibleModule, env_fallback

# Where the platform keeps its admin tool, when the interpreter does not find it by itself.
PLATFORM_SCRIPTS = "/opt/brennic/scripts/"
CUSTOMER_KEY_ENV = "QARVEL_CUSTOMER_KEY"

ARGUMENT_SPEC = dict(
    state=dict(type="str", default="present", choices=["present", "absent", "refreshed", "rebuilt"]),
    configure=dict(type="bool", default=True),
    customer_key=dict(type="str", no_log=True, fallback=(env_fallback, [CUSTOMER_KEY_ENV])),
    input_manifest=dict(type="path"),
    preserve_server_key=dict(type="bool", default=False),
    force=dict(type="bool", default=False),
)

COMMANDS = {
    "present": "install",
    "absent": "uninstall",
    "refreshed": "refresh-config",
    "rebuilt": "rebuild-metadata",
}


def _front_end():
    try:
        from brennicadm import cli
    except ImportError:
        sys.path.append(PLATFORM_SCRIPTS)
        from brennicadm import cli
    return cli


@contextlib.contextmanager
def _console_to_stderr():
    # The commands' output must not mix with the result, which is this process's standard output.
    sys.stdout.flush()
    saved = os.dup(1)
    try:
        os.dup2(2, 1)
        yield
    finally:
        sys.stdout.flush()
        os.dup2(saved, 1)
        os.close(saved)


class Agent:
    """The agent of this host, through the platform's front end."""

    def __init__(self, module, cli):
        self.module, self.cli = module, cli
        self.params = module.params
        self.parser = cli._build_parser()[0]

    def arguments(self, command):
        """The argument object that the front end hands the handler for `command` with this task's
        options (each value in --option=VALUE form, which no value can be mistaken for an option in)."""
        argv = ["agent", command]
        if command == "install":
            if self.params["configure"]:
                argv.append("--configure-agent")
            for option in ("customer_key", "input_manifest"):
                if self.params[option] is not None:
                    argv.append("--{0}={1}".format(option.replace("_", "-"), self.params[option]))
            if self.params["preserve_server_key"]:
                argv.append("--preserve-server-key")
        elif command == "refresh-config" and self.params["force"]:
            argv.append("--force")
        return self.parser.parse_args(argv)

    def run(self, command):
        args = self.arguments(command)
        key_source = "customer_key" if command == "install" and args.customer_key is not None else None
        with _console_to_stderr():
            return self.cli.run_handler(args, key_source, dry_run=self.module.check_mode)

    def finish(self, outcome, changed=None, msg=None):
        """Exits with what `outcome` says; a non-zero status fails the host."""
        changed = outcome.changed if changed is None else changed
        line = outcome.line
        if outcome.kind == "hint" and outcome.said not in (None, line):
            # On the console the hint follows the handler's own line; the host's one line holds both.
            line = "{0}; {1}".format(outcome.said, line)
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
        installed, configured, installed_key = self.agent_now()
        if not installed:
            return self.finish(self.run("install"))
        if not configured:
            if not self.params["configure"]:
                return self.module.exit_json(changed=False, msg="The agent is installed for cloning already")
            return self.finish(self.run("install"))
        if not self.params["configure"]:
            return self.module.exit_json(changed=False, msg="The agent is installed and configured already; "
                                                            "configure: false leaves it configured")
        self.cli.register_secret(installed_key)
        wanted = self.wanted_key()
        refusal = None if wanted is None else self.cli._key_refusal(wanted, "the input manifest's customer_key")
        if refusal is not None:
            return self.module.fail_json(changed=False, msg=refusal)
        if wanted is None or wanted == installed_key:
            return self.module.exit_json(changed=False,
                                         msg="The agent is installed and configured with this customer key already")
        # The installed agent keeps its key: the new one takes a new install.
        removed = self.run("uninstall")
        if removed.status != 0 or self.module.check_mode:
            return self.finish(removed, changed=True, msg=None if removed.status else
                               "The customer key differs from the agent's: it would be reinstalled with the new key")
        # A failed install after the uninstall fails the host with its own line: the agent is gone.
        installed = self.run("install")
        self.finish(installed, changed=True, msg=None if installed.status else
                    "The customer key differed from the agent's: it was reinstalled with the new key")

    def wanted_key(self):
        # The manifest's key wins over the one given, as in the install itself.
        manifest = self.params["input_manifest"]
        key = self.manifest_key(manifest) if manifest is not None else None
        return key if key is not None else self.params["customer_key"]

    def manifest_key(self, path):
        """The [agent] customer_key of the manifest at `path`, or None when it has none. A manifest
        that cannot be read fails the host, before anything changes, with the line that an install
        from it would end with."""
        if not os.path.isfile(path):
            self.module.fail_json(changed=False, msg=self.cli.messages.MSG_FILE_DOES_NOT_EXIST.format(path))
        try:
            return self.cli.manifest_key(path)
        except (configparser.Error, OSError, UnicodeError) as exc:
            self.module.fail_json(changed=False, msg=self.cli.redact(self.cli._in_words(exc)))

    def agent_now(self):
        """Whether the agent is installed, whether it is configured, and its key, as the handlers tell
        them. The agent module itself is not imported for it: its import opens the appliance's log,
        which check mode must not create."""
        from brennic.qarvel.utilities import consts
        from brennic.qarvel.utilities.config import qarvel_config
        from brennic.qarvel.utilities.utils import is_agent_installed
        section = qarvel_config.get("agent") if qarvel_config is not None else None
        # The agent module's configured check: the three keys in the agent's section.
        configured = section is not None and all(
            key in section for key in (consts.CONFIG_KEY_SERVER, consts.CONFIG_KEY_CUSTOMER, consts.CONFIG_KEY_AGGR_URL))
        with _console_to_stderr():
            installed = is_agent_installed()
        return installed, configured, (section or {}).get(consts.CONFIG_KEY_CUSTOMER)


def main():
    module = AnsibleModule(
        argument_spec=ARGUMENT_SPEC,
        required_if=[("state", "present", ("customer_key", "input_manifest"), True)],
        supports_check_mode=True,
    )
    try:
        cli = _front_end()
    except ImportError as exc:
        module.fail_json(msg="the platform's admin tool cannot be imported by {0}: {1}".format(sys.executable, exc))
    if not os.path.isdir(cli.QARVEL_PACKAGE_DIR):
        module.fail_json(msg="no monitoring package at {0}, so this host is not an appliance".format(
            cli.QARVEL_PACKAGE_DIR))
    key = module.params["customer_key"]
    if key is not None:
        refusal = cli._key_refusal(key, "customer_key")
        if refusal is not None:
            module.fail_json(msg=refusal)
        cli.register_secret(key)

    agent = Agent(module, cli)
    state = module.params["state"]
    if state == "present":
        agent.present()
    else:
        agent.finish(agent.run(COMMANDS[state]))


if __name__ == "__main__":
    main()
