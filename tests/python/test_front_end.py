"""The front end as an operator meets it: usage errors, its own lines beside the handlers', Ctrl-C,
error lines without secrets; and the module imported from a `cmake --install` prefix by the
integrator guide's recipe, as a platform integrator would."""

from tests.python import support
from tests.python.test_end_to_end import (DB, KEY, MAIN, MARKER, NOT_CONFIGURED, NOT_INSTALLED, PACKAGE_CONFIG,
                                          PROGRAM, SUCCESS, TEMPLATE, USER, SandboxCase)

import configparser
import json
import os
import re
import subprocess
import sys
import unittest

ERROR = "brennicadm: error: "
SECRET = "Sekr1tToken"
# The front end with SIGTERM sent to itself once the handler has returned, or late in the interpreter's
# shutdown (a module's last object going).
LATE_SIGNAL = """
import os, runpy, signal, sys
when = sys.argv.pop(1)
if when == "after the work":
    import qarvel_agent_tools as tools
    handler = tools.run_handler
    def run_handler(*args, **kwargs):
        outcome = handler(*args, **kwargs)
        os.kill(os.getpid(), signal.SIGTERM)
        return outcome
    tools.run_handler = run_handler
else:
    class Late:
        def __del__(self, kill=os.kill, pid=os.getpid(), signum=signal.SIGTERM):
            kill(pid, signum)
    sys.modules["late_signal"] = late = type(sys)("late_signal")
    late.last = Late()
sys.argv[0] = "brennicadm"
runpy.run_module("brennicadm", run_name="__main__", alter_sys=True)
"""


class UsageErrors(SandboxCase):

    def test_wrong_usages(self):
        # (argv, key in the environment, the usage line's command, what the error line says)
        cases = [
            (["agent", "install", "--conf"], KEY, "agent install", "unrecognized arguments: --conf"),
            (["agent", "refresh-config", "--forc", "--skip"], None, "agent refresh-config",
             "unrecognized arguments: --forc --skip"),
            (["agent", "uninstall", "--inter"], None, "agent uninstall", "unrecognized arguments: --inter"),
            (["agent", "show-details", "now"], None, "agent show-details", "unrecognized arguments: now"),
            (["agent", "--bogus", "show-details"], None, "agent", "unrecognized arguments: --bogus"),
            (["agent"], None, "agent", "required: COMMAND"),
            (["agent", "install", "--customer-key"], None, "agent install", "expected one argument"),
            (["agent", "install"], None, "agent install", "a customer key is needed"),
            (["agent", "install", "--customer-key", ""], KEY, "agent install", "--customer-key is empty"),
            (["agent", "install", "--customer-key", " \t"], None, "agent install", "--customer-key is blank"),
            # A line break at either end is a blank, taken off; inside the key it is refused.
            (["agent", "install", "--customer-key", SECRET + "\rx"], None, "agent install", "holds a line break"),
            (["agent", "install", "--configure-agent"], "  ", "agent install", "QARVEL_CUSTOMER_KEY is blank"),
            (["agent", "install", "--customer-key", "x\n" + SECRET, "--input-manifest", "m.ini"], None,
             "agent install", "holds a line break"),
            (["sandbox", "create", ""], None, "sandbox create", "argument DIR: empty"),
            (["sandbox", "create", "my box"], None, "sandbox create", "may hold only letters"),
            (["sandbox", "create", "box", "--fqdn", 'bad host/"x'], None, "sandbox create", "is not a host name"),
            (["sandbox", "create", "box", "--fqdn=-a.test"], None, "sandbox create", "is not a host name"),
            (["agent", "rebuild-metadata", "--wait", "-1"], None, "agent rebuild-metadata",
             "is not a number of seconds"),
            (["agent", "uninstall", "--wait", "soon"], None, "agent uninstall", "is not a number of seconds"),
            (["agent", "show-details", "--wait", "1"], None, "agent show-details", "unrecognized arguments"),
            (["frobnicate"], None, "", "invalid choice"),
        ]
        self.make_sandbox()
        before = sorted(os.walk(self.root))
        for argv, key, command, message in cases:
            with self.subTest(argv=argv):
                done = self.front_end(*argv, key=key)
                self.assertEqual((done.returncode, done.stdout), (2, ""), done.stderr)
                lines = done.stderr.splitlines()
                self.assertRegex(lines[0], r"^usage: brennicadm {0}\s*\[-h\]".format(re.escape(command)))
                self.assertTrue(lines[-1].startswith(ERROR), lines)
                self.assertIn(message, lines[-1])
                self.assertEqual([line for line in lines if "error" in line], lines[-1:])
                self.assertNotIn(SECRET, done.stderr)
        self.assertEqual(sorted(os.walk(self.root)), before)
        self.assertEqual(os.listdir(self.work), [])

    def test_version_and_help(self):
        done = self.ok("--version")
        self.assertRegex(done.stdout, r"^brennicadm \d+(\.\d+)+\n$")
        self.make_sandbox()
        done = self.ok("--help")
        for text in ("QARVEL_CUSTOMER_KEY", "BRENNIC_APPLIANCE_ROOT", "exit status", "130",
                     os.path.join(self.root, "var/log/qarvel/qarvel.log")):
            self.assertIn(text, done.stdout)

    def test_outside_an_appliance(self):
        done = self.front_end("agent", "show-details")  # no sandbox: a root without the monitoring package
        self.assertEqual(done.returncode, 2)
        self.assertRegex(done.stderr, r"^brennicadm: error: no monitoring package at .*\n\Z")


