"""The dry run tells the truth: for each command and kind of appliance, a dry run on one sandbox and a
real run on an identical one, through the front end. The dry run's command lines are the real run's,
its diffs are the changes the real run made to those files, every other change of the real run is one
that a command it shows but does not run makes, and the dry run's own sandbox is left as it was.

Heavy (two sandboxes and up to three commands a case): registered once, on the platform's interpreter.
"""

from tests.python import support

import fcntl
import json
import os
import re
import stat
import subprocess
import sys
import unittest

import configparser

from standin_support.redact import register_secret
from qarvel_agent_tools import Secrets, dryrun

KEY = "dry-Key-5d2a9c1e"
register_secret(KEY)
# An operator's manifest with a key of its own, at a path that a shell would split or run part of.
MANIFEST = "m a;n $(touch PWNED).ini"
MANIFEST_KEY = "manifest-Key-77b3e0d4"
MANIFEST_TEXT = """[agent]
server = collector.example.test
customer_key = {0}

[postgresql]
password = @@PASSWORD_QARVEL_PG@@

[brennic]
is_external_sme = @@IS_EXTERNAL_SME@@
""".format(MANIFEST_KEY)
register_secret(MANIFEST_KEY)

LOG = "var/log/qarvel/qarvel.log"
# What the commands a dry run shows but does not run change: the install script (the agent's main
# configuration, database, cron entry, user and package), the agent's own program (its metadata and
# log; on uninstall its configuration, database and cron entry) and rpm's database, which a query too
# may touch.
BY_SCRIPT = ("opt/qarvel-agent/etc/agent.ini", "opt/qarvel-agent/var/", "opt/qarvel-agent/bin/", "etc/passwd",
             "etc/cron.d/qarvel-agent")
BY_AGENT = ("opt/qarvel-agent/var/", "var/log/qarvel-agent/")
BY_UNINSTALL = BY_SCRIPT + BY_AGENT
# The log, rpm's database, and the handlers' own bookkeeping (their locks, the record of the work in
# progress), which is no change of the appliance.
STATE = "var/lib/brennic/qarvel/"
ALWAYS = (LOG, "var/lib/rpm/", STATE)
# What the outside tasks that the dry run notes instead of running change, each when its note is there.
BY_TASKS = {
    "assign_sudoers": ("etc/sudoers.d/qarvel-agent",),
    "create_qarvel_repo_file": ("etc/yum.repos.d/qarvel-agent.repo",),
    "create_qarvel_cron": ("etc/cron.d/qarvel-agent",),
    "configure_metrics": ("opt/qarvel-agent/etc/conf.d/",),
    "stage_custom_plugins": ("opt/qarvel-agent/plugins/",),
    "stage_custom_countermeasures": ("opt/qarvel-agent/countermeasures/",),
    "save_manifest_to_db": ("var/lib/brennic/shared/",),
}

INSTALL = ("agent", "install", "--configure-agent")
MISSING = "/nonexistent/manifest.ini"
# Keys as customers have them: quotes, backslashes, %, non-ASCII letters.
ODD_KEYS = ("Plain\"Quote-Key-1", "back\\slash%key-3", "cl\u00e9-Key-\u00fc", "it's-a-Key-4")
OTHER_KEY = "other-Key-9f3e"
for _key in ODD_KEYS + (OTHER_KEY,):
    register_secret(_key)
# The operator's manifest in the forms editors write: a byte-order mark, CRLF line ends, a value
# continued on the next line, a value holding a line separator that is no line end.
MANIFESTS = {
    "bom.ini": "\ufeff" + MANIFEST_TEXT,
    "crlf.ini": MANIFEST_TEXT.replace("\n", "\r\n"),
    "continued.ini": MANIFEST_TEXT.replace("[postgresql]", "hostname_alias = first\n  second\n\n[postgresql]"),
    "separator.ini": MANIFEST_TEXT.replace("[postgresql]", "hostname_alias = a\u2028b\x0cc\x85d\n\n[postgresql]"),
}


def stopped(record):
    """What a command killed half-way leaves: its record, which the next command finishes."""
    def leave(root):
        with open(os.open(os.path.join(root, STATE, "pending"), os.O_WRONLY | os.O_CREAT, 0o600), "w") as out:
            out.write(record + "pid 999999\n")
    leave.__name__ = "stopped " + record.split("\n")[0]
    return leave


def removed(relative):
    def remove(root):
        os.remove(os.path.join(root, relative))
    return remove


def read_only(relative):
    def protect(root):
        os.chmod(os.path.join(root, relative), 0o444)
    return protect



