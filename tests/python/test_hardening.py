"""The module against a hostile machine: paths that a shell would split or run, fetched scripts in
places that others can write, and several commands at once."""

from tests.python import support

import fcntl
import hashlib
import json
import os
import select
import shutil
import signal
import stat
import subprocess
import sys
import textwrap
import threading
import time
import types
import unittest
from unittest import mock

agent = support.agent

# A root folder that a shell would split, run and glob, were it joined unquoted.
HOSTILE = "root dir; touch PWNED $(touch SUBST) 'q' *"


class Programs:
    """Programs named as the system tools that append their name and arguments to a log, one JSON
    line a run, and the runner that hands command lines to a real /bin/sh whose PATH holds only them."""

    def __init__(self, test, names):
        self.cwd = support.temp_dir(test)
        self.root = os.path.join(self.cwd, HOSTILE)
        self.bin = os.path.join(self.root, "bin")
        os.makedirs(self.bin)
        self.log = os.path.join(self.cwd, "argv.log")
        for name in names:
            with open(os.path.join(self.bin, name), "w") as f:
                f.write("#!%s\nimport json, os, sys\nwith open(%r, 'a') as f:\n"
                        "    f.write(json.dumps([os.path.basename(sys.argv[0])] + sys.argv[1:]) + '\\n')\n"
                        % (sys.executable, self.log))
            os.chmod(os.path.join(self.bin, name), 0o755)

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def run(self, cmd, *args, **kwargs):
        subprocess.run(["/bin/sh", "-c", cmd], env={"PATH": self.bin}, cwd=self.cwd, check=True)

    def runs(self):
        with open(self.log) as f:
            return [json.loads(line) for line in f]


class Settings:
    def __init__(self, values):
        self.values = values

    def get(self, section, key=None):
        return self.values.get(key)


class HostilePaths(unittest.TestCase):

    def test_every_path_and_location_reaches_its_program_as_one_word(self):
        p = Programs(self, ["sed", "cp", "wget", "rm", "bash", "python3", "sudo", "rpm", "userdel"])
        tmp = p.path("tmp")
        script = tmp + "/qarvel_agent_install.sh"
        installed = types.SimpleNamespace(interactive=False)
        cases = [
            ("sed on a file named like an option", lambda: agent.cleanup_manifest_file("-i.ini", True),
             [["sed", "-i", "s/^\\s*aggregator_url *=.*$//g", "./-i.ini"],
              ["sed", "-i", "s/^\\s*version *=.*$//g", "./-i.ini"]]),
            ("sed on a hostile path", lambda: agent.cleanup_manifest_file(p.path("user.ini"), True),
             [["sed", "-i", "s/^\\s*aggregator_url *=.*$//g", p.path("user.ini")],
              ["sed", "-i", "s/^\\s*version *=.*$//g", p.path("user.ini")]]),
            ("download and run", lambda: agent.install_rpm("KEY"),
             [["wget", "https://host:8443/a%20b/x.sh?v=1;touch PWNED", "-O", script],
              ["bash", script, "--customer-key", "KEY"]]),
            ("copy and run", lambda: self.with_location(p.path("x.sh"), lambda: agent.install_rpm("KEY")),
             [["cp", p.path("x.sh"), script], ["bash", script, "--customer-key", "KEY"]]),
            ("remove before cloning", agent.cleanup_for_cloning_vm,
             [["rm", "-f", p.path("db"), p.path("agent.ini"), p.path("cron")]]),
            ("uninstall", lambda: agent.agent_uninstall(installed),
             [["python3", p.path("agent.py"), "--uninstall", "--remove-instance"], ["rpm", "-e", "--noscripts", "agent"],
              ["userdel", "-r", "qarvel"]]),
            ("rebuild metadata", lambda: agent.agent_rebuild_metadata(None),
             [["sudo", "-u", "qarvel", p.path("bin", "python3"), p.path("agent.py"), "--rebuild-metadata"]]),
        ]
        world = dict(
            execute_cmd=p.run, run_with_tee=p.run, create_temp_dir=lambda path: None, cleanup_temp_dir=lambda path: None,
            TMP_DIR=tmp, EXE_BASH=p.path("bin", "bash"), EXE_PYTHON=p.path("bin", "python3"),
            QARVEL_AGENT_PY=p.path("agent.py"), QARVEL_DB_FILE=p.path("db"), QARVEL_CONFIG_FILE=p.path("agent.ini"),
            QARVEL_CRON=p.path("cron"), RPM_NAME="agent", QARVEL_USER="qarvel",
            # Installed until the package's erase has run.
            is_agent_installed=lambda: not (os.path.exists(p.log) and ["rpm", "-e", "--noscripts", "agent"] in p.runs()),
            is_agent_configured=lambda: True, qarvel_config=Settings({"download_url": "https://host:8443/a%20b/x.sh?v=1;touch PWNED"}),
            CONFIG_KEY_AGGR_URL="aggregator_url", CONFIG_KEY_VERSION="version",
            logger=support.Calls().logger())
        for name, run, expected in cases:
            with self.subTest(name):
                if os.path.exists(p.log):
                    os.remove(p.log)
                with support.patched(**world):
                    run()
                self.assertEqual(p.runs(), expected)
                self.assertEqual(sorted(os.listdir(p.cwd)), ["argv.log", HOSTILE])

    def with_location(self, location, run):
        with support.patched(qarvel_config=Settings({"download_url": location})):
            run()


