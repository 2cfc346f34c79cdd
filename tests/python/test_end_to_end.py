"""The agent's whole life run for real: the front end (python -m brennicadm) on fresh sandbox
appliances, with the built module, the platform's stand-ins, the sandbox's install script and tools.

Each test makes its own sandbox under a temporary folder; every command is a new process whose
BRENNIC_APPLIANCE_ROOT names it, run from a work folder of its own so that anything a shell would
create by accident lands where the test can see it.
"""

from tests.python import support

import configparser
import hashlib
import json
import os
import pty
import re
import select
import signal
import stat
import subprocess
import sys
import time
import unittest

KEY = "e2e-Key-4c8f1b7d"
# Blanks, both quotes and shell metacharacters around a token that must never be shown.
ODD_TOKEN = "Zq7oddSecret"
ODD_KEY = "odd key ; 'q' \"d\" $(touch PWNED-key) `touch PWNED-tick` 50% " + ODD_TOKEN
# A folder and a file name that a shell would split, or run part of.
ODD_DIR = "in dir ; 'q' \"d\" $(touch PWNED-dir) `touch PWNED-dtick`"
ODD_NAME = "m a;n $(touch PWNED-name).ini"

# Where the agent's files live, relative to the sandbox's root.
MAIN = "opt/qarvel-agent/etc/agent.ini"
USER = "opt/qarvel-agent/etc/user.ini"
DB = "opt/qarvel-agent/var/agent.db"
METADATA = "opt/qarvel-agent/var/metadata.json"
PROGRAM = "opt/qarvel-agent/bin/agent.py"
CRON = "etc/cron.d/qarvel-agent"
# Stands, among the files, for the agent's package in the sandbox's package database.
MARKER = "<package qarvel-agent>"
LOG = "var/log/qarvel/qarvel.log"
METRICS = "opt/qarvel-agent/etc/conf.d/brennic_metrics.ini"
AGENT_LOG = "var/log/qarvel-agent/agent.log"
STORED_MANIFEST = "var/lib/brennic/shared/qarvel_manifest.json"
TEMPLATE = "opt/brennic/qarvel/conf/agent.template.ini"
PACKAGE_CONFIG = "opt/brennic/qarvel/conf/qarvel.ini"
INSTALLER = "opt/brennic/qarvel/installer/qarvel_agent_install.sh"
STATE = "var/lib/brennic/qarvel"
FETCHED_DIR = STATE + "/install"

INSTALLED_FILES = (MAIN, DB, CRON, MARKER, PROGRAM)
SUCCESS = "The monitoring agent was installed successfully"
NOT_INSTALLED = "INFO: The monitoring agent is not installed"
NOT_CONFIGURED = "INFO: The monitoring agent is not configured"
DEFAULT_SERVER = "collector.sandbox.qarvel.test"


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


