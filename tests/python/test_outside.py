"""The platform stand-ins, the sandbox appliance and the command-line front end.

Every case runs in fresh interpreters whose BRENNIC_APPLIANCE_ROOT names a new temporary folder (a
sandbox appliance where the case needs one): the stand-ins read the root when they are imported, and
nothing outside that folder may change.
"""

import atexit
import fcntl
import json
import os
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

# The sandboxes' package cache is this run's own, as for the suites that go through support.
if "BRENNIC_SANDBOX_CACHE" not in os.environ:
    os.environ["BRENNIC_SANDBOX_CACHE"] = tempfile.mkdtemp(prefix="agent-tests-packages-")
    atexit.register(shutil.rmtree, os.environ["BRENNIC_SANDBOX_CACHE"], True)

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The stand-ins and the front end as the source holds them, and our tools package, which the front end
# uses, beside them.
PLATFORM_PATH = [os.path.join(REPO, "standins"), os.path.join(REPO, "frontend"), REPO]

# Blanks, both quotes and shell metacharacters: it must reach a command as one word and no console or
# log may show it.
KEY = "k3y a'b \"c\" ;|&$(x)"

# Runs the sandbox's install script as the install command does (the script's own location stands in
# for the fetched copy).
RUN_INSTALL_SCRIPT = """
import os, shlex, sys
from brennic.qarvel.utilities.consts import EXE_BASH, QARVEL_PACKAGE_DIR
from brennic.qarvel.utilities.utils import run_with_tee
run_with_tee(EXE_BASH + " " + os.path.join(QARVEL_PACKAGE_DIR, "installer", "qarvel_agent_install.sh")
             + " --customer-key " + shlex.quote(sys.argv[1]) + " --extra word")
"""

# Stands in for the compiled handlers module: records each call and does what FAKE_AGENT_ACTION says.
FAKE_AGENT = """
import json, logging, os, sys
from brennic.qarvel.utilities.consts import QARVEL_STATE_DIR

# The module's logger, in its namespace as the module has it; its lines go nowhere here.
logger = logging.getLogger("brennic.qarvel.handlers.agent")
logger.addHandler(logging.NullHandler())

def _handle(name, args):
    with open(os.environ["FAKE_AGENT_CALLS"], "a") as out:
        out.write(json.dumps([name, vars(args)]) + "\\n")
    action = os.environ.get("FAKE_AGENT_ACTION", "")
    if action.startswith("exit:"):
        sys.exit(int(action[len("exit:"):]))
    if action == "raise":
        raise RuntimeError("handler failed with --customer-key 'k k2'\\nand a second line")
    if action == "unfinished":
        raise RuntimeError("the work of process 7 did not finish")
    if action == "unfinished warning":
        logger.warning("the work of process 7 did not finish")
    if action == "command":
        from brennic.qarvel.utilities.utils import run_with_tee
        run_with_tee("exit 3 --customer-key 'k k2'")

def agent_install(args): _handle("agent_install", args)
def agent_uninstall(args): _handle("agent_uninstall", args)
def agent_refresh_config(args): _handle("agent_refresh_config", args)
def agent_rebuild_metadata(args): _handle("agent_rebuild_metadata", args)
def agent_show_details(args): _handle("agent_show_details", args)
"""

FRONT_END_WITH_FAKE_AGENT = (
    "import runpy, sys, fake_agent; sys.modules['brennic.qarvel.handlers.agent'] = fake_agent; "
    "runpy.run_module('brennicadm', run_name='__main__', alter_sys=True)")


def group_alive(pgid):
    """The processes of group `pgid` that still run (a zombie has ended)."""
    alive = []
    for name in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/{0}/stat".format(name)) as src:
                fields = src.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == pgid and fields[0] != "Z":
            alive.append(int(name))
    return alive


class ApplianceCase(unittest.TestCase):
    """A fresh appliance root per test; a sandbox unless the class says otherwise."""

    sandbox = True

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="outside-")
        self.addCleanup(shutil.rmtree, self.tmp)
        self.root = os.path.join(self.tmp, "root")
        if self.sandbox:
            # What a sandbox needs of the machine; in CI it must be there.
            missing = [name for name in ("rpm", "rpmbuild", "wget", "openssl") if shutil.which(name) is None]
            if missing and not os.environ.get("CI"):
                self.skipTest("a sandbox needs {0}: apt-get install rpm wget openssl".format(", ".join(missing)))
            made = self.run_front_end("sandbox", "create", self.root)
            self.assertEqual(made.returncode, 0, made.stderr)
        else:
            os.mkdir(self.root)

    def env(self, extra_path=(), **overrides):
        env = {k: v for k, v in os.environ.items() if k not in ("QARVEL_CUSTOMER_KEY", "PYTHONPATH")}
        env["BRENNIC_APPLIANCE_ROOT"] = self.root
        env["PYTHONPATH"] = os.pathsep.join(list(extra_path) + PLATFORM_PATH)
        env.update(overrides)
        return env

    def run_python(self, args, stdin=None, **env):
        return subprocess.run([sys.executable] + list(args), input=stdin, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, universal_newlines=True, env=self.env(**env),
                              cwd=self.tmp, timeout=120)

    def python(self, code, *argv, **kwargs):
        return self.run_python(["-c", textwrap.dedent(code)] + list(argv), **kwargs)

    def run_front_end(self, *argv, **env):
        return self.run_python(["-m", "brennicadm"] + list(argv), **env)

    def checked(self, code, *argv, **kwargs):
        done = self.python(code, *argv, **kwargs)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return done

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def read(self, *parts):
        with open(self.path(*parts)) as src:
            return src.read()

    def log_text(self):
        log = self.path("var", "log", "qarvel", "qarvel.log")
        return self.read(log) if os.path.exists(log) else ""

    def install_agent(self, key=KEY):
        """Run the install script on the user configuration, made from the template if missing."""
        user_config = self.path("opt", "qarvel-agent", "etc", "user.ini")
        if not os.path.exists(user_config):
            shutil.copyfile(self.path("opt", "brennic", "qarvel", "conf", "agent.template.ini"), user_config)
        return self.checked(RUN_INSTALL_SCRIPT, key)