GENUINE = b"#!/bin/sh\necho genuine\n"


class FetchedScript(unittest.TestCase):
    """The script's folder made beforehand by someone else, and the genuine bytes fetched into it."""

    def install(self, prepare, digest=True):
        base = support.temp_dir(self)
        folder = os.path.join(base, "qarvel-agent")
        script = os.path.join(folder, "qarvel_agent_install.sh")
        feeder = prepare(base, folder, script)
        calls = support.Calls()

        def fetch(cmd, *args, **kwargs):
            calls.append(("execute_cmd", (cmd,), {}))
            if not os.path.exists(script):
                with open(script, "wb") as f:
                    f.write(GENUINE)

        settings = {"install_script_sha256": hashlib.sha256(GENUINE).hexdigest()} if digest else {}
        world = dict(TMP_DIR=folder, qarvel_config=Settings(settings), create_temp_dir=calls.fake("create_temp_dir"),
                     execute_cmd=fetch, run_with_tee=calls.fake("run_with_tee"),
                     cleanup_temp_dir=calls.fake("cleanup_temp_dir"), logger=calls.logger())
        try:
            with support.patched(**world):
                agent.install_rpm("KEY")
            error = None
        except RuntimeError as e:
            error = e
        finally:
            if feeder is not None:
                feeder.wait(timeout=30)
        return calls, error

    @staticmethod
    def private(base, folder, script):
        os.mkdir(folder, 0o700)

    @staticmethod
    def linked_folder(base, folder, script):
        os.mkdir(os.path.join(base, "elsewhere"), 0o700)
        os.symlink(os.path.join(base, "elsewhere"), folder)

    @staticmethod
    def loose(mode):
        def prepare(base, folder, script):
            os.mkdir(folder)
            os.chmod(folder, mode)
        return prepare

    @staticmethod
    def foreign(base, folder, script):
        os.mkdir(folder, 0o700)
        os.chown(folder, 65534, 65534)

    @staticmethod
    def linked_script(base, folder, script):
        os.mkdir(folder, 0o700)
        with open(os.path.join(base, "genuine.sh"), "wb") as f:
            f.write(GENUINE)
        os.symlink(os.path.join(base, "genuine.sh"), script)

    @staticmethod
    def fifo(base, folder, script):
        """A FIFO at the script's name, whose writer hands the genuine bytes to whoever reads first."""
        os.mkdir(folder, 0o700)
        os.mkfifo(script)

        # Another process: the reader may hold the interpreter while it waits for a writer.
        feed = textwrap.dedent("""
            import os, sys, time
            deadline = time.monotonic() + 1
            while time.monotonic() < deadline:
                try:
                    fd = os.open(sys.argv[1], os.O_WRONLY | os.O_NONBLOCK)
                except OSError:
                    time.sleep(0.01)
                    continue
                try:
                    os.write(fd, sys.stdin.buffer.read())
                except OSError:
                    pass
                os.close(fd)
                break
        """)
        feeder = subprocess.Popen([sys.executable, "-c", feed, script], stdin=subprocess.PIPE)
        feeder.stdin.write(GENUINE)
        feeder.stdin.close()
        return feeder

    def test_a_script_that_others_could_change_is_not_run(self):
        probes = [("folder is a symbolic link", self.linked_folder), ("others may write the folder", self.loose(0o777)),
                  ("the group may write the folder", self.loose(0o770)), ("script is a symbolic link", self.linked_script),
                  ("script is a FIFO", self.fifo)]
        if os.geteuid() == 0:
            probes.append(("folder owned by another user", self.foreign))
        for name, prepare in probes:
            with self.subTest(name):
                calls, error = self.install(prepare)
                self.assertIsNotNone(error)
                self.assertIn("was not run", str(error))
                self.assertNotIn("run_with_tee", calls.names())
                self.assertEqual(calls.names()[-1], "cleanup_temp_dir")

    def test_a_digest_that_is_no_text_is_a_type_error(self):
        class Digest:
            def __init__(self, value):
                self.value = value

            def hexdigest(self):
                return self.value

        for value in (hashlib.sha256(GENUINE).hexdigest().encode(), 42, None):
            with self.subTest(value):
                fake = types.SimpleNamespace(sha256=lambda data: Digest(value))
                with mock.patch.dict(sys.modules, hashlib=fake):
                    with self.assertRaises(TypeError) as caught:
                        self.install(self.private)
                self.assertIn("not text", str(caught.exception))

    def test_a_private_script_runs_and_without_a_digest_nothing_is_checked(self):
        for name, prepare, digest in [("private, digest", self.private, True),
                                      ("folder a link, no digest", self.linked_folder, False)]:
            with self.subTest(name):
                calls, error = self.install(prepare, digest)
                self.assertIsNone(error)
                self.assertIn("run_with_tee", calls.names())