class SandboxCase(unittest.TestCase):

    def setUp(self):
        self.assertTrue(os.path.isfile(support.MODULE_PATH), support.MODULE_PATH)
        support.skip_without_sandbox_tools(self)
        self.tmp = support.temp_dir(self)
        self.work = os.path.join(self.tmp, "work")
        os.mkdir(self.work)
        self.shown = []  # every command's stdout and stderr
        self.root = None

    def make_sandbox(self, *options):
        self.root = os.path.join(self.tmp, "root{0}".format(len(os.listdir(self.tmp))))
        made = self.front_end("sandbox", "create", self.root, *options)
        self.assertEqual(made.returncode, 0, made.stderr)
        return self.root

    def env(self, key=None):
        env = {k: v for k, v in os.environ.items() if k not in ("QARVEL_CUSTOMER_KEY", "PYTHONPATH")}
        env.update(PYTHONPATH=support.BUILD_PYTHON, PYTHONDONTWRITEBYTECODE="1")
        if self.root is not None:
            env["BRENNIC_APPLIANCE_ROOT"] = self.root
        if key is not None:
            env["QARVEL_CUSTOMER_KEY"] = key
        return env

    def front_end(self, *argv, stdin="", key=None):
        done = subprocess.run([sys.executable, "-m", "brennicadm"] + list(argv), input=stdin,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                              env=self.env(key), cwd=self.work, timeout=120)
        self.shown += [done.stdout, done.stderr]
        return done

    def ok(self, *argv, **kwargs):
        done = self.front_end(*argv, **kwargs)
        self.assertEqual(done.returncode, 0, "{0}\n{1}{2}".format(argv, done.stdout, done.stderr))
        return done

    def path(self, relative):
        return os.path.join(self.root, relative)

    def read(self, relative):
        with open(self.path(relative)) as src:
            return src.read()

    def ini(self, relative):
        parser = configparser.ConfigParser(interpolation=None)
        self.assertEqual(parser.read(self.path(relative)), [self.path(relative)])
        return parser

    def package_query(self):
        """What the sandbox's package database says of the agent's package: (status, output)."""
        done = subprocess.run([self.path("sandbox/bin/rpm"), "-q", "qarvel-agent"], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, universal_newlines=True, env=self.env(), timeout=60)
        return done.returncode, done.stdout

    def assert_present(self, *files):
        for relative in files:
            if relative == MARKER:
                self.assertEqual(self.package_query(), (0, "qarvel-agent-7.4.2-1.sandbox.noarch\n"))
            else:
                self.assertTrue(os.path.isfile(self.path(relative)), relative + " is missing")

    def assert_absent(self, *files):
        for relative in files:
            if relative == MARKER:
                self.assertEqual(self.package_query(), (1, "package qarvel-agent is not installed\n"))
            else:
                self.assertFalse(os.path.lexists(self.path(relative)), relative + " is still there")

    def assert_not_installed(self):
        self.assert_absent(MAIN, DB, CRON, MARKER)
        done = self.front_end("agent", "show-details")
        self.assertEqual((done.returncode, done.stdout), (1, ""))
        self.assertIn(NOT_INSTALLED, done.stderr)

    def write_manifest(self, key, server=""):
        """An agent configuration made from the sandbox's template, at a path a shell would mangle."""
        folder = os.path.join(self.tmp, ODD_DIR)
        os.makedirs(folder, exist_ok=True)
        manifest = os.path.join(folder, ODD_NAME)
        text = self.read(TEMPLATE)
        # Without a key, the line goes.
        text = re.sub(r"(?m)^customer_key =.*\n", lambda _: "" if key is None else "customer_key = " + key + "\n",
                      text)
        text = re.sub(r"(?m)^server =.*$", lambda _: "server = " + server, text)
        with open(manifest, "w") as out:
            out.write(text)
        return manifest

    def assert_nothing_ran(self):
        strays = [name for _, _, names in os.walk(self.tmp) for name in names if name.startswith("PWNED")]
        self.assertEqual(strays, [])

    def log_text(self):
        return self.read(LOG) if os.path.exists(self.path(LOG)) else ""

    @staticmethod
    def wait_until_asleep(pid, timeout=5):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                with open("/proc/{0}/stat".format(pid)) as src:
                    if src.read().rsplit(")", 1)[1].split()[0] == "S":
                        return
            except (OSError, IndexError):
                return  # no way to tell here
            time.sleep(0.01)

    def in_terminal(self, argv, answer, timeout=60):
        """Runs the front end on a new pseudo-terminal; types `answer` at the first yes/no prompt.
        Returns the exit status and everything the terminal showed."""
        pid, fd = pty.fork()
        if pid == 0:  # the child: nothing of the test's but this
            try:
                # As a login on a terminal has it, even when the suite runs in the background.
                signal.signal(signal.SIGINT, signal.SIG_DFL)
                os.chdir(self.work)
                os.execve(sys.executable, [sys.executable, "-m", "brennicadm"] + argv, self.env())
            finally:
                os._exit(127)
        shown, typed = b"", False
        deadline = time.monotonic() + timeout
        try:
            while time.monotonic() < deadline:
                if not select.select([fd], [], [], 0.2)[0]:
                    continue
                try:
                    chunk = os.read(fd, 4096)
                except OSError:  # the child is gone and its terminal closed
                    break
                if not chunk:
                    break
                shown += chunk
                if not typed and b"(yes/no)" in shown:
                    # A Ctrl-C that comes before the read has begun would wait for the next key.
                    self.wait_until_asleep(pid)
                    os.write(fd, answer)
                    typed = True
            else:
                os.kill(pid, signal.SIGKILL)
        finally:
            os.close(fd)
            _, status = os.waitpid(pid, 0)
        self.assertTrue(typed, shown)
        self.assertTrue(os.WIFEXITED(status), (status, shown))
        return os.WEXITSTATUS(status), shown.decode(errors="replace")