class CommandRunnerTest(ApplianceCase):
    sandbox = False

    def test_failure_raises_with_the_exit_status(self):
        done = self.checked("""
            import json, subprocess
            from brennic.commonlibs.utils import execute_cmd
            from brennic.qarvel.utilities.config import get_qarvel_logger
            from brennic.qarvel.utilities.utils import run_with_tee
            log = get_qarvel_logger("test")
            runners = {"execute_cmd": execute_cmd, "execute_cmd with logger": lambda c: execute_cmd(c, logger=log),
                       "run_with_tee": run_with_tee}
            seen = {}
            for name, run in runners.items():
                for status in (1, 3, 127):
                    try:
                        run("echo before; exit %d; echo after" % status)
                        seen["%s %d" % (name, status)] = "returned"
                    except subprocess.CalledProcessError as exc:
                        seen["%s %d" % (name, status)] = exc.returncode
            print(json.dumps(seen))
            """)
        seen = json.loads(done.stdout.splitlines()[-1])
        for case, status in seen.items():
            with self.subTest(case):
                self.assertEqual(status, int(case.rsplit(" ", 1)[1]))
        self.assertNotIn("after", done.stdout)

    def test_true_makes_a_failure_best_effort(self):
        done = self.checked("""
            from brennic.commonlibs.utils import execute_cmd
            from brennic.qarvel.utilities.config import get_qarvel_logger
            log = get_qarvel_logger("test")
            print("status", execute_cmd("exit 5", True, logger=log))
            print("status", execute_cmd("exit 6", True))
            print("status", execute_cmd("true", True, logger=log))
            """)
        self.assertEqual([line for line in done.stdout.splitlines() if line.startswith("status")],
                         ["status 5", "status 6", "status 0"])
        self.assertRegex(self.log_text(), r"WARNING test: command failed with status 5")
        self.assertIn("status 6", done.stderr)

    def test_output_goes_to_the_console_and_the_log(self):
        done = self.checked("""
            from brennic.commonlibs.utils import execute_cmd
            from brennic.qarvel.utilities.config import get_qarvel_logger
            from brennic.qarvel.utilities.utils import run_with_tee
            run_with_tee("printf '%s|' 'tee words' split; echo; echo tee-err >&2")
            execute_cmd("echo exec-out; echo exec-err >&2", logger=get_qarvel_logger("test"))
            """)
        # Through a real shell: quotes removed, words split.
        self.assertIn("tee words|split|\n", done.stdout)
        self.assertIn("exec-out\n", done.stdout)
        self.assertIn("tee-err\n", done.stderr)
        self.assertIn("exec-err\n", done.stderr)
        for line in ("tee words|split|", "tee-err", "exec-out", "exec-err"):
            self.assertIn(line, self.log_text())


    def test_console_pipe_closed_midway(self):
        # The reader of our output goes away after one line; the command runs on, its output reaches
        # the log, its status stands, and nothing prints a traceback.
        code = textwrap.dedent("""
            import sys
            from brennic.commonlibs.utils import execute_cmd
            from brennic.qarvel.utilities.config import get_qarvel_logger
            status = execute_cmd("seq 1 50000; exit 3", True, logger=get_qarvel_logger("test"))
            sys.stderr.write("status %d\\n" % status)
            """)
        with tempfile.TemporaryFile() as errors:
            with subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=errors,
                                  env=self.env(), cwd=self.tmp) as proc:
                self.assertEqual(proc.stdout.readline(), b"1\n")
                proc.stdout.close()
                try:
                    status = proc.wait(timeout=60)
                except subprocess.TimeoutExpired:
                    proc.kill()  # a runner that stopped reading leaves the command stuck on a full pipe
                    raise
            errors.seek(0)
            err = errors.read().decode()
        self.assertEqual(status, 0, err)
        self.assertIn("status 3\n", err)
        self.assertNotIn("Traceback", err)
        self.assertNotIn("Exception", err)
        self.assertRegex(self.log_text(), r"DEBUG test: 50000\n")

    def test_signal_as_a_query_starts_is_handed_to_it(self):
        # The moment a signal to the group meets only by chance: the query's process forked, its
        # program not yet running (there our handler still swallows the signal). The tool must hand
        # it on and wait; a query left running outlives the tool, the lock released.
        code = textwrap.dedent("""
            import os, signal, subprocess, sys, types
            from standin_support import interruption
            interruption.install()
            interruption.arm()
            from brennic.commonlibs.utils import get_certificate_cn
            from brennic.qarvel.utilities.utils import is_agent_installed

            # The signal comes just after the fork, the child not yet in its program.
            def forked(*args):
                pid = real(*args)
                os.kill(os.getpid(), signal.SIGTERM)
                return pid

            if hasattr(subprocess, "_fork_exec"):
                real, subprocess._fork_exec = subprocess._fork_exec, forked
            else:
                real = subprocess._posixsubprocess.fork_exec
                subprocess._posixsubprocess = types.SimpleNamespace(fork_exec=forked)
            try:
                {"rpm": is_agent_installed, "openssl": lambda: get_certificate_cn("cert.pem")}[sys.argv[1]]()
            except interruption.Interrupted as stop:
                print(stop.name)
            """)
        tools = os.path.join(self.tmp, "bin")
        os.mkdir(tools)
        for tool in ("rpm", "openssl"):  # each a query that would run on
            with open(os.path.join(tools, tool), "w") as out:
                out.write("#!/bin/sh\nexec sleep 60\n")
            os.chmod(os.path.join(tools, tool), 0o755)
        env = self.env(PATH=tools + os.pathsep + os.environ["PATH"])
        for tool in ("rpm", "openssl"):
            with self.subTest(tool):
                with subprocess.Popen([sys.executable, "-c", code, tool], stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, universal_newlines=True, env=env, cwd=self.tmp,
                                      start_new_session=True) as proc:
                    self.addCleanup(self.end_group, proc.pid)
                    out, err = proc.communicate(timeout=60)
                self.assertEqual((proc.returncode, out), (0, "SIGTERM\n"), err)
                self.assertEqual(group_alive(proc.pid), [])

    @staticmethod
    def end_group(pgid):
        try:
            os.killpg(pgid, signal.SIGKILL)
        except ProcessLookupError:
            pass