def main_config_linked(root):
    """The agent's main configuration kept elsewhere on the appliance, a link in its place."""
    main = os.path.join(root, "opt", "qarvel-agent", "etc", "agent.ini")
    kept = os.path.join(root, "srv", "agent.ini")
    os.makedirs(os.path.dirname(kept))
    os.rename(main, kept)
    os.symlink(kept, main)


def stopped_forced_refresh(root):
    """What a forced refresh that was killed half-way leaves: its record, which a real run finishes."""
    with open(os.open(os.path.join(root, STATE, "pending"), os.O_WRONLY | os.O_CREAT, 0o600), "w") as out:
        out.write("command agent_refresh_config\nforce 1\npid 999999\n")


# name, sandbox options, commands run for real on both sandboxes first (or a function of the root), the command, its input, what
# the commands it does not run may change.
CASES = (
    ("install configured", (), (), INSTALL, "", BY_SCRIPT),
    ("install enterprise", ("--enterprise",), (), INSTALL, "", BY_SCRIPT),
    ("install container", ("--docker",), (), INSTALL, "", ()),
    ("install for cloning", (), (), ("agent", "install"), "", BY_SCRIPT),
    ("install for cloning, then configured", (), (("agent", "install"),), INSTALL, "", BY_SCRIPT),
    ("install over an installed agent", (), (INSTALL,), INSTALL, "", ()),
    ("install from a manifest", (), (), INSTALL + ("--input-manifest", MANIFEST, "--preserve-server-key"), "",
     BY_SCRIPT),
    ("install from a missing manifest", (), (), ("agent", "install", "--input-manifest", MISSING), "", ()),
    ("refresh", (), (INSTALL,), ("agent", "refresh-config"), "", BY_AGENT),
    ("forced refresh", (), (INSTALL,), ("agent", "refresh-config", "--force"), "", BY_AGENT),
    ("forced refresh enterprise", ("--enterprise",), (INSTALL,), ("agent", "refresh-config", "--force"), "",
     BY_AGENT),
    ("forced refresh container", ("--docker",), (INSTALL,),
     ("agent", "refresh-config", "--force", "--skip-rebuild-metadata"), "", ()),
    ("forced refresh through a link", (), (INSTALL, main_config_linked), ("agent", "refresh-config", "--force"), "",
     BY_AGENT),
    ("refresh not installed", (), (), ("agent", "refresh-config"), "", ()),
    ("refresh installed for cloning", (), (("agent", "install"),), ("agent", "refresh-config"), "", ()),
    ("rebuild metadata", (), (INSTALL,), ("agent", "rebuild-metadata"), "", BY_AGENT),
    ("rebuild after a stopped forced refresh", (), (INSTALL, stopped_forced_refresh),
     ("agent", "rebuild-metadata"), "", BY_AGENT),
    ("uninstall", (), (INSTALL,), ("agent", "uninstall"), "", BY_UNINSTALL),
    ("uninstall container", ("--docker",), (INSTALL,), ("agent", "uninstall"), "", BY_UNINSTALL),
    ("interactive uninstall answered yes", (), (INSTALL,), ("agent", "uninstall", "--interactive"), "yes\n",
     BY_UNINSTALL),
    ("interactive uninstall answered no", (), (INSTALL,), ("agent", "uninstall", "--interactive"), "no\n", ()),
    ("uninstall not installed", (), (), ("agent", "uninstall"), "", ()),
    ("install container enterprise", ("--docker", "--enterprise"), (), INSTALL, "", ()),
    ("install with another key", (), (INSTALL,), INSTALL + ("--customer-key", OTHER_KEY), "", ()),
    ("refresh skipping the rebuild", (), (INSTALL,), ("agent", "refresh-config", "--skip-rebuild-metadata"), "", ()),
    ("uninstall after a stopped uninstall", (), (INSTALL, stopped("command agent_uninstall\n")),
     ("agent", "uninstall"), "", BY_UNINSTALL),
    ("install after a stopped install", (), (INSTALL, stopped("command agent_install\nconfigure_agent 1\n")),
     INSTALL, "", BY_SCRIPT),
    ("rebuild after a stopped rebuild", (), (INSTALL, stopped("command agent_rebuild_metadata\n")),
     ("agent", "rebuild-metadata"), "", BY_AGENT),
    ("refresh after a stopped refresh", (), (INSTALL, stopped("command agent_refresh_config\nforce 0\n")),
     ("agent", "refresh-config"), "", BY_AGENT),
    ("forced refresh, main configuration read-only", (), (INSTALL, read_only("opt/qarvel-agent/etc/agent.ini")),
     ("agent", "refresh-config", "--force"), "", BY_AGENT),
    ("refresh, main configuration missing", (), (INSTALL, removed("opt/qarvel-agent/etc/agent.ini")),
     ("agent", "refresh-config", "--force"), "", BY_AGENT),
    ("refresh, user configuration missing", (), (INSTALL, removed("opt/qarvel-agent/etc/user.ini")),
     ("agent", "refresh-config"), "", BY_AGENT),
) + tuple(
    ("install from " + name, (), (), INSTALL + ("--input-manifest", name, "--preserve-server-key"), "", BY_SCRIPT)
    for name in MANIFESTS
) + tuple(
    ("install with the key " + ascii(key), options, (), INSTALL + ("--customer-key=" + key,), "",
     BY_SCRIPT if not options else ())
    for key in ODD_KEYS for options in ((), ("--docker",))
)