class WholeLife(SandboxCase):

    def life(self, enterprise):
        options = ("--enterprise", "--fqdn", "box.e2e.test") if enterprise else ()
        self.make_sandbox(*options)

        # Install, configured; the key from the environment.
        done = self.ok("agent", "install", "--configure-agent", key=KEY)
        self.assertIn(SUCCESS, done.stderr)
        # A quiet console: the download in wget's one line, no transcript, no blank line.
        console = (done.stdout + done.stderr).splitlines()
        self.assertEqual([line for line in console if not line.strip()], [], console)
        self.assertEqual(len([line for line in console if re.search(r" URL:\S+ \[\d+/\d+\] -> ", line)]), 1, console)
        self.assertEqual([line for line in console if re.match(r"\s*\d+K[ .]", line)], [], console)
        self.assert_present(*INSTALLED_FILES)
        self.assert_absent(METADATA, FETCHED_DIR)
        main_text = self.read(MAIN)
        self.assertNotIn("@@", main_text)
        main = self.ini(MAIN)
        self.assertEqual({k: main["agent"][k] for k in ("server", "customer_key", "version")},
                         {"server": DEFAULT_SERVER, "customer_key": KEY, "version": "7.4.2"})
        self.assertRegex(main["agent"]["aggregator_url"], r"^https://\S+$")
        self.assertRegex(main["postgresql"]["password"], r"^[A-Za-z0-9]{24}$")
        self.assertEqual(main["brennic"]["is_external_sme"], "false" if enterprise else "true")
        self.assertEqual(main["nginx"].get("console_url"), "https://box.e2e.test" if enterprise else None)
        self.assertEqual(mode(self.path(MAIN)), 0o600)
        self.assertIn("{0} --rebuild-metadata".format(self.path(PROGRAM)), self.read(CRON))
        # Enterprise keeps the configuration as the platform's stored manifest.
        self.assertEqual(os.path.exists(self.path(STORED_MANIFEST)), enterprise)
        password = main["postgresql"]["password"]
        self.assert_metrics_use(password)

        # Its settings, as the monitoring package loaded them, the key included: the one output
        # that is to show it.
        done = self.ok("agent", "show-details")
        self.assertEqual(done.stdout, json.dumps(dict(main["agent"]), indent=4, sort_keys=True) + "\n")
        self.shown.remove(done.stdout)

        # Installing once more changes nothing.
        done = self.ok("agent", "install", "--configure-agent", key=KEY)
        self.assertIn("already installed", done.stderr)
        self.assertEqual(self.read(MAIN), main_text)

        # A forced refresh puts the template's database section back, placeholder filled.
        main["postgresql"]["port"] = "9999"
        with open(self.path(MAIN), "w") as out:
            main.write(out)
        self.ok("agent", "refresh-config", "--force")
        refreshed = self.ini(MAIN)
        self.assertEqual(refreshed["postgresql"]["port"], "5432")
        self.assertNotIn("@@", self.read(MAIN))
        self.assertRegex(refreshed["postgresql"]["password"], r"^[A-Za-z0-9]{24}$")
        if enterprise:
            # The password comes from the stored manifest: the database still accepts it.
            self.assertEqual(refreshed["postgresql"]["password"], password)
        self.assertEqual(dict(refreshed["agent"]), dict(main["agent"]))
        self.assert_metrics_use(refreshed["postgresql"]["password"])
        self.assertEqual(mode(self.path(MAIN)), 0o600)
        self.assert_present(METADATA)

        os.remove(self.path(METADATA))
        done = self.ok("agent", "rebuild-metadata")
        self.assertIn("metadata rebuilt", done.stdout)
        with open(self.path(METADATA)) as src:
            metadata = json.load(src)
        self.assertEqual((metadata["server"], metadata["version"]), (DEFAULT_SERVER, "7.4.2"))

        done = self.ok("agent", "uninstall")
        self.assertIn("The monitoring agent was uninstalled successfully", done.stderr)
        self.assert_absent(MAIN, DB, CRON, MARKER, METADATA, PROGRAM, "home/qarvel-agent")
        self.assertNotIn("qarvel-agent:", self.read("etc/passwd"))
        self.assert_not_installed()

        # Installed again, with another key.
        self.ok("agent", "install", "--configure-agent", key="second-" + KEY)
        self.assert_present(*INSTALLED_FILES)
        again = self.ini(MAIN)
        self.assertEqual(again["agent"]["customer_key"], "second-" + KEY)
        if enterprise:
            self.assertEqual(again["postgresql"]["password"], password)
        # One database password in every file that holds one: the uninstall kept the metrics checks.
        self.assertEqual(self.ini(USER)["postgresql"]["password"], again["postgresql"]["password"])
        self.assert_metrics_use(again["postgresql"]["password"])

        for text in self.shown + [self.log_text()]:
            self.assertNotIn(KEY, text)
        # Every line of the log says something.
        self.assertEqual([line for line in self.log_text().splitlines() if not line.split(": ", 1)[-1].strip()], [])

    def assert_metrics_use(self, password):
        # The agent's database checks log in with the password that the configuration gives.
        self.assertEqual(self.ini(METRICS)["postgresql"]["password"], password)
        self.assertEqual(mode(self.path(METRICS)), 0o600)

    def test_on_enterprise_and_other_appliances(self):
        for enterprise in (True, False):
            with self.subTest(enterprise=enterprise):
                self.life(enterprise)


