"""The install command, the install script, the post-installation tasks and the clone cleanup.

Every outside name the operations use, the module's own operations included, is replaced by a
recording fake for the call; one Calls list holds the whole sequence.
"""

from tests.python import support

import hashlib
import json
import os
import subprocess
import sys
import types
import unittest

agent = support.agent

# Under this run's appliance root: what the install checks at its end is read from the files.
AGENT_DIR = os.path.join(support.APPLIANCE_ROOT, "srv", "agent")
USER_FILE = AGENT_DIR + "/etc/user.ini"
MAIN_FILE = AGENT_DIR + "/etc/agent.ini"
METRICS_FILE = AGENT_DIR + "/etc/conf.d/brennic_metrics.ini"
TEMPLATE = "/srv/agent/conf/agent.template.ini"
TMP = "/srv/agent/tmp"
SCRIPT = TMP + "/qarvel_agent_install.sh"
DEFAULT_URL = "https://downloads.example.invalid/install.sh"
STORED = {"postgresql": {"password": "stored"}}
# What an enterprise install writes into, which a manifest must have.
SECTIONS = "[brennic]\n[nginx]\n"

# Blank, semicolon, both quotes, a command substitution and a newline: a shell that saw any of it
# unquoted would split the word or run `cp`/the recorder a second time.
ODD = "a b; cp semi 'q' \"d\" $(cp sub)\ncp nl"


class Flag:
    """A value of a given truth that only identity can stand for."""

    def __init__(self, truth):
        self.truth = truth

    def __bool__(self):
        return self.truth

    def __repr__(self):
        return "Flag(%r)" % self.truth


def write_ini(path, sections):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as out:
        for name, values in sections.items():
            out.write("[{0}]\n".format(name) + "".join("{0} = {1}\n".format(k, v) for k, v in values.items()))


def install_world(calls, installed=False, configured=False, enterprise=True, stored=STORED, docker=False):
    """Fakes of the install's outside names; the install script's fake installs the package and
    writes the main configuration with the key, the container's key update writes it into the user
    configuration, as the install then checks."""
    fake = calls.fake
    for path in (USER_FILE, MAIN_FILE, METRICS_FILE):
        if os.path.exists(path):
            os.remove(path)
    if docker:  # the container's image brings the main configuration, without a key
        write_ini(MAIN_FILE, {"agent": {}})
    package = {"installed": installed}

    def install_script(key):
        package["installed"] = True
        write_ini(MAIN_FILE, {"agent": {"customer_key": key}})

    return dict(
        is_agent_installed=fake("is_agent_installed", effect=lambda: package["installed"]),
        is_agent_configured=fake("is_agent_configured", configured),
        is_enterprise_instance=fake("is_enterprise_instance", enterprise),
        execute_cmd=fake("execute_cmd"),
        assign_perms=fake("assign_perms"),
        cleanup_manifest_file=fake("cleanup_manifest_file"),
        get_manifest_from_db=fake("get_manifest_from_db", stored),
        populate_config_file=fake("populate_config_file"),
        stage_custom_plugins=fake("stage_custom_plugins"),
        is_docker=fake("is_docker", docker),
        update_config_with_customer_key=fake(
            "update_config_with_customer_key", effect=lambda key, path: write_ini(path, {"agent": {"customer_key": key}})),
        install_rpm=fake("install_rpm", effect=install_script),
        post_agent_installation_task=fake("post_agent_installation_task"),
        cleanup_for_cloning_vm=fake("cleanup_for_cloning_vm"),
        save_manifest_to_db=fake("save_manifest_to_db"),
        logger=calls.logger(),
        QARVEL_USER_CONFIG_FILE=USER_FILE,
        QARVEL_CONFIG_FILE=MAIN_FILE,
        QARVEL_TEMPLATE_FILE=TEMPLATE,
        MSG_AGENT_INSTALLED="already installed",
        MSG_AGENT_INSTALL_SUCCESS="installed",
        MSG_FILE_DOES_NOT_EXIST="no such file {0}",
    )


def install_args(configure_agent=True, input_manifest=None, customer_key="cli-key", preserve_server_key=False):
    return support.Args(configure_agent=configure_agent, input_manifest=input_manifest,
                        customer_key=customer_key, preserve_server_key=preserve_server_key)


def write(path, text):
    with open(path, "w") as f:
        f.write(text)
    return path


def call(calls, name):
    """The one recorded call of `name`."""
    found = [c for c in calls if c[0] == name]
    assert len(found) == 1, (name, found)
    return found[0]