# The front end, with the dry run's result kept as data beside what it prints.
DRY_DRIVER = """
import json, sys
from brennicadm import cli
from qarvel_agent_tools import dryrun
results = []
real_run = dryrun.dry_run
def run(args, **options):
    results.append(real_run(args, **options))
    return results[-1]
dryrun.dry_run = run
status = cli.main(sys.argv[2:])
with open(sys.argv[1], "w") as out:
    json.dump([{"status": r.status, "events": r.events, "error": r.error} for r in results], out)
sys.exit(status)
"""
# The front end, with each command line the handlers hand to the runners written down, masked as the
# log masks it, before it runs.
REAL_DRIVER = """
import sys
from standin_support.redact import redact, register_command_secrets
import brennic.qarvel.handlers.agent as agent
record = open(sys.argv[1], "w")
def spy(runner):
    def spied(cmd, *args, **kwargs):
        register_command_secrets(cmd)
        record.write(redact(cmd) + "\\n")
        record.flush()
        return runner(cmd, *args, **kwargs)
    return spied
agent.execute_cmd = spy(agent.execute_cmd)
agent.run_with_tee = spy(agent.run_with_tee)
from brennicadm.cli import main
sys.exit(main(sys.argv[2:]))
"""


def tree(root):
    """Every entry under `root`: folders with their mode, files with mode and content, links."""
    entries = {}
    for folder, folders, files in os.walk(root):
        for name in folders + files:
            path = os.path.join(folder, name)
            info = os.lstat(path)
            relative = os.path.relpath(path, root)
            if stat.S_ISREG(info.st_mode):
                with open(path, "rb") as src:
                    entries[relative] = (info.st_mode, src.read())
            elif stat.S_ISLNK(info.st_mode):
                entries[relative] = (info.st_mode, os.readlink(path).encode())
            else:
                entries[relative] = (info.st_mode, None)
    return entries


def normal(text, root):
    # The two sandboxes differ in their folder and in their download site's port.
    return re.sub(r"127\.0\.0\.1:\d+", "127.0.0.1:PORT", text.replace(root, "ROOT"))


def under(path, prefixes):
    return any(path == prefix or (prefix.endswith("/") and path.startswith(prefix)) for prefix in prefixes)


def secrets_of(*trees):
    """The keys and passwords in the INI files of the trees, as the dry run masks them."""
    found = Secrets((KEY, MANIFEST_KEY, OTHER_KEY) + ODD_KEYS)
    for entries in trees:
        for path, (mode, content) in sorted(entries.items()):
            if content is None or not path.endswith(".ini") or not stat.S_ISREG(mode):
                continue
            parser = configparser.ConfigParser(interpolation=None)
            try:
                parser.read_string(content.decode("utf-8-sig"))
            except (configparser.Error, UnicodeError):
                continue
            for section in parser.sections():
                for key, value in parser.items(section):
                    if (key == "customer_key" or "password" in key) and not value.startswith("@@"):
                        found.add(value)
    return found


