"""The administration tool's command line:

    brennicadm agent install|uninstall|refresh-config|rebuild-metadata|show-details [OPTIONS]
    brennicadm sandbox create DIR

The agent commands hand the parsed command line to the monitoring package's agent handlers; the
process ends with the status that a handler sets, 0 when it returns. The handlers' log lines are
theirs; what the front end says itself is one of three kinds of line on standard error, apart from
them: "brennicadm: error: ..." for a failure (status 1, or 2 for a usage error), and
"brennicadm: warning: ..." or "brennicadm: hint: ..." after the handler's lines, on what to do next.
"""

import argparse
import configparser
import importlib
import logging
import os
import re
import shlex
import signal
import sys
import threading
import traceback

import qarvel_agent_tools as tools
from qarvel_agent_tools import declared, options

from standin_support import appliance, interruption
from standin_support.appliance import ROOT_ENV
from standin_support.redact import redact, register_secret
from brennic.qarvel.utilities.consts import (QARVEL_CONFIG_FILE, QARVEL_DB_FILE, QARVEL_LOG_FILE,
                                             QARVEL_PACKAGE_CONFIG_FILE, QARVEL_PACKAGE_DIR, QARVEL_TEMPLATE_FILE)
from brennic.qarvel.utilities.files import agent_state_dir
from brennicadm import sandbox
from brennicadm import utils as console

PROG = "brennicadm"


def _version():
    # The project's one record of its version: the built tree's copy beside this package, else the
    # source tree's own at its top.
    here = os.path.dirname(os.path.abspath(__file__))
    for path in (os.path.join(here, "VERSION"), os.path.join(here, os.pardir, os.pardir, "VERSION")):
        try:
            with open(path) as src:
                match = re.search(r"^VERSION=(\S+)$", src.read(), re.M)
        except OSError:
            continue
        if match:
            return match.group(1)
    return "unknown"


VERSION = _version()
CUSTOMER_KEY_ENV = "QARVEL_CUSTOMER_KEY"
MAX_KEY_BYTES = tools.MAX_KEY_BYTES

# A sandbox's root prefixes every path of the agent's command lines and of the sandbox's own scripts:
# plain file-name characters only, as on an appliance.
_PLAIN_PATH = re.compile(r"[A-Za-z0-9/._-]+")
_HOST_LABEL = re.compile(r"(?!-)[A-Za-z0-9-]{1,63}(?<!-)")

_EPILOG = """\
environment:
  {key_env}     the customer key for 'agent install' when --customer-key is
                          not given (the install script still gets it on its command line)
  {root_env}  the appliance's root folder: / on an appliance, a sandbox's
                          folder to try the tool (now: {root})

exit status:
  0    done; also an uninstall with nothing installed, and a declined uninstall
  1    a step failed; the agent is not installed or not configured (refresh-config,
       rebuild-metadata, show-details); the input manifest or the customer key is
       refused (nothing changed); --wait ran out; an earlier install did not finish
       (the error names the install to run)
  2    usage error, or no monitoring package under the appliance's root
  130  interrupted by Ctrl-C (SIGINT); 143 by SIGTERM, 129 by SIGHUP: a command it
       was running was handed the signal and ended first

Every command's steps are logged to {log}, secrets masked."""


class _Parser(argparse.ArgumentParser):
    """No abbreviated options (a tool that removes things must not guess which one was meant), and
    each usage error as the usage line of the command at hand and one "brennicadm: error:" line."""

    def __init__(self, *args, **kwargs):
        kwargs.setdefault("allow_abbrev", False)
        super().__init__(*args, **kwargs)

    def parse_known_args(self, args=None, namespace=None):
        namespace, extras = super().parse_known_args(args, namespace)
        # Refused here, by the deepest parser that saw them: the top level would show its own usage.
        if extras:
            self.error("unrecognized arguments: " + " ".join(extras))
        return namespace, extras

    def error(self, message):
        if message == "argument --customer-key: expected one argument":
            # The key was taken for an option: it starts with '-'.
            message += "; a key that starts with '-' is given as --customer-key=-KEY"
        self.print_usage(sys.stderr)
        self.exit(2, "{0}: error: {1}\n".format(PROG, message))


