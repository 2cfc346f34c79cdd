"""The callables on a bare platform (bare_platform.py): exactly the names the module is given, each
function a recorder, nothing of the stand-ins importable. A name that start-up binds or a callable
looks up and the platform lacks fails here as it would on an appliance (ImportError, NameError).

Nothing of the module's namespace is replaced but its state folder, a test's own: the one outside
name a test may set. One case runs the suite once more without it, in a mount namespace of its own
whose /var/lib is a temporary folder, so that the module's default folder is used and the machine's
is never touched. Run in its own interpreter: python -m unittest tests.python.on_bare_platform
"""

import atexit
import configparser
import contextlib
import io
import json
import os
import shlex
import shutil
import stat
import subprocess
import sys
import tempfile
import types
import unittest

from tests.python import bare_platform

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILT_MODULE = os.path.join(os.environ.get("AGENT_BUILD_DIR", os.path.join(REPO, "build")), "python", "brennic",
                            "qarvel", "handlers", "agent.abi3.so")
NAME = "brennic.qarvel.handlers.agent"
DEFAULT_STATE_DIR = "/var/lib/brennic-qarvel-agent"

# Set in the child that runs in a mount namespace of its own: the device and inode of the temporary
# folder mounted there on /var/lib. Checked before anything runs.
PRIVATE_VAR_LIB = os.environ.get("AGENT_BARE_PRIVATE_VAR_LIB")
if PRIVATE_VAR_LIB is not None:
    status = os.stat("/var/lib")
    if "{0}:{1}".format(status.st_dev, status.st_ino) != PRIVATE_VAR_LIB:
        sys.exit("/var/lib is the machine's own here, not the test's folder: nothing was run")

FOLDER = tempfile.mkdtemp(prefix="agent-bare-")
atexit.register(shutil.rmtree, FOLDER, True)
TREE = os.path.join(FOLDER, "tree")
APPLIANCE = os.path.join(FOLDER, "appliance")
bare_platform.write(TREE, APPLIANCE)
shutil.copy(BUILT_MODULE, os.path.join(TREE, "brennic", "qarvel", "handlers"))
# The tree alone provides the platform's packages.
sys.path[:] = [TREE] + [p for p in sys.path if not any(
    os.path.exists(os.path.join(p or ".", top)) for top in ("brennic", "brennicadm"))]

import brennic  # noqa: E402

CALLS = brennic._calls
ANSWERS = brennic._answers


class Logger:
    """The module logger that get_qarvel_logger answers: its calls are recorded as 'logger.info' etc."""

    def __getattr__(self, level):
        if level not in ("info", "error", "debug", "warning"):
            raise AttributeError(level)
        return brennic._recorder("logger." + level)


LOGGER = Logger()
ANSWERS["get_qarvel_logger"] = lambda name: LOGGER
PATH_BEFORE = list(sys.path)
import brennic.qarvel.handlers.agent as agent  # noqa: E402

START_UP = {"namespace": dict(vars(agent)), "calls": list(CALLS), "path": list(sys.path)}
consts = sys.modules["brennic.qarvel.utilities.consts"]
C = types.SimpleNamespace(**{name: getattr(consts, name) for name in dir(consts) if name.isupper()})

TEMPLATE = ("[agent]\nserver = collector.test\ncustomer_key =\naggregator_url = https://aggr.test\nversion = 7\n\n"
            "[postgresql]\nhost = localhost\npassword = @@PASSWORD_QARVEL_PG@@\n\n"
            "[brennic]\nis_external_sme = @@IS_EXTERNAL_SME@@\n\n[nginx]\nconsole_url =\n")
CONFIGURED = {"server": "collector.test", "customer_key": "k-1", "aggregator_url": "https://aggr.test"}
CERT = os.path.join(APPLIANCE, "etc", "nginx", "cert.pem")


