"""The module against a hostile machine: paths that a shell would split or run, fetched scripts in
places that others can write, and several commands at once."""

from tests.python import support

import json
import os
import subprocess
import sys
import types
import unittest

agent = support.agent

# A root folder that a shell would split, run and glob, were it joined unquoted.
HOSTILE = "root dir; touch PWNED $(touch SUBST) 'q' *"


class Programs:
    """Programs named as the system tools that append their name and arguments to a log, one JSON
    line a run, and the runner that hands command lines to a real /bin/sh whose PATH holds only them."""

    def __init__(self, test, names):
        self.cwd = support.temp_dir(test)
        self.root = os.path.join(self.cwd, HOSTILE)
        self.bin = os.path.join(self.root, "bin")
        os.makedirs(self.bin)
        self.log = os.path.join(self.cwd, "argv.log")
        for name in names:
            with open(os.path.join(self.bin, name), "w") as f:
                f.write("#!%s\nimport json, os, sys\nwith open(%r, 'a') as f:\n"
                        "    f.write(json.dumps([os.path.basename(sys.argv[0])] + sys.argv[1:]) + '\\n')\n"
                        % (sys.executable, self.log))
            os.chmod(os.path.join(self.bin, name), 0o755)

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def run(self, cmd, *args, **kwargs):
        subprocess.run(["/bin/sh", "-c", cmd], env={"PATH": self.bin}, cwd=self.cwd, check=True)

    def runs(self):
        with open(self.log) as f:
            return [json.loads(line) for line in f]


class Settings:
    def __init__(self, values):
        self.values = values

    def get(self, section, key=None):
        return self.values.get(key)


class HostilePaths(unittest.TestCase):

    def test_every_path_and_location_reaches_its_program_as_one_word(self):
        p = Programs(self, ["sed", "cp", "wget", "rm", "bash", "python3", "sudo", "rpm", "userdel"])
        tmp = p.path("tmp")
        script = tmp + "/qarvel_agent_install.sh"
        installed = types.SimpleNamespace(interactive=False)
        cases = [
            ("sed on a file named like an option", lambda: agent.cleanup_manifest_file("-i.ini", True),
             [["sed", "-i", "s/^\\s*aggregator_url *=.*$//g", "./-i.ini"],
              ["sed", "-i", "s/^\\s*version *=.*$//g", "./-i.ini"]]),
            ("sed on a hostile path", lambda: agent.cleanup_manifest_file(p.path("user.ini"), True),
             [["sed", "-i", "s/^\\s*aggregator_url *=.*$//g", p.path("user.ini")],
              ["sed", "-i", "s/^\\s*version *=.*$//g", p.path("user.ini")]]),
            ("download and run", lambda: agent.install_rpm("KEY"),
             [["wget", "https://host:8443/a%20b/x.sh?v=1;touch PWNED", "-O", script],
              ["bash", script, "--customer-key", "KEY"]]),
            ("copy and run", lambda: self.with_location(p.path("x.sh"), lambda: agent.install_rpm("KEY")),
             [["cp", p.path("x.sh"), script], ["bash", script, "--customer-key", "KEY"]]),
            ("remove before cloning", agent.cleanup_for_cloning_vm,
             [["rm", "-f", p.path("db"), p.path("agent.ini"), p.path("cron")]]),
            ("uninstall", lambda: agent.agent_uninstall(installed),
             [["python3", p.path("agent.py"), "--uninstall", "--remove-instance"], ["rpm", "-e", "--noscripts", "agent"],
              ["userdel", "-r", "qarvel"]]),
            ("rebuild metadata", lambda: agent.agent_rebuild_metadata(None),
             [["sudo", "-u", "qarvel", p.path("bin", "python3"), p.path("agent.py"), "--rebuild-metadata"]]),
        ]
        world = dict(
            execute_cmd=p.run, run_with_tee=p.run, create_temp_dir=lambda path: None, cleanup_temp_dir=lambda path: None,
            TMP_DIR=tmp, EXE_BASH=p.path("bin", "bash"), EXE_PYTHON=p.path("bin", "python3"),
            QARVEL_AGENT_PY=p.path("agent.py"), QARVEL_DB_FILE=p.path("db"), QARVEL_CONFIG_FILE=p.path("agent.ini"),
            QARVEL_CRON=p.path("cron"), RPM_NAME="agent", QARVEL_USER="qarvel",
            is_agent_installed=lambda: True, is_agent_configured=lambda: True,
            qarvel_config=Settings({"download_url": "https://host:8443/a%20b/x.sh?v=1;touch PWNED"}),
            CONFIG_KEY_AGGR_URL="aggregator_url", CONFIG_KEY_VERSION="version",
            logger=support.Calls().logger())
        for name, run, expected in cases:
            with self.subTest(name):
                if os.path.exists(p.log):
                    os.remove(p.log)
                with support.patched(**world):
                    run()
                self.assertEqual(p.runs(), expected)
                self.assertEqual(sorted(os.listdir(p.cwd)), ["argv.log", HOSTILE])

    def with_location(self, location, run):
        with support.patched(qarvel_config=Settings({"download_url": location})):
            run()


if __name__ == "__main__":
    unittest.main()