def _sandbox_dir(text):
    if not text:
        raise argparse.ArgumentTypeError("empty; give the folder to make the sandbox in")
    if not _PLAIN_PATH.fullmatch(os.path.abspath(text)):
        raise argparse.ArgumentTypeError("{0}: a sandbox path may hold only letters, digits and / . _ -".format(
            _shown(os.path.abspath(text))))
    return text


def _host_name(text):
    name = text[:-1] if text.endswith(".") else text
    if not (0 < len(name) <= 253 and all(_HOST_LABEL.fullmatch(label) for label in name.split("."))):
        raise argparse.ArgumentTypeError("{0!r} is not a host name: dot-separated labels of letters, digits "
                                         "and inner hyphens".format(text))
    return text


def _build_parser():
    # --debug is accepted before or after the command words; SUPPRESS keeps a sub-parser from resetting
    # a --debug given earlier.
    debug = _Parser(add_help=False)
    debug.add_argument("--debug", action="store_true", default=argparse.SUPPRESS,
                       help="on an error, show its traceback")
    parser = _Parser(prog=PROG, description="Administration of the appliance's monitoring agent.",
                     formatter_class=argparse.RawDescriptionHelpFormatter,
                     epilog=_EPILOG.format(key_env=CUSTOMER_KEY_ENV, root_env=ROOT_ENV, root=appliance.ROOT,
                                           log=QARVEL_LOG_FILE))
    parser.add_argument("--version", action="version", version="%(prog)s " + VERSION)
    # An action of its own: a default set here on the shared one would reach every sub-parser.
    parser.add_argument("--debug", action="store_true", help="on an error, show its traceback")
    groups = parser.add_subparsers(dest="group", metavar="{agent,sandbox}", required=True)

    agent = groups.add_parser("agent", parents=[debug], help="manage the monitoring agent",
                              description="Manage the monitoring agent of this appliance.")
    commands = agent.add_subparsers(dest="command", metavar="COMMAND", required=True)

    def command(name, handler):
        summary = options.SUMMARIES[handler]
        sub = commands.add_parser(name, parents=[debug], help=summary,
                                  description=summary[0].upper() + summary[1:] + ".")
        options.add_command_options(sub, handler, CUSTOMER_KEY_ENV)
        return sub

    install = {handler: command(name, handler) for name, handler in tools.COMMANDS.items()}["agent_install"]

    sandbox_group = groups.add_parser("sandbox", parents=[debug], help="sandbox appliances for trying the tool",
                                      description="Sandbox appliances: a folder that stands for an appliance's root.")
    sandbox_commands = sandbox_group.add_subparsers(dest="command", metavar="COMMAND", required=True)
    create = sandbox_commands.add_parser("create", parents=[debug], help="make a fresh sandbox appliance",
                                         description="Make a fresh sandbox appliance at DIR, then point "
                                                     "{0} at it.".format(ROOT_ENV))
    create.add_argument("dir", metavar="DIR", type=_sandbox_dir,
                        help="a missing or empty folder; letters, digits and / . _ - only")
    create.add_argument("--enterprise", action="store_true", help="make it an enterprise instance")
    create.add_argument("--docker", action="store_true", help="make it a container deployment")
    create.add_argument("--fqdn", metavar="NAME", type=_host_name, help="its fully qualified domain name")
    return parser, install


def _shown(path):
    return tools.shown(path)


def _in_words(exc, debug=False):
    """What went wrong, for the one error line."""
    if isinstance(exc, sandbox.SandboxError):
        return str(exc) or "SandboxError without a message"
    return tools.in_words(exc, debug, QARVEL_PACKAGE_CONFIG_FILE)


def _say(kind, text):
    try:
        sys.stderr.write("{0}: {1}: {2}\n".format(PROG, kind, " ".join(_shown(text).split())))
        sys.stderr.flush()
    except OSError:
        pass  # nowhere to say it: a terminal that hung up, a closed pipe


def _run(args, action):
    """Runs `action`; a failure becomes one error line and status 1. An interruption passes to main."""
    try:
        return action()
    except Exception as exc:
        _report(args, exc)
        return 1