class SecretsTest(ApplianceCase):
    sandbox = False

    def test_customer_key_and_passwords_never_shown(self):
        for key in ("plainKey_42", "two words", KEY):
            with self.subTest(key=key):
                done = self.checked("""
                    import shlex, subprocess, sys
                    from brennic.commonlibs.utils import execute_cmd
                    from brennic.qarvel.utilities.config import get_qarvel_logger
                    from brennic.qarvel.utilities.utils import generate_random_password, run_with_tee
                    key = sys.argv[1]
                    word = shlex.quote(key)
                    log = get_qarvel_logger("brennic.qarvel.handlers.agent")
                    # Logged before any command has shown the key to the runners. The handlers quote a
                    # key in the '\\'' style.
                    log.info("install script --customer-key '" + key.replace("'", "'\\\\''") + "' --other")
                    cmd = "printf '%s\\\\n' --customer-key " + word + "; echo " + word + " >&2"
                    execute_cmd(cmd, logger=log)
                    run_with_tee(cmd)
                    try:
                        execute_cmd(cmd + "; exit 2", logger=log)
                    except subprocess.CalledProcessError as exc:
                        print(exc)
                    password = generate_random_password()
                    log.info("database password = " + password)
                    log.debug("generated " + password)
                    print("generated", len(password), file=sys.stderr)
                    """, key)
                shown = done.stdout + done.stderr + self.log_text()
                self.assertIn("generated 24", done.stderr)
                self.assertIn("--customer-key ****", shown)
                for secret in (key, shlex.quote(key), key.replace("'", "'\\''")):
                    self.assertNotIn(secret, shown)
                # The generated password (24 letters and digits) is masked wherever it is logged.
                self.assertNotRegex(self.log_text(), r"generated [A-Za-z0-9]{24}")


class LoggerTest(ApplianceCase):
    sandbox = False

    def test_one_console_and_one_file_handler_per_logger(self):
        done = self.checked("""
            from brennic.qarvel.utilities.config import get_qarvel_logger
            first = get_qarvel_logger("brennic.qarvel.handlers.agent")
            again = get_qarvel_logger("brennic.qarvel.handlers.agent")
            child = get_qarvel_logger("brennic.qarvel.handlers.agent.child")
            assert first is again and first.name == "brennic.qarvel.handlers.agent", first
            print(len(first.handlers))
            first.info("info line")
            first.debug("debug line")
            child.info("child line")
            """)
        self.assertEqual(done.stdout.split(), ["2"])
        self.assertEqual(done.stderr.count("info line"), 1)
        self.assertEqual(done.stderr.count("child line"), 1)
        self.assertNotIn("debug line", done.stderr)
        log = self.log_text()
        self.assertEqual([log.count(line) for line in ("info line", "debug line", "child line")], [1, 1, 1])


    def test_path_that_is_not_utf8(self):
        done = self.checked("""
            import os
            from brennic.commonlibs.utils import execute_cmd
            from brennic.qarvel.utilities.config import get_qarvel_logger
            path = os.fsdecode(b"/odd/\\xff\\xfename")
            log = get_qarvel_logger("test")
            log.info("writing " + path)
            execute_cmd("true " + path, logger=log)
            log.info("after")
            """)
        self.assertNotIn("Traceback", done.stderr)
        self.assertNotIn("Logging error", done.stderr)
        log = self.log_text()
        self.assertIn("writing /odd/\\udcff\\udcfename", log)
        self.assertIn("running: true /odd/\\udcff\\udcfename", log)
        self.assertIn("after", log)

class ModuleNamesTest(ApplianceCase):
    sandbox = False

    def test_wildcard_imports_bring_exactly_what_the_handlers_use(self):
        done = self.checked("""
            import json
            found = {}
            for module in ("consts", "message_constants", "utils"):
                names = {}
                exec("from brennic.qarvel.utilities.%s import *" % module, names)
                found[module] = sorted(n for n in names if n != "__builtins__")
            from brennic.qarvel.utilities import message_constants as m
            found["formatted"] = {n: getattr(m, n).format("ARG") for n in found["message_constants"]}
            import brennic.commonlibs.utils as c
            found["commonlibs"] = [n for n in ("execute_cmd", "is_enterprise_instance", "get_certificate_cn",
                                               "get_mq_config", "is_docker", "GenericConfigReader") if hasattr(c, n)]
            print(json.dumps(found))
            """)
        found = json.loads(done.stdout)
        self.assertEqual(found["consts"], sorted([
            "QARVEL_USER_CONFIG_FILE", "QARVEL_CONFIG_FILE", "QARVEL_TEMPLATE_FILE", "QARVEL_DB_FILE",
            "QARVEL_CRON", "QARVEL_USER", "QARVEL_AGENT_PY", "EXE_PYTHON", "EXE_BASH", "RPM_NAME", "TMP_DIR",
            "QARVEL_STATE_DIR", "DEFAULT_AGENT_INSTALL_SCRIPT_URL", "CONFIG_KEY_SERVER", "CONFIG_KEY_CUSTOMER", "CONFIG_KEY_AGGR_URL",
            "CONFIG_KEY_VERSION"]))
        self.assertEqual(found["utils"], sorted([
            "is_agent_installed", "assign_perms", "assign_sudoers", "create_temp_dir", "cleanup_temp_dir",
            "run_with_tee", "replace_placeholder", "generate_random_password", "get_fqdn",
            "create_qarvel_repo_file", "create_qarvel_cron"]))
        formatted = {"MSG_ADD_DEFAULT_PLACEHOLDER", "MSG_FILE_DOES_NOT_EXIST", "MSG_FILE_REMOVE", "MSG_POPULATE_FILE",
                     "MSG_UPDATE_CUSTOMER_KEY", "MSG_UPDATE_NGINX_CERT_KEY", "MSG_UPDATE_NGINX_CONSOLE_URL_KEY"}
        as_is = {"MSG_AGENT_INSTALL", "MSG_AGENT_INSTALLED", "MSG_AGENT_INSTALL_SUCCESS", "MSG_AGENT_NOT_CONFIGURED",
                 "MSG_AGENT_NOT_INSTALLED", "MSG_AGENT_REBUILD_METADATA", "MSG_AGENT_UNINSTALL",
                 "MSG_AGENT_UNINSTALL_SUCCESS", "MSG_AGENT_UNINSTALL_WARN"}
        self.assertEqual(set(found["message_constants"]), formatted | as_is)
        for name, text in found["formatted"].items():
            with self.subTest(name):
                self.assertEqual("ARG" in text, name in formatted)
        self.assertEqual(len(found["commonlibs"]), 6)


