"""The dry run of the agent's state-changing commands: what a real run would do, shown before it is done.

    result = dryrun.run("install", args)    # args: the namespace the front end hands the handler
    print(dryrun.render(result))

The module's own handler runs, in an interpreter of its own whose appliance root is a scratch copy of
the files that the agent commands read and write, with a command runner that records each command
line instead of running it on the appliance. Commands that only read and write files (cp, rm, sed -i,
and fetching the install script with wget) run against the scratch copy, so that the steps after them
see what they did; any other command (the install script, the agent's own program, rpm, userdel) is
recorded, not run, and where the later steps depend on what it would have done, one note says so and
the run goes on as if it had succeeded. The read-only check whether the agent's package is installed
is made for real, on the appliance, before the handler starts; once the package's erase is recorded, it
answers that the package is gone, as the real erase would leave it.

What comes back: the status a real run would exit with, the command lines in order, one unified diff
for each file the run would change (from its state now to its state at the end), the notes, and the
handler's own log lines; secrets masked as the log masks them, and every path shown as the
appliance's, never the scratch copy's.
"""

import argparse
import contextlib
import difflib
import errno
import fcntl
import importlib
import importlib.util
import json
import logging
import os
import re
import shlex
import shutil
import stat
import subprocess
import sys
import tempfile

from brennic.commonlibs import appliance
from brennic.commonlibs.redact import redact, register_command_secrets, register_secret
from brennic.qarvel.utilities.files import agent_state_dir

AGENT_MODULE = "brennic.qarvel.handlers.agent"
# The commands that have a dry run, and the handler each calls.
COMMANDS = {
    "install": "agent_install",
    "uninstall": "agent_uninstall",
    "refresh-config": "agent_refresh_config",
    "rebuild-metadata": "agent_rebuild_metadata",
}
INTERRUPTED = 130

# Scratch paths stand in for the appliance's in every command line: they must need no quoting, as the
# appliance's own paths do not, so that a line shows exactly as a real run would give it.
_PLAIN_PATH = re.compile(r"[A-Za-z0-9/._-]+")
# The tools whose effect is only on the files they name: run on the scratch copy when every file they
# write lies in it.
_FILE_TOOLS = {"cp": (), "rm": ("-f",), "sed": ("-i",), "wget": ("-O",)}


class DryRun:
    """What a real run of one command would do. `events` holds, in the order a real run acts, tuples
    ("log", line), ("command", line, changes_the_appliance), ("diff", path, text), ("note", line) and
    ("output", line), the output of a file command that failed on the scratch copy."""

    def __init__(self, command, status, events, error=None):
        self.command = command
        self.status = status
        self.events = [tuple(event) for event in events]
        self.error = error

    @property
    def commands(self):
        """The command lines a real run would run, in order, secrets masked."""
        return [event[1] for event in self.events if event[0] == "command"]

    @property
    def diffs(self):
        """(path, unified diff) of each file a real run would change, in order, secrets masked."""
        return [(event[1], event[2]) for event in self.events if event[0] == "diff"]

    @property
    def notes(self):
        return [event[1] for event in self.events if event[0] == "note"]

    @property
    def messages(self):
        """The handler's own log lines, as a real run shows them ("INFO: ...")."""
        return [event[1] for event in self.events if event[0] == "log"]

    @property
    def changed(self):
        """Whether a real run would change the appliance: a file it writes, or a command that acts on
        the appliance beyond the files shown."""
        return any(event[0] == "diff" or (event[0] == "command" and event[2]) for event in self.events)

    def render(self):
        return render(self)

    def __repr__(self):
        return "DryRun({0!r}, status={1}, changed={2})".format(self.command, self.status, self.changed)


def render(result):
    """The dry run as the front end prints it."""
    lines = ["dry run of 'agent {0}': nothing on the appliance is changed; a real run would:".format(result.command)]
    for event in result.events:
        if event[0] == "log":
            lines.append(event[1])
        elif event[0] == "command":
            lines.append("$ " + event[1])
        elif event[0] == "diff":
            lines.append(event[2].rstrip("\n"))
        elif event[0] == "note":
            lines.append("note: " + event[1])
        elif event[0] == "output":
            lines.append(event[1])
    if result.error is not None:
        lines.append("fail: " + result.error)
    lines.append("and exit with status {0}, {1}".format(
        result.status, "changing the appliance" if result.changed else "changing nothing"))
    return "\n".join(lines) + "\n"