def command_line(work):
    """This tool's one mapping from a handler's work to the command line that does it. `work` is as
    the agent module records it: "command" (the handler), "configure_agent", "preserve_server_key"
    and "force" ("1" when set) and "input_manifest" (a path). The customer key is never in a record:
    KEY stands for it."""
    command = work.get("command")
    if command == "agent_uninstall":
        return "{0} agent uninstall".format(PROG)
    if command == "agent_refresh_config":
        return "{0} agent refresh-config{1}".format(PROG, " --force" if work.get("force") == "1" else "")
    if command == "agent_rebuild_metadata":
        return "{0} agent rebuild-metadata".format(PROG)
    if command != "agent_install":
        # Another version's work, which an install finishes by doing all its steps.
        return command_line(_CONFIGURE)
    words = [PROG, "agent", "install"]
    if work.get("configure_agent") == "1":
        words.append("--configure-agent")
    if "input_manifest" in work:
        words += ["--input-manifest", shlex.quote(_shown(work["input_manifest"]))]
    else:
        words += ["--customer-key", "KEY"]
    if work.get("preserve_server_key") == "1":
        words.append("--preserve-server-key")
    return " ".join(words)


_UNINSTALL = {"command": "agent_uninstall"}
_CONFIGURE = {"command": "agent_install", "configure_agent": "1"}


def unfinished_work():
    """The agent module's record of work that a command left unfinished, as a mapping of its fields
    ("command" the handler), or None when there is none (or none that reads as one)."""
    unfinished = tools.work_state(agent_state_dir())[0]
    return None if unfinished is None else unfinished.work()


def stopped_work():
    """The unfinished work that no command is at work on now (the command lock is free), as
    unfinished_work gives it, or None."""
    unfinished = tools.work_state(agent_state_dir())[0]
    return None if unfinished is None or unfinished.running else unfinished.work()


def _finished_by(text, work):
    """`text`, which says that work did not finish, with the command line that finishes `work`."""
    return "{0}; run '{1}' to finish it".format(text.rstrip("."), command_line(work))


def _interrupted(stop, args, started):
    """The one line for an interruption: what it stopped and what to run next; returns the status.
    `started` says whether the command had begun its work."""
    interruption.quiet()  # a second Ctrl-C while this is said must not become a traceback
    try:
        if sys.stderr.isatty():
            sys.stderr.write("\n")  # the terminal's ^C sits on the prompt's line
    except OSError:
        pass  # a terminal that hung up
    by = "interrupted by " + stop.name
    if not started or args is None:
        text = by + " before any change"
    elif args.group == "sandbox":
        text = "'sandbox create' {0}: what it had made of {1} is removed; make it again".format(
            by, _shown(os.path.abspath(args.dir)))
    elif args.handler not in tools.CHANGING or console.asking:
        text = by + ": nothing was changed"
    elif _ours_unfinished():
        # The record's: a command that took over another's work leaves that work to finish.
        text = "'{0} {1}' {2} before it finished; run '{3}' to finish its work".format(
            args.group, args.command, by, command_line(unfinished_work()))
    elif not _work_began and _agent_unchanged():
        text = by + ": nothing was changed"  # in the lock wait, say, or before its first step
    else:
        text = "'{0} {1}' {2} after it had done its work".format(args.group, args.command, by)
    _say("error", text)
    return stop.status


def _agent_unchanged():
    agent = sys.modules.get(tools.AGENT_MODULE)
    # The files alone: a call of the platform now would meet the signal being handled.
    return _state_before is None or agent is None or tools.fingerprint(vars(agent), ask=False) == _state_before


def _ours_unfinished():
    work = unfinished_work()
    return work is not None and work.get("pid") == str(os.getpid())


def _report(args, exc, line=None):
    """Reports `exc` as the one error line, `line` when given."""
    if isinstance(exc, BrokenPipeError):
        # The reader went away; without this the interpreter fails again flushing at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
    debug = getattr(args, "debug", False)
    if debug:
        sys.stderr.write(redact("".join(traceback.format_exception(type(exc), exc, exc.__traceback__))))
    _say("error", line if line is not None else redact(_in_words(exc, debug)))


class _ThreadFailures:
    """A helper thread's failure (the console closed under a command's output, say) is reported
    like the command's own, and fails the command."""

    def __init__(self, args):
        self.args, self.seen = args, False

    def __call__(self, failure):
        if issubclass(failure.exc_type, SystemExit):
            return
        self.seen = True
        _report(self.args, failure.exc_value)