class InstallFromManifest(SandboxCase):

    def test_manifest_key_and_server(self):
        # The manifest's key wins over the one in the environment; without one, that is used.
        cases = [(ODD_KEY, KEY, (), DEFAULT_SERVER), (ODD_KEY, KEY, ("--preserve-server-key",), "own.e2e.test"),
                 (None, ODD_KEY, (), DEFAULT_SERVER)]
        for manifest_key, env_key, options, server in cases:
            with self.subTest(manifest_key=manifest_key, options=options):
                self.make_sandbox("--enterprise")
                manifest = self.write_manifest(manifest_key, server="own.e2e.test")
                done = self.ok("agent", "install", "--configure-agent", "--input-manifest", manifest, *options,
                               key=env_key)
                self.assertIn(SUCCESS, done.stderr)
                main = self.ini(MAIN)
                self.assertEqual((main["agent"]["customer_key"], main["agent"]["server"]), (ODD_KEY, server))
                self.assertNotIn("@@", self.read(MAIN))
                self.assert_nothing_ran()
                self.assertEqual(os.listdir(self.work), [])

    def test_relative_manifest_path_that_looks_like_an_option(self):
        self.make_sandbox()
        manifest = self.write_manifest(KEY)
        os.rename(manifest, os.path.join(self.work, "-m.ini"))
        self.ok("agent", "install", "--configure-agent", "--input-manifest=-m.ini")
        self.assertEqual(self.ini(MAIN)["agent"]["customer_key"], KEY)


class Secrets(SandboxCase):

    def test_key_shown_nowhere_in_a_whole_life(self):
        self.make_sandbox("--enterprise")
        manifest = self.write_manifest(ODD_KEY)
        self.ok("agent", "install", "--configure-agent", "--input-manifest", manifest)
        done = self.ok("agent", "show-details")
        self.assertEqual(json.loads(done.stdout)["customer_key"], ODD_KEY)
        self.shown.remove(done.stdout)  # the settings the operator asked to see
        self.ok("agent", "refresh-config", "--force")
        self.ok("agent", "rebuild-metadata")
        self.ok("agent", "uninstall")
        log = self.log_text()
        self.assertIn("--customer-key ****", log)
        for text in self.shown + [log, self.read(AGENT_LOG)]:
            self.assertNotIn(ODD_TOKEN, text)
        self.assert_nothing_ran()

        # The stored manifest and the user configuration hold it, for their owner's eyes only.
        with open(self.path(STORED_MANIFEST)) as src:
            self.assertEqual(json.load(src)["agent"]["customer_key"], ODD_KEY)
        self.assertEqual(mode(self.path(STORED_MANIFEST)), 0o600)
        self.assertEqual(mode(os.path.dirname(self.path(STORED_MANIFEST))), 0o700)
        self.assertEqual(mode(self.path(USER)), 0o600)


