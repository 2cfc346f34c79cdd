"""The options of the admin tool's agent commands, as every command line of ours parses them: the
platform's own names, each command's handler and the attributes of `args` that it reads, with
--wait and --dry-run."""

import argparse
from typing import Any

from . import protocol

# The environment variable that gives the customer key when --customer-key is not given.
CUSTOMER_KEY_ENV = "QARVEL_CUSTOMER_KEY"
# Each command's one-line summary.
SUMMARIES = {
    "agent_install": "install the monitoring agent",
    "agent_uninstall": "remove the monitoring agent",
    "agent_refresh_config": "refresh the agent's configuration from the platform",
    "agent_rebuild_metadata": "have the agent rebuild its metadata",
    "agent_show_details": "show the agent's settings as JSON",
}


def seconds(text: str) -> float:
    """--wait's value: a number of seconds, 0 or more."""
    try:
        value = float(text)
    except ValueError:
        value = -1.0
    if not 0 <= value < 1e9:
        raise argparse.ArgumentTypeError("{0!r} is not a number of seconds (0 or more)".format(text))
    return value


def add_command_options(parser: Any, handler: str, key_env: str = CUSTOMER_KEY_ENV) -> None:
    """Adds to `parser` (an argparse parser of one command) the options of the command that runs
    `handler`, each stored under the attribute the handler reads, and sets `handler` and `wait`."""
    parser.set_defaults(handler=handler, wait=None)
    if handler in protocol.CHANGING:
        parser.add_argument("--wait", metavar="SECONDS", type=seconds,
                            help="while another agent command runs, wait at most this long for it "
                                 "(default: as long as it takes)")
        parser.add_argument("--dry-run", action="store_true",
                            help="show each command line and file change a real run would make, in order, "
                                 "and exit as it would; change nothing")
    if handler == "agent_install":
        parser.add_argument("--configure-agent", action="store_true",
                            help="also configure the agent (otherwise it is installed for cloning: its "
                                 "database, main configuration and cron entry are removed)")
        parser.add_argument("--customer-key", metavar="KEY",
                            help="the customer's key for the monitoring service (default: ${0}, which keeps it "
                                 "out of the shell history); a key that starts with '-' is given as "
                                 "--customer-key=-KEY".format(key_env))
        parser.add_argument("--input-manifest", metavar="PATH",
                            help="install from this agent configuration file instead of the template; its "
                                 "[agent] customer_key, when it has one, is the key used")
        parser.add_argument("--preserve-server-key", action="store_true",
                            help="keep the server key of the configuration file")
    elif handler == "agent_uninstall":
        parser.add_argument("--interactive", action="store_true", help="ask for confirmation first")
    elif handler == "agent_refresh_config":
        parser.add_argument("--force", action="store_true",
                            help="also restore the default [postgresql] section and rewrite the metrics checks")
        parser.add_argument("--skip-rebuild-metadata", dest="is_skip_rebuild_metadata", action="store_true",
                            help="do not have the agent rebuild its metadata afterwards")