def _create_sandbox(args):
    options = {"fqdn": args.fqdn} if args.fqdn else {}
    root = sandbox.create(args.dir, enterprise=args.enterprise, docker=args.docker, **options)
    print("sandbox appliance created at {0}\nuse it with: export {1}={0}".format(root, ROOT_ENV))
    return 0


def manifest_key(path):
    """The [agent] customer_key of the input manifest at `path` (a regular file), or None when it has
    none; a manifest that cannot be read raises the INI reader's or the OS's error."""
    key = tools.manifest_key(path)
    register_secret(key)
    return key


def _manifest_key(path):
    """The [agent] customer_key of an input manifest, or None when it has none or cannot be read."""
    if not os.path.isfile(path):
        return None
    try:
        return manifest_key(path)
    except (configparser.Error, OSError, UnicodeError):
        return None


_secrets = tools.Secrets()


def needs_root(args):
    """The one line for a user who may not run the agent command of `args` here, or None: it needs
    root (on a sandbox, the user who owns it), which may read and change the agent's files."""
    euid = os.geteuid()
    try:
        owner = os.stat(appliance.ROOT).st_uid
    except OSError:
        owner = 0
    if euid == 0 or (appliance.is_sandbox() and euid == owner):
        return None
    why = "read the agent's settings" if args.handler == "agent_show_details" else "change the appliance's agent"
    return "'{0} {1}' needs root, to {2}; run it as root (with sudo, say); nothing was changed".format(
        args.group, args.command, why)


class _Output:
    """Standard output as the tool writes it: one that closes under it (a pager that quit, `| head`)
    reads as /dev/null from then on, so that the work goes on and its outcome decides the status."""

    def __init__(self, stream):
        self._stream = stream

    def __getattr__(self, name):
        return getattr(self._stream, name)

    def write(self, text):
        try:
            return self._stream.write(text)
        except BrokenPipeError:
            self._gone()
            return len(text)
        except OSError as exc:  # a full disk (/dev/full): the output is lost, which is said
            raise OSError(exc.errno, exc.strerror, "standard output") from None

    def flush(self):
        try:
            self._stream.flush()
        except BrokenPipeError:
            self._gone()
        except OSError as exc:
            raise OSError(exc.errno, exc.strerror, "standard output") from None

    def _gone(self):
        devnull = os.open(os.devnull, os.O_WRONLY)
        try:
            os.dup2(devnull, self._stream.fileno())
        finally:
            os.close(devnull)
        try:
            self._stream.flush()  # what was buffered goes nowhere now
        except OSError:
            pass


def standard_streams():
    """A standard stream that the tool was started without (`>&-`) reads as /dev/null, for it and
    for the commands it runs; standard output that breaks later is taken in as /dev/null too."""
    for fd, name, mode in ((0, "stdin", "r"), (1, "stdout", "w"), (2, "stderr", "w")):
        try:
            os.fstat(fd)
            continue
        except OSError:
            pass
        devnull = os.open(os.devnull, os.O_RDWR)
        if devnull != fd:
            os.dup2(devnull, fd)
            os.close(devnull)
        setattr(sys, name, open(fd, mode, closefd=False))
    if sys.stdout is not None and not isinstance(sys.stdout, _Output):
        sys.stdout = _Output(sys.stdout)


def _flush_output():
    # What a handler printed may still be buffered: a full disk (/dev/full) fails its work here.
    if sys.stdout is not None:
        sys.stdout.flush()


# A key change on a container appliance is refused: its package comes with the image, which no
# install brings back once an uninstall has erased it.
CONTAINER_KEY_CHANGE = ("the agent keeps its customer key; on a container appliance its package comes with the "
                        "image, so to change the key recreate the container from its image, then run '{0}' with the "
                        "new key".format(command_line(_CONFIGURE)))

# The agent's files when the command now running started, to tell whether an interruption changed them;
# whether it has begun its work (recorded it): from then on it may have changed what the files do not show.
_state_before = None
_work_began = False


def _began():
    global _work_began
    _work_began = True