class InstallCommand(unittest.TestCase):

    def run_install(self, args, **state):
        calls = support.Calls()
        world = install_world(calls, **state)
        with support.patched(**world):
            self.assertIsNone(agent.agent_install(args))
        return calls

    def test_installed_and_configured_does_nothing_else(self):
        args = support.Args()
        calls = self.run_install(args, installed=True, configured=True)
        self.assertEqual(calls, [("is_agent_installed", (), {}), ("is_agent_configured", (), {}),
                                 ("logger.info", ("already installed",), {})])
        self.assertEqual(args.reads, [])

    def test_the_state_tests(self):
        for installed, configured, head in [
                (True, False, ["is_agent_installed", "is_agent_configured", "is_enterprise_instance"]),
                (False, True, ["is_agent_installed", "is_enterprise_instance"]),
                (False, False, ["is_agent_installed", "is_enterprise_instance"])]:
            with self.subTest(installed=installed, configured=configured):
                calls = self.run_install(install_args(), installed=installed, configured=configured)
                self.assertEqual(calls.names()[:len(head)], head)
                self.assertEqual(call(calls, "install_rpm")[1], ("cli-key",))
                self.assertEqual(calls[-1], ("logger.info", ("installed",), {}))

    def test_full_run_in_order(self):
        # Installed but not configured; enterprise, configure_agent true, no input manifest, outside a
        # container, a stored manifest.
        calls = support.Calls()
        world = install_world(calls, installed=True, configured=False)
        args = install_args(preserve_server_key="keep")
        logger = world["logger"]
        with support.patched(**world):
            agent.agent_install(args)
        self.assertEqual(args.reads, ["configure_agent", "input_manifest", "customer_key", "preserve_server_key"])
        self.assertEqual(calls, [
            ("is_agent_installed", (), {}),
            ("is_agent_configured", (), {}),
            ("is_enterprise_instance", (), {}),
            ("is_docker", (), {}),  # asked before any change
            ("execute_cmd", ("cp " + TEMPLATE + " " + USER_FILE,), {"logger": logger}),
            ("assign_perms", (USER_FILE, "root"), {}),
            ("cleanup_manifest_file", (USER_FILE, "keep"), {}),
            ("get_manifest_from_db", (), {}),
            ("populate_config_file", (USER_FILE, True, STORED), {}),
            ("stage_custom_plugins", (), {}),
            ("install_rpm", ("cli-key",), {}),
            ("post_agent_installation_task", (USER_FILE, True, False), {}),
            ("is_agent_installed", (), {}),  # the package is there before success is said
            ("logger.info", ("installed",), {}),
        ])
        self.assertIs(calls[8][1][2], STORED)

    def test_configure_agent_and_enterprise(self):
        # Not installed: before any change, whether this is a container, where no install brings the package.
        common_head = ["is_agent_installed", "is_enterprise_instance", "is_docker", "execute_cmd", "assign_perms",
                       "cleanup_manifest_file"]
        # The package is looked for once the install script has run.
        tail = ["stage_custom_plugins", "install_rpm", "post_agent_installation_task", "is_agent_installed"]
        cases = [
            ("not configured", Flag(False), Flag(True), STORED,
             common_head + tail + ["cleanup_for_cloning_vm", "logger.info"], None),
            ("non-enterprise", Flag(True), Flag(False), STORED,
             common_head + ["populate_config_file"] + tail + ["logger.info"], None),
            ("enterprise, stored manifest", Flag(True), Flag(True), STORED,
             common_head + ["get_manifest_from_db", "populate_config_file"] + tail + ["logger.info"], STORED),
            ("enterprise, no stored manifest", Flag(True), Flag(True), None,
             common_head + ["get_manifest_from_db", "populate_config_file"] + tail
             + ["save_manifest_to_db", "logger.info"], None),
        ]
        for label, configure, enterprise, stored, names, manifest in cases:
            with self.subTest(label):
                calls = self.run_install(install_args(configure_agent=configure), enterprise=enterprise,
                                            stored=stored)
                self.assertEqual(calls.names(), names)
                post = call(calls, "post_agent_installation_task")[1]
                self.assertEqual(len(post), 3)
                self.assertIs(post[0], USER_FILE)
                self.assertIs(post[1], configure)
                self.assertIs(post[2], False)
                if configure:
                    populate = call(calls, "populate_config_file")[1]
                    self.assertIs(populate[1], enterprise)
                    self.assertIs(populate[2], manifest)

    def test_manifest_saved_from_the_file_named_at_that_moment(self):
        calls = support.Calls()
        world = install_world(calls, stored=None)
        moved = "/srv/agent/etc/moved.ini"
        world["post_agent_installation_task"] = calls.fake(
            "post_agent_installation_task", effect=lambda *a: vars(agent).__setitem__("QARVEL_USER_CONFIG_FILE", moved))
        with support.patched(**world):
            agent.agent_install(install_args())
        self.assertEqual(call(calls, "save_manifest_to_db"), ("save_manifest_to_db", (moved,), {}))
        self.assertEqual(call(calls, "post_agent_installation_task")[1][0], USER_FILE)
        self.assertEqual(calls.names()[-2:], ["save_manifest_to_db", "logger.info"])

    def test_container_writes_the_key_instead_of_installing(self):
        for docker, expected in [(True, ("update_config_with_customer_key", ("cli-key", USER_FILE), {})),
                                 (False, ("install_rpm", ("cli-key",), {}))]:
            with self.subTest(docker=docker):
                # On a container the image brings the package.
                calls = self.run_install(install_args(), docker=docker, installed=True)
                after_plugins = calls[calls.names().index("stage_custom_plugins") + 1]
                self.assertEqual(after_plugins, expected)
                self.assertEqual(len([n for n in calls.names()
                                      if n in ("install_rpm", "update_config_with_customer_key")]), 1)


    def test_container_without_the_package_changes_nothing(self):
        calls = support.Calls()
        world = install_world(calls, docker=True)
        world["RPM_NAME"] = "agent-package"
        with support.patched(**world):
            with self.assertRaises(RuntimeError) as caught:
                agent.agent_install(install_args())
        self.assertEqual(calls.names(), ["is_agent_installed", "is_enterprise_instance", "is_docker"])
        self.assertIn("agent-package is not installed", str(caught.exception))
        self.assertIn("nothing was changed", str(caught.exception))