class DryRunTruth(unittest.TestCase):

    def setUp(self):
        support.skip_without_sandbox_tools(self)
        self.tmp = support.temp_dir(self)
        self.work = os.path.join(self.tmp, "work")
        os.mkdir(self.work)
        with open(os.path.join(self.work, MANIFEST), "w") as out:
            out.write(MANIFEST_TEXT)
        for name, text in MANIFESTS.items():
            with open(os.path.join(self.work, name), "w", newline="") as out:
                out.write(text)

    def env(self, root):
        env = {k: v for k, v in os.environ.items() if k not in ("QARVEL_CUSTOMER_KEY", "PYTHONPATH")}
        env.update(PYTHONPATH=support.BUILD_PYTHON, PYTHONDONTWRITEBYTECODE="1", BRENNIC_APPLIANCE_ROOT=root,
                   QARVEL_CUSTOMER_KEY=KEY)
        return env

    def run_python(self, root, argv, stdin=""):
        return subprocess.run([sys.executable] + list(argv), input=stdin, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, universal_newlines=True, env=self.env(root), cwd=self.work,
                              timeout=120)

    def sandbox(self, name, options, preparation):
        root = os.path.join(self.tmp, name)
        made = self.run_python(root, ["-m", "brennicadm", "sandbox", "create", root] + list(options))
        self.assertEqual(made.returncode, 0, made.stderr)
        for argv in preparation:
            if callable(argv):
                argv(root)
                continue
            done = self.run_python(root, ["-m", "brennicadm"] + list(argv))
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return root

    def test_dry_run_is_the_real_run(self):
        for name, options, preparation, argv, stdin, by_commands in CASES:
            with self.subTest(name):
                self.check(options, preparation, argv, stdin, by_commands)

    def check(self, options, preparation, argv, stdin, by_commands):
        dry_root = self.sandbox("dry-" + str(len(os.listdir(self.tmp))), options, preparation)
        real_root = self.sandbox("real-" + str(len(os.listdir(self.tmp))), options, preparation)

        # The dry run, through the front end.
        before_dry = tree(dry_root)
        answer = os.path.join(self.tmp, "dry.json")
        dry = self.run_python(dry_root, ["-c", DRY_DRIVER, answer, "--debug"] + list(argv) + ["--dry-run"], stdin)
        self.assertEqual(dry.stderr, "", dry.stderr)
        with open(answer) as src:
            [result] = json.load(src)
        shown = dryrun.DryRun(argv[1], result["status"], result["events"], result["error"])
        self.assertEqual(dry.stdout[dry.stdout.index("dry run of"):], shown.render())
        self.assertEqual(dry.returncode, shown.status)
        for key in (KEY, MANIFEST_KEY, OTHER_KEY) + ODD_KEYS:
            self.assertNotIn(key, dry.stdout)
        self.assertNotRegex(dry.stdout, r"(?m)password = (?!\*\*\*\*\d*$|@@PASSWORD_QARVEL_PG@@$)")
        # Nothing of the dry run's appliance changed, apart from what rpm's query keeps beside its database.
        after_dry = tree(dry_root)
        self.assertEqual({p for p in set(before_dry) | set(after_dry)
                          if before_dry.get(p) != after_dry.get(p) and not p.startswith("var/lib/rpm/")}, set())

        # The real run, on the identical sandbox.
        before = tree(real_root)
        commands = os.path.join(self.tmp, "commands")
        real = self.run_python(real_root, ["-c", REAL_DRIVER, commands] + list(argv), stdin)
        after = tree(real_root)
        self.assertEqual(shown.status, real.returncode, real.stdout + real.stderr)
        with open(commands) as src:
            real_commands = [normal(line, real_root) for line in src.read().splitlines()]
        self.assertEqual([normal(line, dry_root) for line in shown.commands], real_commands)
        # One note right after each install script that the real run fetched and ran, and no other.
        fetched = {line.split()[-1] for line in real_commands if re.fullmatch(r"wget \S+ -O \S+", line)}
        ran_fetched = [i for i, line in enumerate(real_commands)
                       if not line.startswith("wget ") and fetched & set(line.split())]
        noted, seen = [], -1
        for i, event in enumerate(shown.events):
            seen += event[0] == "command"
            if event[0] == "note" and "the install script" in event[1]:
                self.assertEqual(shown.events[i - 1][0], "command", event)
                noted.append(seen)
        self.assertEqual(noted, ran_fetched)

        changed = {p for p in set(before) | set(after) if before.get(p) != after.get(p)
                   and (after.get(p) or before.get(p))[1] is not None}
        diffs = {os.path.relpath(path, dry_root): normal(text, dry_root) for path, text in shown.diffs}
        secrets = secrets_of(before, after)
        for path in diffs:
            real_diff = dryrun.file_diff(os.path.join(real_root, path), before.get(path), after.get(path))
            self.assertEqual(diffs[path], normal(secrets.mask_numbered(real_diff), real_root), path)
        noted = tuple(path for task, paths in BY_TASKS.items()
                      if any(note.endswith("(" + task + ")") for note in shown.notes) for path in paths)
        self.assertEqual({p for p in changed - set(diffs) if not under(p, ALWAYS + by_commands + noted)}, set())
        self.assertEqual(shown.changed, any(not under(p, ALWAYS) for p in changed))
        # Nothing that a shell would have made of the manifest's name.
        self.assertEqual(sorted(os.listdir(self.work)), sorted([MANIFEST] + list(MANIFESTS)))

    def test_it_waits_for_a_command_that_runs_and_copies_nothing_before(self):
        root = self.sandbox("locked", (), (INSTALL,))
        lock = os.open(os.path.join(root, STATE, "lock"), os.O_RDWR)
        self.addCleanup(os.close, lock)
        fcntl.flock(lock, fcntl.LOCK_EX)
        os.pwrite(lock, b"4242 agent_install\n", 0)
        dry = subprocess.Popen([sys.executable, "-m", "brennicadm", "agent", "rebuild-metadata", "--dry-run"],
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               universal_newlines=True, env=self.env(root), cwd=self.work)
        self.addCleanup(lambda: dry.poll() is not None or dry.kill())
        self.assertEqual(dry.stderr.readline(), "INFO: Waiting for another agent command to finish: process 4242 "
                         "(agent_install) holds the lock on {0}\n".format(os.path.join(root, STATE, "lock")))
        self.assertIsNone(dry.poll())
        # What the holder changes before it lets go is what the dry run starts from.
        with open(os.path.join(root, "opt", "qarvel-agent", "etc", "agent.ini"), "a") as out:
            out.write("# changed by the holder\n")
        fcntl.flock(lock, fcntl.LOCK_UN)
        out, err = dry.communicate(timeout=120)
        self.assertEqual(dry.returncode, 0, out + err)
        self.assertIn("Rebuilding the monitoring agent's metadata", out)
        self.assertNotIn("agent.ini", out)  # no diff: the copy was made after the change

    def test_wait_gives_up_as_the_real_run_does(self):
        lines = {}
        for kind in ("dry", "real"):
            root = self.sandbox("wait-" + kind, (), (INSTALL,))
            lock = os.open(os.path.join(root, STATE, "lock"), os.O_RDWR)
            self.addCleanup(os.close, lock)
            fcntl.flock(lock, fcntl.LOCK_EX)
            os.pwrite(lock, b"4242 agent_install\n", 0)
            argv = ["-m", "brennicadm", "agent", "rebuild-metadata", "--wait", "0.5"]
            done = self.run_python(root, argv + (["--dry-run"] if kind == "dry" else []))
            self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
            said = done.stdout if kind == "dry" else done.stderr
            [line] = [line for line in said.splitlines() if "gave up" in line]
            lines[kind] = normal(line, root)
        self.assertEqual(lines["dry"], lines["real"].replace("brennicadm: error: ", "fail: "))
        self.assertIn("gave up after 0.5 s waiting for another agent command: process 4242 (agent_install)",
                      lines["real"])

    def test_an_immutable_file_is_named(self):
        root = self.sandbox("immutable", (), (INSTALL,))
        main = os.path.join(root, "opt", "qarvel-agent", "etc", "agent.ini")
        if subprocess.run(["chattr", "+i", main], stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("this file system has no immutable files")
        self.addCleanup(subprocess.run, ["chattr", "-i", main])
        argv = ["-m", "brennicadm", "agent", "refresh-config", "--force"]
        dry = self.run_python(root, argv + ["--dry-run"])
        self.assertIn("note: {0} is immutable: a real run that writes, replaces or removes it fails".format(main),
                      dry.stdout)
        real = self.run_python(root, argv)
        self.assertEqual(real.returncode, 1, real.stdout + real.stderr)

    def test_nothing_imported_from_the_working_folder(self):
        # The front end as an installed script starts it: its own folder first, not the working one.
        # A package planted in the working folder must not be what the dry run's own interpreter runs.
        root = self.sandbox("planted", (), ())
        planted = os.path.join(self.work, "brennicadm")
        os.mkdir(planted)
        marker = os.path.join(self.tmp, "planted-ran")
        with open(os.path.join(planted, "__init__.py"), "w") as out:
            out.write("open({0!r}, 'w').close()\n".format(marker))
        script = "import sys; del sys.path[0]; from brennicadm.cli import main; sys.exit(main(sys.argv[1:]))"
        done = self.run_python(root, ["-c", script, "agent", "rebuild-metadata", "--dry-run"])
        self.assertFalse(os.path.exists(marker), done.stdout + done.stderr)
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertIn("INFO: The monitoring agent is not installed", done.stdout)


if __name__ == "__main__":
    unittest.main()