def run_handler(args, key_source=None, dry_run=False):
    """Runs the agent handler that `args` names (or its dry run), as the front end does, and returns
    its tools.Outcome with the front end's own line, when it has one to say, as its line: a failed
    step is reported, not raised; Ctrl-C passes."""
    global _state_before, _work_began
    _work_began = False
    refusal = needs_root(args)
    if refusal is not None:
        return tools.Outcome(1, False, refusal, "error")
    if not dry_run:
        # Imported now (a dry run imports nothing of it: its start-up opens the log): the agent as the
        # command finds it, to tell whether an interruption changed it.
        agent = importlib.import_module(tools.AGENT_MODULE)
        _state_before = tools.fingerprint(vars(agent), ask=False)
    thread_failures = threading.excepthook = _ThreadFailures(args)
    earlier = unfinished_work() is not None
    outcome = tools.run_handler(args, dry_run=dry_run, wait=getattr(args, "wait", None), secrets=_secrets,
                                debug=getattr(args, "debug", False), began=None if dry_run else _began)
    outcome.said = outcome.line
    if outcome.error is None and not dry_run:
        try:
            _flush_output()
        except OSError as exc:  # a full disk under standard output: the work's last step failed
            outcome.status, outcome.error, outcome.kind = 1, exc, "error"
    if outcome.error is not None or outcome.kind == "error":
        text = outcome.line or ""
        if outcome.error is not None:
            text = redact(_in_words(outcome.error, getattr(args, "debug", False)))
        step = tools.next_step(args.handler, outcome, getattr(args, "input_manifest", None), stopped_work(),
                               earlier)
        if step is not None and step.kind == declared.FINISH_WORK:
            # A command line of ours, which holds no secret (KEY stands for the key).
            text = _finished_by(text, step.work)
        outcome.line = text
        return outcome
    status = outcome.status
    if thread_failures.seen and status == 0:
        status = outcome.status = 1
    # The module's own lines are out; what they leave unsaid follows.
    kind, advice = _advice(args, outcome, key_source)
    if advice is not None:
        outcome.line, outcome.kind = advice, kind
    elif outcome.line is not None:
        outcome.line = redact(outcome.line)
    return outcome


def _advice(args, outcome, key_source):
    """The front end's line after the handler's own, as (kind, text), or (None, None): the next step
    that the tools see, in this tool's words."""
    step = tools.next_step(args.handler, outcome, getattr(args, "input_manifest", None), stopped_work())
    kind = None if step is None else step.kind
    if kind == declared.DECLINED:
        return "hint", "the uninstall was declined: nothing was changed"
    if kind == declared.KEY_KEPT and step.container:
        # An uninstall there erases the package that only the image brings: no install puts it back.
        return "hint", CONTAINER_KEY_CHANGE
    if kind == declared.KEY_KEPT:
        return "hint", ("the agent keeps its customer key; to change the key, run '{0}', then '{1}' with the new "
                        "key".format(command_line(_UNINSTALL), command_line(_CONFIGURE)))
    if kind == declared.UNINSTALLED_FROM_IMAGE:
        return "warning", ("on a container appliance the agent's package comes with the image: to have the agent "
                           "again, recreate the container from its image, then run '{0}'".format(
                               command_line(_CONFIGURE)))
    if kind == declared.AT_WORK:
        # Not installed or not configured yet: the command that does it is at work.
        return "hint", "another agent command is at work now; run this one again once it has ended"
    if kind == declared.NOT_CONFIGURED and step.container and not _image_instance():
        # A clean-up before cloning has removed what only the image brings: no install puts it back.
        return "hint", ("on a container appliance the agent's main configuration and database come with the "
                        "image: to configure it, recreate the container from its image, then run '{0}'".format(
                            command_line(_CONFIGURE)))
    if kind == declared.NOT_CONFIGURED:
        return "hint", "to configure it, run '{0}' (or give the key in {1})".format(
            command_line(_CONFIGURE), CUSTOMER_KEY_ENV)
    if kind == declared.NOT_INSTALLED and step.container:
        return "hint", ("on a container appliance the agent's package comes with the image: recreate the "
                        "container from its image, then run '{0}'".format(command_line(_CONFIGURE)))
    if kind == declared.NOT_INSTALLED:
        return "hint", "install it first: '{0}' (or give the key in {1})".format(
            command_line(_CONFIGURE), CUSTOMER_KEY_ENV)
    if kind == declared.NO_MANIFEST:
        return "hint", ("--input-manifest takes the path of an agent configuration file, such as a copy of "
                        "{0}".format(QARVEL_TEMPLATE_FILE))
    if kind == declared.INSTALL_FAILED:
        return "hint", ("give a customer key of one line, at most {0} bytes: --customer-key KEY, {1}, or "
                        "customer_key in the [agent] section of the input manifest".format(
                            MAX_KEY_BYTES, CUSTOMER_KEY_ENV))
    if kind == declared.FAILED:
        return "error", "the command ended with status {0}".format(outcome.status)
    if args.handler == "agent_install" and outcome.status == 0 and not outcome.exited and key_source and \
            args.input_manifest is not None:
        key = _manifest_key(args.input_manifest)
        if key is not None and not tools.same_key(key, args.customer_key):
            return "warning", "the input manifest's customer key was used, not the one from {0}".format(key_source)
    if kind == declared.FINISH_WORK:
        return "hint", "run '{0}' to finish it".format(command_line(step.work))
    return None, None


