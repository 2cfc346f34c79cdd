"""The agent tools that ship beside the module: the facts they share with the module, the masking of
secrets, the diffs, and the dry run on a platform that has only the names the module is given
(nothing of our stand-ins importable)."""

from tests.python import bare_platform, support

import fcntl
import glob
import json
import os
import shutil
import subprocess
import sys
import unittest

import qarvel_agent_tools as tools
from qarvel_agent_tools import dryrun, protocol


class SharedFacts(unittest.TestCase):
    """Each fact of the state folder's protocol is written once on this side; where the module has it
    too, it must read the same there."""

    def test_the_module_has_the_same_facts(self):
        source = ""
        for path in glob.glob(os.path.join(support.REPO, "handlers", "agent", "*.[ch]pp")):
            with open(path) as src:
                source += src.read()
        facts = ['"{0}"'.format(protocol.LOCK_FILE), '"{0}"'.format(protocol.RECORD_FILE),
                 '"{0}"'.format(protocol.DEFAULT_STATE_DIR), protocol.WAITING_LINE, protocol.HOLDER_PROCESS,
                 protocol.HOLDER_UNKNOWN, "X({0})".format(protocol.STATE_DIR_NAME),
                 '" " + command + "\\n"']  # the holder's line: PID, a blank, the handler
        for fact in facts:
            with self.subTest(fact=fact):
                self.assertTrue(fact in source, fact)
        self.assertEqual(protocol.HOLDER_LINE.format(pid=12, command="agent_install"), "12 agent_install\n")
        # The stand-ins' rewrite lock finds the state folder as the module does.
        from brennic.qarvel.utilities import files
        self.assertEqual(files.DEFAULT_STATE_DIR, protocol.DEFAULT_STATE_DIR)
        self.assertIn('"{0}"'.format(files.REWRITE_LOCK), source)

    def test_records_and_holders_as_the_module_writes_them(self):
        # A record as the module writes it: one "NAME VALUE" line a field, odd bytes as %XX.
        work = protocol.parse_record("command agent_install\nconfigure_agent 1\ninput_manifest /m%20a%3bn.ini\n"
                                     "pid 4242\n")
        self.assertEqual((work.command, work.pid, work.flag("configure_agent"), work.fields["input_manifest"]),
                         ("agent_install", 4242, True, "/m a;n.ini"))
        for text in ("", "command agent_install", "no-value\n", "pid 1\n", "command x\ninput_manifest %zz\n"):
            with self.subTest(text=text):
                self.assertIsNone(protocol.parse_record(text))
        self.assertEqual(protocol.parse_holder("4242 agent_install\n"), (4242, "agent_install"))
        self.assertEqual(str(protocol.parse_holder("4242 agent_install\n")), "process 4242 (agent_install)")
        for text in ("", "4242 agent_install", "x agent_install\n", "4242\n"):
            self.assertIsNone(protocol.parse_holder(text))

    def test_the_lock_and_record_of_a_stopped_command(self):
        # What the module leaves when a command fails part way: its holder line and its record.
        tmp = support.temp_dir(self)
        state = os.path.join(tmp, "state")

        def fail(*args, **kwargs):
            raise RuntimeError("stopped")

        args = support.Args(force=True, is_skip_rebuild_metadata=False)
        with support.patched(QARVEL_STATE_DIR=state, is_agent_installed=lambda: True,
                             is_agent_configured=lambda: True, add_default_section=fail):
            with self.assertRaises(RuntimeError):
                support.agent.agent_refresh_config(args)
        self.assertEqual(tools.lock_holder(state), (os.getpid(), "agent_refresh_config"))
        work = tools.unfinished_work(state)
        self.assertEqual((work.command, work.flag("force"), work.pid), ("agent_refresh_config", True, os.getpid()))
        self.assertTrue(tools.process_alive(work.pid))
        # Its holder is gone: the lock is free, whatever process has that id now.
        self.assertFalse(tools.lock_held(state))
        with open(os.path.join(state, "lock")) as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            self.assertTrue(tools.lock_held(state))
        self.assertEqual(tools.state_folder({"QARVEL_STATE_DIR": state}), state)
        self.assertEqual(tools.state_folder({}), tools.DEFAULT_STATE_DIR)


# Keys of every shape a customer may have: quotes, backslashes, %, non-ASCII letters, line-like
# characters, and of every length.
KEYS = ("k", "ab", "Plain\"Quote-1", "back\\slash%key3", "cl\u00e9-Key-\u00fc", "it's-a-key", "sep\u2028key",
        "tab\tkey", "x" * 300)