class ConfigTest(ApplianceCase):
    LOOKUPS = """
        import json
        from brennic.qarvel.utilities.config import qarvel_config as c
        print(json.dumps(None if c is None else [c.get("agent"), c.get("agent_installer", "download_url"),
              c.get("agent_installer", "additional_install_args"), c.get("agent_installer", "missing"),
              c.get("missing"), c.get("missing", "key")]))
        """

    def lookups(self):
        return json.loads(self.checked(self.LOOKUPS).stdout)

    def test_fresh_sandbox(self):
        agent, download_url, extra, missing, *others = self.lookups()
        self.assertIsNone(agent)
        # The sandbox's own download site, on the loopback.
        self.assertRegex(download_url, r"^https://127\.0\.0\.1:[0-9]+/qarvel_agent_install\.sh$")
        self.assertEqual((extra, missing, others), ("", None, [None, None]))

    def test_agent_section_comes_from_the_main_configuration_only(self):
        with open(self.path("opt", "brennic", "qarvel", "conf", "qarvel.ini"), "a") as out:
            out.write("[agent]\nserver = s\ncustomer_key = k\naggregator_url = a\n")
        self.assertIsNone(self.lookups()[0])
        with open(self.path("opt", "qarvel-agent", "etc", "agent.ini"), "w") as out:
            out.write("[agent]\nserver = main\ncustomer_key = 50%\naggregator_url =\n")
        self.assertEqual(self.lookups()[0], {"server": "main", "customer_key": "50%", "aggregator_url": ""})

    def test_read_as_the_files_hold_it_when_asked(self):
        # A command that waited for another one sees what that one wrote.
        main = self.path("opt", "qarvel-agent", "etc", "agent.ini")
        done = self.checked("""
            import json, os, sys
            from brennic.qarvel.utilities.config import qarvel_config as c
            seen = [c.get("agent")]
            for text in ("[agent]\\nserver = one\\n", "[agent]\\nserver = two\\n", "[other]\\n"):
                with open(sys.argv[1] + ".new", "w") as out:
                    out.write(text)
                os.replace(sys.argv[1] + ".new", sys.argv[1])
                seen.append(c.get("agent"))
            seen.append(c.get("agent_installer", "additional_install_args"))
            print(json.dumps(seen))
            """, main)
        self.assertEqual(json.loads(done.stdout), [None, {"server": "one"}, {"server": "two"}, None, ""])

    def test_nothing_to_load(self):
        os.remove(self.path("opt", "brennic", "qarvel", "conf", "qarvel.ini"))
        self.assertIsNone(self.lookups())