class InstallChecksItsClaims(unittest.TestCase):
    """Before it says success, the install sees on the appliance what it claims: the package, the key
    it was given where the agent reads it, one database password. A claim that does not hold fails it
    in one line that names what is not so, with its record kept for the next install."""

    def run_install(self, world, args=None):
        state = os.path.join(support.temp_dir(self), "state")
        world.update(QARVEL_STATE_DIR=state)
        raised = None
        with support.patched(**world):
            try:
                agent.agent_install(args or install_args())
            except RuntimeError as exc:
                raised = str(exc)
        record = os.path.join(state, "pending")
        return raised, os.path.exists(record)

    def test_what_does_not_hold_fails_the_install(self):
        def another_key(script):
            # The script installs the package, and the main configuration holds another key.
            return lambda key: script(key) or write_ini(MAIN_FILE, {"agent": {"customer_key": "other"}})

        def two_passwords(_):
            return lambda *args: (write_ini(USER_FILE, {"postgresql": {"password": "new"}}),
                                  write_ini(METRICS_FILE, {"postgresql": {"password": "old"}}))[0]

        # (case, the fake replaced, its stand-in made from the fake, docker, the error line)
        cases = [
            ("nothing installed", "install_rpm", lambda _: lambda key: None, False,
             "the agent's package qarvel-agent is not installed after its install script ran"),
            ("another key", "install_rpm", another_key, False,
             MAIN_FILE + " does not hold the customer key that the install was given"),
            ("no key in the container's user configuration", "update_config_with_customer_key",
             lambda _: lambda *args: None, True, USER_FILE + " does not hold the customer key that the install was given"),
            ("two passwords", "post_agent_installation_task", two_passwords, False,
             USER_FILE + " and " + METRICS_FILE + " hold different database passwords"),
        ]
        for name, fake, stand_in, docker, error in cases:
            with self.subTest(name):
                calls = support.Calls()
                world = install_world(calls, docker=docker, installed=docker)
                world.update({fake: stand_in(world[fake]), "RPM_NAME": "qarvel-agent"})
                raised, record_kept = self.run_install(world)
                self.assertEqual(raised, error + ": the install did not finish; the next install finishes it")
                self.assertTrue(record_kept)
                self.assertNotIn(("logger.info", ("installed",), {}), calls)

    def test_another_version_s_record_is_finished_by_an_install(self):
        # Work of a command this version does not know: the install does all its steps over it.
        calls = support.Calls()
        world = install_world(calls, installed=True, configured=True)
        state = os.path.join(support.temp_dir(self), "state")
        os.mkdir(state, 0o700)
        with open(os.open(os.path.join(state, "pending"), os.O_WRONLY | os.O_CREAT, 0o600), "w") as out:
            out.write("command agent_frobnicate\npid 3\n")
        world.update(QARVEL_STATE_DIR=state)
        with support.patched(**world):
            agent.agent_install(install_args())
        self.assertIn("install_rpm", calls.names())
        self.assertEqual(calls[-1], ("logger.info", ("installed",), {}))
        self.assertFalse(os.path.exists(os.path.join(state, "pending")))

    def test_a_kept_metrics_file_with_another_password_is_written_again(self):
        # An uninstall keeps the metrics checks: the next install's new password must reach them.
        for kept, force in (("old", True), ("new", False), (None, False)):
            with self.subTest(kept=kept):
                calls = support.Calls()
                world = install_world(calls)
                if kept is not None:
                    write_ini(METRICS_FILE, {"postgresql": {"password": kept}})

                def populate(path, *args):
                    write_ini(path, {"postgresql": {"password": "new"}})

                def post_tasks(path, configure_agent, force):
                    if force:
                        write_ini(METRICS_FILE, {"postgresql": {"password": "new"}})

                world.update(populate_config_file=calls.fake("populate_config_file", effect=populate),
                             post_agent_installation_task=calls.fake("post_agent_installation_task", effect=post_tasks))
                self.assertEqual(self.run_install(world), (None, False))
                self.assertIs(call(calls, "post_agent_installation_task")[1][2], force)

    def test_the_key_s_rule_is_the_tools_rule(self):
        from qarvel_agent_tools import keys

        odd = ["k", " k", "k\t", "\tk \n", "\u00a0k\u00a0", "\u2003k\u3000", "\u2028k\u2029", "\x1ck\x1f", "\x85k",
               "k k", "a\u200bb", "\u200bk", "", " ", "\t\n", "\u00a0", "a\nb", "a\rb", "a\x00b", "a\ud800b",
               "x" * 4096, " " + "x" * 4096 + " ", "\u00e9" * 2049, "\u00e9" * 2048]
        for text in odd:
            with self.subTest(text=text[:12]):
                try:
                    expected = keys.customer_key(text)
                except ValueError:
                    expected = None
                calls = support.Calls()
                world = install_world(calls)
                with support.patched(**world):
                    try:
                        agent.agent_install(install_args(customer_key=text))
                        installed = call(calls, "install_rpm")[1][0]
                    except SystemExit:
                        installed = None
                self.assertEqual(installed, expected)