def read_ini(paths):
    """The platform's INI reader, as reader_ini answers: sections -> keys -> values."""
    parser = configparser.ConfigParser()
    parser.read(paths)
    return {name: dict(parser[name]) for name in parser.sections()}


def ini(path):
    parser = configparser.ConfigParser()
    if not parser.read(path):
        raise AssertionError("{0} was not written".format(path))
    return {name: dict(parser[name]) for name in parser.sections()}


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


class BareCase(unittest.TestCase):
    """A fresh appliance folder and record per test, the answers of a configured enterprise appliance
    with the agent installed, and the test's own state folder (the default one in the child)."""

    def setUp(self):
        shutil.rmtree(APPLIANCE, True)
        write(C.QARVEL_TEMPLATE_FILE, TEMPLATE)
        if PRIVATE_VAR_LIB is None:
            state = tempfile.mkdtemp(prefix="agent-bare-state-")
            self.addCleanup(shutil.rmtree, state, True)
            self.state_dir = os.path.join(state, "state")
            vars(agent)["QARVEL_STATE_DIR"] = self.state_dir
            self.addCleanup(vars(agent).pop, "QARVEL_STATE_DIR", None)
        else:
            self.state_dir = DEFAULT_STATE_DIR
            shutil.rmtree(DEFAULT_STATE_DIR, True)  # in the private /var/lib: made anew by each test
        del CALLS[:]
        ANSWERS.clear()
        self.answer(is_agent_installed=True, is_enterprise_instance=True, is_docker=False,
                    generate_random_password="pw-new", get_fqdn="appliance.test", get_nginx_cert_path=CERT,
                    get_manifest_from_db=None, take_choice_input="yes")
        self.sections = {"agent": dict(CONFIGURED)}
        ANSWERS["qarvel_config.get"] = lambda section, key=None: (
            self.sections.get(section) if key is None else (self.sections.get(section) or {}).get(key))
        ANSWERS["GenericConfigReader().reader_ini"] = read_ini

    def runners_run(self):
        """The command runners run the agent's install script and the clean-up's `rm -f`, as far as
        the install checks them; the other commands are only recorded."""
        ANSWERS["run_with_tee"] = self.install_script
        ANSWERS["execute_cmd"] = self.clean_up

    @staticmethod
    def clean_up(cmd, *args, **kwargs):
        if cmd.startswith("rm -f "):
            for path in shlex.split(cmd)[2:]:
                if os.path.exists(path):
                    os.remove(path)

    def install_script(self, cmd):
        """The agent's install script: it installs the package and writes the main configuration from
        the user configuration, with the key it was given."""
        words = shlex.split(cmd)
        if words[1:2] != [C.TMP_DIR + "/qarvel_agent_install.sh"]:
            return
        parser = configparser.ConfigParser(interpolation=None)
        parser.read(C.QARVEL_USER_CONFIG_FILE)
        parser["agent"]["customer_key"] = words[3]
        os.makedirs(os.path.dirname(C.QARVEL_CONFIG_FILE), exist_ok=True)
        with open(C.QARVEL_CONFIG_FILE, "w") as out:
            parser.write(out)
        self.answer(is_agent_installed=True)

    def answer(self, **answers):
        for name, value in answers.items():
            ANSWERS[name] = lambda *args, value=value, **kwargs: value

    def names(self):
        return [name for name, _, _ in CALLS]

    def calls_of(self, name):
        return [(args, kwargs) for called, args, kwargs in CALLS if called == name]

    def logged(self):
        return [(name, args[0]) for name, args, _ in CALLS if name.startswith("logger.")]

    def assert_state_folder(self, *files):
        """The state folder is the effective user's alone and holds `files`, each 0600: no record of
        unfinished work is left."""
        status = os.lstat(self.state_dir)
        self.assertTrue(stat.S_ISDIR(status.st_mode))
        self.assertEqual((status.st_uid, stat.S_IMODE(status.st_mode)), (os.geteuid(), 0o700))
        self.assertEqual(sorted(os.listdir(self.state_dir)), sorted(files))
        for name in files:
            status = os.lstat(os.path.join(self.state_dir, name))
            self.assertEqual((stat.S_IFMT(status.st_mode), stat.S_IMODE(status.st_mode)), (stat.S_IFREG, 0o600))

    def holder(self):
        with open(os.path.join(self.state_dir, "lock")) as f:
            return f.read()


