"""Several agent commands at once on one sandbox appliance, through the front end: what an operator
running commands side by side, or a cron entry meeting an operator, would do.

The full rounds run under the first interpreter that the test command finds (the platform's 3.9 where
there is one), a few elsewhere, as the suite runs under every interpreter at once; AGENT_CONCURRENCY_ROUNDS,
when set, is the number of rounds of each case under every interpreter.
"""

from tests.python import support
from tests.python import test_end_to_end as e2e

import json
import os
import re
import subprocess
import sys
import textwrap
import unittest

FQDN = "box.concurrency.test"


def _first_interpreter():
    found = subprocess.run([os.path.join(support.REPO, "tools", "interpreters")], stdout=subprocess.PIPE,
                           universal_newlines=True).stdout.split()
    return bool(found) and os.path.realpath(found[0]) == os.path.realpath(sys.executable)


FULL_ROUNDS = _first_interpreter()


def rounds(full, few):
    return int(os.environ.get("AGENT_CONCURRENCY_ROUNDS") or (full if FULL_ROUNDS else few))


# update_config in a process of its own, as fast as it can, until told to stop; prints what it wrote.
WRITER = """
import json, os, sys
import brennic.qarvel.handlers.agent as agent
file, name, stop = sys.argv[1:]
written = {}
while not os.path.exists(stop):
    key = "{0}_{1}".format(name, len(written))
    agent.update_config("brennic", key, "value of " + key, file)
    written[key] = "value of " + key
print(json.dumps(written))
"""


class ConcurrentCommands(e2e.SandboxCase):

    def start(self, argv, key=None):
        return subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                universal_newlines=True, env=self.env(key), cwd=self.work)

    def front_ends(self, argvs, keys=None):
        """Runs the front end with each argument list at the same time; returns (status, stdout, stderr)
        of each, in order."""
        keys = keys or [None] * len(argvs)
        procs = [self.start([sys.executable, "-m", "brennicadm"] + list(argv), key)
                 for argv, key in zip(argvs, keys)]
        results = []
        for proc in procs:
            out, err = proc.communicate(timeout=120)
            results.append((proc.returncode, out, err))
            self.shown += [out, err]
        return results

    def assert_all_ok(self, results):
        for status, out, err in results:
            self.assertEqual(status, 0, out + err)
            self.assertNotIn("Traceback", err)

    def assert_refreshed(self, agent_section, password):
        self.assertEqual(re.findall(r"@@\w*@@", self.read(e2e.MAIN)), [])
        main = self.ini(e2e.MAIN)
        self.assertEqual(dict(main["agent"]), agent_section)
        self.assertEqual(main["postgresql"]["password"], password)
        self.assertEqual(main["postgresql"]["port"], "5432")
        self.assertEqual(main["brennic"]["is_external_sme"], "false")
        self.assertEqual(main["nginx"]["console_url"], "https://" + FQDN)
        return main

    def installed_enterprise(self):
        self.make_sandbox("--enterprise", "--fqdn", FQDN)
        self.ok("agent", "install", "--configure-agent", key=e2e.KEY)
        main = self.ini(e2e.MAIN)
        return dict(main["agent"]), main["postgresql"]["password"]

    def test_six_forced_refreshes_at_once(self):
        agent_section, password = self.installed_enterprise()
        for round_number in range(rounds(20, 4)):
            with self.subTest(round=round_number):
                support.agent.update_config("postgresql", "port", "9999", self.path(e2e.MAIN))  # for them to reset
                results = self.front_ends([("agent", "refresh-config", "--force")] * 6)
                self.assert_all_ok(results)
                self.assert_refreshed(agent_section, password)

    def test_module_writers_beside_refreshes(self):
        agent_section, password = self.installed_enterprise()
        stop = os.path.join(self.tmp, "stop")
        writers = [self.start([sys.executable, "-c", textwrap.dedent(WRITER), self.path(e2e.MAIN), name, stop])
                   for name in ("first", "second", "third")]
        try:
            for round_number in range(rounds(20, 4)):
                with self.subTest(round=round_number):
                    self.assert_all_ok(self.front_ends([("agent", "refresh-config", "--force")]))
                    self.assert_refreshed(agent_section, password)
        finally:
            with open(stop, "w"):
                pass
            outputs = [writer.communicate(timeout=120) for writer in writers]
        written = {}
        for writer, (out, err) in zip(writers, outputs):
            self.assertEqual(writer.returncode, 0, err)
            written.update(json.loads(out))
        self.assertGreater(len(written), 3)
        main = self.assert_refreshed(agent_section, password)
        lost = [key for key, value in written.items() if main["brennic"].get(key) != value]
        self.assertEqual(len(lost), 0, "updates lost: {0} of {1}, e.g. {2}".format(len(lost), len(written), lost[:5]))

    def test_four_installs_at_once(self):
        for round_number in range(rounds(5, 2)):
            with self.subTest(round=round_number):
                self.make_sandbox("--enterprise")
                keys = ["{0}-{1}".format(e2e.KEY, n) for n in range(4)]
                results = self.front_ends([("agent", "install", "--configure-agent")] * 4, keys)
                self.assert_all_ok(results)
                installed = [key for key, (_, _, err) in zip(keys, results) if e2e.SUCCESS in err]
                self.assertEqual(len(installed), 1, [err for _, _, err in results])
                found = sum("already installed" in err for _, _, err in results)
                self.assertEqual(found, 3)
                self.assertEqual(self.ini(e2e.MAIN)["agent"]["customer_key"], installed[0])
                self.assert_absent(e2e.FETCHED_DIR)


if __name__ == "__main__":
    unittest.main()