class InstallForCloning(SandboxCase):

    def test_without_configuring_then_configured(self):
        self.make_sandbox("--enterprise")
        done = self.ok("agent", "install", key=KEY)
        self.assertIn(SUCCESS, done.stderr)
        # Installed, but the files that make this machine's agent are gone.
        self.assert_present(MARKER, PROGRAM)
        self.assert_absent(DB, MAIN, CRON, STORED_MANIFEST)
        self.assertIn("@@PASSWORD_QARVEL_PG@@", self.read(USER))
        done = self.front_end("agent", "show-details")
        self.assertEqual(done.returncode, 1)
        self.assertIn(NOT_CONFIGURED, done.stderr)

        # The clone configures it on its first start.
        self.ok("agent", "install", "--configure-agent", key=KEY)
        self.assert_present(*INSTALLED_FILES)
        self.assertEqual(self.ini(MAIN)["agent"]["customer_key"], KEY)

    def test_uninstall_before_configuring(self):
        self.make_sandbox()
        self.ok("agent", "install", key=KEY)
        self.ok("agent", "uninstall")
        self.assert_absent(PROGRAM)
        self.assert_not_installed()


class InteractiveUninstall(SandboxCase):

    def setUp(self):
        super().setUp()
        self.make_sandbox()
        self.ok("agent", "install", "--configure-agent", key=KEY)

    def test_piped_answers(self):
        for answer in ("no\n", "No\n", "maybe\nno\n", ""):
            with self.subTest(answer=answer):
                done = self.ok("agent", "uninstall", "--interactive", stdin=answer)
                self.assertIn("(yes/no)", done.stdout)
                self.assertNotIn("Uninstalling", done.stderr)
                self.assert_present(*INSTALLED_FILES)
        done = self.ok("agent", "uninstall", "--interactive", stdin="yes\n")
        self.assertIn("The monitoring agent was uninstalled successfully", done.stderr)
        self.assert_not_installed()

    def test_answered_on_a_terminal(self):
        status, shown = self.in_terminal(["agent", "uninstall", "--interactive"], b"no\n")
        self.assertEqual(status, 0, shown)
        # The terminal echoes the answer once; the front end does not print it again.
        self.assertEqual(re.findall(r"\(yes/no\):? *(\w+)", shown), ["no"])
        self.assertNotIn("Uninstalling", shown)
        self.assert_present(*INSTALLED_FILES)


