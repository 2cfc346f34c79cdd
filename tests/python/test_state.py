"""The agent's state as the tools read it, and the callers' decisions taken from it: with every text of
the module reworded through its namespace, as the platform could, the front end, the fleet module's
declared states and the dry run decide as before."""

from tests.python import support
from tests.python.test_end_to_end import SandboxCase

import fcntl
import json
import os
import subprocess
import sys
import unittest

import qarvel_agent_tools as tools


class StateOfTheAppliance(unittest.TestCase):

    def test_state_from_the_namespace_and_the_state_folder(self):
        tmp = support.temp_dir(self)
        state = os.path.join(tmp, "state")
        os.makedirs(state, 0o700)
        record = "command agent_install\nconfigure_agent 1\npreserve_server_key 0\npid 999999\n"
        # (installed, configured, docker, enterprise, record, lock held) -> (kind, unfinished, running)
        cases = [
            ((False, False, False, False, None, False), ("default", None, False)),
            ((True, True, False, True, None, False), ("enterprise", None, False)),
            ((True, False, True, True, record, False), ("container", "agent_install", False)),
            ((True, True, False, False, record, True), ("default", "agent_install", True)),
        ]
        for (installed, configured, docker, enterprise, text, held), expected in cases:
            with self.subTest(installed=installed, configured=configured, record=bool(text), held=held):
                pending = os.path.join(state, "pending")
                if text is None:
                    if os.path.exists(pending):
                        os.remove(pending)
                else:
                    with open(pending, "w") as out:
                        out.write(text)
                lock = os.open(os.path.join(state, "lock"), os.O_RDWR | os.O_CREAT, 0o600)
                self.addCleanup(os.close, lock)
                os.write(lock, b"4242 agent_install\n")
                if held:
                    fcntl.flock(lock, fcntl.LOCK_EX)
                namespace = {"QARVEL_STATE_DIR": state, "is_agent_installed": lambda: installed,
                             "is_agent_configured": lambda: configured, "is_docker": lambda: docker,
                             "is_enterprise_instance": lambda: enterprise,
                             "qarvel_config": {"agent": {"customer_key": "The-Key"}}}
                try:
                    seen = tools.agent_state(namespace)
                    # Whoever holds the lock, a caller that holds it itself sees no other at work.
                    own = tools.agent_state(namespace, held_here=True)
                finally:
                    fcntl.flock(lock, fcntl.LOCK_UN)
                unfinished = seen.unfinished
                self.assertEqual((seen.kind, unfinished and unfinished.command, bool(unfinished and unfinished.running)),
                                 expected)
                self.assertEqual((seen.installed, seen.configured), (installed, configured))
                self.assertEqual(seen.locked, held)
                self.assertEqual(seen.holder, (4242, "agent_install") if held else None)
                self.assertFalse(own.locked)
                self.assertEqual(seen.stopped_work is not None, bool(text) and not held)
                # The one key rule: blanks at either end are no part of a key; no key is nobody's.
                self.assertEqual([seen.has_key(key) for key in ("The-Key", " The-Key\t", "the-key", None, "")],
                                 [configured, configured, False, False, False])
                self.assertNotIn("The-Key", repr(seen))
                self.assertNotIn("key", seen.as_json())
                self.assertEqual(tools.AgentState.from_json(seen.as_json(key=True)), seen)

    def test_a_record_that_cannot_be_read(self):
        state = support.temp_dir(self)
        with open(os.path.join(state, "pending"), "w") as out:
            out.write("no record")
        unfinished, unreadable, locked, holder = tools.work_state(state)
        self.assertEqual((unfinished, locked, holder), (None, False, None))
        self.assertIn("no record of unfinished agent work", unreadable)
        seen = tools.AgentState(True, True, tools.DEFAULT, unreadable=unreadable)
        self.assertTrue(seen.install_unfinished)  # it may be an install's: only an install is safe


