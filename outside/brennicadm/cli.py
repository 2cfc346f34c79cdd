"""The administration tool's command line:

    brennicadm agent install|uninstall|refresh-config|rebuild-metadata|show-details [OPTIONS]
    brennicadm sandbox create DIR

The agent commands hand the parsed command line to the monitoring package's agent handlers; the
process ends with the status that a handler sets, 0 when it returns, and 1 with a one-line error when
it raises.
"""

import argparse
import importlib
import os
import subprocess
import sys
import traceback

from brennic.commonlibs.appliance import ROOT_ENV
from brennic.commonlibs.redact import redact
from brennic.qarvel.utilities.consts import QARVEL_PACKAGE_DIR
from brennicadm import sandbox

CUSTOMER_KEY_ENV = "QARVEL_CUSTOMER_KEY"
AGENT_MODULE = "brennic.qarvel.handlers.agent"


def _build_parser():
    # --debug is accepted before or after the command words; SUPPRESS keeps a sub-parser from resetting
    # a --debug given earlier.
    debug = argparse.ArgumentParser(add_help=False)
    debug.add_argument("--debug", action="store_true", default=argparse.SUPPRESS,
                       help="on an error, show its traceback")
    parser = argparse.ArgumentParser(prog="brennicadm",
                                     description="Administration of the appliance's monitoring agent.")
    # An action of its own: a default set here on the shared one would reach every sub-parser.
    parser.add_argument("--debug", action="store_true", help="on an error, show its traceback")
    groups = parser.add_subparsers(dest="group", metavar="{agent,sandbox}", required=True)

    agent = groups.add_parser("agent", parents=[debug], help="manage the monitoring agent",
                              description="Manage the monitoring agent of this appliance.")
    commands = agent.add_subparsers(dest="command", metavar="COMMAND", required=True)

    def command(name, handler, summary):
        sub = commands.add_parser(name, parents=[debug], help=summary,
                                  description=summary[0].upper() + summary[1:] + ".")
        sub.set_defaults(handler=handler)
        return sub

    install = command("install", "agent_install", "install the monitoring agent")
    install.add_argument("--configure-agent", action="store_true",
                         help="also configure the agent (otherwise it is installed for cloning: its "
                              "database, main configuration and cron entry are removed)")
    install.add_argument("--customer-key", metavar="KEY",
                         help="the customer's key for the monitoring service (default: ${0}; prefer the "
                              "variable, which keeps the key out of the process list)".format(CUSTOMER_KEY_ENV))
    install.add_argument("--input-manifest", metavar="PATH",
                         help="install from this agent configuration file instead of the template; its "
                              "[agent] customer_key is the key used")
    install.add_argument("--preserve-server-key", action="store_true",
                         help="keep the server key of the configuration file")

    uninstall = command("uninstall", "agent_uninstall", "remove the monitoring agent")
    uninstall.add_argument("--interactive", action="store_true", help="ask for confirmation first")

    refresh = command("refresh-config", "agent_refresh_config",
                      "refresh the agent's configuration from the platform")
    refresh.add_argument("--force", action="store_true",
                         help="also restore the default [postgresql] section and rewrite the metrics checks")
    refresh.add_argument("--skip-rebuild-metadata", dest="is_skip_rebuild_metadata", action="store_true",
                         help="do not have the agent rebuild its metadata afterwards")

    command("rebuild-metadata", "agent_rebuild_metadata", "have the agent rebuild its metadata")
    command("show-details", "agent_show_details", "show the agent's settings as JSON")

    sandbox_group = groups.add_parser("sandbox", parents=[debug], help="sandbox appliances for trying the tool",
                                      description="Sandbox appliances: a folder that stands for an appliance's root.")
    sandbox_commands = sandbox_group.add_subparsers(dest="command", metavar="COMMAND", required=True)
    create = sandbox_commands.add_parser("create", parents=[debug], help="make a fresh sandbox appliance",
                                         description="Make a fresh sandbox appliance at DIR, then point "
                                                     "BRENNIC_APPLIANCE_ROOT at it.")
    create.add_argument("dir", metavar="DIR", help="a missing or empty folder")
    create.add_argument("--enterprise", action="store_true", help="make it an enterprise instance")
    create.add_argument("--docker", action="store_true", help="make it a container deployment")
    create.add_argument("--fqdn", metavar="NAME", help="its fully qualified domain name")
    return parser, install


def _one_line(exc):
    # Our own errors say what went wrong in full; for any other the kind of error helps.
    if isinstance(exc, (subprocess.CalledProcessError, sandbox.SandboxError)) or not str(exc):
        text = str(exc) or type(exc).__name__
    else:
        text = "{0}: {1}".format(type(exc).__name__, exc)
    return " ".join(redact(text).split())


def _run(args, action):
    try:
        action()
    except KeyboardInterrupt:
        sys.stderr.write("error: interrupted\n")
        return 130
    except Exception as exc:
        if args.debug:
            sys.stderr.write(redact(traceback.format_exc()))
        sys.stderr.write("error: " + _one_line(exc) + "\n")
        return 1
    return 0


def _create_sandbox(args):
    options = {"fqdn": args.fqdn} if args.fqdn else {}
    root = sandbox.create(args.dir, enterprise=args.enterprise, docker=args.docker, **options)
    print("sandbox appliance created at {0}\nuse it with: export BRENNIC_APPLIANCE_ROOT={0}".format(root))


def _run_handler(args):
    # Imported only now: it loads the appliance's configuration and opens the log.
    agent = importlib.import_module(AGENT_MODULE)
    getattr(agent, args.handler)(args)


def main(argv=None):
    parser, install = _build_parser()
    args = parser.parse_args(argv)
    if args.group == "sandbox":
        return _run(args, lambda: _create_sandbox(args))
    if args.handler == "agent_install":
        if args.customer_key is None:
            args.customer_key = os.environ.get(CUSTOMER_KEY_ENV) or None
        # cp would take a relative path that starts with "-" for an option.
        if args.input_manifest is not None and args.input_manifest.startswith("-"):
            args.input_manifest = os.path.join(".", args.input_manifest)
        if args.customer_key is None and args.input_manifest is None:
            install.error("a customer key is needed: give --customer-key KEY, set {0}, or install from "
                          "--input-manifest PATH".format(CUSTOMER_KEY_ENV))
    # A machine without the monitoring package is not an appliance (a developer's, say): act on nothing.
    if not os.path.isdir(QARVEL_PACKAGE_DIR):
        sys.stderr.write("error: no monitoring package at {0}, so this is not an appliance; point {1} at a "
                         "sandbox made by 'brennicadm sandbox create DIR'\n".format(QARVEL_PACKAGE_DIR, ROOT_ENV))
        return 2
    return _run(args, lambda: _run_handler(args))