@unittest.skipIf(PRIVATE_VAR_LIB is not None, "checked once, in the suite's own interpreter")
class StartUp(unittest.TestCase):

    def test_binds_the_platforms_names_and_its_own_and_nothing_more(self):
        namespace = START_UP["namespace"]
        dunders = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}
        self.assertEqual(set(namespace), dunders | set(bare_platform.PLATFORM_NAMES + bare_platform.MODULE_NAMES))
        for module, names in bare_platform.FUNCTIONS.items():
            for name in names:
                self.assertIs(namespace[name], getattr(sys.modules[module], name), name)
        for name in list(bare_platform.PATHS) + list(bare_platform.VALUES):
            self.assertEqual(namespace[name], getattr(consts, name), name)
        for name in bare_platform.MESSAGES_AS_IS + bare_platform.MESSAGES_FORMATTED:
            self.assertEqual(namespace[name], bare_platform.message(name))
        self.assertIs(namespace["logger"], LOGGER)
        self.assertIs(namespace["qarvel_config"], sys.modules["brennic.qarvel.utilities.config"].qarvel_config)
        self.assertEqual(START_UP["calls"], [("get_qarvel_logger", (NAME,), {})])
        self.assertEqual(START_UP["path"], PATH_BEFORE + ["/opt/brennic/scripts/"])
        self.assertEqual(agent.update_config.__defaults__, (C.QARVEL_USER_CONFIG_FILE,))
        self.assertEqual(agent.add_default_section.__defaults__, (C.QARVEL_CONFIG_FILE,))

    def test_nothing_of_the_stand_ins_is_loaded(self):
        for name, module in sys.modules.items():
            if name.split(".")[0] in ("brennic", "brennicadm") and getattr(module, "__file__", None):
                self.assertTrue(module.__file__.startswith(TREE + os.sep), module.__file__)


