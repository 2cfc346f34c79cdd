"""The module's package, built by `make rpm` and tested as installed: into a scratch package database
and relocated prefixes (nothing of the machine's own database or folders), imported from there,
upgraded under a running command's lock to a rebuild made as the integrator's guide shows it (another
package folder, another release), and erased.

Heavy (two package builds): registered once, on the platform's interpreter.
"""

from tests.python import bare_platform, support
from tests.python import test_agent_tools as agent_tools

import hashlib
import importlib.machinery
import json
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

NAME = "brennic-qarvel-handlers-agent"
TOOLS = "brennic-qarvel-agent-tools"
PACKAGED = ("agent.abi3.so", "agent.pyi")
# The rebuild of the integrator's guide: the system's Python 3.9, release 2.
REBUILD = ("BRENNIC_PYTHON_DIR=/usr/lib64/python3.9/site-packages", "RPM_RELEASE=2")
KEY = "rpm-Key-8e1f0c3b"
WAITING = "Waiting for another agent command to finish"
PROMPT = "(yes/no):"


def check_symbols():
    loader = importlib.machinery.SourceFileLoader("check_symbols", os.path.join(support.REPO, "tools", "check-symbols"))
    module = type(sys)("check_symbols")
    loader.exec_module(module)
    return module


# The front end over the platform's packages, with the module from the package's prefix.
FRONT_END = """
import sys
import brennic.qarvel.handlers as handlers
handlers.__path__.append(sys.argv[1])
from brennicadm.cli import main
sys.exit(main(sys.argv[2:]))
"""
IMPORT = """
import sys
import brennic.qarvel.handlers as handlers
handlers.__path__.append(sys.argv[1])
from brennic.qarvel.handlers import agent
print(agent.__file__)
print(agent.is_agent_configured())
"""

WRITE_BYTECODE = """
import qarvel_agent_tools.dryrun
print(qarvel_agent_tools.__file__, sys.dont_write_bytecode)
"""


class Output:
    """What a running process writes to one of its pipes, read as it comes."""

    def __init__(self, stream):
        self.stream, self.text = stream, ""

    def wait_for(self, text, timeout=60):
        deadline = time.monotonic() + timeout
        while text not in self.text:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.stream], [], [], left)[0]:
                raise AssertionError("no {0!r} within {1} s; so far: {2!r}".format(text, timeout, self.text))
            chunk = os.read(self.stream.fileno(), 65536).decode()
            if not chunk:
                raise AssertionError("ended before {0!r}: {1!r}".format(text, self.text))
            self.text += chunk

    def rest(self):
        self.text += self.stream.read().decode()
        return self.text


