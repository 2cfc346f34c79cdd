"""qarvel-agent: the agent tools at an appliance's shell, run by the platform's own interpreter.

    qarvel-agent status [--json]
    qarvel-agent install|uninstall|refresh-config|rebuild-metadata --dry-run [OPTIONS] [--wait SECONDS]

`status` says the agent's state; each state-changing command, with the admin tool's own options, is
dry-run: what a real run would do is shown and nothing is changed (the real commands are the admin
tool's). The module is imported as the platform imports it (brennic.qarvel.handlers.agent).
"""

import argparse
import importlib.util
import json
import os
import sys
from typing import Any, List, Optional

from . import options, protocol
from .masking import Secrets
from .running import not_an_appliance, run_handler
from .state import AgentState, agent_state
from .words import in_words, key_refusal

PROG = "qarvel-agent"

_EPILOG = """\
The real commands are the platform's admin tool's ('agent install', ...); this one changes nothing.

environment:
  {key_env}  the customer key for 'install' when --customer-key is not given

exit status:
  0    done; for a dry run: a real run would succeed
  1    a step failed, or a real run would fail (its status is the dry run's); --wait ran out
  2    usage error, or this host is no appliance (the line says what is missing)
  130  interrupted""".format(key_env=options.CUSTOMER_KEY_ENV)


class _Parser(argparse.ArgumentParser):

    def __init__(self, *args: Any, **kwargs: Any):
        kwargs.setdefault("allow_abbrev", False)
        super().__init__(*args, **kwargs)

    def error(self, message: str) -> Any:
        self.print_usage(sys.stderr)
        self.exit(2, "{0}: error: {1}\n".format(PROG, message))


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(prog=PROG, description="The monitoring agent's state, and the dry run of its commands.",
                     formatter_class=argparse.RawDescriptionHelpFormatter, epilog=_EPILOG)
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    status = commands.add_parser("status", help="the agent's state: installed, configured, the kind of appliance, "
                                                "unfinished work, the command lock",
                                 description="Show the agent's state, as the appliance shows it.")
    status.add_argument("--json", action="store_true", help="as one JSON object")
    for name, handler in protocol.COMMANDS.items():
        if handler not in protocol.CHANGING:
            continue
        summary = options.SUMMARIES[handler]
        sub = commands.add_parser(name, help="dry run: " + summary,
                                  description="The dry run of 'agent {0}': {1}; nothing is changed.".format(
                                      name, summary))
        options.add_command_options(sub, handler)
        sub.set_defaults(usage_of=sub)
    return parser


def _say(text: str) -> None:
    sys.stderr.write("{0}: error: {1}\n".format(PROG, " ".join(text.split())))


def in_words_of(state: AgentState) -> List[str]:
    """The state as lines "name: value"."""
    lines = ["installed: {0}".format("yes" if state.installed else "no"),
             "configured: {0}".format("yes" if state.configured else "no"),
             "appliance: {0}".format(state.kind)]
    work = state.unfinished
    if state.unreadable is not None:
        lines.append("unfinished work: a record that cannot be read ({0})".format(state.unreadable))
    elif work is None:
        lines.append("unfinished work: none")
    else:
        what = work.command if work.known else "{0} (a command that this version does not know)".format(work.command)
        flags = " ".join("{0}={1}".format(name, value) for name, value in sorted(work.fields.items()))
        lines.append("unfinished work: {0}{1}; {2}".format(
            what, " ({0})".format(flags) if flags else "",
            "a command is at it now" if work.running else "no command is at it: the next one finishes it"))
    if not state.locked:
        lines.append("command lock: free")
    else:
        lines.append("command lock: held by {0}".format(state.holder or protocol.HOLDER_UNKNOWN))
    return lines


def _status(args: argparse.Namespace) -> int:
    state = agent_state()
    if args.json:
        print(json.dumps(state.as_json(), sort_keys=True))
    else:
        print("\n".join(in_words_of(state)))
    return 0


def _dry_run(args: argparse.Namespace) -> int:
    parser = args.usage_of
    if not args.dry_run:
        parser.error("'{0}' runs nothing for real: add --dry-run, or run the admin tool's 'agent {0}'".format(
            args.command))
    secrets = Secrets()
    if args.handler == "agent_install":
        if args.customer_key is None:
            args.customer_key = os.environ.get(options.CUSTOMER_KEY_ENV) or None
        if args.customer_key is not None:
            refusal = key_refusal(args.customer_key, "the customer key")
            if refusal is not None:
                parser.error(refusal)
            secrets.add(args.customer_key)
        elif args.input_manifest is None:
            parser.error("a customer key is needed: give --customer-key KEY, set {0}, or install from "
                         "--input-manifest PATH".format(options.CUSTOMER_KEY_ENV))
    outcome = run_handler(args, dry_run=True, wait=args.wait, secrets=secrets)
    if outcome.dry_run is not None:
        sys.stdout.write(outcome.dry_run.render())
    elif outcome.line is not None:
        _say(outcome.line)
    return outcome.status


def main(argv: Optional[List[str]] = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    missing = not_an_appliance()
    if missing is not None:
        _say(missing)
        return 2
    try:
        found = importlib.util.find_spec(protocol.AGENT_MODULE) is not None
    except ImportError:
        found = False
    if not found:
        _say("the agent module {0} is not installed beside the monitoring package (its package "
             "brennic-qarvel-handlers-agent)".format(protocol.AGENT_MODULE))
        return 2
    try:
        return _status(args) if args.command == "status" else _dry_run(args)
    except KeyboardInterrupt:
        _say("interrupted: nothing was changed")
        return 130
    except Exception as exc:
        _say(in_words(exc))
        return 1