class FileHelpersTest(ApplianceCase):

    def test_replace_placeholder_keeps_mode_and_other_text(self):
        target = self.path("opt", "qarvel-agent", "etc", "user.ini")
        with open(target, "w", newline="") as out:
            out.write("[a]\r\nx = @@T@@\r\ny = pre@@T@@post\r\n# @@OTHER@@\r\n")
        os.chmod(target, 0o640)
        self.checked("""
            import sys
            from brennic.qarvel.utilities.utils import replace_placeholder
            replace_placeholder("@@T@@", "v a'l", sys.argv[1])
            """, target)
        with open(target, newline="") as src:
            self.assertEqual(src.read(), "[a]\r\nx = v a'l\r\ny = prev a'lpost\r\n# @@OTHER@@\r\n")
        self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o640)
        self.assertEqual(os.listdir(os.path.dirname(target)), ["user.ini"])

    def test_write_file_takes_its_killed_temporaries_and_names_the_file_it_fails_on(self):
        folder = self.path("etc", "cron.d")
        os.makedirs(folder, exist_ok=True)
        killed, other = ".qarvel-agent.k1ll3d_x", ".qarvel-agent.kept"
        for name in (killed, other):
            with open(os.path.join(folder, name), "w") as out:
                out.write("password = old\n")
        done = self.checked("""
            import errno, os, sys
            from unittest import mock
            from brennic.qarvel.utilities.files import write_file
            target = os.path.join(sys.argv[1], "qarvel-agent")
            write_file(target, "new\\n", 0o644)
            with mock.patch("os.fsync", side_effect=OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))):
                try:
                    write_file(target, "newer\\n", 0o644)
                except OSError as e:
                    print(e.filename == target, e.strerror)
            # A Ctrl-C that lands just after the rename: the new file stands, whole.
            replace = os.replace
            def replace_then_interrupted(src, dst):
                replace(src, dst)
                raise KeyboardInterrupt
            with mock.patch("os.replace", replace_then_interrupted):
                try:
                    write_file(target, "newest\\n", 0o644)
                except KeyboardInterrupt:
                    print("interrupted")
            """, folder)
        self.assertEqual(done.stdout, "True No space left on device\ninterrupted\n")
        self.assertEqual(sorted(os.listdir(folder)), [other, "qarvel-agent"])
        self.assertEqual(self.read(os.path.join(folder, "qarvel-agent")), "newest\n")

    def test_create_temp_dir_gives_a_fresh_private_folder(self):
        # Whatever stands at the path first is removed, links not followed; the umask takes nothing.
        around = self.path("around")
        os.makedirs(os.path.join(around, "folder"))
        with open(os.path.join(around, "file"), "w") as out:
            out.write("someone else's\n")
        cases = {
            "nothing": "",
            "our own, with a file": "mkdir -m 700 $T && touch $T/old",
            "open to all": "mkdir -m 777 $T && touch $T/planted",
            "a symlink to a folder": "ln -s $A/folder $T",
            "a symlink to a file": "ln -s $A/file $T",
            "a dangling symlink": "ln -s $A/nowhere $T",
            "a FIFO": "mkfifo $T",
            "a file": "echo x >$T",
            "holding symlinks to others' files": "mkdir $T && ln -s $A/file $T/script && ln -s $A/folder $T/sub",
        }
        for name, prepare in cases.items():
            with self.subTest(name):
                target = self.path("tmp", "qarvel-agent")
                subprocess.run(["sh", "-c", "rm -rf \"$T\"; " + prepare], check=True,
                               env=dict(os.environ, T=target, A=around))
                self.checked("""
                    import os, sys
                    from brennic.qarvel.utilities.utils import create_temp_dir
                    os.umask(0o777)
                    assert create_temp_dir(sys.argv[1]) == sys.argv[1]
                    """, target)
                info = os.lstat(target)
                self.assertTrue(stat.S_ISDIR(info.st_mode))
                self.assertEqual((stat.S_IMODE(info.st_mode), info.st_uid, os.listdir(target)), (0o700, os.geteuid(), []))
                self.assertEqual(sorted(os.listdir(around)), ["file", "folder"])
                self.assertEqual(self.read("around", "file"), "someone else's\n")

    @unittest.skipUnless(os.geteuid() == 0, "needs root to make a folder of another user's")
    def test_create_temp_dir_removes_another_users_folder(self):
        target = self.path("tmp", "qarvel-agent")
        os.mkdir(target)
        os.chown(target, 65534, 65534)
        self.checked("""
            import sys
            from brennic.qarvel.utilities.utils import create_temp_dir
            create_temp_dir(sys.argv[1])
            """, target)
        self.assertEqual(os.lstat(target).st_uid, 0)

    def test_cleanup_temp_dir_follows_no_link(self):
        around = self.path("around")
        os.makedirs(os.path.join(around, "folder"))
        with open(os.path.join(around, "folder", "kept"), "w"):
            pass
        target = self.path("tmp", "qarvel-agent")
        cases = {
            "links inside": "mkdir $T && ln -s $A/folder $T/sub && ln -s $A/folder/kept $T/file",
            "the folder a link": "ln -s $A/folder $T",
            "nothing there": "",
        }
        for name, prepare in cases.items():
            with self.subTest(name):
                subprocess.run(["sh", "-c", "rm -rf \"$T\"; " + prepare], check=True,
                               env=dict(os.environ, T=target, A=around))
                self.checked("""
                    import sys
                    from brennic.qarvel.utilities.utils import cleanup_temp_dir
                    cleanup_temp_dir(sys.argv[1])
                    """, target)
                self.assertFalse(os.path.lexists(target))
                self.assertEqual(os.listdir(os.path.join(around, "folder")), ["kept"])

    def test_temp_dir_refuses_the_roots(self):
        done = self.checked("""
            import os, sys
            from brennic.qarvel.utilities.utils import cleanup_temp_dir, create_temp_dir
            for call in (create_temp_dir, cleanup_temp_dir):
                for path in ("/", sys.argv[1], sys.argv[1] + "/tmp/..", sys.argv[1] + "/"):
                    try:
                        call(path)
                        print("done", call.__name__, path)
                    except ValueError:
                        pass
            """, self.root)
        self.assertEqual(done.stdout, "")
        self.assertTrue(os.path.isfile(self.path(".brennic-sandbox")))

    def test_replace_placeholder_waits_for_the_rewrite_lock(self):
        # The agent handlers hold this lock across a rewrite of the file; an update made under it
        # must survive.
        target = self.path("opt", "qarvel-agent", "etc", "user.ini")
        with open(target, "w") as out:
            out.write("[a]\nx = @@T@@\n")
        state = self.path("var", "lib", "brennic", "qarvel")
        os.makedirs(state, 0o700)
        folder = os.open(os.path.join(state, "rewrite.lock"), os.O_RDWR | os.O_CREAT, 0o600)
        self.addCleanup(os.close, folder)
        fcntl.flock(folder, fcntl.LOCK_EX)
        replacing = subprocess.Popen([sys.executable, "-c", textwrap.dedent("""
            import sys
            from brennic.qarvel.utilities.utils import replace_placeholder
            replace_placeholder("@@T@@", "new", sys.argv[1])
            """), target], env=self.env(), cwd=self.tmp)
        self.addCleanup(replacing.wait, 60)
        time.sleep(0.5)
        self.assertIsNone(replacing.poll())
        with open(target, "a") as out:  # what a rewrite under the lock adds
            out.write("y = under the lock\n")
        fcntl.flock(folder, fcntl.LOCK_UN)
        self.assertEqual(replacing.wait(60), 0)
        self.assertEqual(self.read(target), "[a]\nx = new\ny = under the lock\n")

    def test_replace_placeholder_through_a_link_and_on_what_is_no_file(self):
        etc = self.path("opt", "qarvel-agent", "etc")
        with open(os.path.join(etc, "real.ini"), "w") as out:
            out.write("x = @@T@@\n")
        os.symlink("real.ini", os.path.join(etc, "link.ini"))
        os.mkfifo(os.path.join(etc, "fifo.ini"))
        done = self.checked("""
            import sys
            from brennic.qarvel.utilities.utils import replace_placeholder
            replace_placeholder("@@T@@", "v", sys.argv[1] + "/link.ini")
            for name in ("fifo.ini", "missing.ini"):
                try:
                    replace_placeholder("@@T@@", "v", sys.argv[1] + "/" + name)
                except OSError as exc:
                    print(type(exc).__name__, exc.filename)
            """, etc)
        self.assertTrue(os.path.islink(os.path.join(etc, "link.ini")))
        self.assertEqual(self.read(etc, "real.ini"), "x = v\n")
        self.assertEqual(done.stdout.splitlines(), ["OSError " + os.path.join(etc, "fifo.ini"),
                                                    "FileNotFoundError " + os.path.join(etc, "missing.ini")])
        self.assertEqual(sorted(os.listdir(etc)), ["fifo.ini", "link.ini", "real.ini"])

    def test_ini_reader(self):
        ini = self.path("manifest.ini")
        with open(ini, "w") as out:
            out.write("[agent]\ncustomer_key = k%y\n[postgresql]\npassword = pw\n")
        done = self.checked("""
            import json, sys
            from brennic.commonlibs.utils import GenericConfigReader
            found = GenericConfigReader().reader_ini([sys.argv[1]])
            print(json.dumps([found, found.get("nope"), found["agent"].get("nope"),
                              GenericConfigReader().reader_ini([sys.argv[1] + ".missing"])]))
            """, ini)
        self.assertEqual(json.loads(done.stdout),
                         [{"agent": {"customer_key": "k%y"}, "postgresql": {"password": "pw"}}, None, None, {}])

    def test_stored_manifest_round_trip_readable_by_owner_alone(self):
        ini = self.path("opt", "qarvel-agent", "etc", "user.ini")
        with open(ini, "w") as out:
            out.write("[agent]\ncustomer_key = secret key\n[postgresql]\npassword = pw\n")
        done = self.checked("""
            import json, sys
            from brennic.qarvel.handlers.shared_data import get_manifest_from_db, save_manifest_to_db
            before = get_manifest_from_db()
            save_manifest_to_db(sys.argv[1])
            print(json.dumps([before, get_manifest_from_db()]))
            try:
                save_manifest_to_db(sys.argv[1] + ".missing")
            except FileNotFoundError:
                print("refused")
            """, ini)
        stored, refused = done.stdout.splitlines()
        self.assertEqual(json.loads(stored),
                         [None, {"agent": {"customer_key": "secret key"}, "postgresql": {"password": "pw"}}])
        self.assertEqual(refused, "refused")
        stored = self.path("var", "lib", "brennic", "shared", "qarvel_manifest.json")
        self.assertEqual(stat.S_IMODE(os.stat(stored).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(stored)).st_mode), 0o700)

    @unittest.skipUnless(os.geteuid() == 0, "needs root to hand the file to another owner")
    def test_assign_perms_on_a_sandbox_changes_mode_not_owner(self):
        target = self.path("opt", "qarvel-agent", "etc", "user.ini")
        with open(target, "w") as out:
            out.write("[agent]\n")
        os.chown(target, 4321, 4321)
        self.checked("""
            import sys
            from brennic.qarvel.utilities.utils import assign_perms
            assign_perms(sys.argv[1], "root")
            """, target)
        info = os.stat(target)
        self.assertEqual((stat.S_IMODE(info.st_mode), info.st_uid), (0o600, 4321))

    def test_appliance_settings(self):
        cases = [((), [False, False, "appliance.sandbox.test"]),
                 (("--enterprise", "--docker", "--fqdn", "Box.Example.ORG"), [True, True, "Box.Example.ORG"])]
        for options, expected in cases:
            with self.subTest(options=options):
                shutil.rmtree(self.root)
                self.assertEqual(self.run_front_end("sandbox", "create", self.root, *options).returncode, 0)
                done = self.checked("""
                    import json
                    from brennic.commonlibs.utils import is_docker, is_enterprise_instance
                    from brennic.qarvel.utilities.utils import get_fqdn
                    print(json.dumps([is_enterprise_instance(), is_docker(), get_fqdn()]))
                    """)
                self.assertEqual(json.loads(done.stdout), expected)