class ClearStates(SandboxCase):

    def lines(self, done):
        return done.stderr.splitlines()

    def test_installed_without_configuring(self):
        self.make_sandbox()
        self.ok("agent", "install", key=KEY)
        for command in ("show-details", "refresh-config", "rebuild-metadata"):
            with self.subTest(command):
                done = self.front_end("agent", command)
                self.assertEqual(done.returncode, 1)
                *_, refusal, hint = self.lines(done)
                self.assertEqual(refusal, NOT_CONFIGURED)
                self.assertRegex(hint, r"^brennicadm: hint: .*'brennicadm agent install --configure-agent --customer-key KEY'")
        # Not installed at all: the handler's line, and what to do.
        self.ok("agent", "uninstall")
        self.assertRegex(self.front_end("agent", "show-details").stderr,
                         "^" + NOT_INSTALLED + r"\nbrennicadm: hint: install it first: 'brennicadm agent install "
                                               r"--configure-agent --customer-key KEY'.*\n\Z")

    def test_installed_and_configured(self):
        self.make_sandbox()
        self.ok("agent", "install", "--configure-agent", key=KEY)
        main = self.read(MAIN)

        # Another key changes nothing, and the operator is told how to change it.
        done = self.ok("agent", "install", "--configure-agent", "--customer-key", "other-" + KEY)
        *_, installed, hint = self.lines(done)
        self.assertIn("already installed", installed)
        self.assertRegex(hint, r"^brennicadm: hint: .*change the key.*'brennicadm agent uninstall'")
        self.assertEqual(self.read(MAIN), main)

        # A declined uninstall says so; an accepted one has no such line.
        done = self.ok("agent", "uninstall", "--interactive", stdin="no\n")
        self.assertEqual(self.lines(done), ["brennicadm: hint: the uninstall was declined: nothing was changed"])
        self.assert_present(MAIN, DB, MARKER, PROGRAM)
        done = self.ok("agent", "uninstall", "--interactive", stdin="yes\n")
        self.assertNotIn("brennicadm:", done.stderr)
        self.assert_absent(MAIN, MARKER)

    def test_manifest_that_is_not_a_file(self):
        # The handler's own refusal, its status and what to give instead; a FIFO is never read.
        self.make_sandbox()
        fifo = os.path.join(self.tmp, "fifo.ini")
        os.mkfifo(fifo)
        odd = os.fsdecode(os.path.join(os.fsencode(self.tmp), b"not-utf-8-\xff.ini"))
        for path in (fifo, self.tmp, os.path.join(self.tmp, "missing.ini"), odd):
            with self.subTest(path):
                done = self.front_end("agent", "install", "--input-manifest", path, "--customer-key", KEY)
                self.assertEqual(done.returncode, 1)
                # One line, also for a name that is not UTF-8 (shown escaped): no logging error's traceback.
                self.assertRegex(done.stderr, r"^ERROR: File {0}\S* does not exist or is not a regular file\n"
                                              r"brennicadm: hint: --input-manifest takes the path of an agent "
                                              r"configuration file, such as a copy of \S+\.ini\n\Z"
                                 .format(re.escape(self.tmp)))
        self.assert_absent(USER)

    def manifest(self, key_line):
        path = os.path.join(self.tmp, "manifest.ini")
        with open(path, "w") as out:
            out.write(re.sub(r"(?m)^customer_key =.*$", lambda _: key_line, self.read(TEMPLATE)))
        return path

    def test_key_overridden_by_the_manifest(self):
        # (the manifest's key line, the key given and how, the key installed, whether it is warned about)
        cases = [
            ("customer_key = manifest-" + KEY, ["--customer-key", KEY], None, "manifest-" + KEY, "--customer-key"),
            ("customer_key = manifest-" + KEY, [], KEY, "manifest-" + KEY, "QARVEL_CUSTOMER_KEY"),
            ("customer_key = " + KEY, ["--customer-key", KEY], None, KEY, None),
            ("customer_key = manifest-" + KEY, [], None, "manifest-" + KEY, None),
        ]
        for key_line, options, env_key, installed, warned in cases:
            with self.subTest(key_line=key_line, options=options, env_key=env_key):
                self.make_sandbox()
                done = self.ok("agent", "install", "--configure-agent", "--input-manifest", self.manifest(key_line),
                               *options, key=env_key)
                self.assertEqual(self.ini(MAIN)["agent"]["customer_key"], installed)
                warnings = [line for line in self.lines(done) if line.startswith("brennicadm: warning:")]
                if warned:
                    self.assertEqual(self.lines(done)[-1], "brennicadm: warning: the input manifest's customer key "
                                                           "was used, not the one from " + warned)
                else:
                    self.assertEqual(warnings, [])
                self.assertIn(SUCCESS, done.stderr)
                self.assertNotIn(KEY, done.stderr)