def run(command, args):
    """Dry-runs `command` (a key of COMMANDS) with `args`, the namespace that the front end would hand
    its handler; returns a DryRun. Nothing on the appliance is written and no command that changes it
    runs; the scratch copy is removed before this returns."""
    handler = COMMANDS.get(command)
    if handler is None:
        raise ValueError("no dry run for {0!r}; one of: {1}".format(command, ", ".join(COMMANDS)))
    if not _PLAIN_PATH.fullmatch(appliance.ROOT):
        raise ValueError("{0}: a dry run needs an appliance root of letters, digits and / . _ - only".format(
            appliance.ROOT))
    # Looked up here, not imported: importing the module would open the appliance's log.
    spec = importlib.util.find_spec(AGENT_MODULE)
    if spec is None or not spec.origin:
        raise ImportError("no module named {0!r}".format(AGENT_MODULE), name=AGENT_MODULE)
    from brennic.qarvel.utilities.utils import is_agent_installed

    work = tempfile.mkdtemp(prefix="brennic-dryrun-", dir=_plain_temp_dir())
    try:
        with _appliance_command_lock():
            scratch = os.path.join(work, "root")
            _copy_files(scratch)
            request = {
                "command": command,
                "handler": handler,
                "args": {name: value for name, value in vars(args).items() if _plain_value(value)},
                "module": spec.origin,
                "root": appliance.ROOT,
                "scratch": scratch,
                "installed": bool(is_agent_installed()),
                "env": appliance.command_env(),
            }
            return _in_child(request)
    finally:
        shutil.rmtree(work, True)


# The module's line when it must wait for the command lock, and its lock's place in its state folder.
_COMMAND_LOCK_WAIT = "Waiting for another agent command to finish: {1} holds the lock on {0}"
_COMMAND_LOCK = "lock"