class InstallFromManifest(unittest.TestCase):

    def setUp(self):
        self.dir = support.temp_dir(self)

    def run_install(self, args):
        """Runs the command; the calls are kept in `last_calls`, also when it raises."""
        self.last_calls = support.Calls()
        with support.patched(**install_world(self.last_calls)):
            self.assertIsNone(agent.agent_install(args))
        return self.last_calls

    def test_copy_source_key_and_force(self):
        manifest = write(os.path.join(self.dir, "manifest.ini"),
                         "[agent]\ncustomer_key = manifest-key\nserver = s\n" + SECTIONS)
        for source, key, force in [(None, "cli-key", False), (manifest, "manifest-key", True)]:
            with self.subTest(input_manifest=source):
                calls = self.run_install(install_args(input_manifest=source))
                self.assertEqual(call(calls, "execute_cmd")[1], ("cp " + (source or TEMPLATE) + " " + USER_FILE,))
                self.assertEqual(call(calls, "install_rpm")[1], (key,))
                self.assertIs(call(calls, "post_agent_installation_task")[1][2], force)
                for name, args, _ in calls:
                    if name.startswith("logger."):
                        self.assertNotIn("key", args[0])

    def test_an_enterprise_install_needs_the_nginx_section_alone(self):
        # Population always sets the console URL in [nginx]; it writes into [brennic] only for an
        # nginx certificate, which it asks for when it runs.
        for label, sections, refused in [("no [brennic]", "[nginx]\n", False), ("no [nginx]", "[brennic]\n", True)]:
            manifest = write(os.path.join(self.dir, "manifest.ini"), "[agent]\ncustomer_key = k\n" + sections)
            with self.subTest(label):
                if refused:
                    with self.assertRaisesRegex(ValueError, r"an enterprise install needs its \[nginx\] section"):
                        self.run_install(install_args(input_manifest=manifest))
                    self.assertEqual(self.last_calls.names(), ["is_agent_installed", "is_enterprise_instance"])
                else:
                    calls = self.run_install(install_args(input_manifest=manifest))
                    self.assertEqual(call(calls, "populate_config_file")[1], (USER_FILE, True, STORED))

    def test_manifest_without_a_key(self):
        cases = [("no agent section", "[other]\nx = 1\n" + SECTIONS), ("no key in it", "[agent]\nserver = s\n" + SECTIONS)]
        for label, text in cases:
            manifest = write(os.path.join(self.dir, label.replace(" ", "_") + ".ini"), text)
            with self.subTest(label, command_line_key=True):
                calls = self.run_install(install_args(input_manifest=manifest))
                self.assertEqual(call(calls, "execute_cmd")[1], ("cp " + manifest + " " + USER_FILE,))
                self.assertEqual(call(calls, "install_rpm")[1], ("cli-key",))
                self.assertIs(call(calls, "post_agent_installation_task")[1][2], True)
            with self.subTest(label, command_line_key=False):
                with self.assertRaises(SystemExit) as raised:
                    self.run_install(install_args(input_manifest=manifest, customer_key=None))
                self.assertEqual(raised.exception.code, 1)
                calls = self.last_calls
                self.assertEqual(calls.names(), ["is_agent_installed", "is_enterprise_instance", "logger.error"])
                self.assertIn(manifest, calls[-1][1][0])

    def test_no_usable_key_changes_nothing(self):
        empty = write(os.path.join(self.dir, "empty.ini"), "[agent]\ncustomer_key =\nserver = s\n" + SECTIONS)
        blank = write(os.path.join(self.dir, "blank.ini"), "[agent]\ncustomer_key =    \t\n" + SECTIONS)
        no_key = "No customer key was given; nothing was installed"
        refused = "The customer key holds a line break, a NUL or characters that cannot be encoded; nothing was installed"
        # (input manifest, key from args, the key installed or the error line)
        cases = [
            (empty, "cli-key", ("cli-key",)),
            (blank, "cli-key", ("cli-key",)),
            (empty, None, "The input manifest %s has no customer key in its [agent] section, and none was given" % empty),
            (blank, "  ", "The input manifest %s has no customer key in its [agent] section, and none was given" % blank),
            (None, None, no_key),
            (None, "", no_key),
            (None, " \t ", no_key),
            (None, "KEY\rinjected", refused),
            (None, "KEY\nserver = evil", refused),
            (None, "KEY\x00cut", refused),
            (None, "KEY\udcff", refused),
            # The blanks at either end are no part of a key (the INI reader strips them).
            (empty, "KEY\r", ("KEY",)),
            (None, " \tKEY-1\n", ("KEY-1",)),
            (None, "\u00a0KEY-2\u3000", ("KEY-2",)),
        ]
        for manifest, key, expected in cases:
            with self.subTest(manifest=manifest, key=key):
                if isinstance(expected, tuple):
                    calls = self.run_install(install_args(input_manifest=manifest, customer_key=key))
                    self.assertEqual(call(calls, "install_rpm")[1], expected)
                    continue
                with self.assertRaises(SystemExit) as raised:
                    self.run_install(install_args(input_manifest=manifest, customer_key=key))
                self.assertEqual(raised.exception.code, 1)
                self.assertEqual(self.last_calls, [("is_agent_installed", (), {}), ("is_enterprise_instance", (), {}),
                                                   ("logger.error", (expected,), {})])

    def test_path_that_is_not_a_regular_file(self):
        os.mkdir(os.path.join(self.dir, "a directory"))
        os.symlink(os.path.join(self.dir, "gone"), os.path.join(self.dir, "dangling"))
        for name in ["a directory", "missing.ini", "dangling"]:
            path = os.path.join(self.dir, name)
            with self.subTest(name):
                args = install_args(input_manifest=path)
                with self.assertRaises(SystemExit) as raised:
                    self.run_install(args)
                self.assertEqual(raised.exception.code, 1)
                self.assertEqual(self.last_calls, [("is_agent_installed", (), {}), ("is_enterprise_instance", (), {}),
                                                   ("logger.error", ("no such file " + path,), {})])

    def test_exit_that_returns_stops_the_command(self):
        calls = support.Calls()
        world = install_world(calls)
        world["sys"] = types.SimpleNamespace(exit=calls.fake("sys.exit"))
        missing = os.path.join(self.dir, "missing.ini")
        no_key = write(os.path.join(self.dir, "nokey.ini"), "[agent]\n" + SECTIONS)
        for path in [missing, no_key]:
            with self.subTest(path):
                del calls[:]
                with support.patched(**world):
                    self.assertIsNone(agent.agent_install(install_args(input_manifest=path, customer_key=None)))
                self.assertEqual(calls.names(), ["is_agent_installed", "is_enterprise_instance", "logger.error",
                                                 "sys.exit"])
                self.assertEqual(calls[-1][1], (1,))