class Fingerprint(unittest.TestCase):

    def test_the_record_and_the_download_are_part_of_the_agent(self):
        # A command that finishes another's work may change only these: its `changed` must show it.
        root = support.temp_dir(self)
        state, download = os.path.join(root, "state"), os.path.join(root, "state", "install")
        os.makedirs(download)
        namespace = {"QARVEL_STATE_DIR": state, "TMP_DIR": download,
                     "QARVEL_CONFIG_FILE": os.path.join(root, "etc", "agent.ini")}
        for made in (os.path.join(state, protocol.RECORD_FILE), os.path.join(download, "install.sh")):
            with self.subTest(made=os.path.basename(made)):
                before = tools.fingerprint(namespace, ask=False)
                with open(made, "w") as out:
                    out.write("command agent_install\npid {0}\n".format(os.getpid()))
                # This process's own record is its work in progress.
                if made.endswith(protocol.RECORD_FILE):
                    self.assertEqual(tools.fingerprint(namespace, ask=False), before)
                    with open(made, "w") as out:
                        out.write("command agent_install\npid 1\n")
                self.assertNotEqual(tools.fingerprint(namespace, ask=False), before)
                os.remove(made)
                self.assertEqual(tools.fingerprint(namespace, ask=False), before)


class Masking(unittest.TestCase):

    def test_every_form_of_every_key(self):
        for key in KEYS:
            secrets = tools.Secrets([key])
            for form in (key, json.dumps(key), json.dumps(key, ensure_ascii=False), repr(key), ascii(key),
                         key.replace("\\", "\\\\"), repr(repr(key)), json.dumps({"k": json.dumps(key)}),
                         "'" + key.replace("'", "'\\''") + "'"):
                with self.subTest(key=key, form=form):
                    shown = secrets.mask("<" + form + ">")
                    self.assertNotIn(key, shown)
                    self.assertIn(tools.MASK, shown)
                    self.assertTrue(shown.startswith("<") and shown.endswith(">"), shown)

    def test_nothing_else(self):
        secrets = tools.Secrets(["s3cret-Key-1"])
        for line in ("qarvel-agent ALL=(root) NOPASSWD: /usr/bin/systemctl status *",
                     "password = @@PASSWORD_QARVEL_PG@@", "--password-file /etc/x"):
            self.assertEqual(secrets.mask(line), line)

    def test_a_changed_secret_shows_as_changed(self):
        secrets = tools.Secrets(["old-Password-1", "new-Password-2", "Key-3"])
        self.assertEqual(secrets.mask_numbered("-password = old-Password-1\n+password = new-Password-2\n"
                                               " customer_key = Key-3\n"),
                         "-password = ****1\n+password = ****2\n customer_key = ****3\n")
        self.assertEqual(secrets.mask_numbered("-a = Key-3 x\n+a = Key-3 y\n"), "-a = ****1 x\n+a = ****1 y\n")


class Diffs(unittest.TestCase):

    def test_lines_break_at_line_feeds_only(self):
        for char in ("\u2028", "\x0c", "\x85", "\r", "\x1c", "\u2029"):
            with self.subTest(char=repr(char)):
                before = "[agent]\nalias = a{0}b\n".format(char).encode()
                after = "[agent]\nalias = c{0}d\n".format(char).encode()
                text = dryrun.file_diff("/f", (0o100600, before), (0o100600, after))
                self.assertEqual(text.split("\n")[2:6], ["@@ -1,2 +1,2 @@", " [agent]",
                                                         "-alias = a{0}b".format(char), "+alias = c{0}d".format(char)])