class Interrupted(SandboxCase):

    def test_ctrl_c_at_the_prompt(self):
        self.make_sandbox()
        self.ok("agent", "install", "--configure-agent", key=KEY)
        status, shown = self.in_terminal(["agent", "uninstall", "--interactive"], b"\x03")
        self.assertEqual(status, 130, shown)
        lines = shown.replace("\r\n", "\n").rstrip("\n").split("\n")
        # The message stands on a line of its own, after the prompt's.
        self.assertEqual(lines[-1], "brennicadm: error: interrupted by SIGINT: nothing was changed", shown)
        self.assertIn("(yes/no)", lines[-2])
        self.assertNotIn("Traceback", shown)
        self.assert_present(MAIN, DB, MARKER, PROGRAM)


    def test_a_late_signal(self):
        # SIGTERM right after the handler's work (a rebuild that finds the metadata as it was), and once
        # the interpreter shuts down and has let go of its signal handlers.
        self.make_sandbox()
        self.ok("agent", "install", "--configure-agent", key=KEY)
        with open(self.path(PROGRAM)) as src:
            program = src.read()
        with open(self.path(PROGRAM), "w") as out:
            out.write(program.replace('time.strftime("%Y-%m-%dT%H:%M:%S")', '"2027-01-01T00:00:00"'))
        self.ok("agent", "rebuild-metadata")
        for when, status, last in (
                ("after the work", 143,
                 ERROR + "'agent rebuild-metadata' interrupted by SIGTERM after it had done its work"),
                ("at shutdown", 0, "qarvel-agent: metadata rebuilt from " + self.path(MAIN))):
            with self.subTest(when):
                done = subprocess.run([sys.executable, "-c", LATE_SIGNAL, when, "agent", "rebuild-metadata"],
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True,
                                      env=self.env(), cwd=self.work, timeout=120)
                self.assertEqual((done.returncode, done.stdout.splitlines()[-1:]), (status, [last]), done.stdout)