class FailingInstall(SandboxCase):

    def replace_installer(self, script, digest):
        with open(self.path(INSTALLER), "w") as out:
            out.write(script)
        config = self.read(PACKAGE_CONFIG)
        self.assertRegex(config, r"(?m)^install_script_sha256 = [0-9a-f]{64}$")
        with open(self.path(PACKAGE_CONFIG), "w") as out:
            out.write(re.sub(r"(?m)^install_script_sha256 = .*$", lambda _: "install_script_sha256 = " + digest,
                             config))

    def test_install_script_fails(self):
        script = "#!/bin/bash\necho 'broken installer' >&2\nexit 5\n"
        digest = hashlib.sha256(script.encode()).hexdigest()
        for name, expected in (("digest updated", digest), ("digest emptied", "")):
            with self.subTest(name):
                self.make_sandbox()
                self.replace_installer(script, expected)
                done = self.front_end("agent", "install", "--configure-agent", key=KEY)
                self.assertNotEqual(done.returncode, 0)
                self.assertNotIn(SUCCESS, done.stdout + done.stderr)
                self.assertIn("broken installer", done.stderr)  # it did run
                errors = [line for line in done.stderr.splitlines() if line.startswith("brennicadm: error:")]
                self.assertEqual(len(errors), 1, done.stderr)
                self.assertTrue(done.stderr.endswith(errors[0] + "\n"), done.stderr)
                self.assertIn("status 5", errors[0])
                self.assertNotIn("Traceback", done.stderr)
                self.assertNotIn(KEY, done.stdout + done.stderr + self.log_text())
                self.assert_not_installed()

    def test_an_install_script_that_installs_nothing_is_no_success(self):
        for kind, options in (("default", ()), ("enterprise", ("--enterprise",))):
            with self.subTest(kind):
                self.make_sandbox(*options)
                real = self.read(INSTALLER)
                script = "#!/bin/bash\nexit 0\n"
                self.replace_installer(script, hashlib.sha256(script.encode()).hexdigest())
                done = self.front_end("agent", "install", "--configure-agent", key=KEY)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertNotIn(SUCCESS, done.stdout + done.stderr)
                self.assertEqual(done.stderr.splitlines()[-1],
                                 "brennicadm: error: the agent's package qarvel-agent is not installed after its install "
                                 "script ran: the install did not finish; the next install finishes it; run "
                                 "'brennicadm agent install --configure-agent --customer-key KEY' to finish it")
                self.assert_present(STATE + "/pending")
                # The command it names finishes the work.
                self.replace_installer(real, hashlib.sha256(real.encode()).hexdigest())
                done = self.ok("agent", "install", "--configure-agent", key=KEY)
                self.assertIn(SUCCESS, done.stderr)
                self.assert_absent(STATE + "/pending")
                self.assertEqual(json.loads(self.ok("agent", "show-details").stdout)["customer_key"], KEY)

    def test_tampered_install_script_is_not_run(self):
        self.make_sandbox()
        with open(self.path(INSTALLER), "a") as out:
            out.write('touch "$BRENNIC_APPLIANCE_ROOT/TAMPERED"\n')
        done = self.front_end("agent", "install", "--configure-agent", key=KEY)
        self.assertNotEqual(done.returncode, 0)
        self.assertNotIn(SUCCESS, done.stdout + done.stderr)
        self.assertRegex(done.stderr, r"(?m)^brennicadm: error: .*SHA-256.*\n\Z")
        self.assert_absent("TAMPERED", FETCHED_DIR)
        self.assert_not_installed()


class EdgeBlanks(SandboxCase):
    """A key with blanks at either end (a paste, a file's last newline) is the key without them, in
    every file and for the install script; the same install again changes nothing."""

    def test_key_with_blanks_at_either_end(self):
        self.make_sandbox()
        self.ok("agent", "install", "--configure-agent", "--customer-key", " \t" + KEY + " \n")
        self.assertEqual(self.ini(MAIN)["agent"]["customer_key"], KEY)  # as the install script got it
        done = self.ok("agent", "install", "--configure-agent", key="\u00a0" + KEY + "\u3000")
        self.assertIn("already installed", done.stderr)
        self.assertEqual(json.loads(self.ok("agent", "show-details").stdout)["customer_key"], KEY)


class Refusals(SandboxCase):

    def test_commands_on_an_appliance_without_the_agent(self):
        self.make_sandbox()
        for command, status in (("show-details", 1), ("refresh-config", 1), ("rebuild-metadata", 1),
                                ("uninstall", 0)):
            with self.subTest(command):
                done = self.front_end("agent", command)
                self.assertEqual((done.returncode, done.stdout), (status, ""), done.stderr)
                # A refusal says what to do next; the uninstall had nothing to do.
                expected = [NOT_INSTALLED] + (["brennicadm: hint: install it first"] if status else [])
                lines = done.stderr.splitlines()
                self.assertEqual([line[:len(want)] for line, want in zip(lines, expected)], expected)
                self.assertEqual(len(lines), len(expected), done.stderr)
                self.assertTrue(self.log_text().rstrip("\n").endswith(NOT_INSTALLED[len("INFO: "):]))
        self.assert_absent(USER, MAIN, METADATA)

    def test_install_without_a_key_runs_nothing(self):
        self.make_sandbox()
        before = sorted(os.walk(self.root))
        done = self.front_end("agent", "install", "--configure-agent", key="")
        self.assertEqual(done.returncode, 2)
        self.assertIn("--customer-key", done.stderr)
        self.assertEqual(sorted(os.walk(self.root)), before)


if __name__ == "__main__":
    unittest.main()