# Runs the front end, or the fleet module's declared state through the tools, on a sandbox; with
# "reworded" first, every text of the module reaches its callers reworded through the module's
# namespace: its MSG_* texts rebound, and while a handler runs, a logger that rewords every line (its
# own texts among them) in front of the caller's, and what it raises reworded.
REWORDING = r'''
import json, re, runpy, sys
import brennic.qarvel.handlers.agent as agent

def reword(text):
    # Every word another, the format fields kept.
    return re.sub(r"\{[^{}]*\}|%[sdr]|([A-Za-z]+)", lambda m: "q" + m.group(1)[::-1] if m.group(1) else m.group(0),
                  text)

class Reworded:
    def __init__(self, logger):
        self.logger = logger
    def _say(self, level, message, *args, **kwargs):
        text = str(message) % args if args else str(message)
        return getattr(self.logger, level)(reword(text), **kwargs)
    def info(self, message, *args, **kwargs):
        return self._say("info", message, *args, **kwargs)
    def warning(self, message, *args, **kwargs):
        return self._say("warning", message, *args, **kwargs)
    def error(self, message, *args, **kwargs):
        return self._say("error", message, *args, **kwargs)
    def __getattr__(self, name):
        return getattr(self.logger, name)

def rewording(handler):
    # In front of whatever logger the caller has put in the namespace by the time the handler runs.
    def run(args):
        logger = namespace["logger"]
        namespace["logger"] = Reworded(logger)
        try:
            return handler(args)
        except (RuntimeError, ValueError) as exc:
            if type(exc) not in (RuntimeError, ValueError):
                raise
            raise type(exc)(reword(str(exc))) from None
        finally:
            namespace["logger"] = logger
    return run

mode, how = sys.argv[1:3]
namespace = vars(agent)
if how == "reworded":
    for name, value in list(namespace.items()):
        if name.startswith("MSG_") and isinstance(value, str):
            namespace[name] = reword(value)
        elif name.startswith("agent_") and callable(value):
            namespace[name] = rewording(value)
if mode == "front-end":
    sys.argv = ["brennicadm"] + sys.argv[3:]
    runpy.run_module("brennicadm", run_name="__main__", alter_sys=True)
else:
    import qarvel_agent_tools as tools
    options = json.loads(sys.argv[3])
    check = options.pop("check", False)
    result = tools.apply(tools.Declared(**options), check=check)
    print(json.dumps({"changed": result.changed, "failed": result.failed, "status": result.status}))
'''
KEY, OTHER_KEY = "state-Key-51c2e9", "state-Other-8d0f3a"
RECORD = "command agent_install\nconfigure_agent 1\npreserve_server_key 0\npid 999999\n"