class ErrorLines(SandboxCase):
    """A failure is one line that says what went wrong; never a key or a password, never a traceback."""

    def assert_one_error_line(self, done, *expected):
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertNotIn("Traceback", done.stderr)
        lines = done.stderr.splitlines()
        errors = [line for line in lines if line.startswith(ERROR)]
        self.assertEqual(errors, lines[-1:], done.stderr)
        for text in expected:
            self.assertIn(text, errors[0])
        self.assertNotIn(SECRET, done.stdout + done.stderr + (self.log_text() if self.root else ""))
        return errors[0]

    def test_unreadable_manifests(self):
        self.make_sandbox()
        path = os.path.join(self.tmp, "manifest.ini")
        cases = [
            ("[agent]\ncustomer_key = {0}\n[postgresql]\npassword {0}\n".format(SECRET), "line 4 is not"),
            ("password = {0}\n[agent]\ncustomer_key = {0}\n".format(SECRET), "line 1: a setting before"),
            ("[agent]\ncustomer_key = a\ncustomer_key = {0}\n".format(SECRET), "line 3: customer_key is set a second time"),
        ]
        for text, what in cases:
            with self.subTest(what):
                with open(path, "w") as out:
                    out.write(text)
                line = self.assert_one_error_line(
                    self.front_end("agent", "install", "--input-manifest", path, "--customer-key", SECRET),
                    path, what)
                self.assertNotRegex(line, r"Error\b")  # in words, not a class name
                self.assertFalse(os.path.exists(self.path(USER)))

    def test_error_in_words_keeps_secrets_out(self):
        # Errors whose own text quotes the configuration, as the INI reader raises them.
        from brennicadm import cli
        cases = [
            (configparser.InterpolationSyntaxError("customer_key", "agent", "'%' must be followed by '%' or "
                                                   "'(', found: '%" + SECRET + "'"), "customer_key in [agent]"),
            (configparser.InterpolationMissingOptionError("password", "postgresql", SECRET + "%(x)s", "x"),
             "password in [postgresql]"),
            (FileNotFoundError(2, "No such file or directory", "/a/b\udcff.ini"), "No such file or directory: "
                                                                                  "/a/b\\xff.ini"),
            (PermissionError(13, "Permission denied", "/a", None, "/b"), "Permission denied: /a -> /b"),
            (TypeError(), "unexpected TypeError (run again with --debug"),
        ]
        for exc, expected in cases:
            with self.subTest(type(exc).__name__):
                text = cli._in_words(exc)
                self.assertIn(expected, text)
                self.assertNotIn(SECRET, text)

    def test_os_error_names_the_file(self):
        blocker = os.path.join(self.tmp, "a-file")
        open(blocker, "w").close()
        self.assert_one_error_line(self.front_end("sandbox", "create", os.path.join(blocker, "box")),
                                   "Not a directory: " + blocker)

    def test_closed_output(self):
        self.make_sandbox()
        self.ok("agent", "install", "--configure-agent", key=KEY)
        # A reader that went away changes no status: the JSON goes nowhere, as it would to /dev/null; the
        # rebuild's output is copied by the runner's thread, which stops echoing: the rebuild ran.
        for command, status in (("show-details", 0), ("rebuild-metadata", 0)):
            with self.subTest(command):
                read_end, write_end = os.pipe()
                os.close(read_end)
                try:
                    done = subprocess.run([sys.executable, "-m", "brennicadm", "agent", command], stdout=write_end,
                                          stderr=subprocess.PIPE, universal_newlines=True, env=self.env(),
                                          cwd=self.work, timeout=120)
                finally:
                    os.close(write_end)
                self.assertEqual(done.returncode, status, done.stderr)
                lines = done.stderr.splitlines()
                errors = [line for line in lines if line.startswith(ERROR)]
                self.assertEqual(errors, [ERROR + "Broken pipe"] if status else [], done.stderr)
                if status:
                    self.assertEqual(lines[-1], ERROR + "Broken pipe")
                self.assertNotIn("Traceback", done.stderr)
                self.assertNotIn("Exception", done.stderr)

# Each command line through the front end's handler run, in one fresh interpreter on the sandbox; the
# outcomes as the last line of output, after what the commands printed.
OUTCOMES = """
import json, sys
from brennicadm import cli
parser = cli._build_parser()[0]
seen = []
for argv in json.loads(sys.argv[1]):
    outcome = cli.run_handler(parser.parse_args(argv))
    seen.append([outcome.status, outcome.changed, outcome.kind, outcome.line])
print(json.dumps(seen))
"""