class Recorder:
    """A program that appends its arguments to a log, one JSON line per run, and the runner that
    hands command lines to a real /bin/sh whose PATH holds nothing but that program (as `cp`)."""

    def __init__(self, test):
        self.dir = support.temp_dir(test)
        self.bin = os.path.join(self.dir, "bin")
        os.mkdir(self.bin)
        self.log = os.path.join(self.dir, "argv.log")
        self.program = os.path.join(self.bin, "cp")
        write(self.program, "#!%s\nimport json, sys\nwith open(%r, 'a') as f:\n"
                            "    f.write(json.dumps(sys.argv[1:]) + '\\n')\n" % (sys.executable, self.log))
        os.chmod(self.program, 0o755)

    def runner(self, calls, name):
        def run(cmd, *args, **kwargs):
            calls.append((name, (cmd,) + args, kwargs))
            subprocess.run(["/bin/sh", "-c", cmd], env={"PATH": self.bin}, cwd=self.dir, check=True)
        return run

    def runs(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [json.loads(line) for line in f]


class Quoting(unittest.TestCase):

    def test_manifest_path_reaches_cp_as_one_word(self):
        recorder = Recorder(self)
        manifest = write(os.path.join(recorder.dir, ODD + ".ini"), "[agent]\ncustomer_key = k\n" + SECTIONS)
        target = os.path.join(recorder.dir, "it's the user file.ini")
        calls = support.Calls()
        world = install_world(calls)
        world.update(execute_cmd=recorder.runner(calls, "execute_cmd"), QARVEL_USER_CONFIG_FILE=target)
        with support.patched(**world):
            agent.agent_install(install_args(input_manifest=manifest))
        self.assertEqual(recorder.runs(), [[manifest, target]])
        self.assertEqual(sorted(os.listdir(recorder.dir)), sorted(["bin", "argv.log", os.path.basename(manifest)]))

    def test_customer_key_reaches_the_script_as_one_word(self):
        recorder = Recorder(self)
        calls = support.Calls()
        world = rpm_world(calls, {"additional_install_args": "--region eu"})
        world.update(run_with_tee=recorder.runner(calls, "run_with_tee"), EXE_BASH=recorder.program)
        key = "key " + ODD
        with support.patched(**world):
            agent.install_rpm(key)
        self.assertEqual(recorder.runs(), [[SCRIPT, "--customer-key", key, "--region", "eu"]])
        for name, args, _ in calls:
            if name.startswith("logger."):
                self.assertNotIn(key, args[0])


def rpm_world(calls, settings=None, config=True):
    settings = dict(settings or {})
    fake = calls.fake

    class Config:
        get = staticmethod(fake("qarvel_config.get", effect=lambda section, key: settings.get(key)))

    return dict(
        TMP_DIR=TMP,
        DEFAULT_AGENT_INSTALL_SCRIPT_URL=DEFAULT_URL,
        EXE_BASH="/bin/bash",
        MSG_AGENT_INSTALL="running the install script",
        qarvel_config=Config() if config else None,
        create_temp_dir=fake("create_temp_dir"),
        execute_cmd=fake("execute_cmd"),
        run_with_tee=fake("run_with_tee"),
        cleanup_temp_dir=fake("cleanup_temp_dir"),
        logger=calls.logger(),
    )


class InstallScript(unittest.TestCase):

    def run_rpm(self, settings=None, config=True, key="KEY-1_a.b", calls=None, **changes):
        calls = support.Calls() if calls is None else calls
        world = rpm_world(calls, settings, config)
        world.update(changes)
        with support.patched(**world):
            self.assertIsNone(agent.install_rpm(key))
        return calls, world

    def test_full_run(self):
        # The temporary directory is read once: a later rebinding changes neither path nor clean-up.
        calls = support.Calls()
        moved = calls.fake("create_temp_dir", effect=lambda path: vars(agent).__setitem__("TMP_DIR", "/elsewhere"))
        calls, world = self.run_rpm(calls=calls, create_temp_dir=moved)
        installer = "agent_installer"
        self.assertEqual(calls, [
            ("create_temp_dir", (TMP,), {}),
            ("qarvel_config.get", (installer, "download_url"), {}),
            ("execute_cmd", ("wget " + DEFAULT_URL + " -O " + SCRIPT,), {"logger": world["logger"]}),
            ("qarvel_config.get", (installer, "install_script_sha256"), {}),
            ("qarvel_config.get", (installer, "additional_install_args"), {}),
            ("logger.info", ("running the install script",), {}),
            ("run_with_tee", ("/bin/bash " + SCRIPT + " --customer-key KEY-1_a.b",), {}),
            ("cleanup_temp_dir", (TMP,), {}),
        ])

    def test_location(self):
        cases = [
            ("not set", None, "wget " + DEFAULT_URL + " -O " + SCRIPT),
            ("empty", "", "wget " + DEFAULT_URL + " -O " + SCRIPT),
            ("configured URL", "https://mirror.invalid/i.sh", "wget https://mirror.invalid/i.sh -O " + SCRIPT),
            ("local path", "/srv/files/i.sh", "cp /srv/files/i.sh " + SCRIPT),
            ("file URL", "file:///srv/files/i.sh", "wget file:///srv/files/i.sh -O " + SCRIPT),
            ("relative path", "files/i.sh", "wget files/i.sh -O " + SCRIPT),
        ]
        for label, location, fetch in cases:
            with self.subTest(label):
                calls, _ = self.run_rpm({"download_url": location})
                self.assertEqual(call(calls, "execute_cmd")[1], (fetch,))
        with self.subTest("default location that is a local path"):
            calls, _ = self.run_rpm(DEFAULT_AGENT_INSTALL_SCRIPT_URL="/srv/default/i.sh")
            self.assertEqual(call(calls, "execute_cmd")[1], ("cp /srv/default/i.sh " + SCRIPT,))

    def test_extra_arguments(self):
        plain = "/bin/bash " + SCRIPT + " --customer-key KEY-1_a.b"
        for extra in [None, ""]:
            with self.subTest(extra=extra):
                calls, _ = self.run_rpm({"additional_install_args": extra})
                self.assertEqual(call(calls, "run_with_tee")[1], (plain,))
                self.assertNotIn("logger.debug", calls.names())
        calls, _ = self.run_rpm({"additional_install_args": "--proxy  http://p.invalid"})
        self.assertEqual(call(calls, "logger.debug")[1], ("additional args [--proxy  http://p.invalid]",))
        self.assertEqual(call(calls, "run_with_tee")[1], (plain + " --proxy  http://p.invalid",))
        self.assertLess(calls.names().index("logger.debug"), calls.names().index("logger.info"))

    def test_no_configuration_loaded(self):
        calls, _ = self.run_rpm(config=False)
        self.assertEqual(calls.names(), ["create_temp_dir", "execute_cmd", "logger.info", "run_with_tee",
                                         "cleanup_temp_dir"])
        self.assertEqual(call(calls, "execute_cmd")[1], ("wget " + DEFAULT_URL + " -O " + SCRIPT,))
        self.assertEqual(call(calls, "run_with_tee")[1], ("/bin/bash " + SCRIPT + " --customer-key KEY-1_a.b",))

    def test_create_temp_dir_raising(self):
        calls = support.Calls()
        world = rpm_world(calls)
        world["create_temp_dir"] = calls.fake("create_temp_dir", effect=lambda path: PermissionError(path))
        with support.patched(**world):
            with self.assertRaises(PermissionError):
                agent.install_rpm("k")
        self.assertEqual(calls.names(), ["create_temp_dir"])

    def test_checksum(self):
        script = b"#!/bin/sh\necho installing\n"
        digest = hashlib.sha256(script).hexdigest()
        cases = [
            ("match", digest, script, True),
            ("upper case, padded", "  " + digest.upper() + " \n", script, True),
            ("mismatch", hashlib.sha256(b"other").hexdigest(), script, False),
            ("missing script", digest, None, False),
            ("expected digest not text", digest.encode(), script, False),
        ]
        for label, expected, fetched, runs in cases:
            with self.subTest(label):
                tmp = support.temp_dir(self)

                def fetch(cmd, logger=None, tmp=tmp, fetched=fetched):
                    if fetched is not None:
                        with open(os.path.join(tmp, "qarvel_agent_install.sh"), "wb") as f:
                            f.write(fetched)

                calls = support.Calls()
                world = rpm_world(calls, {"install_script_sha256": expected})
                world.update(TMP_DIR=tmp, execute_cmd=calls.fake("execute_cmd", effect=fetch))
                key = "secret-customer-key"
                with support.patched(**world):
                    if runs:
                        agent.install_rpm(key)
                    else:
                        with self.assertRaises(RuntimeError) as raised:
                            agent.install_rpm(key)
                        self.assertNotIn(key, str(raised.exception))
                if runs:
                    self.assertEqual(calls.names()[-2:], ["run_with_tee", "cleanup_temp_dir"])
                else:
                    self.assertEqual(calls.names()[-1], "cleanup_temp_dir")
                    self.assertEqual(calls[-1][1], (tmp,))
                    self.assertNotIn("run_with_tee", calls.names())
                    self.assertNotIn("logger.info", calls.names())


def post_world(calls, enterprise=True):
    fake = calls.fake
    reader = type("Reader", (), {"reader_ini": staticmethod(fake("reader_ini", {"agent": {"server": "s"}}))})()
    return dict(
        is_enterprise_instance=fake("is_enterprise_instance", enterprise),
        create_qarvel_repo_file=fake("create_qarvel_repo_file"),
        stage_custom_countermeasures=fake("stage_custom_countermeasures"),
        assign_sudoers=fake("assign_sudoers"),
        GenericConfigReader=fake("GenericConfigReader", reader),
        configure_metrics=fake("configure_metrics"),
        create_qarvel_cron=fake("create_qarvel_cron"),
    )


class PostInstallationTasks(unittest.TestCase):

    def test_order(self):
        config = {"agent": {"server": "s"}}
        configure = [("GenericConfigReader", (), {}), ("reader_ini", (["/srv/x.ini"],), {}),
                     ("configure_metrics", (config, False), {}), ("create_qarvel_cron", (), {})]
        cases = [
            ("enterprise", True, ("/srv/x.ini",), {},
             ["is_enterprise_instance", "create_qarvel_repo_file", "stage_custom_countermeasures", "assign_sudoers"],
             configure),
            ("not enterprise", Flag(False), ("/srv/x.ini",), {},
             ["is_enterprise_instance", "create_qarvel_repo_file", "assign_sudoers"], configure),
            ("not configured, file None", True, (None, Flag(False)), {"force": True},
             ["is_enterprise_instance", "create_qarvel_repo_file", "stage_custom_countermeasures", "assign_sudoers"],
             []),
            ("force by keyword", False, ("/srv/x.ini",), {"force": "forced"},
             ["is_enterprise_instance", "create_qarvel_repo_file", "assign_sudoers"],
             configure[:2] + [("configure_metrics", (config, "forced"), {})] + configure[3:]),
        ]
        for label, enterprise, args, kwargs, head, tail in cases:
            with self.subTest(label):
                calls = support.Calls()
                with support.patched(**post_world(calls, enterprise)):
                    self.assertIsNone(agent.post_agent_installation_task(*args, **kwargs))
                self.assertEqual(calls.names()[:len(head)], head)
                self.assertEqual(calls[len(head):], tail)
                self.assertEqual(calls.names().count("is_enterprise_instance"), 1)


class CloneCleanup(unittest.TestCase):

    def world(self, calls, cron="/srv/etc/cron.d/agent"):
        return dict(QARVEL_DB_FILE="/srv/agent/var/agent.db", QARVEL_CONFIG_FILE="/srv/agent/etc/agent.ini",
                    QARVEL_CRON=cron, MSG_FILE_REMOVE="Removing {0} now", logger=calls.logger(),
                    execute_cmd=calls.fake("execute_cmd"))

    def test_log_and_command_carry_the_same_list(self):
        calls = support.Calls()
        with support.patched(**self.world(calls)):
            agent.cleanup_for_cloning_vm()
            agent.cleanup_for_cloning_vm()
        files = "/srv/agent/var/agent.db /srv/agent/etc/agent.ini /srv/etc/cron.d/agent"
        once = [("logger.info", ("Removing " + files + " now",), {}), ("execute_cmd", ("rm -f " + files, True), {})]
        self.assertEqual(calls, once + once)
        self.assertIs(calls[1][1][1], True)

    def test_constant_that_is_not_text(self):
        calls = support.Calls()
        with support.patched(**self.world(calls, cron=7)):
            with self.assertRaises(TypeError):
                agent.cleanup_for_cloning_vm()
        self.assertEqual(calls, [])


if __name__ == "__main__":
    unittest.main()