# The bare platform (bare_platform.py), its paths under the test's folder ($BARE_ROOT). Its answers:
# the state-changing functions append one JSON line a call to $BARE_CALLS; only the file commands
# and the test's install script run, on the test's folder.
ANSWERS = """
import configparser as _configparser
import json as _json
import logging as _logging
import os as _os
import shutil as _shutil
import subprocess as _subprocess

from brennic import _answers

_ROOT = _os.environ["BARE_ROOT"]
_PATHS = {{name: _os.path.join(_ROOT, path) for name, path in {paths!r}.items()}}


def _record(*call):
    with open(_os.environ["BARE_CALLS"], "a") as out:
        out.write(_json.dumps(call) + "\\n")


def _recorded(name, effect=lambda *args, **kwargs: None):
    def answer(*args, **kwargs):
        _record(name, *args)
        return effect(*args, **kwargs)
    _answers[name] = answer


def _erase(cmd):
    if cmd.startswith("rpm -e "):  # the package's erase: its program goes
        _os.remove(_PATHS["QARVEL_AGENT_PY"])


def _execute_cmd(cmd, best_effort=False, logger=None):
    _erase(cmd)
    if cmd.split()[0] in ("cp", "sed", "rm"):
        _subprocess.run(["/bin/sh", "-c", cmd], check=not best_effort)


def _run_with_tee(cmd):
    _erase(cmd)
    if cmd.startswith("{bash} " + _PATHS["TMP_DIR"] + "/"):  # the install script, the test's own
        _subprocess.run(["/bin/sh", "-c", cmd], check=True)


def _replace_placeholder(token, value, path):
    with open(path) as src:
        text = src.read()
    with open(path, "w") as out:
        out.write(text.replace(token, value))


def _reader_ini(paths):
    parser = _configparser.ConfigParser(interpolation=None)
    parser.read(paths)
    return {{name: dict(parser.items(name)) for name in parser.sections()}}


def _config_get(section, key=None):
    values = _reader_ini(_PATHS["QARVEL_CONFIG_FILE"]).get(section)
    return values if key is None or values is None else values.get(key)


def _logger(name):
    logger = _logging.getLogger(name)
    logger.addHandler(_logging.FileHandler(_os.path.join(_ROOT, "platform.log")))
    return logger


_recorded("execute_cmd", _execute_cmd)
_recorded("run_with_tee", _run_with_tee)
_recorded("create_temp_dir", lambda path: _os.makedirs(path, 0o700, exist_ok=True))
_recorded("cleanup_temp_dir", lambda path: _shutil.rmtree(path, True))
_recorded("replace_placeholder", _replace_placeholder)
_recorded("assign_perms", lambda path, account: _os.chmod(path, 0o600))
for _name in ("assign_sudoers", "create_qarvel_repo_file", "create_qarvel_cron", "configure_metrics",
              "stage_custom_plugins", "stage_custom_countermeasures", "save_manifest_to_db"):
    _recorded(_name)
_answers.update({{
    "is_enterprise_instance": lambda: _os.environ.get("BARE_ENTERPRISE") == "1",
    "is_docker": lambda: False,
    "get_certificate_cn": lambda: "cn",
    "get_mq_config": lambda: {{}},
    "GenericConfigReader().reader_ini": _reader_ini,
    "qarvel_config.get": _config_get,
    "get_qarvel_logger": _logger,
    "is_agent_installed": lambda: _os.path.exists(_PATHS["QARVEL_AGENT_PY"]),
    "generate_random_password": lambda: "Generated-Password-9",
    "get_fqdn": lambda: "bare.example.test",
    "get_nginx_cert_path": lambda: "",
    "get_manifest_from_db": lambda: {{"postgresql": {{"password": "Stored-Password-7"}}}},
    "take_choice_input": lambda msg, validation_msg: "yes",
}})
""".format(paths=bare_platform.PATHS, bash=bare_platform.VALUES["EXE_BASH"])
TEMPLATE = """[agent]
customer_key =
server = collector.example.test
aggregator_url = https://aggregator.example.test
version = 1

[postgresql]
password = @@PASSWORD_QARVEL_PG@@

[brennic]
is_external_sme = @@IS_EXTERNAL_SME@@

[nginx]
status_url = http://127.0.0.1:8080/nginx_status
"""
KEY = "bare-Key-\"q\\\u00e9%"
# The agent's install script on the bare platform: the agent's program and its main configuration.
INSTALL_SCRIPT = """set -e
mkdir -p "$(dirname "$BARE_ROOT/{QARVEL_AGENT_PY}")" "$(dirname "$BARE_ROOT/{QARVEL_DB_FILE}")"
: > "$BARE_ROOT/{QARVEL_AGENT_PY}"
printf '[agent]\\nserver = s\\ncustomer_key = %s\\naggregator_url = a\\n' "$2" > "$BARE_ROOT/{QARVEL_CONFIG_FILE}"
""".format(**bare_platform.PATHS)
DRY = """
import json, sys, types
import qarvel_agent_tools as tools
args = types.SimpleNamespace(**json.loads(sys.argv[1]))
outcome = tools.run_handler(args, dry_run=True)
importable = []
for name in ("brennicadm.cli", "brennicadm.sandbox", "standin_support.appliance", "standin_support.redact"):
    try:
        __import__(name)
        importable.append(name)
    except ImportError:
        pass
record = outcome.dry_run
print(json.dumps({"status": outcome.status, "changed": outcome.changed, "line": outcome.line,
                  "importable": importable, "commands": record.commands, "diffs": record.diffs,
                  "notes": record.notes, "rendered": record.render()}))
"""