class Operations(BareCase):
    """The operations that the handlers drive, each on its main path."""

    def test_configured_check(self):
        for sections, expected in (({"agent": CONFIGURED}, True), ({}, False),
                                   ({"agent": {"server": "s", "customer_key": "k"}}, False)):
            with self.subTest(sections=sections):
                self.sections = sections
                del CALLS[:]
                self.assertIs(agent.is_agent_configured(), expected)
                self.assertEqual(CALLS, [("qarvel_config.get", ("agent",), {})])

    def test_manifest_key_cleanup(self):
        path = os.path.join(APPLIANCE, "in it.ini")
        for preserve, keys in ((False, ["aggregator_url", "version", "server"]), (True, ["aggregator_url", "version"])):
            with self.subTest(preserve_server_key=preserve):
                del CALLS[:]
                self.assertIsNone(agent.cleanup_manifest_file(path, preserve))
                self.assertEqual(CALLS, [("execute_cmd", ('sed -i "s/^\\s*{0} *=.*$"//g \'{1}\''.format(key, path), True),
                                          {"logger": LOGGER}) for key in keys])

    def test_key_update_writes_the_file_under_the_rewrite_lock(self):
        write(C.QARVEL_USER_CONFIG_FILE, TEMPLATE)
        agent.update_config("agent", "server", "other.test")
        agent.update_config_with_customer_key("k-2")
        expected = configparser.ConfigParser()
        expected.read_string(TEMPLATE)
        expected["agent"]["server"] = "other.test"
        expected["agent"]["customer_key"] = "k-2"
        text = io.StringIO()
        expected.write(text)
        with open(C.QARVEL_USER_CONFIG_FILE) as f:
            self.assertEqual(f.read(), text.getvalue())
        self.assertEqual(CALLS, [("logger.info", ("MSG_UPDATE_CUSTOMER_KEY: " + C.QARVEL_USER_CONFIG_FILE,), {})])
        self.assertEqual(os.listdir(os.path.dirname(C.QARVEL_USER_CONFIG_FILE)), ["user.ini"])
        self.assert_state_folder("rewrite.lock")

    def test_population(self):
        file = C.QARVEL_USER_CONFIG_FILE
        write(file, TEMPLATE)
        agent.populate_config_file(file, True, {"postgresql": {"password": "pw-stored"}})
        # The password's default is asked for even when the stored manifest has one.
        self.assertEqual(self.names(), ["logger.info", "generate_random_password", "replace_placeholder",
                                        "replace_placeholder", "get_nginx_cert_path", "logger.info", "get_fqdn", "logger.info"])
        self.assertEqual(self.calls_of("replace_placeholder"), [(("@@PASSWORD_QARVEL_PG@@", "pw-stored", file), {}),
                                                                (("@@IS_EXTERNAL_SME@@", "false", file), {})])
        self.assertEqual(self.logged(), [("logger.info", "MSG_POPULATE_FILE: " + file),
                                         ("logger.info", "MSG_UPDATE_NGINX_CERT_KEY: " + file),
                                         ("logger.info", "MSG_UPDATE_NGINX_CONSOLE_URL_KEY: " + file)])
        written = ini(file)
        self.assertEqual(written["brennic"]["brennic_nginx_cert"], CERT)
        self.assertEqual(written["nginx"]["console_url"], "https://appliance.test")
        # Not an enterprise instance: a new password, and nothing more.
        del CALLS[:]
        agent.populate_config_file(file, False)
        self.assertEqual(self.names(), ["logger.info", "generate_random_password", "replace_placeholder",
                                        "replace_placeholder"])
        self.assertEqual(self.calls_of("replace_placeholder")[1], (("@@IS_EXTERNAL_SME@@", "true", file), {}))

    def test_default_section_merge(self):
        write(C.QARVEL_CONFIG_FILE, "[agent]\nserver = s\n\n[postgresql]\npassword = changed\n")
        agent.add_default_section()
        self.assertEqual(ini(C.QARVEL_CONFIG_FILE), {"agent": {"server": "s"}, "postgresql": ini(C.QARVEL_TEMPLATE_FILE)["postgresql"]})
        self.assertEqual(CALLS, [("logger.info", ("MSG_ADD_DEFAULT_PLACEHOLDER: " + C.QARVEL_CONFIG_FILE,), {})])
        self.assert_state_folder("rewrite.lock")

    def test_install_script(self):
        script = C.TMP_DIR + "/qarvel_agent_install.sh"
        for installer, fetch in (({}, "cp {0} {1}".format(C.DEFAULT_AGENT_INSTALL_SCRIPT_URL, script)),
                                 ({"download_url": "https://get.test/i.sh", "additional_install_args": "--proxy p"},
                                  "wget https://get.test/i.sh -O " + script)):
            with self.subTest(installer=installer):
                del CALLS[:]
                self.sections = {"agent_installer": installer}
                agent.install_rpm("k 1")
                install = "bash {0} --customer-key 'k 1'".format(script) + (" --proxy p" if installer else "")
                self.assertEqual([call for call in CALLS if call[0] != "qarvel_config.get"], [
                    ("create_temp_dir", (C.TMP_DIR,), {}), ("execute_cmd", (fetch,), {"logger": LOGGER})]
                    + ([("logger.debug", ("additional args [--proxy p]",), {})] if installer else [])
                    + [("logger.info", ("MSG_AGENT_INSTALL",), {}), ("run_with_tee", (install,), {}),
                       ("cleanup_temp_dir", (C.TMP_DIR,), {})])

    def test_post_installation_tasks(self):
        file = C.QARVEL_USER_CONFIG_FILE
        write(file, TEMPLATE)
        agent.post_agent_installation_task(file, True, True)
        self.assertEqual(self.names(), ["is_enterprise_instance", "create_qarvel_repo_file", "stage_custom_countermeasures",
                                        "assign_sudoers", "GenericConfigReader().reader_ini", "configure_metrics",
                                        "create_qarvel_cron"])
        self.assertEqual(self.calls_of("GenericConfigReader().reader_ini"), [(([file],), {})])
        self.assertEqual(self.calls_of("configure_metrics"), [((read_ini([file]), True), {})])

    def test_clone_cleanup_checks_that_the_files_are_gone(self):
        paths = [C.QARVEL_DB_FILE, C.QARVEL_CONFIG_FILE, C.QARVEL_CRON]
        agent.cleanup_for_cloning_vm()
        self.assertEqual(CALLS, [("logger.info", ("MSG_FILE_REMOVE: " + " ".join(paths),), {}),
                                 ("execute_cmd", ("rm -f " + " ".join(paths), True), {})])
        # The runner here removes nothing: a configuration left behind is no finished clean-up.
        write(C.QARVEL_CONFIG_FILE, TEMPLATE)
        with self.assertRaises(RuntimeError) as raised:
            agent.cleanup_for_cloning_vm()
        self.assertIn(C.QARVEL_CONFIG_FILE, str(raised.exception))