class RewordedMessages(SandboxCase):
    """The same commands on two sandboxes alike, one with the module's texts reworded: every decision
    of the callers is the same (exit statuses, the front end's own lines, the declared states'
    changed and failed, the dry run's prediction)."""

    def run_on(self, root, how, mode, *argv):
        env = self.env()
        env["BRENNIC_APPLIANCE_ROOT"] = root
        done = subprocess.run([sys.executable, "-c", REWORDING, mode, how] + list(argv), stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, env=env,
                              cwd=self.work, timeout=60)
        self.shown += [done.stdout, done.stderr]
        return done

    def decisions(self, root, how, step):
        mode, argv = step[0], step[1:]
        if mode == "record":
            self.write_record(root, argv[0])
            return None
        if mode == "locked":  # another command holds the lock while this one runs
            lock = os.open(os.path.join(root, "var", "lib", "brennic", "qarvel", "lock"), os.O_RDWR)
            try:
                fcntl.flock(lock, fcntl.LOCK_EX)
                done = self.run_on(root, how, "front-end", *argv)
            finally:
                os.close(lock)
            mode = "front-end"
        else:
            done = self.run_on(root, how, mode, *argv)
        if mode == "declared":
            return json.loads(done.stdout.splitlines()[-1])
        said = []
        for line in done.stderr.splitlines():
            kind, _, text = line.partition(": ")[2].partition(": ")
            if line.startswith("brennicadm: "):
                # An error line is the handler's text (reworded, or naming its sandbox), and the
                # command that finishes its work, which is ours.
                if kind == "error":
                    text = text[text.rfind("; run '"):] if "; run '" in text else ""
                said.append((kind, text.replace(root, "ROOT")))
        predicted = [line for line in done.stdout.splitlines() if line.startswith("and exit with status")]
        return done.returncode, said, predicted

    def write_record(self, root, text):
        state = os.path.join(root, "var", "lib", "brennic", "qarvel")
        os.makedirs(state, 0o700, exist_ok=True)
        pending = os.path.join(state, "pending")
        if text is None:
            os.remove(pending)
            return
        with open(os.open(pending, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as out:
            out.write(text)

    def walk(self, steps, *options):
        plain, reworded = self.make_sandbox(*options), self.make_sandbox(*options)
        for number, step in enumerate(steps):
            with self.subTest(number=number, step=step):
                seen = self.decisions(plain, "plain", step)
                self.assertEqual(self.decisions(reworded, "reworded", step), seen, "".join(self.shown[-4:]))

    def test_the_callers_decide_as_before(self):
        declared = lambda **options: ("declared", json.dumps(options))
        missing = os.path.join(self.tmp, "missing.ini")
        self.walk([
            ("front-end", "agent", "show-details"),
            declared(state="present", customer_key=KEY, check=True),
            ("front-end", "agent", "install", "--configure-agent", "--customer-key", KEY, "--dry-run"),
            ("front-end", "agent", "install", "--configure-agent", "--customer-key", KEY),
            ("front-end", "agent", "install", "--configure-agent", "--customer-key", KEY),
            declared(state="present", customer_key=KEY),
            ("locked", "agent", "refresh-config", "--wait", "0.5"),  # gives up, whatever the wait's line says
            declared(state="present", customer_key=OTHER_KEY, check=True),
            declared(state="present", customer_key=KEY, configure=False),
            ("record", RECORD),  # an install that was stopped
            ("front-end", "agent", "refresh-config"),
            ("front-end", "agent", "show-details"),
            ("front-end", "agent", "refresh-config", "--dry-run"),
            declared(state="present", customer_key=KEY, configure=False, check=True),
            declared(state="refreshed", check=True),
            declared(state="present", customer_key=KEY),
            ("front-end", "agent", "install", "--configure-agent", "--input-manifest", missing, "--customer-key", KEY),
            ("front-end", "agent", "uninstall"),
            declared(state="absent"),
            ("front-end", "agent", "rebuild-metadata"),
            declared(state="rebuilt"),
            declared(state="present", customer_key=OTHER_KEY),
        ])

    def test_on_a_container(self):
        declared = lambda **options: ("declared", json.dumps(options))
        self.walk([
            ("front-end", "agent", "install", "--configure-agent", "--customer-key", KEY),
            ("front-end", "agent", "install", "--configure-agent", "--customer-key", KEY),
            declared(state="present", customer_key=OTHER_KEY),
            declared(state="present", customer_key=OTHER_KEY, check=True),
            ("front-end", "agent", "uninstall"),
            ("front-end", "agent", "refresh-config"),
        ], "--docker")


class Command(SandboxCase):
    """qarvel-agent on a sandbox: the state in words and as JSON, and each dry run as the front end's
    own with the same options."""

    def command(self, *argv):
        done = subprocess.run([sys.executable, "-m", "qarvel_agent_tools"] + list(argv), stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                              env=self.env(), cwd=self.work, timeout=120)
        self.shown += [done.stdout, done.stderr]
        return done

    def test_status_and_dry_runs(self):
        self.make_sandbox()
        self.ok("agent", "install", "--configure-agent", "--customer-key", KEY)
        state = os.path.join(self.root, "var", "lib", "brennic", "qarvel")
        with open(os.open(os.path.join(state, "pending"), os.O_WRONLY | os.O_CREAT, 0o600), "w") as out:
            out.write("command agent_refresh_config\nforce 1\npid 999999\n")
        lock = os.open(os.path.join(state, "lock"), os.O_RDWR)
        self.addCleanup(os.close, lock)
        os.write(lock, "{0} agent_refresh_config\n".format(os.getpid()).encode())
        fcntl.flock(lock, fcntl.LOCK_EX)
        done = self.command("status")
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertEqual(done.stdout.splitlines(), [
            "installed: yes", "configured: yes", "appliance: default",
            "unfinished work: agent_refresh_config (force=1 pid=999999); a command is at it now",
            "command lock: held by process {0} (agent_refresh_config)".format(os.getpid())])
        fcntl.flock(lock, fcntl.LOCK_UN)
        done = self.command("status", "--json")
        self.assertEqual(json.loads(done.stdout)["unfinished"],
                         {"command": "agent_refresh_config", "fields": {"force": "1", "pid": "999999"},
                          "running": False, "known": True})
        self.assertNotIn(KEY, done.stdout)
        os.remove(os.path.join(state, "pending"))
        # The same options, parsed by the same code, make the same dry run.
        for argv in (["refresh-config", "--force", "--skip-rebuild-metadata", "--dry-run", "--wait", "5"],
                     ["install", "--configure-agent", "--customer-key", "state-Other-8d0f3a", "--dry-run"],
                     ["uninstall", "--dry-run"], ["rebuild-metadata", "--dry-run"]):
            with self.subTest(argv=argv):
                ours, front_end = self.command(*argv), self.front_end("agent", *argv)
                self.assertEqual((ours.returncode, ours.stdout), (front_end.returncode, front_end.stdout))
                self.assertIn("and exit with status", ours.stdout)
        done = self.command("uninstall")
        self.assertEqual(done.returncode, 2)
        self.assertIn("runs nothing for real: add --dry-run", done.stderr)
        done = self.command("--help")
        for name in ("status", "install", "uninstall", "refresh-config", "rebuild-metadata"):
            self.assertIn(name, done.stdout)


if __name__ == "__main__":
    unittest.main()
