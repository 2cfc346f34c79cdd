"""How a command of the platform meets Ctrl-C, SIGTERM and SIGHUP.

A tool that changes the appliance must not leave the work it started running unguarded: while one of
its shell commands runs, a signal is handed to that command and its children, the tool waits for
them to end (keeping its locks), and only then stops with `Interrupted`. With no command running, it
stops at once. Light on purpose: the front end installs it before anything else is imported.
"""

import os
import signal
import sys

SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class Interrupted(BaseException):
    """The tool was told to stop by `signum`; not an Exception, so that no `except Exception` of a
    step takes it for that step's failure."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum

    @property
    def name(self):
        return signal.Signals(self.signum).name

    @property
    def status(self):
        return 128 + self.signum  # as a shell reports a command ended by the signal


_running = []        # the commands started now, as Popen objects
_depth = 0           # how many callers are inside running()
_received = None     # the first signal, once one came
_armed = False       # until the tool is ready to stop, a signal is only recorded
_quiet = False       # set once the tool is reporting: a further signal changes nothing


def install():
    """Handles the three signals from now on, recording them until arm(); one that the tool was
    started with ignored (nohup, a background job) stays ignored."""
    for signum in SIGNALS:
        if signal.getsignal(signum) != signal.SIG_IGN:
            signal.signal(signum, _handle)
    sys.unraisablehook = _unraisable(sys.unraisablehook)


def _unraisable(shown):
    # Where the interpreter cannot let an exception through (a weak reference's callback, a __del__),
    # it would show the stop as "Exception ignored" with a traceback: the signal comes again instead,
    # a moment later, from outside that place, to stop the tool at its next step.
    def hook(unraisable):
        if isinstance(unraisable.exc_value, Interrupted):
            import threading
            again = threading.Timer(0.01, os.kill, (os.getpid(), unraisable.exc_value.signum))
            again.daemon = True
            again.start()
        else:
            shown(unraisable)
    return hook


def arm():
    """From now on a signal stops the tool (see running()); one that came before stops it here."""
    global _armed
    _armed = True
    if _received is not None and not _quiet:
        raise Interrupted(_received)


def received():
    return _received


def quiet():
    """From now on signals are recorded only: the tool is saying why it stops."""
    global _quiet
    _quiet = True


def ended():
    """The tool has done all it does: the signals are ignored from now on. Recorded only, one would
    still end the process without a word once the interpreter's shutdown has let go of the handlers
    (which restores the default action); ignored, it changes nothing, as nothing is left to stop."""
    quiet()
    for signum in SIGNALS:
        try:
            signal.signal(signum, signal.SIG_IGN)
        except ValueError:  # not the main thread: nothing of the shutdown is ours to guard
            return


def _handle(signum, frame):
    global _received
    if _received is None:
        _received = signum
    if _depth:
        for proc in _running:
            hand_on(proc.pid, signum)
        return  # running() raises once the command has ended
    if _armed and not _quiet:
        raise Interrupted(_received)


class running:
    """`with running() as track: proc = Popen(...); track(proc); ...` — a signal from entering the block
    on is handed to the tracked command instead of stopping the caller there; leaving the block (the
    command waited for) raises Interrupted when one came."""

    def __enter__(self):
        global _depth
        _depth += 1
        self.procs = []
        return self.track

    def track(self, proc):
        self.procs.append(proc)
        _running.append(proc)
        if _received is not None:  # came while the command was being started
            hand_on(proc.pid, _received)

    def __exit__(self, *exc):
        global _depth
        for proc in self.procs:
            _running.remove(proc)
        _depth -= 1
        if _received is not None and not _depth and _armed and not _quiet:
            raise Interrupted(_received)
        return False


def _children():
    """Parent id -> child ids of every process, from /proc; empty without it."""
    children = {}
    try:
        names = os.listdir("/proc")
    except OSError:
        return children
    for name in names:
        if not name.isdigit():
            continue
        try:
            with open("/proc/{0}/stat".format(name), "rb") as src:
                stat = src.read()
        except OSError:
            continue  # gone meanwhile
        # The command's name in parentheses may hold anything: the fields after the last ")" are plain.
        fields = stat[stat.rfind(b")") + 2:].split()
        children.setdefault(int(fields[1]), []).append(int(name))
    return children


def hand_on(pid, signum):
    """Sends `signum` to process `pid` and all its descendants, parents first. Those that shared our
    process group may have had it from the terminal already; a second one changes nothing for them."""
    children = _children()
    todo = [pid]
    while todo:
        current = todo.pop(0)
        try:
            os.kill(current, signum)
        except OSError:
            pass  # ended meanwhile
        todo.extend(children.get(current, ()))
