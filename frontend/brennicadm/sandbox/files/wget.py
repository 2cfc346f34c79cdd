"""Sandbox's wget (sandbox/lib/wget.py, run by sandbox/bin/wget): the machine's own wget, with the
sandbox's wgetrc, which makes it trust the sandbox's certificate authority (certificate checks stay
on). A download from the sandbox's own location starts the sandbox's HTTPS server for the length of
that download, so no server outlives it. A sandbox has no network beyond the loopback: any other
location is refused."""

import os
import signal

_wget = None  # the real wget, once started


def _stop(signum, frame):
    # Ctrl-C, SIGTERM, SIGHUP: handed on to wget (a hang-up as SIGTERM, since wget would carry on in
    # the background and log to a file), which is waited for; then this ends by the same signal, as
    # wget itself would: the caller sees how it ended, and the server goes with this process.
    if _wget is not None:
        try:
            os.kill(_wget.pid, signal.SIGTERM if signum == signal.SIGHUP else signum)
            os.waitid(os.P_PID, _wget.pid, os.WEXITED | os.WNOWAIT)
        except OSError:
            pass  # ended already
    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)


# Before anything else (sandbox/bin/wget ignores them until now): no traceback, whenever one comes.
for _signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
    signal.signal(_signum, _stop)

import shutil  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import urllib.parse  # noqa: E402

LIB = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(LIB))
BIN = os.path.join(ROOT, "sandbox", "bin")
sys.path.insert(0, LIB)

import serve  # noqa: E402


def real_wget():
    # The next wget on PATH after this one.
    others = [d for d in os.environ.get("PATH", os.defpath).split(os.pathsep)
              if d and os.path.realpath(d) != os.path.realpath(BIN)]
    return shutil.which("wget", path=os.pathsep.join(others))


def off_the_loopback(argv):
    for arg in argv:
        if "://" in arg and not arg.startswith("-"):
            host = urllib.parse.urlsplit(arg).hostname
            if host not in ("127.0.0.1", "localhost", "::1"):
                return arg
    return None


def _ignore_hangup():
    signal.signal(signal.SIGHUP, signal.SIG_IGN)


def run(argv, env):
    global _wget
    _wget = subprocess.Popen(argv, env=env, preexec_fn=_ignore_hangup)
    return _wget.wait()


def main():
    refused = off_the_loopback(sys.argv[1:])
    if refused is not None:
        sys.stderr.write("wget (sandbox): refusing to fetch {0}: a sandbox appliance has no network beyond the "
                         "loopback\n".format(refused))
        return 4  # as wget's own network failure
    wget = real_wget()
    if wget is None:
        sys.stderr.write("wget (sandbox): wget is not installed on this machine; install it (apt-get install wget)\n")
        return 127
    argv = [wget] + sys.argv[1:]
    env = dict(os.environ, WGETRC=os.path.join(ROOT, "sandbox", "etc", "wgetrc"))
    own = serve.sandbox_location(ROOT)
    if own is None or not any(arg.startswith(own) for arg in argv[1:]):
        return run(argv, env)
    try:
        server = serve.sandbox_server(ROOT)
    except OSError as exc:  # the port taken for good, say
        sys.stderr.write("wget (sandbox): the sandbox's download site cannot serve on {0}: {1}\n".format(
            own, exc.strerror or exc))
        return 4  # as wget's own network failure
    with server:
        return run(argv, env)


if __name__ == "__main__":
    sys.exit(main())