@contextlib.contextmanager
def _appliance_command_lock():
    """The appliance's command lock, held while the dry run copies the files and runs: a command that
    runs is waited for as a real run would wait for it (saying so at once, Ctrl-C ends the wait), and
    none starts half-way through. Nothing is made or written: where no command ever ran there is no
    lock, and none to wait for."""
    state_dir = agent_state_dir()
    try:
        folder = os.open(state_dir, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except FileNotFoundError:
        yield
        return
    path = os.path.join(state_dir, _COMMAND_LOCK)
    try:
        _refuse_foreign(folder, state_dir, stat.S_ISDIR, 0o022)
        try:
            fd = os.open(_COMMAND_LOCK, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, dir_fd=folder)
        except FileNotFoundError:
            fd = None
    finally:
        os.close(folder)
    if fd is None:
        yield
        return
    try:
        _refuse_foreign(fd, path, stat.S_ISREG, 0o077)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            sys.stderr.write("INFO: {0}\n".format(_COMMAND_LOCK_WAIT.format(path, _holder(fd))))
            sys.stderr.flush()
            fcntl.flock(fd, fcntl.LOCK_EX)
        yield
    finally:
        os.close(fd)  # which releases the lock


def _refuse_foreign(fd, path, kind, foreign_bits):
    # As the module refuses them: what another user could have put there or could open.
    info = os.fstat(fd)
    if not kind(info.st_mode) or info.st_uid != os.geteuid() or info.st_mode & foreign_bits:
        raise OSError(errno.EINVAL, "Not the agent commands' own (another user's, a link, or open to others)", path)


def _holder(fd):
    """'process 1234 (agent_install)', as the holder wrote it into the lock file."""
    try:
        pid, _, command = os.pread(fd, 256, 0).decode("ascii").partition("\n")[0].partition(" ")
    except (OSError, UnicodeError):
        return "another process"
    return "process {0} ({1})".format(pid, command) if pid.isdigit() and command else "another process"


def _plain_temp_dir():
    folder = tempfile.gettempdir()
    return folder if _PLAIN_PATH.fullmatch(os.path.abspath(folder)) else "/tmp"


def _plain_value(value):
    return value is None or isinstance(value, (str, bool, int, float))


def _appliance_files():
    """The files and folders of the appliance that the agent commands read or write (the log apart,
    which a dry run does not show)."""
    from brennic.commonlibs import utils as common
    from brennic.qarvel.handlers import metrics
    from brennic.qarvel.utilities import consts

    return (
        # What the appliance is.
        appliance.SANDBOX_MARKER, appliance.SETTINGS_FILE, appliance.path(".dockerenv"), common.MQ_CONFIG_FILE,
        metrics.NGINX_CERT_FILE,
        # The monitoring package's configuration, template and custom content.
        consts.QARVEL_PACKAGE_CONFIG_FILE, consts.QARVEL_TEMPLATE_FILE, consts.QARVEL_CUSTOM_PLUGINS_DIR,
        consts.QARVEL_CUSTOM_COUNTERMEASURES_DIR, consts.QARVEL_MANIFEST_DB_FILE,
        # The agent's configuration, database and staged content, and what the package writes for it.
        os.path.dirname(consts.QARVEL_USER_CONFIG_FILE), os.path.dirname(consts.QARVEL_CONFIG_FILE),
        consts.QARVEL_DB_FILE, consts.QARVEL_PLUGINS_DIR, consts.QARVEL_COUNTERMEASURES_DIR,
        consts.QARVEL_CRON, consts.QARVEL_SUDOERS_FILE, consts.QARVEL_REPO_FILE, consts.TMP_DIR,
        # The record of a command that was stopped, which a real run finishes first.
        os.path.join(agent_state_dir(), "pending"),
    )


def _copy_files(scratch):
    # A symbolic link is copied as a link to the copy of the file it names when that file is the
    # appliance's, else as the file it names: no write in the copy can reach through a link to the
    # appliance, and a write through a link changes the copy of the file that a real run would change.
    for path in _appliance_files():
        if os.path.isdir(path):
            _copy_folder(scratch, path)
        elif os.path.lexists(path):
            _copy_entry(scratch, path)


def _under(scratch, path, root=None):
    return os.path.join(scratch, os.path.relpath(os.path.abspath(path), root or appliance.ROOT))


def _copy_folder(scratch, source):
    _make_folders(source, _under(scratch, source))
    # A folder that is a link inside it is left out: following it could go round for ever.
    for folder, _, names in os.walk(source):
        _make_folders(folder, _under(scratch, folder))
        for name in names:
            _copy_entry(scratch, os.path.join(folder, name))


def _make_folders(source, target):
    # The folders above a copied file too, with the modes the appliance's have.
    missing = []
    while not os.path.isdir(target):
        missing.append((source, target))
        source, target = os.path.dirname(source), os.path.dirname(target)
    for source, target in reversed(missing):
        os.mkdir(target)
        try:
            shutil.copymode(source, target)
            os.chmod(target, os.stat(target).st_mode | stat.S_IRWXU)
        except OSError:
            pass


def _copy_entry(scratch, source):
    target = _under(scratch, source)
    if os.path.lexists(target):
        return  # copied already, as the file a link names
    _make_folders(os.path.dirname(source), os.path.dirname(target))
    root = os.path.realpath(appliance.ROOT)
    named = os.path.realpath(source)
    if os.path.islink(source) and os.path.isfile(named) and (root == "/" or named.startswith(root + "/")):
        _copy_entry(scratch, named if root == appliance.ROOT else os.path.join(
            appliance.ROOT, os.path.relpath(named, root)))
        os.symlink(_under(scratch, named, root), target)
        return
    try:
        info = os.stat(source)
    except OSError:
        return  # a dangling link: nothing a real run could read either
    if stat.S_ISREG(info.st_mode):
        shutil.copy2(source, target)
    elif stat.S_ISFIFO(info.st_mode):
        os.mkfifo(target, stat.S_IMODE(info.st_mode))  # refused by the handlers as it is on the appliance


# The child's start: its imports come from the front end's own path only, not also from the folder
# it was started in, which `-m` or `-c` would put first (a module planted there would run as root).
# Ctrl-C ends it without a traceback, whenever it comes: the front end, stopped by it too, says so.
_CHILD = """import signal
signal.signal(signal.SIGINT, signal.SIG_DFL)
import sys
if sys.path[:1] == [""]:
    del sys.path[0]
from brennicadm.dryrun import _child
_child(*sys.argv[1:3])
"""


def _in_child(request):
    """Runs the handler in an interpreter of its own, rooted in the scratch copy; the request and the
    answer go through pipes, so that no secret is written to disk or shown in the process list."""
    request_read, request_write = os.pipe()
    answer_read, answer_write = os.pipe()
    env = dict(os.environ, **{appliance.ROOT_ENV: request["scratch"]})
    env["PYTHONPATH"] = os.pathsep.join(path for path in sys.path if path)
    interactive = bool(request["args"].get("interactive"))
    try:
        child = subprocess.Popen(
            [sys.executable, "-c", _CHILD, str(request_read), str(answer_write)],
            pass_fds=(request_read, answer_write), env=env,
            stdin=None if interactive else subprocess.DEVNULL,
            stdout=None if interactive else subprocess.DEVNULL)
    except BaseException:
        for fd in (request_read, request_write, answer_read, answer_write):
            os.close(fd)
        raise
    os.close(request_read)
    os.close(answer_write)
    try:
        with os.fdopen(request_write, "w") as out:
            json.dump(request, out)
        with os.fdopen(answer_read) as src:
            answer = src.read()
        child.wait()
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    if not answer:
        raise RuntimeError("the dry run of 'agent {0}' ended with status {1} before it could report".format(
            request["command"], child.returncode))
    answer = json.loads(answer)
    return DryRun(request["command"], answer["status"], answer["events"], answer["error"])


# The child's side.

class _Scratch:
    """The scratch copy as the handler changes it: what each file was at the start, and the order in
    which the files first changed."""

    def __init__(self, scratch, root, skip):
        # `skip`: files, and folders with all they hold, that are no part of what a run changes.
        self.scratch, self.root, self.skip = scratch, root, skip
        self.start = self.last = self.snapshot()
        self.order = []

    def snapshot(self):
        files = {}
        for folder, folders, names in os.walk(self.scratch):
            for name in names:
                path = os.path.join(folder, name)
                if path in self.skip or any(path.startswith(skipped + "/") for skipped in self.skip):
                    continue
                try:
                    info = os.lstat(path)
                    if stat.S_ISLNK(info.st_mode):
                        files[path] = (stat.S_IFMT(info.st_mode), os.readlink(path).encode())
                    elif stat.S_ISREG(info.st_mode):
                        with open(path, "rb") as src:
                            files[path] = (info.st_mode, src.read())
                    else:
                        files[path] = (info.st_mode, b"")
                except OSError:
                    continue
        return files

    def changed(self, events):
        """Notes, as a "diff" event, each file that changes for the first time since the last look."""
        now = self.snapshot()
        for path in sorted(set(now) | set(self.last)):
            if now.get(path) != self.last.get(path) and path not in self.order:
                self.order.append(path)
                events.append(["diff", path])
        self.last = now

    def real(self, text):
        """`text` with the scratch copy's paths written as the appliance's."""
        prefix = self.root.rstrip("/") + "/"
        return text.replace(self.scratch + "/", prefix).replace(self.scratch, self.root)

    def real_file(self, entry):
        """A snapshot's (st_mode, content) with the scratch copy's paths in the content written as the
        appliance's: a file that names itself or its neighbours reads the same in both places."""
        if entry is None:
            return None
        scratch = os.fsencode(self.scratch)
        return entry[0], entry[1].replace(scratch + b"/", os.fsencode(self.root.rstrip("/") + "/")).replace(
            scratch, os.fsencode(self.root))

    def inside(self, path):
        resolved = os.path.realpath(path)
        return resolved == self.scratch or resolved.startswith(self.scratch + "/")


def file_diff(path, before, after):
    """The unified diff of the file `path` from `before` to `after`, each None (no file) or a pair
    (st_mode, content bytes); a change of permission bits is shown as git shows it."""
    head = []
    old_mode = stat.S_IMODE(before[0]) if before else None
    new_mode = stat.S_IMODE(after[0]) if after else None
    if before is None:
        head.append("new file mode {0:04o}".format(new_mode))
    elif after is None:
        head.append("deleted file mode {0:04o}".format(old_mode))
    elif old_mode != new_mode:
        head += ["old mode {0:04o}".format(old_mode), "new mode {0:04o}".format(new_mode)]
    old = before[1] if before else b""
    new = after[1] if after else b""
    from_name = path if before else "/dev/null"
    to_name = path if after else "/dev/null"
    if b"\0" in old or b"\0" in new:
        head.append("Binary files {0} and {1} differ".format(from_name, to_name))
        return "\n".join(head) + "\n"
    body = difflib.unified_diff(_lines(old), _lines(new), from_name, to_name)
    return "".join(line + "\n" for line in head) + "".join(body)


def _lines(data):
    lines = data.decode("utf-8", "replace").splitlines(True)
    if lines and not lines[-1].endswith("\n"):
        lines[-1] += "\n\\ No newline at end of file\n"
    return lines


class _Capture(logging.Handler):
    """The handler's log lines, in the form its console shows them. A wait for the command lock is
    about now, not about the real run: shown at once, not kept (the scratch copy's own lock is never
    held by another; the appliance's is waited for before the copy is made)."""

    def __init__(self, child):
        super().__init__(logging.INFO)
        self.child = child

    def emit(self, record):
        message = record.getMessage()
        line = "{0}: {1}".format(record.levelname, self.child.scratch.real(redact(message)))
        if message.startswith(_COMMAND_LOCK_WAIT.partition(":")[0]):
            sys.stderr.write(line + "\n")
            sys.stderr.flush()
        else:
            self.child.events.append(["log", line])


class _Runner:
    """The two command runners of the appliance, recording instead of running."""

    def __init__(self, child, env, temp_dir):
        self.child, self.env, self.temp_dir = child, env, temp_dir
        self.scratch = child.scratch
        self.erased = False  # whether the package's erase was recorded: it is not installed after it

    def execute_cmd(self, cmd, best_effort=False, logger=None):
        return self._command(cmd, best_effort)

    def run_with_tee(self, cmd):
        return self._command(cmd, False)

    def _command(self, cmd, best_effort):
        from brennic.commonlibs.utils import CommandError

        register_command_secrets(cmd)
        shown = self.scratch.real(redact(cmd))
        words = _simple_words(cmd)
        on_scratch = words is not None and self._on_scratch(words)
        events = self.child.events
        events.append(["command", shown, not on_scratch])
        self.erased = self.erased or (words or [])[:2] == ["rpm", "-e"]
        if not on_scratch:
            fetched = [word for word in (words or [])[1:] if self._in_temp_dir(word)]
            if fetched:
                events.append(["note", "not run: the install script {0} would install the agent's package; "
                                       "the steps below go on as if it had succeeded".format(
                                           self.scratch.real(fetched[0]))])
            return 0
        # The words as the shell would hand them over, run without a shell: nothing is expanded.
        done = subprocess.run(words, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              env=self.env)
        self.scratch.changed(events)
        if done.returncode != 0:
            # What a real run would have shown of the failure.
            for line in done.stdout.decode(errors="replace").splitlines():
                events.append(["output", self.scratch.real(redact(line))])
            if not best_effort:
                raise CommandError(done.returncode, shown)
        return done.returncode

    def _on_scratch(self, words):
        """Whether the command only reads files and writes files of the scratch copy: one of the file
        tools, with the options the handlers give it and nothing else, every file it writes in the copy."""
        tool, rest = words[0], words[1:]
        if tool not in _FILE_TOOLS:
            return False
        options = [word for word in rest if word.startswith("-")]
        operands = [word for word in rest if not word.startswith("-")]
        if any(option not in _FILE_TOOLS[tool] for option in options):
            return False
        if tool == "wget":
            written = [rest[i + 1] for i, word in enumerate(rest[:-1]) if word == "-O"]
        elif tool == "sed":
            written = operands[1:] if "-i" in options else []
        elif tool == "cp":
            written = operands[-1:] if len(operands) == 2 else []
        else:
            written = operands
        return bool(written) and all(self.scratch.inside(path) for path in written)

    def _in_temp_dir(self, word):
        return self.scratch.inside(word) and (word == self.temp_dir or word.startswith(self.temp_dir + "/"))


def _simple_words(cmd):
    """The words of `cmd` when it is one simple command that a shell runs without expanding anything
    (no operator, substitution, parameter, glob or comment outside single quotes), else None."""
    quote = None
    i = 0
    while i < len(cmd):
        c, after = cmd[i], cmd[i + 1:i + 2]
        if quote == "'":
            if c == "'":
                quote = None
        elif c == "`" or (c == "$" and after and (after.isalnum() or after in "({_@*#?!$-")):
            return None
        elif c == "\\":
            if quote == '"' and after in ("$", "`", "\n"):
                return None  # the shell and a word splitter read these two differently
            i += 1
        elif quote == '"':
            if c == '"':
                quote = None
        elif c in "'\"":
            quote = c
        elif c in ";&|<>()*?[~#\n":
            return None
        i += 1
    if quote is not None:
        return None
    try:
        return shlex.split(cmd) or None
    except ValueError:
        return None


def _secrets_of(paths):
    # The keys and passwords in the files the run starts from: masked wherever they appear.
    import configparser

    for path in paths:
        if not os.path.isfile(path):
            continue  # a FIFO would never end reading
        parser = configparser.ConfigParser(interpolation=None)
        try:
            parser.read(path)
        except (configparser.Error, OSError, UnicodeError):
            continue
        for section in parser.sections():
            for key, value in parser.items(section):
                if key == "customer_key" or "password" in key:
                    register_secret(value)


class _Child:
    """The dry run's own interpreter: the handler, run on the scratch copy."""

    def __init__(self, request):
        self.request = request
        self.events = []
        from brennic.qarvel.utilities import consts

        self.consts = consts
        # The log, and the handlers' own bookkeeping: their locks and the record of work in progress.
        self.scratch = _Scratch(request["scratch"], request["root"], {consts.QARVEL_LOG_FILE, agent_state_dir()})

    def run(self):
        args = argparse.Namespace(**self.request["args"])
        register_secret(getattr(args, "customer_key", None))
        manifest = getattr(args, "input_manifest", None)
        _secrets_of([self.consts.QARVEL_USER_CONFIG_FILE, self.consts.QARVEL_CONFIG_FILE] +
                    ([manifest] if manifest else []))
        status, error = 0, None
        try:
            self.load()(args)
        except SystemExit as exc:
            if isinstance(exc.code, (int, type(None))):
                status = exc.code or 0
            else:
                status, error = 1, str(exc.code)
        except KeyboardInterrupt:
            status, error = INTERRUPTED, "interrupted"
        except Exception as exc:  # what the front end would report of it, in its words
            from brennicadm.cli import _in_words

            status, error = 1, _in_words(exc)
        self.scratch.changed(self.events)
        return {"status": status, "events": self.result_events(),
                "error": None if error is None else self.scratch.real(redact(error))}

    def load(self):
        """The handler of the module that the appliance's front end would load, from its own file, with
        the recording runners and the installed test's answer in its namespace, and every other name it
        calls watched (the handler itself too, for the calls of other handlers)."""
        spec = importlib.util.spec_from_file_location(AGENT_MODULE, self.request["module"])
        agent = importlib.util.module_from_spec(spec)
        sys.modules[AGENT_MODULE] = agent
        importlib.import_module(AGENT_MODULE.rpartition(".")[0])
        spec.loader.exec_module(agent)
        logger = logging.getLogger(AGENT_MODULE)
        for handler in list(logger.handlers):
            logger.removeHandler(handler)
        logger.addHandler(_Capture(self))

        namespace = vars(agent)
        handler = namespace[self.request["handler"]]
        for name, value in list(namespace.items()):
            if callable(value) and not isinstance(value, type) and not name.startswith("_"):
                namespace[name] = self.watched(value)
        runner = _Runner(self, self.request["env"], self.consts.TMP_DIR)
        namespace.update(execute_cmd=runner.execute_cmd, run_with_tee=runner.run_with_tee,
                         is_agent_installed=self.watched(lambda: self.request["installed"] and not runner.erased))
        return handler

    def watched(self, function):
        # Every step the handler takes is followed by a look at the scratch copy, so that each diff
        # comes where its file first changes.
        def watched(*args, **kwargs):
            try:
                return function(*args, **kwargs)
            finally:
                self.scratch.changed(self.events)

        watched.__name__ = getattr(function, "__name__", "watched")
        return watched

    def result_events(self):
        """The events, each file's place holding its diff from the start to the end (a file that came
        back to what it was has none), in the appliance's paths."""
        scratch = self.scratch
        final = scratch.snapshot()
        result = []
        for event in self.events:
            if event[0] == "diff":
                before, after = scratch.real_file(scratch.start.get(event[1])), scratch.real_file(final.get(event[1]))
                if before == after:
                    continue
                path = scratch.real(event[1])
                event = ["diff", path, redact(file_diff(path, before, after))]
            result.append(event)
        return result


def _child(request_fd, answer_fd):
    with os.fdopen(int(request_fd)) as src:
        request = json.load(src)
    answer = _Child(request).run()
    with os.fdopen(int(answer_fd), "w") as out:
        json.dump(answer, out)
