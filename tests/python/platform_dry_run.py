"""The dry run tells the truth: for each command and kind of appliance, a dry run on one sandbox and a
real run on an identical one, through the front end. The dry run's command lines are the real run's,
its diffs are the changes the real run made to those files, every other change of the real run is one
that a command it shows but does not run makes, and the dry run's own sandbox is left as it was.

Heavy (two sandboxes and up to three commands a case): registered once, on the platform's interpreter.
"""

from tests.python import support

import json
import os
import re
import stat
import subprocess
import sys
import unittest

from brennic.commonlibs.redact import redact, register_secret
from brennicadm import dryrun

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
ALWAYS = (LOG, "var/lib/rpm/")

INSTALL = ("agent", "install", "--configure-agent")
MISSING = "/nonexistent/manifest.ini"



def main_config_linked(root):
    """The agent's main configuration kept elsewhere on the appliance, a link in its place."""
    main = os.path.join(root, "opt", "qarvel-agent", "etc", "agent.ini")
    kept = os.path.join(root, "srv", "agent.ini")
    os.makedirs(os.path.dirname(kept))
    os.rename(main, kept)
    os.symlink(kept, main)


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
    ("uninstall", (), (INSTALL,), ("agent", "uninstall"), "", BY_UNINSTALL),
    ("uninstall container", ("--docker",), (INSTALL,), ("agent", "uninstall"), "", BY_UNINSTALL),
    ("interactive uninstall answered yes", (), (INSTALL,), ("agent", "uninstall", "--interactive"), "yes\n",
     BY_UNINSTALL),
    ("interactive uninstall answered no", (), (INSTALL,), ("agent", "uninstall", "--interactive"), "no\n", ()),
    ("uninstall not installed", (), (), ("agent", "uninstall"), "", ()),
)

# The front end, with the dry run's result kept as data beside what it prints.
DRY_DRIVER = """
import json, sys
from brennicadm import cli, dryrun
results = []
real_run = dryrun.run
def run(command, args):
    results.append(real_run(command, args))
    return results[-1]
dryrun.run = run
status = cli.main(sys.argv[2:])
with open(sys.argv[1], "w") as out:
    json.dump([{"status": r.status, "events": r.events, "error": r.error} for r in results], out)
sys.exit(status)
"""
# The front end, with each command line the handlers hand to the runners written down, masked as the
# log masks it, before it runs.
REAL_DRIVER = """
import sys
from brennic.commonlibs.redact import redact, register_command_secrets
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


class DryRunTruth(unittest.TestCase):

    def setUp(self):
        support.skip_without_sandbox_tools(self)
        self.tmp = support.temp_dir(self)
        self.work = os.path.join(self.tmp, "work")
        os.mkdir(self.work)
        with open(os.path.join(self.work, MANIFEST), "w") as out:
            out.write(MANIFEST_TEXT)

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
        self.assertNotIn(KEY, dry.stdout)
        self.assertNotIn(MANIFEST_KEY, dry.stdout)
        self.assertNotRegex(dry.stdout, r"(?m)password = (?!\*\*\*\*$)")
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
            if event[0] == "note":
                self.assertEqual(shown.events[i - 1][0], "command", event)
                noted.append(seen)
        self.assertEqual(noted, ran_fetched)

        changed = {p for p in set(before) | set(after) if before.get(p) != after.get(p)
                   and (after.get(p) or before.get(p))[1] is not None}
        diffs = {os.path.relpath(path, dry_root): normal(text, dry_root) for path, text in shown.diffs}
        for path in diffs:
            real_diff = dryrun.file_diff(os.path.join(real_root, path), before.get(path), after.get(path))
            self.assertEqual(diffs[path], normal(redact(real_diff), real_root), path)
        self.assertEqual({p for p in changed - set(diffs) if not under(p, ALWAYS + by_commands)}, set())
        self.assertEqual(shown.changed, any(not under(p, ALWAYS) for p in changed))
        # Nothing that a shell would have made of the manifest's name.
        self.assertEqual(os.listdir(self.work), [MANIFEST])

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