def _image_instance():
    """Whether the agent's main configuration and database are there, as a container's image brings them."""
    return all(os.path.lexists(path) for path in (QARVEL_CONFIG_FILE, QARVEL_DB_FILE))


def _run_handler(args, key_source):
    outcome = run_handler(args, key_source)
    if outcome.error is not None:
        _report(args, outcome.error, outcome.line)
    elif outcome.kind is not None:
        _say(outcome.kind, outcome.line)
    return outcome.status


def _key_refusal(key, source):
    return tools.key_refusal(key, source)


def _settle_key(args, install):
    """Takes the key from the command line or the environment, refusing one that cannot be a key;
    returns where it came from, or None."""
    if args.customer_key is not None:
        source = "--customer-key"
    else:
        args.customer_key = os.environ.get(CUSTOMER_KEY_ENV) or None
        source = CUSTOMER_KEY_ENV if args.customer_key is not None else None
    if source is not None:
        refusal = _key_refusal(args.customer_key, source)
        if refusal is not None:
            install.error(refusal)
        register_secret(args.customer_key)
        # The key as the agent will hold it: what the install is given and what it is compared with.
        args.customer_key = tools.customer_key(args.customer_key, source)
        _secrets.add(args.customer_key)
    elif args.input_manifest is None:
        install.error("a customer key is needed: give --customer-key KEY, set {0}, or install from "
                      "--input-manifest PATH".format(CUSTOMER_KEY_ENV))
    return source


def _main(argv, state):
    parser, install = _build_parser()
    args = state["args"] = parser.parse_args(argv)
    # A log record that a handler cannot write (a file name that is not UTF-8, a full disk) must not
    # put a traceback on the console.
    logging.raiseExceptions = args.debug
    if args.group == "sandbox":
        state["started"] = True
        return _run(args, lambda: _create_sandbox(args))
    key_source = None
    if args.handler == "agent_install":
        key_source = _settle_key(args, install)
    # A machine without the monitoring package is not an appliance (a developer's, say): act on nothing.
    if not os.path.isdir(QARVEL_PACKAGE_DIR):
        _say("error", "no monitoring package at {0}, so this is not an appliance; point {1} at a sandbox made "
                      "by 'brennicadm sandbox create DIR'".format(QARVEL_PACKAGE_DIR, ROOT_ENV))
        return 2
    if getattr(args, "dry_run", False):
        return _run(args, lambda: _dry_run(args))  # changes nothing: stopped, it says so
    state["started"] = True
    return _run(args, lambda: _run_handler(args, key_source))


def _dry_run(args):
    outcome = run_handler(args, dry_run=True)
    if outcome.dry_run is not None:
        sys.stdout.write(outcome.dry_run.render())
        _flush_output()
    elif outcome.error is not None:
        _report(args, outcome.error)
    elif outcome.kind is not None:
        _say(outcome.kind, outcome.line)
    return outcome.status


def main(argv=None):
    """The tool; a signal (handled by `interruption`, installed first by __main__) ends it with one
    line and 128 + the signal's number, after the command it was running has ended."""
    state = {"args": None, "started": False}
    standard_streams()
    try:
        interruption.arm()
        return _main(argv, state)
    except interruption.Interrupted as stop:
        return _interrupted(stop, state["args"], state["started"])
    except KeyboardInterrupt:  # called without the handlers installed
        return _interrupted(interruption.Interrupted(signal.SIGINT), state["args"], state["started"])
    finally:
        interruption.ended()  # the work is over: a signal now has nothing left to stop