class StateFolder(unittest.TestCase):
    """The folder of the locks and the record: what is there must be the effective user's alone."""

    def test_what_others_could_change_is_refused_naming_it(self):
        cases = [
            ("a link", lambda state: os.symlink(support.temp_dir(self), state), "", "Is a symbolic link"),
            ("writable by others", lambda state: os.mkdir(state, 0o777) or os.chmod(state, 0o777), "",
             "Writable by group or others"),
            ("the lock open to others",
             lambda state: os.mkdir(state, 0o700) or os.close(os.open(os.path.join(state, "lock"), os.O_CREAT, 0o644)),
             "lock", "Open to group or others"),
            ("the lock a link", lambda state: os.mkdir(state, 0o700) or os.symlink("/etc/passwd",
                                                                                   os.path.join(state, "lock")),
             "lock", "Is a symbolic link"),
        ]
        if os.geteuid() == 0:
            cases.append(("another user's", lambda state: os.mkdir(state, 0o700) or os.chown(state, 65534, 65534), "",
                          "Not owned by the effective user"))
        for name, prepare, inside, reason in cases:
            with self.subTest(name):
                state = os.path.join(support.temp_dir(self), "state")
                prepare(state)
                calls = support.Calls()
                with support.patched(QARVEL_STATE_DIR=state, is_agent_installed=calls.fake("is_agent_installed"),
                                     logger=calls.logger()):
                    with self.assertRaises(OSError) as caught:
                        agent.agent_rebuild_metadata(None)
                self.assertEqual(caught.exception.strerror, reason)
                self.assertEqual(caught.exception.filename, os.path.join(state, inside) if inside else state)
                self.assertEqual(calls, [])

    def test_it_is_made_for_the_effective_user_alone(self):
        state = os.path.join(support.temp_dir(self), "var", "lib", "state")
        calls = support.Calls()
        with support.patched(QARVEL_STATE_DIR=state, is_agent_installed=calls.fake("is_agent_installed", False),
                             logger=calls.logger(), sys=types.SimpleNamespace(exit=calls.fake("sys.exit"))):
            agent.agent_rebuild_metadata(None)
        self.assertEqual(stat.S_IMODE(os.stat(state).st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(state, "lock")).st_mode), 0o600)
        with open(os.path.join(state, "lock")) as lock:
            self.assertEqual(lock.read(), "{0} agent_rebuild_metadata\n".format(os.getpid()))
        self.assertEqual(sorted(os.listdir(state)), ["lock"])


    def test_without_a_setting_it_is_the_modules_own(self):
        # The default lies under the machine's /var/lib: the child sees a fresh tmpfs there, in a mount
        # namespace of its own, so that nothing of the machine is touched.
        private = ["unshare", "--mount", "--propagation", "private", "sh", "-c", "mount -t tmpfs tmpfs /var/lib && exec \"$@\"",
                   "sh"]
        if shutil.which("unshare") is None or subprocess.run(private + ["true"], capture_output=True).returncode != 0:
            self.skipTest("no mount namespace of its own for the child (unshare needs root)")
        decoy = os.path.join(support.temp_dir(self), "builtin-state")
        done = subprocess.run(private + [sys.executable, "-c", DEFAULT_STATE_CHILD, decoy], capture_output=True,
                              text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(json.loads(done.stdout), {
            "names": ["lock", "rewrite.lock"], "mode": 0o700, "owner": os.geteuid(),
            "stand-ins": DEFAULT_STATE, "value": "v"})
        self.assertFalse(os.path.exists(decoy))


DEFAULT_STATE = "/var/lib/brennic-qarvel-agent"
# A state-changing command, a key update and show-details with no QARVEL_STATE_DIR in the module's
# namespace (a built-in of that name is no setting); what the folder then holds.
DEFAULT_STATE_CHILD = """
import builtins, json, os, sys, tempfile, types
import brennic.qarvel.handlers.agent as agent
from brennic.qarvel.utilities.files import agent_state_dir
del vars(agent)["QARVEL_STATE_DIR"]
builtins.QARVEL_STATE_DIR = sys.argv[1]
installed = iter([True, False])
nothing = lambda *args, **kwargs: None
logger = types.SimpleNamespace(info=nothing, warning=nothing, error=nothing, debug=nothing)
vars(agent).update(is_agent_installed=lambda: next(installed, False), run_with_tee=nothing, execute_cmd=nothing,
                   logger=logger, os=types.SimpleNamespace(path=types.SimpleNamespace(isfile=lambda path: True)),
                   sys=types.SimpleNamespace(exit=nothing))
agent.agent_uninstall(types.SimpleNamespace(interactive=False))
ini = os.path.join(tempfile.mkdtemp(), "agent.ini")
open(ini, "w").write("[agent]\\n")
agent.update_config("agent", "k", "v", ini)
agent.agent_show_details(None)
state = os.stat("/var/lib/brennic-qarvel-agent")
print(json.dumps({"names": sorted(os.listdir("/var/lib/brennic-qarvel-agent")), "mode": state.st_mode & 0o7777,
                  "owner": state.st_uid, "stand-ins": agent_state_dir(), "value": open(ini).read().split("= ")[1].strip()}))
"""


# A child process with the handlers' outside names bound to small fakes over a state folder.
COMMAND_CHILD = """
import os, sys, time, types
import brennic.qarvel.handlers.agent as agent
state, command = sys.argv[1], sys.argv[2]
marker = os.path.join(state, "installed")


def record(*words):
    with open(os.path.join(state, "log"), "a") as f:
        f.write(" ".join(str(w) for w in words) + "\\n")


class Logger:
    def info(self, message):
        record("log", message)
        print(message, flush=True)
    error = debug = warning = info


def install_rpm(key):
    record("install", key)
    time.sleep(0.2)
    with open(marker, "w") as f:
        f.write(key)
    with open(os.path.join(state, "agent.ini"), "w") as f:
        f.write("[agent]\\ncustomer_key = " + key + "\\n")


def count(*args):
    # A read-modify-write that loses updates unless the commands run one at a time.
    path = os.path.join(state, "count")
    value = int(open(path).read()) if os.path.exists(path) else 0
    time.sleep(0.001)
    with open(path, "w") as f:
        f.write(str(value + 1))


nothing = lambda *args, **kwargs: None
vars(agent).update(
    logger=Logger(), is_agent_installed=lambda: os.path.exists(marker), is_enterprise_instance=lambda: False,
    qarvel_config=types.SimpleNamespace(get=lambda section, key=None: {"server": 1, "customer_key": 1, "aggregator_url": 1}),
    execute_cmd=nothing, assign_perms=nothing, cleanup_manifest_file=nothing, populate_config_file=count,
    stage_custom_plugins=nothing, is_docker=lambda: False, install_rpm=install_rpm, post_agent_installation_task=nothing,
    add_default_section=nothing, run_with_tee=lambda cmd: record("run", cmd), print=lambda text: record("shown"),
    QARVEL_STATE_DIR=os.path.join(state, "agent-state"), QARVEL_CONFIG_FILE=os.path.join(state, "agent.ini"))
while not os.path.exists(os.path.join(state, "go")):
    time.sleep(0.001)
for n in range(int(sys.argv[3])):
    if command == "install":
        agent.agent_install(types.SimpleNamespace(configure_agent=True, input_manifest=None, customer_key="key-" + sys.argv[4],
                                                  preserve_server_key=False))
    elif command == "refresh":
        agent.agent_refresh_config(types.SimpleNamespace(force=True, is_skip_rebuild_metadata=False))
    else:
        getattr(agent, command)(None)
"""


class OneCommandAtATime(unittest.TestCase):

    def start(self, state, command, rounds=1, tag="0"):
        child = subprocess.Popen([sys.executable, "-c", COMMAND_CHILD, state, command, str(rounds), tag],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(child.kill)
        return child

    def finish(self, child, status=0):
        out, err = child.communicate(timeout=60)
        self.assertEqual(child.returncode, status, err)
        return out, err

    def log(self, state):
        with open(os.path.join(state, "log")) as f:
            return f.read().splitlines()

    def test_concurrent_installs_install_once(self):
        state = support.temp_dir(self)
        children = [self.start(state, "install", tag=str(n)) for n in range(4)]
        open(os.path.join(state, "go"), "w").close()
        for child in children:
            self.finish(child)
        log = self.log(state)
        installs = [line for line in log if line.startswith("install ")]
        self.assertEqual(len(installs), 1, log)
        with open(os.path.join(state, "installed")) as f:
            self.assertEqual("install " + f.read(), installs[0])
        self.assertEqual(log.count("log " + agent.MSG_AGENT_INSTALLED), 3)

    def test_concurrent_refreshes_lose_no_update_and_take_the_lock_once(self):
        state = support.temp_dir(self)
        open(os.path.join(state, "installed"), "w").close()
        children = [self.start(state, "refresh", rounds=20) for _ in range(6)]
        open(os.path.join(state, "go"), "w").close()
        for child in children:
            self.finish(child)
        with open(os.path.join(state, "count")) as f:
            self.assertEqual(f.read(), "120")
        self.assertEqual(sum(line.startswith("run sudo") for line in self.log(state)), 120)

    def held(self, state):
        """The command lock, held by this process until the returned file is closed, as process 4242
        running agent_test would hold it."""
        os.mkdir(os.path.join(state, "agent-state"), 0o700)
        holder = open(os.open(self.lock_file(state), os.O_RDWR | os.O_CREAT, 0o600), "r+")
        self.addCleanup(holder.close)
        fcntl.flock(holder, fcntl.LOCK_EX)
        holder.write("4242 agent_test\n")
        holder.flush()
        return holder

    @staticmethod
    def lock_file(state):
        return os.path.join(state, "agent-state", "lock")

    def waiting(self, state):
        return "Waiting for another agent command to finish: process 4242 (agent_test) holds the lock on " + \
            self.lock_file(state)

    def first_line(self, child):
        ready, _, _ = select.select([child.stdout], [], [], 30)
        self.assertTrue(ready, "the child said nothing")
        return child.stdout.readline().rstrip("\n")

    def test_a_waiting_command_says_what_it_waits_for_once(self):
        state = support.temp_dir(self)
        open(os.path.join(state, "installed"), "w").close()
        open(os.path.join(state, "go"), "w").close()
        holder = self.held(state)
        child = self.start(state, "agent_rebuild_metadata")
        waiting = self.waiting(state)
        self.assertEqual(self.first_line(child), waiting)
        time.sleep(0.2)
        self.assertEqual(self.log(state), ["log " + waiting])
        holder.close()
        self.finish(child)
        self.assertEqual(self.log(state), ["log " + waiting, "log " + agent.MSG_AGENT_REBUILD_METADATA,
                                           "run " + "sudo -u %s %s %s --rebuild-metadata"
                                           % (agent.QARVEL_USER, agent.EXE_PYTHON, agent.QARVEL_AGENT_PY)])

    def test_ctrl_c_stops_a_waiting_command(self):
        state = support.temp_dir(self)
        open(os.path.join(state, "installed"), "w").close()
        open(os.path.join(state, "go"), "w").close()
        self.held(state)
        child = self.start(state, "refresh")
        self.first_line(child)
        child.send_signal(signal.SIGINT)
        _, err = child.communicate(timeout=30)
        self.assertNotEqual(child.returncode, 0)
        self.assertIn("KeyboardInterrupt", err)
        self.assertEqual(self.log(state), ["log " + self.waiting(state)])

    def test_a_signal_that_does_not_interrupt_the_wait_still_ends_it(self):
        # The interpreter's handler only sets a flag, and a blocking call is interrupted only by a signal
        # that reaches its thread while it is under way: one handled just before the wait, or by
        # another thread (here, the only one that takes it), must still end the wait.
        state = support.temp_dir(self)
        self.held(state)

        class Ring(Exception):
            pass

        def ring(signum, frame):
            raise Ring()

        asked, done, stuck = threading.Event(), threading.Event(), []

        def sender():
            asked.wait()
            os.kill(os.getpid(), signal.SIGALRM)
            if not done.wait(10):
                stuck.append(True)  # free the wait, so that the test can fail
                signal.pthread_kill(threading.main_thread().ident, signal.SIGUSR1)

        previous = signal.signal(signal.SIGALRM, ring), signal.signal(signal.SIGUSR1, lambda signum, frame: None)
        self.addCleanup(signal.signal, signal.SIGUSR1, previous[1])
        self.addCleanup(signal.signal, signal.SIGALRM, previous[0])
        thread = threading.Thread(target=sender)
        thread.start()  # before the signal is blocked here, so that it takes it
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGALRM})
        try:
            with support.patched(QARVEL_STATE_DIR=os.path.join(state, "agent-state"),
                                 logger=types.SimpleNamespace(info=lambda message: asked.set())):
                with self.assertRaises(Ring):
                    agent.agent_rebuild_metadata(None)
        finally:
            done.set()
            asked.set()
            thread.join()
            signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGALRM})
        self.assertEqual(stuck, [])

    def test_show_details_reads_without_the_lock(self):
        state = support.temp_dir(self)
        open(os.path.join(state, "installed"), "w").close()
        open(os.path.join(state, "go"), "w").close()
        self.held(state)
        self.finish(self.start(state, "agent_show_details"))
        self.assertEqual(self.log(state), ["shown"])


if __name__ == "__main__":
    unittest.main()