class BarePlatform(unittest.TestCase):
    """The dry run of each state-changing command on the bare platform."""

    def setUp(self):
        self.tree = support.temp_dir(self)
        self.root = support.temp_dir(self)
        bare_platform.write(self.tree, self.root, ANSWERS)
        os.symlink(support.MODULE_PATH, os.path.join(self.tree, "brennic", "qarvel", "handlers", "agent.abi3.so"))
        tools_tree = support.temp_dir(self)
        shutil.copytree(os.path.dirname(tools.__file__), os.path.join(tools_tree, "qarvel_agent_tools"))
        self.path = os.pathsep.join([self.tree, tools_tree])
        for name in ("QARVEL_TEMPLATE_FILE", "DEFAULT_AGENT_INSTALL_SCRIPT_URL", "QARVEL_CONFIG_FILE"):
            os.makedirs(os.path.dirname(self.path_of(name)), exist_ok=True)  # the last: the agent's configuration's
        with open(self.path_of("QARVEL_TEMPLATE_FILE"), "w") as out:
            out.write(TEMPLATE)
        with open(self.path_of("DEFAULT_AGENT_INSTALL_SCRIPT_URL"), "w") as out:
            out.write(INSTALL_SCRIPT)
        self.calls = os.path.join(self.root, "calls")

    def path_of(self, name):
        return os.path.join(self.root, bare_platform.PATHS[name])

    def dry(self, handler, enterprise=False, **options):
        args = dict(handler=handler, configure_agent=True, input_manifest=None, customer_key=KEY,
                    preserve_server_key=False, interactive=False, force=False, is_skip_rebuild_metadata=False)
        args.update(options)
        env = {k: v for k, v in os.environ.items() if not k.startswith("BRENNIC_")}
        env.update(PYTHONPATH=self.path, PYTHONDONTWRITEBYTECODE="1", BARE_ROOT=self.root, BARE_CALLS=self.calls,
                   BARE_ENTERPRISE="1" if enterprise else "0")
        before = self.snapshot()
        done = subprocess.run([sys.executable, "-c", DRY, json.dumps(args)], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, universal_newlines=True, env=env, cwd=self.root, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.snapshot(), before, "the dry run changed the platform")
        # No outside task ran for real, but on the scratch copy.
        if os.path.exists(self.calls):
            with open(self.calls) as src:
                calls = [json.loads(line) for line in src]
            os.remove(self.calls)
            self.assertEqual([call for call in calls if call[0] not in ("assign_perms", "execute_cmd")
                              or "/qarvel-agent-dry-runs-" not in call[1]], [])
        result = json.loads(done.stdout)
        self.assertEqual(result["importable"], [])
        self.assertNotIn(KEY, done.stdout)
        self.assertNotIn("Generated-Password-9", done.stdout)
        self.assertNotIn("Stored-Password-7", done.stdout)
        return result

    def snapshot(self):
        files = {}
        for folder, _, names in os.walk(self.root):
            for name in names:
                if name != "calls":
                    with open(os.path.join(folder, name), "rb") as src:
                        files[os.path.relpath(os.path.join(folder, name), self.root)] = src.read()
        return files

    def install_agent(self):
        for name in ("QARVEL_CONFIG_FILE", "QARVEL_AGENT_PY", "QARVEL_DB_FILE"):
            os.makedirs(os.path.dirname(self.path_of(name)), exist_ok=True)
        with open(self.path_of("QARVEL_CONFIG_FILE"), "w") as out:
            out.write(TEMPLATE.replace("customer_key =", "customer_key = " + KEY)
                      .replace("@@PASSWORD_QARVEL_PG@@", "Old-Password-5"))
        open(self.path_of("QARVEL_AGENT_PY"), "w").close()
        open(self.path_of("QARVEL_DB_FILE"), "w").close()

    def test_install(self):
        for enterprise in (False, True):
            with self.subTest(enterprise=enterprise):
                result = self.dry("agent_install", enterprise=enterprise)
                user = self.path_of("QARVEL_USER_CONFIG_FILE")
                self.assertEqual(result["status"], 0, result["rendered"])
                self.assertTrue(result["changed"])
                self.assertEqual(result["commands"][0], "cp {0} {1}".format(self.path_of("QARVEL_TEMPLATE_FILE"), user))
                self.assertIn("{0} {1}/qarvel_agent_install.sh --customer-key ****".format(
                    bare_platform.VALUES["EXE_BASH"], self.path_of("TMP_DIR")), result["commands"])
                [(path, diff)] = [d for d in result["diffs"] if d[0] == user]
                self.assertIn("+password = ****", diff)
                self.assertNotIn("@@PASSWORD_QARVEL_PG@@", diff)
                notes = "\n".join(result["notes"])
                for task in ("stage_custom_plugins", "assign_sudoers", "create_qarvel_repo_file", "configure_metrics"):
                    self.assertIn("(" + task + ")", notes)
                # The enterprise's own tasks; the manifest is stored already.
                self.assertEqual("(stage_custom_countermeasures)" in notes, enterprise)
                self.assertNotIn("(save_manifest_to_db)", notes)
                self.assertIn("would install the agent's package", notes)

    def ansible(self, check=True, **options):
        """The Ansible module's run on the bare platform, in check mode with diffs unless `check` is
        false, as the controller starts it (its arguments in a file); the module's state folder one of
        the test's own, bound in its namespace before the run."""
        controller = "/usr/bin/python3"
        if subprocess.run([controller, "-c", "import ansible.module_utils.basic"]).returncode != 0:
            self.skipTest("needs ansible-core for " + controller)
        arguments = os.path.join(support.temp_dir(self), "args.json")
        with open(arguments, "w") as out:
            json.dump({"ANSIBLE_MODULE_ARGS": dict(options, _ansible_check_mode=check, _ansible_diff=check)}, out)
        env = {k: v for k, v in os.environ.items() if not k.startswith("BRENNIC_")}
        env.update(PYTHONPATH=self.path, PYTHONDONTWRITEBYTECODE="1", BARE_ROOT=self.root, BARE_CALLS=self.calls,
                   BARE_ENTERPRISE="0")
        module = os.path.join(support.REPO, "ansible", "ansible_collections", "brennic", "qarvel", "plugins", "modules",
                              "agent.py")
        before = self.snapshot()
        driver = ("import runpy, sys; import brennic.qarvel.handlers.agent as agent; agent.QARVEL_STATE_DIR = {0!r}; "
                  "sys.argv = sys.argv[1:]; runpy.run_path(sys.argv[0], run_name='__main__')").format(
                      os.path.join(support.temp_dir(self), "state"))
        # (Check mode imports nothing of the module: its start-up opens the platform's log.)
        argv = [controller, module, arguments] if check else [controller, "-c", driver, module, arguments]
        done = subprocess.run(argv, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, universal_newlines=True, env=env, cwd=self.root, timeout=120)
        if check:
            self.assertEqual(self.snapshot(), before)
        self.assertNotIn(KEY, done.stdout + done.stderr)
        return json.loads(done.stdout)

    def test_ansible_apply(self):
        cases = (
            ({"state": "present", "customer_key": KEY}, True, bare_platform.message("MSG_AGENT_INSTALL_SUCCESS")),
            ({"state": "present", "customer_key": KEY}, False,
             "The agent is installed and configured with this customer key already"),
            # Blanks at either end are no part of the key, which the agent's files cannot hold.
            ({"state": "present", "customer_key": " " + KEY + "\t"}, False,
             "The agent is installed and configured with this customer key already"),
            ({"state": "absent"}, True, bare_platform.message("MSG_AGENT_UNINSTALL_SUCCESS")),
        )
        for options, changed, msg in cases:
            with self.subTest(options=options):
                result = self.ansible(check=False, **options)
                self.assertEqual((result.get("failed", False), result["changed"]), (False, changed), result)
                self.assertIn(msg, result["msg"])
        self.assertTrue(os.path.isfile(self.path_of("QARVEL_USER_CONFIG_FILE")))

    def test_ansible_check_mode(self):
        result = self.ansible(state="present", customer_key=KEY)
        self.assertEqual((result.get("failed", False), result["changed"]), (False, True), result)
        self.assertEqual(result["msg"], "The monitoring agent would be installed")
        self.assertIn(self.path_of("QARVEL_USER_CONFIG_FILE"), [d["before_header"] for d in result["diff"]])
        self.install_agent()
        for options, changed, msg in (
                ({"state": "present", "customer_key": KEY}, False,
                 "The agent is installed and configured with this customer key already"),
                ({"state": "present", "customer_key": KEY + "\u00a0"}, False,
                 "The agent is installed and configured with this customer key already"),
                ({"state": "present", "customer_key": "another-" + KEY}, True,
                 "The customer key differs from the agent's: it would be reinstalled with the new key"),
                ({"state": "rebuilt"}, True, "The agent would rebuild its metadata"),
                ({"state": "absent"}, True, "The monitoring agent would be uninstalled")):
            with self.subTest(options=options):
                result = self.ansible(**options)
                self.assertEqual((result.get("failed", False), result["changed"], result["msg"]),
                                 (False, changed, msg), result)

    def test_maintenance(self):
        self.install_agent()
        main = self.path_of("QARVEL_CONFIG_FILE")
        program, user = self.path_of("QARVEL_AGENT_PY"), bare_platform.VALUES["QARVEL_USER"]
        cases = (
            ("agent_uninstall", {}, ["python3 {0} --uninstall --remove-instance".format(program),
                                     "rpm -e --noscripts qarvel-agent", "userdel -r " + user]),
            ("agent_rebuild_metadata", {}, ["sudo -u {0} python3 {1} --rebuild-metadata".format(user, program)]),
            ("agent_refresh_config", {"force": True}, None),
        )
        for handler, args, commands in cases:
            with self.subTest(handler):
                result = self.dry(handler, **args)
                self.assertEqual(result["status"], 0, result["rendered"])
                self.assertTrue(result["changed"])
                if commands is not None:
                    self.assertEqual([c for c in result["commands"] if c in commands], commands, result["rendered"])
                if handler == "agent_refresh_config":
                    [(path, diff)] = [d for d in result["diffs"] if d[0] == main]
                    # The stored password replaces the old one: shown as changed.
                    self.assertIn("-password = ****1", diff)
                    self.assertIn("+password = ****2", diff)