class TakeChoiceInputTest(ApplianceCase):
    sandbox = False
    PROMPT = "Do you want to continue? (yes/no):"

    def test_asks_until_yes_or_no(self):
        cases = [("yes\n", "yes", 1), ("No\n", "No", 1), ("maybe\ny\n yes\nYES\n", "YES", 4),
                 ("", "", 1), ("maybe\n", "", 2), ("yEs", "yEs", 1)]
        for stdin, answer, prompts in cases:
            with self.subTest(stdin=stdin):
                done = self.checked("""
                    import sys
                    from brennicadm.utils import take_choice_input
                    answer = take_choice_input(msg="WARNING TEXT", validation_msg=sys.argv[1])
                    print("answer=%r" % answer)
                    """, self.PROMPT, stdin=stdin)
                self.assertEqual(done.stdout.count("WARNING TEXT"), 1)
                self.assertEqual(done.stdout.count(self.PROMPT), prompts)
                self.assertTrue(done.stdout.rstrip().endswith("answer=%r" % answer), done.stdout)


class FrontEndTest(ApplianceCase):

    def setUp(self):
        super().setUp()
        self.fake_dir = os.path.join(self.tmp, "fake")
        os.mkdir(self.fake_dir)
        with open(os.path.join(self.fake_dir, "fake_agent.py"), "w") as out:
            out.write(FAKE_AGENT)
        self.calls_file = os.path.join(self.tmp, "calls.jsonl")

    def front_end(self, *argv, **env):
        env.setdefault("FAKE_AGENT_CALLS", self.calls_file)
        return self.run_python(["-c", FRONT_END_WITH_FAKE_AGENT] + list(argv), extra_path=[self.fake_dir], **env)

    def calls(self):
        if not os.path.exists(self.calls_file):
            return []
        with open(self.calls_file) as src:
            calls = [json.loads(line) for line in src]
        os.remove(self.calls_file)
        return calls

    def assert_one_call(self, handler, attributes):
        calls = self.calls()
        self.assertEqual([name for name, _ in calls], [handler])
        self.assertEqual({k: calls[0][1].get(k, "<missing>") for k in attributes}, attributes)

    def test_each_command_hands_its_attributes_to_its_handler(self):
        cases = [
            (["agent", "install", "--customer-key", "k1"], "agent_install",
             {"configure_agent": False, "customer_key": "k1", "input_manifest": None, "preserve_server_key": False}),
            (["agent", "install", "--configure-agent", "--input-manifest", "/m a;b.ini", "--preserve-server-key"],
             "agent_install",
             {"configure_agent": True, "customer_key": None, "input_manifest": "/m a;b.ini", "preserve_server_key": True}),
            (["agent", "uninstall"], "agent_uninstall", {"interactive": False}),
            (["agent", "uninstall", "--interactive"], "agent_uninstall", {"interactive": True}),
            (["agent", "refresh-config"], "agent_refresh_config", {"force": False, "is_skip_rebuild_metadata": False}),
            (["agent", "refresh-config", "--skip-rebuild-metadata", "--force"], "agent_refresh_config",
             {"force": True, "is_skip_rebuild_metadata": True}),
            (["agent", "rebuild-metadata"], "agent_rebuild_metadata", {"debug": False}),
            (["--debug", "agent", "show-details"], "agent_show_details", {"debug": True}),
            (["agent", "show-details", "--debug"], "agent_show_details", {"debug": True}),
        ]
        for argv, handler, attributes in cases:
            with self.subTest(argv=argv):
                done = self.front_end(*argv)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assert_one_call(handler, attributes)

    def test_customer_key_from_the_environment(self):
        cases = [([], "from env"), (["--customer-key", "from option"], "from option")]
        for options, expected in cases:
            with self.subTest(options=options):
                done = self.front_end("agent", "install", *options, QARVEL_CUSTOMER_KEY="from env")
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assert_one_call("agent_install", {"customer_key": expected})

    def test_install_without_any_key_is_refused_before_the_handler(self):
        for env in ({}, {"QARVEL_CUSTOMER_KEY": ""}):
            with self.subTest(env=env):
                done = self.front_end("agent", "install", "--configure-agent", **env)
                self.assertEqual(done.returncode, 2)
                self.assertIn("--customer-key", done.stderr)
                self.assertEqual(self.calls(), [])

    def test_exit_status_follows_the_handler(self):
        raised = "brennicadm: error: handler failed with --customer-key **** and a second line\n"
        cases = [("", [], 0, ""), ("exit:0", [], 0, ""), ("exit:1", [], 1, "brennicadm: error: the command ended with status 1\n"),
                 ("exit:7", [], 7, "brennicadm: error: the command ended with status 7\n"),
                 ("raise", [], 1, raised),
                 ("command", [], 1, "brennicadm: error: Command 'exit 3 --customer-key ****' returned non-zero exit status 3.\n"),
                 ("raise", ["--debug"], 1, None)]
        for action, options, status, stderr in cases:
            with self.subTest(action=action, options=options):
                done = self.front_end(*options, "agent", "rebuild-metadata", FAKE_AGENT_ACTION=action)
                self.assertEqual(done.returncode, status, done.stderr)
                if stderr is not None:
                    self.assertEqual(done.stderr, stderr)
                else:
                    self.assertIn("Traceback (most recent call last)", done.stderr)
                    self.assertTrue(done.stderr.endswith(raised), done.stderr)
                    self.assertNotIn("k k2", done.stderr)

    def test_unfinished_work_is_named_with_the_command_that_finishes_it(self):
        state = self.path("var", "lib", "brennic", "qarvel")
        os.makedirs(state, 0o700)
        cases = [
            ("command agent_install\nconfigure_agent 1\ninput_manifest /srv/in%20it.ini\npreserve_server_key 1\npid 7\n",
             "brennicadm agent install --configure-agent --input-manifest '/srv/in it.ini' --preserve-server-key"),
            ("command agent_install\nconfigure_agent 0\npreserve_server_key 0\npid 7\n",
             "brennicadm agent install --customer-key KEY"),
            ("command agent_uninstall\npid 7\n", "brennicadm agent uninstall"),
            ("command agent_refresh_config\nforce 1\npid 7\n", "brennicadm agent refresh-config --force"),
            ("command agent_refresh_config\nforce 0\npid 7\n", "brennicadm agent refresh-config"),
            ("command agent_rebuild_metadata\npid 7\n", "brennicadm agent rebuild-metadata"),
            (None, None),  # finished meanwhile: nothing to add
        ]
        for record, command in cases:
            if record is None:
                os.remove(os.path.join(state, "pending"))
            else:
                with open(os.path.join(state, "pending"), "w") as out:
                    out.write(record)
            run = "; run '{0}' to finish it".format(command) if command else ""
            for handler, action, line in [
                    ("rebuild-metadata", "unfinished", "brennicadm: error: the work of process 7 did not finish" + run),
                    ("show-details", "unfinished warning",
                     "brennicadm: hint: run '{0}' to finish it".format(command) if command else None)]:
                with self.subTest(command, handler=handler):
                    done = self.front_end("agent", handler, FAKE_AGENT_ACTION=action)
                    self.assertEqual(done.stderr, line + "\n" if line else "")

    def test_help_of_each_command(self):
        cases = [([], "agent"), (["agent"], "show-details"), (["agent", "install"], "--preserve-server-key"),
                 (["agent", "uninstall"], "--interactive"), (["agent", "refresh-config"], "--skip-rebuild-metadata"),
                 (["agent", "rebuild-metadata"], "metadata"), (["agent", "show-details"], "JSON"),
                 (["sandbox", "create"], "DIR")]
        for words, mention in cases:
            with self.subTest(words=words):
                done = self.front_end(*words, "--help")
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn(mention, done.stdout)
        self.assertEqual(self.calls(), [])

    def test_refuses_a_root_without_the_monitoring_package(self):
        shutil.rmtree(self.path("opt", "brennic"))
        done = self.front_end("agent", "show-details")
        self.assertEqual(done.returncode, 2)
        self.assertIn("not an appliance", done.stderr)
        self.assertEqual(self.calls(), [])