class Commands(BareCase):
    """The command handlers on their main paths, the operations they call running for real."""

    def args(self, **attributes):
        values = dict(configure_agent=True, input_manifest=None, customer_key="k-1", preserve_server_key=False,
                      interactive=True, force=False, is_skip_rebuild_metadata=False)
        values.update(attributes)
        return types.SimpleNamespace(**values)

    def install(self, **attributes):
        self.answer(is_agent_installed=False)
        self.runners_run()
        write(C.QARVEL_USER_CONFIG_FILE, TEMPLATE)  # what the recorded `cp` would have copied
        self.assertIsNone(agent.agent_install(self.args(**attributes)))

    def test_install_from_the_template(self):
        self.install()
        file = C.QARVEL_USER_CONFIG_FILE
        names = self.names()
        commands = [args[0] for args, _ in self.calls_of("execute_cmd")]
        self.assertEqual(commands[0], "cp {0} {1}".format(C.QARVEL_TEMPLATE_FILE, file))
        self.assertEqual(self.calls_of("assign_perms"), [((file, "root"), {})])
        self.assertEqual(len([c for c in commands if c.startswith("sed -i")]), 3)
        self.assertIn(((("bash " + C.TMP_DIR + "/qarvel_agent_install.sh --customer-key k-1"),), {}),
                      self.calls_of("run_with_tee"))
        self.assertEqual(self.calls_of("save_manifest_to_db"), [((file,), {})])
        for earlier, later in (("execute_cmd", "assign_perms"), ("assign_perms", "get_manifest_from_db"),
                               ("get_manifest_from_db", "replace_placeholder"),
                               ("replace_placeholder", "stage_custom_plugins"), ("stage_custom_plugins", "run_with_tee"),
                               ("run_with_tee", "configure_metrics"), ("configure_metrics", "save_manifest_to_db")):
            self.assertLess(names.index(earlier), names.index(later), (earlier, later))
        self.assertEqual(self.logged()[-1], ("logger.info", "MSG_AGENT_INSTALL_SUCCESS"))
        self.assertEqual(ini(file)["nginx"]["console_url"], "https://appliance.test")
        self.assert_state_folder("lock", "rewrite.lock")
        self.assertIn("agent_install", self.holder())

    def test_install_for_cloning_removes_the_agents_files(self):
        self.install(configure_agent=False)
        self.assertNotIn("get_manifest_from_db", self.names())
        self.assertNotIn("save_manifest_to_db", self.names())
        self.assertEqual(self.calls_of("execute_cmd")[-1],
                         (("rm -f " + " ".join([C.QARVEL_DB_FILE, C.QARVEL_CONFIG_FILE, C.QARVEL_CRON]), True), {}))
        self.assert_state_folder("lock")

    def test_enterprise_install_from_a_manifest_without_a_brennic_section(self):
        # Population writes into [brennic] only for a certificate path that is not empty.
        self.answer(get_nginx_cert_path="")
        manifest = os.path.join(APPLIANCE, "manifest.ini")
        write(manifest, "[agent]\nserver = mine.test\ncustomer_key = k-m\n\n[postgresql]\npassword = p\n\n"
                        "[nginx]\nconsole_url =\n")
        self.answer(is_agent_installed=False)
        self.runners_run()
        write(C.QARVEL_USER_CONFIG_FILE, "[agent]\ncustomer_key = k-m\n\n[nginx]\nconsole_url =\n")
        agent.agent_install(self.args(input_manifest=manifest, customer_key=None))
        self.assertEqual(self.calls_of("execute_cmd")[0], (("cp {0} {1}".format(manifest, C.QARVEL_USER_CONFIG_FILE),),
                                                           {"logger": LOGGER}))
        self.assertIn((("bash " + C.TMP_DIR + "/qarvel_agent_install.sh --customer-key k-m",), {}),
                      self.calls_of("run_with_tee"))
        self.assertEqual(self.logged()[-1], ("logger.info", "MSG_AGENT_INSTALL_SUCCESS"))
        self.assert_state_folder("lock", "rewrite.lock")

    def test_install_when_installed_and_configured_does_nothing(self):
        agent.agent_install(self.args())
        self.assertEqual(self.names(), ["is_agent_installed", "qarvel_config.get", "logger.info"])
        self.assertEqual(self.logged(), [("logger.info", "MSG_AGENT_INSTALLED")])

    def test_uninstall(self):
        ANSWERS["is_agent_installed"] = lambda: not any(name == "run_with_tee" and args[0].startswith("rpm -e")
                                                        for name, args, _ in CALLS)
        self.assertIsNone(agent.agent_uninstall(self.args()))
        self.assertEqual(self.calls_of("take_choice_input"), [
            ((), {"msg": "MSG_AGENT_UNINSTALL_WARN", "validation_msg": "Do you want to continue? (yes/no):"})])
        self.assertEqual([args[0] for args, _ in self.calls_of("run_with_tee")], [
            "python3 {0} --uninstall --remove-instance".format(C.QARVEL_AGENT_PY), "rpm -e --noscripts qarvel-agent",
            "userdel -r qarvel"])
        self.assertEqual(self.logged(), [("logger.info", "MSG_AGENT_UNINSTALL"),
                                         ("logger.info", "MSG_AGENT_UNINSTALL_SUCCESS")])
        self.assert_state_folder("lock")
        self.assertIn("agent_uninstall", self.holder())

    def test_refresh(self):
        write(C.QARVEL_CONFIG_FILE, TEMPLATE.replace("@@PASSWORD_QARVEL_PG@@", "pw-old"))
        self.answer(get_manifest_from_db={"postgresql": {"password": "pw-stored"}})
        self.assertIsNone(agent.agent_refresh_config(self.args(force=True)))
        names = self.names()
        for name in ("get_manifest_from_db", "stage_custom_plugins", "configure_metrics", "run_with_tee"):
            self.assertIn(name, names)
        self.assertEqual(self.calls_of("replace_placeholder")[0], (("@@PASSWORD_QARVEL_PG@@", "pw-stored",
                                                                    C.QARVEL_CONFIG_FILE), {}))
        self.assertEqual(self.calls_of("configure_metrics"), [((read_ini([C.QARVEL_CONFIG_FILE]), True), {})])
        self.assertEqual(self.calls_of("run_with_tee"), [(("sudo -u qarvel python3 {0} --rebuild-metadata".format(
            C.QARVEL_AGENT_PY),), {})])
        self.assertEqual(self.logged()[0], ("logger.info", "MSG_ADD_DEFAULT_PLACEHOLDER: " + C.QARVEL_CONFIG_FILE))
        # The template's section is back: its placeholder, which population then asked to replace.
        self.assertEqual(ini(C.QARVEL_CONFIG_FILE)["postgresql"]["password"], "@@PASSWORD_QARVEL_PG@@")
        self.assert_state_folder("lock", "rewrite.lock")

    def test_rebuild_metadata(self):
        self.assertIsNone(agent.agent_rebuild_metadata(self.args()))
        self.assertEqual(self.calls_of("run_with_tee"), [(("sudo -u qarvel python3 {0} --rebuild-metadata".format(
            C.QARVEL_AGENT_PY),), {})])
        self.assertEqual(self.logged(), [("logger.info", "MSG_AGENT_REBUILD_METADATA")])
        self.assert_state_folder("lock")

    def test_show_details(self):
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            self.assertIsNone(agent.agent_show_details(self.args()))
        self.assertEqual(out.getvalue(), json.dumps(CONFIGURED, indent=4, sort_keys=True) + "\n")
        self.assertEqual(self.names(), ["is_agent_installed", "qarvel_config.get", "qarvel_config.get"])

    def test_refusals_when_not_installed(self):
        self.answer(is_agent_installed=False)
        for command in ("agent_refresh_config", "agent_rebuild_metadata", "agent_show_details"):
            with self.subTest(command=command):
                del CALLS[:]
                with self.assertRaises(SystemExit) as raised:
                    getattr(agent, command)(self.args())
                self.assertEqual(raised.exception.code, 1)
                self.assertEqual(self.logged(), [("logger.info", "MSG_AGENT_NOT_INSTALLED")])
        del CALLS[:]
        agent.agent_uninstall(self.args())
        self.assertEqual(self.logged(), [("logger.info", "MSG_AGENT_NOT_INSTALLED")])