if __name__ == "__main__":
    unittest.main()


LEAVE = """
import os, signal, sys, threading, time
from qarvel_agent_tools import dryrun
work = dryrun.make_scratch()
for i in range(3000):
    open(os.path.join(work, "f%d" % i), "w").close()
print(work, flush=True)
if sys.argv[1] == "kill":
    os.kill(os.getpid(), signal.SIGKILL)
# Signals all through the clean-up, each stopping the tool as a front end's handler does.
def stop(signum, frame):
    raise KeyboardInterrupt
signal.signal(signal.SIGTERM, stop)
def pester():
    for _ in range(400):
        if enough.is_set():
            return
        os.kill(os.getpid(), signal.SIGTERM)
        time.sleep(0.001)
enough = threading.Event()
sender = threading.Thread(target=pester, daemon=True)
try:
    try:
        sender.start()
        time.sleep(5)
    finally:  # as the dry run cleans up
        dryrun.remove_scratch(work)
except KeyboardInterrupt:
    pass
while True:  # the signals still on their way stop this too, until none comes
    try:
        enough.set()
        sender.join()
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        break
    except KeyboardInterrupt:
        continue
"""


class Scratch(unittest.TestCase):
    """The scratch copy holds the key and the passwords: private, and gone although the dry run was
    killed or signalled during its clean-up."""

    def leave(self, how):
        env = dict(os.environ, TMPDIR=self.tmp)
        done = subprocess.run([sys.executable, "-c", LEAVE, how], stdout=subprocess.PIPE, universal_newlines=True,
                              env=env, timeout=120)
        return done.returncode, done.stdout.split()

    def setUp(self):
        self.tmp = support.temp_dir(self)

    def test_signals_during_the_clean_up(self):
        for _ in range(5):
            status, said = self.leave("signal")
            self.assertEqual(status, 0)
            self.assertFalse(os.path.exists(said[0]))
        self.assertFalse(os.path.exists(os.path.dirname(said[0])))

    def test_the_next_dry_run_removes_what_a_killed_one_left(self):
        status, said = self.leave("kill")
        self.assertEqual(status, -9)
        self.assertTrue(os.path.isdir(said[0]))
        for folder in (said[0], os.path.dirname(said[0])):
            self.assertEqual(os.stat(folder).st_mode & 0o777, 0o700)
        status, again = self.leave("signal")
        self.assertFalse(os.path.exists(os.path.dirname(said[0])))