class HandlerOutcomes(SandboxCase):
    """What the front end's handler run reports, which the configuration manager's module returns:
    changed exactly when the agent's files changed, the status, the one line."""

    def outcomes(self, *argvs):
        done = subprocess.run([sys.executable, "-c", OUTCOMES, json.dumps(argvs)], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, universal_newlines=True, env=self.env(), cwd=self.work,
                              timeout=300)
        self.assertEqual(done.returncode, 0, done.stderr)
        return [tuple(outcome) for outcome in json.loads(done.stdout.splitlines()[-1])]

    def test_changed_status_and_line(self):
        self.make_sandbox()
        # A step that fails after the user configuration was written: changed, and the error line.
        config = self.read(PACKAGE_CONFIG)
        with open(self.path(PACKAGE_CONFIG), "w") as out:
            out.write(re.sub(r"(?m)^download_url = .*$", "download_url = /nowhere/install.sh", config))
        (status, changed, kind, line), = self.outcomes(["agent", "install", "--configure-agent", "--customer-key", KEY])
        self.assertEqual((status, changed, kind), (1, True, "error"))
        self.assertIn("/nowhere/install.sh", line)
        with open(self.path(PACKAGE_CONFIG), "w") as out:
            out.write(config)

        missing = os.path.join(self.tmp, "missing.ini")
        # (command line, status, changed, kind of line, what the line says)
        cases = [
            (["install", "--input-manifest", missing, "--customer-key", KEY], 1, False, "hint", "--input-manifest takes"),
            (["install", "--configure-agent", "--customer-key", KEY], 0, True, None, SUCCESS),
            (["install", "--configure-agent", "--customer-key", "other-" + KEY], 0, False, "hint", "keeps its customer key"),
            (["refresh-config", "--skip-rebuild-metadata"], 0, False, None, "Filling in"),  # the same files again
            (["refresh-config", "--force"], 0, True, None, "Rebuilding"),  # the metadata is rebuilt
            (["show-details"], 0, False, None, None),
            (["uninstall"], 0, True, None, "uninstalled successfully"),
            (["uninstall"], 0, False, None, NOT_INSTALLED[len("INFO: "):]),
            (["rebuild-metadata"], 1, False, "hint", "install it first"),
        ]
        outcomes = self.outcomes(*[["agent"] + argv for argv, *_ in cases])
        for (argv, *expected), outcome in zip(cases, outcomes):
            with self.subTest(argv=argv):
                *got, line = outcome
                self.assertEqual(got, expected[:3])
                if expected[3] is None:
                    self.assertIsNone(line)
                else:
                    self.assertIn(expected[3], line)
                self.assertNotIn(KEY, line or "")


def readme_recipe():
    """The shell block of the integrator's guide's section on importing from an install prefix."""
    with open(os.path.join(support.REPO, "docs", "integrator.md")) as src:
        readme = src.read()
    section = readme.split("## Importing the module from the prefix", 1)[1]
    return re.search(r"```sh\n(.*?)```", section, re.S).group(1)


class IntegratorRecipe(unittest.TestCase):

    def test_readme_recipe_from_an_install_prefix(self):
        build = os.environ.get("AGENT_BUILD_DIR", os.path.join(support.REPO, "build"))
        interpreters = subprocess.run([os.path.join(support.REPO, "tools", "interpreters")], stdout=subprocess.PIPE,
                                      universal_newlines=True, check=True).stdout.split()
        recipe = readme_recipe()
        for python in sorted({interpreters[0], interpreters[-1]}):
            with self.subTest(python):
                tmp = support.temp_dir(self)
                prefix, platform = os.path.join(tmp, "prefix"), os.path.join(tmp, "platform")
                # The platform's packages without the module: our stand-ins and front end, as the source holds them.
                support.copy_platform(platform)
                env = dict(os.environ, BUILD=build, PREFIX=prefix, PLATFORM=platform, PYTHON=python,
                           BRENNIC_APPLIANCE_ROOT=tmp, PYTHONDONTWRITEBYTECODE="1")
                env.pop("PYTHONPATH", None)
                done = subprocess.run(["bash", "-euo", "pipefail", "-c", recipe], env=env, cwd=tmp,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                                      timeout=120)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                module = os.path.join(prefix, "brennic", "qarvel", "handlers", "agent.abi3.so")
                self.assertTrue(os.path.isfile(module))
                self.assertEqual(done.stdout.splitlines()[-3:],
                                 ["brennic.qarvel.handlers.agent " + module, "False", "/opt/brennic/scripts/"])


if __name__ == "__main__":
    unittest.main()