class InstalledPackage(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        for tool in ("rpm", "rpmbuild", "rpmlint", "readelf"):
            if shutil.which(tool) is None and not os.environ.get("CI"):
                raise unittest.SkipTest("the package needs {0}: apt-get install rpm rpmlint binutils".format(tool))
        cls.tmp = tempfile.mkdtemp(prefix="agent-test-rpm-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, True)
        # The release built, and a rebuild of it that is higher.
        cls.packages, cls.tools, cls.checked = {}, {}, {}
        # A make of its own, not a job of the one that may have started the tests.
        make_env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
        make_env.pop("V", None)
        cls.lint = {}
        for release, options in (("1", ()), ("2", REBUILD)):
            done = subprocess.run(["make", "-s", "rpm", "RPM_DIR=" + os.path.join(cls.tmp, "rpmbuild")] + list(options)
                                  + ["JOBS=4"], cwd=support.REPO, env=make_env, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, universal_newlines=True, timeout=900)
            if done.returncode != 0:
                raise AssertionError(done.stdout)
            cls.packages[release] = re.search(r"^package: (\S+/RPMS/\S+-{0}\.x86_64\.rpm)$".format(release),
                                              done.stdout, re.M).group(1)
            cls.tools[release] = re.search(r"^package: (\S+/RPMS/\S+/brennic-qarvel-agent-tools-\S+-{0}\.\w+\.rpm)$".format(release),
                                           done.stdout, re.M).group(1)
            # The digest that %check printed of the file it ran the symbol check on.
            cls.checked[release] = re.search(r"^checked: ([0-9a-f]{64})  \S+/agent\.abi3\.so$", done.stdout,
                                             re.M).group(1)
            cls.lint[release] = done.stdout
        cls.db = os.path.join(cls.tmp, "rpmdb")
        cls.prefix = os.path.join(cls.tmp, "site")
        cls.handlers = os.path.join(cls.prefix, "brennic", "qarvel", "handlers")
        cls.licenses = os.path.join(cls.tmp, "licenses")
        cls.bin = os.path.join(cls.tmp, "bin")
        # The platform's packages without the module: our stand-ins and front end, as the source holds them.
        cls.platform = os.path.join(cls.tmp, "platform")
        support.copy_platform(cls.platform)

    def rpm(self, *argv):
        # Debian's rpm warns on every change that it is not the system's package manager; here it is not.
        force = ["--force-debian"] if "--force-debian" in subprocess.run(
            ["rpm", "--help"], stdout=subprocess.PIPE, universal_newlines=True).stdout and argv[0] in ("-i", "-U", "-e") \
            else []
        return subprocess.run(["rpm", "--dbpath", self.db] + force + list(argv), stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, universal_newlines=True, timeout=120)

    def env(self, root):
        env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "QARVEL_CUSTOMER_KEY")}
        # The platform's packages, and ours installed beside them (the tools from their subpackage).
        env.update(PYTHONPATH=os.pathsep.join([self.platform, self.prefix]), PYTHONDONTWRITEBYTECODE="1",
                   BRENNIC_APPLIANCE_ROOT=root,
                   QARVEL_CUSTOMER_KEY=KEY)
        return env

    def relocated(self, package, prefix=None, licenses=None, bin=None):
        # Every folder the package may be moved from (its prefixes) moved into the test's folder: the
        # package folder first, then the licences' or the commands'.
        prefixes = subprocess.run(["rpm", "-qp", "--qf", "[%{PREFIXES}\n]", package], stdout=subprocess.PIPE,
                                  universal_newlines=True, check=True).stdout.split()
        self.assertIn(len(prefixes), (1, 2), prefixes)
        relocated = ["--relocate", prefixes[0] + "=" + (prefix or self.prefix)]
        for further in prefixes[1:]:
            into = (bin or self.bin) if further.endswith("/bin") else (licenses or self.licenses)
            relocated += ["--relocate", further + "=" + into]
        return relocated + [package]

    def front_end(self, root, *argv, **kwargs):
        return subprocess.Popen([sys.executable, "-c", FRONT_END, self.handlers] + list(argv), env=self.env(root),
                                cwd=self.tmp, **kwargs)

    def run_front_end(self, root, *argv):
        done = self.front_end(root, *argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        out = done.communicate(timeout=120)[0].decode()
        self.assertEqual(done.returncode, 0, out)
        return out

    def test_life_of_the_package(self):
        # Built clean, both ways: rpmlint finds nothing that its filter file does not explain.
        for release, out in self.lint.items():
            with self.subTest(release=release):
                self.assertRegex(out, r"4 packages and 1 specfiles checked; 0 errors, 0 warnings")
        # Asks nothing of the system but the C and C++ runtimes within the binary's floor.
        limits = check_symbols()
        requires = subprocess.run(["rpm", "-qp", "--requires", self.packages["1"]], stdout=subprocess.PIPE,
                                  universal_newlines=True, check=True).stdout.split("\n")
        for need in filter(None, requires):
            with self.subTest(need=need):
                if need.startswith("rpmlib(") or need == "rtld(GNU_HASH)":
                    continue
                # The platform's package that owns the folders it installs into.
                if need == "brennic-qarvel":
                    continue
                match = re.fullmatch(r"(\S+\.so\.\d+)\(([\w.]*)\)\(64bit\)", need)
                self.assertIsNotNone(match, need)
                self.assertIn(match.group(1), limits.LIBRARIES)
                if match.group(2):
                    self.assertIsNone(limits.version_offence(match.group(2)), need)

        self.install()
        self.upgrade_under_the_lock()
        self.write_bytecode()
        self.erase()

    def install(self):
        self.assertEqual(self.rpm("--initdb").returncode, 0)
        # Each package with its own relocations: rpm applies a transaction's to all its packages.
        for package in (self.packages["1"], self.tools["1"]):
            done = self.rpm("-i", "--nodeps", *self.relocated(package))
            self.assertEqual(done.returncode, 0, done.stdout)
        module = os.path.join(self.handlers, "agent.abi3.so")
        with open(module, "rb") as src:
            self.assertEqual(hashlib.sha256(src.read()).hexdigest(), self.checked["1"])
        self.assertEqual(sorted(os.listdir(self.handlers)), sorted(PACKAGED))
        self.assertEqual(os.stat(module).st_mode & 0o777, 0o755)
        self.assertEqual(os.listdir(self.licenses), ["{0}-{1}".format(NAME, self.version())])
        # The release build, stripped (its debug information in the debuginfo package), with its build id.
        sections = subprocess.run(["readelf", "-W", "-S", "-n", module], stdout=subprocess.PIPE,
                                  universal_newlines=True, check=True).stdout
        self.assertRegex(sections, r"Build ID: [0-9a-f]{40}")
        self.assertNotRegex(sections, r"\.symtab|\.debug_")
        # Its version is the front end's, both read from the VERSION file.
        from brennicadm.cli import VERSION
        self.assertEqual(self.version(), VERSION)
        interpreters = subprocess.run([os.path.join(support.REPO, "tools", "interpreters")], stdout=subprocess.PIPE,
                                      universal_newlines=True, check=True).stdout.split()
        for python in sorted({interpreters[0], interpreters[-1]}):
            with self.subTest(python=python):
                done = subprocess.run([python, "-c", IMPORT, self.handlers], env=self.env(self.tmp),
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True,
                                      timeout=120)
                self.assertEqual(done.stdout.splitlines(), [module, "False"])

    def upgrade_under_the_lock(self):
        root = os.path.join(self.tmp, "appliance")
        self.run_front_end(root, "sandbox", "create", root)
        # The dry run finds the module where the real run does.
        self.assertIn("exit with status 0", self.run_front_end(root, "agent", "install", "--configure-agent", "--dry-run"))
        self.run_front_end(root, "agent", "install", "--configure-agent")

        # An interactive uninstall holds the command lock at its prompt; an install waits behind it.
        first = self.front_end(root, "agent", "uninstall", "--interactive", stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.addCleanup(self.stop, first)
        first_out = Output(first.stdout)
        first_out.wait_for(PROMPT)
        second = self.front_end(root, "agent", "install", "--configure-agent", stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)
        self.addCleanup(self.stop, second)
        second_out = Output(second.stdout)
        second_out.wait_for(WAITING)

        for package in (self.packages["2"], self.tools["2"]):
            done = self.rpm("-U", "--nodeps", *self.relocated(package))
            self.assertEqual(done.returncode, 0, done.stdout)
        self.assertEqual(self.rpm("-q", NAME).stdout.strip(), os.path.basename(self.packages["2"])[:-len(".rpm")])
        with open(os.path.join(self.handlers, "agent.abi3.so"), "rb") as src:
            self.assertEqual(hashlib.sha256(src.read()).hexdigest(), self.checked["2"])

        first.stdin.write(b"yes\n")
        first.stdin.close()
        self.assertEqual(first.wait(timeout=120), 0, first_out.rest())
        self.assertIn("The monitoring agent was uninstalled successfully", first_out.rest())
        self.assertEqual(second.wait(timeout=120), 0, second_out.rest())
        self.assertIn("The monitoring agent was installed successfully", second_out.rest())
        # The install ran after the uninstall, not beside it: it left the agent installed and configured.
        with open(os.path.join(root, "var", "log", "qarvel", "qarvel.log")) as src:
            log = src.read()
        self.assertLess(log.rindex("uninstalled successfully"), log.rindex("was installed successfully"))
        self.assertTrue(os.path.isfile(os.path.join(root, "opt", "qarvel-agent", "etc", "agent.ini")))
        self.appliance = root

    def write_bytecode(self):
        # As on an appliance: the platform's interpreter (and the configuration manager's, another one)
        # import the installed tools and module with bytecode writing on.
        env = self.env(self.appliance)
        del env["PYTHONDONTWRITEBYTECODE"]
        interpreters = subprocess.run([os.path.join(support.REPO, "tools", "interpreters")], stdout=subprocess.PIPE,
                                      universal_newlines=True, check=True).stdout.split()
        for python in sorted({interpreters[0], interpreters[-1]}):
            done = subprocess.run([python, "-c", IMPORT + WRITE_BYTECODE, self.handlers], env=env, cwd=self.tmp,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True,
                                  timeout=120)
            self.assertEqual(done.returncode, 0, done.stdout)
            self.assertEqual(done.stdout.splitlines()[-1],
                             "{0} False".format(os.path.join(self.prefix, "qarvel_agent_tools", "__init__.py")))
        self.assertTrue(os.listdir(os.path.join(self.prefix, "qarvel_agent_tools", "__pycache__")))

    def erase(self):
        files = set(self.rpm("-ql", NAME).stdout.split())
        licenses = os.path.join(self.licenses, "{0}-{1}".format(NAME, self.version()))
        self.assertEqual(files, {os.path.join(self.handlers, name) for name in PACKAGED}
                         | {licenses, os.path.join(licenses, "LICENSE")})
        tools = set(self.rpm("-ql", TOOLS).stdout.split())
        before, agent_before = self.tree(self.prefix), self.tree(self.appliance)
        for package in (TOOLS, NAME):
            done = self.rpm("-e", "--nodeps", package)
            self.assertEqual(done.returncode, 0, done.stdout)
            self.assertNotEqual(self.rpm("-q", package).returncode, 0)
        # Nothing of ours is left, the bytecode that the interpreters wrote included: only the folders
        # that the platform's package owns.
        self.assertEqual(sorted(self.tree(self.prefix)), [os.path.join(self.prefix, "brennic"),
                                                          os.path.join(self.prefix, "brennic", "qarvel"),
                                                          self.handlers])
        self.assertEqual(self.tree(self.prefix), {path: entry for path, entry in before.items()
                                                  if path not in files | tools and "qarvel_agent_tools" not in path})
        self.assertEqual(self.tree(self.appliance), agent_before)
        self.assertEqual(os.listdir(self.licenses), [])

    def test_the_command_on_a_bare_platform(self):
        # The platform with exactly the names the module is given, our packages installed into its own
        # package folder (as on an appliance), the command relocated beside it, run by its interpreter.
        tmp = support.temp_dir(self)
        tree, root, bin = (os.path.join(tmp, name) for name in ("platform", "appliance", "bin"))
        os.mkdir(root)
        bare_platform.write(tree, root, agent_tools.ANSWERS)
        for name, text in (("QARVEL_TEMPLATE_FILE", agent_tools.TEMPLATE),
                           ("DEFAULT_AGENT_INSTALL_SCRIPT_URL", agent_tools.INSTALL_SCRIPT)):
            path = os.path.join(root, bare_platform.PATHS[name])
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as out:
                out.write(text)
        db = os.path.join(tmp, "rpmdb")
        self.assertEqual(self.rpm("--dbpath", db, "--initdb").returncode, 0)
        for package in (self.packages["1"], self.tools["1"]):
            done = self.rpm("--dbpath", db, "-i", "--nodeps",
                            *self.relocated(package, tree, os.path.join(tmp, "licenses"), bin))
            self.assertEqual(done.returncode, 0, done.stdout)
        env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "QARVEL_CUSTOMER_KEY")
               and not k.startswith("BRENNIC_")}
        env.update(PYTHONPATH=tree, PYTHONDONTWRITEBYTECODE="1", QARVEL_AGENT_PYTHON=sys.executable, BARE_ROOT=root,
                   BARE_CALLS=os.path.join(tmp, "calls"), BARE_ENTERPRISE="0")

        def command(*argv):
            return subprocess.run([os.path.join(bin, "qarvel-agent")] + list(argv), env=env, cwd=tmp,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=120)

        done = command("status", "--json")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(json.loads(done.stdout), {"installed": False, "configured": False, "kind": "default",
                                                   "unfinished": None, "unreadable": None, "locked": False,
                                                   "holder": None})
        # (argv, status, the dry run's last line)
        cases = [
            (["install", "--configure-agent", "--customer-key", KEY, "--dry-run", "--wait", "5"], 0,
             "and exit with status 0, changing the appliance"),
            (["refresh-config", "--force", "--dry-run"], 1, "and exit with status 1, changing nothing"),
            (["uninstall", "--dry-run"], 0, "and exit with status 0, changing nothing"),
        ]
        appliance = self.tree(root)
        for argv, status, last in cases:
            with self.subTest(argv=argv):
                done = command(*argv)
                self.assertEqual(done.returncode, status, done.stdout + done.stderr)
                self.assertEqual(done.stdout.splitlines()[-1], last)
                self.assertNotIn(KEY, done.stdout + done.stderr)
        self.assertEqual(self.tree(root), appliance)
        # A real run is the admin tool's; off an appliance, one line says what is missing.
        done = command("install", "--customer-key", KEY)
        self.assertEqual((done.returncode, done.stderr.splitlines()[-1]),
                         (2, "qarvel-agent: error: 'install' runs nothing for real: add --dry-run, or run the admin "
                             "tool's 'agent install'"))
        os.remove(os.path.join(root, bare_platform.PATHS["QARVEL_TEMPLATE_FILE"]))
        done = command("status")
        self.assertEqual(done.returncode, 2)
        self.assertRegex(done.stderr, r"^qarvel-agent: error: no monitoring package here \(its agent configuration "
                                      r"template \S+ is missing\), so this host is not an appliance\n$")

    def version(self):
        return subprocess.run(["rpm", "-qp", "--qf", "%{VERSION}", self.packages["1"]], stdout=subprocess.PIPE,
                              universal_newlines=True, check=True).stdout

    @staticmethod
    def stop(process):
        if process.poll() is None:
            process.kill()
        process.wait()
        for stream in (process.stdin, process.stdout):
            if stream is not None:
                stream.close()

    @staticmethod
    def tree(root):
        entries = {}
        for folder, folders, names in os.walk(root):
            for name in folders + names:
                path = os.path.join(folder, name)
                if os.path.isfile(path) and not os.path.islink(path):
                    with open(path, "rb") as src:
                        entries[path] = (os.lstat(path).st_mode, src.read())
                else:
                    entries[path] = (os.lstat(path).st_mode, None)
        return entries


if __name__ == "__main__":
    unittest.main()