class SandboxTest(ApplianceCase):

    def test_install_script_installs_the_agent_inside_the_sandbox(self):
        cases = [("", "collector.sandbox.qarvel.test"), ("own.server.example", "own.server.example")]
        for server, expected in cases:
            with self.subTest(server=server):
                template = self.read("opt", "brennic", "qarvel", "conf", "agent.template.ini")
                with open(self.path("opt", "qarvel-agent", "etc", "user.ini"), "w") as out:
                    out.write(template.replace("server =", "server = " + server))
                done = self.install_agent()
                self.assertIn("ignoring arguments: --extra word", done.stdout)
                self.assertNotIn(KEY, done.stdout + done.stderr + self.log_text())

                main = self.path("opt", "qarvel-agent", "etc", "agent.ini")
                self.assertEqual(stat.S_IMODE(os.stat(main).st_mode), 0o600)
                for made in (self.path("opt", "qarvel-agent", "var", "agent.db"), self.path("etc", "cron.d", "qarvel-agent"),
                             self.path("opt", "qarvel-agent", "bin", "agent.py")):
                    self.assertTrue(os.path.isfile(made), made)
                # A new process sees the agent installed and configured, with the key as given.
                seen = json.loads(self.checked("""
                    import json
                    from brennic.qarvel.utilities.config import qarvel_config
                    from brennic.qarvel.utilities.utils import is_agent_installed
                    print(json.dumps([is_agent_installed(), qarvel_config.get("agent"),
                                      qarvel_config.get("postgresql")]))
                    """).stdout)
                installed, agent, postgresql = seen
                self.assertTrue(installed)
                self.assertEqual((agent["server"], agent["customer_key"], agent["version"]), (expected, KEY, "7.4.2"))
                self.assertTrue(agent["aggregator_url"].startswith("https://"))
                self.assertIsNone(postgresql)  # the package's configuration has none; only [agent] is taken

    def test_install_script_refusals_change_nothing(self):
        other = os.path.join(self.tmp, "not-a-sandbox")
        os.mkdir(other)
        cases = [("no customer key", [], {}, 3), ("empty customer key", ["--customer-key", ""], {}, 3),
                 ("root unset", ["--customer-key", "k"], {"BRENNIC_APPLIANCE_ROOT": None}, 2),
                 ("root is /", ["--customer-key", "k"], {"BRENNIC_APPLIANCE_ROOT": "/"}, 2),
                 ("not a sandbox", ["--customer-key", "k"], {"BRENNIC_APPLIANCE_ROOT": other}, 2)]
        script = self.path("opt", "brennic", "qarvel", "installer", "qarvel_agent_install.sh")
        before = sorted(os.walk(self.root))
        for name, argv, overrides, status in cases:
            with self.subTest(name):
                env = self.env()
                for var, value in overrides.items():
                    if value is None:
                        env.pop(var)
                    else:
                        env[var] = value
                done = subprocess.run(["/bin/bash", script] + argv, env=env, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, universal_newlines=True, timeout=60)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertTrue(done.stderr.startswith("qarvel_agent_install: "), done.stderr)
                self.assertEqual(sorted(os.walk(self.root)), before)
                self.assertEqual(os.listdir(other), [])

    def test_agent_life_through_the_stand_in_tools(self):
        self.install_agent()
        done = self.checked("""
            import json, subprocess
            from brennic.qarvel.utilities.consts import EXE_PYTHON, QARVEL_AGENT_PY, QARVEL_USER, RPM_NAME
            from brennic.qarvel.utilities.utils import is_agent_installed, run_with_tee
            steps = ["sudo -u " + QARVEL_USER + " " + EXE_PYTHON + " " + QARVEL_AGENT_PY + " --rebuild-metadata",
                     EXE_PYTHON + " " + QARVEL_AGENT_PY + " --uninstall --remove-instance",
                     "rpm -e --noscripts " + RPM_NAME, "userdel -r " + QARVEL_USER,
                     # Once more: each is gone now.
                     "rpm -e --noscripts " + RPM_NAME, "userdel -r " + QARVEL_USER,
                     "sudo -u " + QARVEL_USER + " true"]
            statuses = []
            for step in steps:
                try:
                    statuses.append(run_with_tee(step))
                except subprocess.CalledProcessError as exc:
                    statuses.append(exc.returncode)
            print(json.dumps([statuses, is_agent_installed()]))
            """)
        statuses, installed = json.loads(done.stdout.splitlines()[-1])
        self.assertEqual(statuses, [0, 0, 0, 0, 1, 6, 1])
        self.assertFalse(installed)
        self.assertIn("metadata rebuilt", self.read("var", "log", "qarvel-agent", "agent.log"))
        for gone in (("opt", "qarvel-agent", "etc", "agent.ini"), ("opt", "qarvel-agent", "var", "agent.db"),
                     ("opt", "qarvel-agent", "var", "metadata.json"), ("opt", "qarvel-agent", "bin", "agent.py"),
                     ("etc", "cron.d", "qarvel-agent"), ("home", "qarvel-agent")):
            self.assertFalse(os.path.exists(self.path(*gone)), gone)
        self.assertNotIn("qarvel-agent:", self.read("etc", "passwd"))
        # The user configuration belongs to the monitoring package and stays.
        self.assertTrue(os.path.isfile(self.path("opt", "qarvel-agent", "etc", "user.ini")))

    def test_create_refuses_what_is_not_a_fresh_plain_folder(self):
        spaced = os.path.join(self.tmp, "with space")
        # A path that is not plain is a usage error, shown after the command's usage.
        for target, status in ((self.root, 1), (spaced, 2), ("/", 1)):
            with self.subTest(target=target):
                done = self.run_front_end("sandbox", "create", target)
                self.assertEqual(done.returncode, status)
                errors = [line for line in done.stderr.splitlines() if line.startswith("brennicadm: error: ")]
                self.assertEqual(errors, done.stderr.splitlines()[-1:], done.stderr)
                self.assertEqual(len(done.stderr.splitlines()) == 1, status == 1, done.stderr)
        self.assertFalse(os.path.exists(spaced))


if __name__ == "__main__":
    unittest.main()