@unittest.skipIf(PRIVATE_VAR_LIB is not None, "the child itself")
class DefaultStateFolder(unittest.TestCase):
    """Without a state folder named, the module makes and uses its own."""

    def test_the_commands_with_the_modules_own_state_folder(self):
        if shutil.which("unshare") is None:
            self.skipTest("needs unshare (util-linux)")
        var_lib = tempfile.mkdtemp(prefix="agent-bare-var-lib-")
        self.addCleanup(shutil.rmtree, var_lib, True)
        status = os.stat(var_lib)
        env = dict(os.environ, AGENT_BARE_PRIVATE_VAR_LIB="{0}:{1}".format(status.st_dev, status.st_ino),
                   PYTHONDONTWRITEBYTECODE="1")
        env.pop("PYTHONPATH", None)
        # `mount` fails, or /var/lib is not the folder: the suite does not run.
        done = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                               'mount --bind "$1" /var/lib && shift && exec "$@"', "sh", var_lib, sys.executable,
                               "-m", "unittest", "tests.python.on_bare_platform"],
                              cwd=REPO, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              universal_newlines=True, timeout=300)
        if done.returncode != 0 and "\nRan " not in done.stdout and not os.environ.get("CI"):
            self.skipTest("no mount namespace here: " + done.stdout.strip())
        self.assertEqual(done.returncode, 0, done.stdout)
        # Each case checked the folder it made (and removed it for the next); nothing else was made.
        self.assertLessEqual(set(os.listdir(var_lib)), {os.path.basename(DEFAULT_STATE_DIR)})


if __name__ == "__main__":
    unittest.main()
