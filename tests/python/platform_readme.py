"""The README's "try it by hand" block, run as a newcomer runs it: verbatim, from the root of a fresh
clone of the repository, in bash. Everything it makes, the clone's build and the sandbox among them,
stays in the test's own temporary folder (TMPDIR points there).

Heavy (a build of its own): registered once, on the platform's interpreter.
"""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
KEY = "try-it-by-hand-key"


def block():
    with open(os.path.join(REPO, "README.md")) as src:
        readme = src.read()
    section = readme.split("\n## Try it by hand\n", 1)[1].split("\n## ", 1)[0]
    return re.search(r"```sh\n(.*?)```", section, re.S).group(1)


class TryItByHand(unittest.TestCase):

    def setUp(self):
        for tool in ("git", "rpm", "rpmbuild", "wget", "openssl"):
            if shutil.which(tool) is None and not os.environ.get("CI"):
                self.skipTest("the block needs {0}".format(tool))
        if not os.path.exists(os.path.join(REPO, ".git")):
            self.skipTest("a fresh clone needs a git checkout")
        self.tmp = tempfile.mkdtemp(prefix="agent-test-readme-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def test_the_block_runs_verbatim_on_a_fresh_clone(self):
        clone = os.path.join(self.tmp, "clone")
        subprocess.run(["git", "clone", "-q", REPO, clone], check=True, timeout=120)
        scratch = os.path.join(self.tmp, "tmp")
        os.mkdir(scratch)
        # A newcomer's shell: none of the test run's own settings, temporary files in the test's folder.
        env = {k: v for k, v in os.environ.items()
               if k not in ("PYTHONPATH", "BRENNIC_APPLIANCE_ROOT", "BRENNIC_SANDBOX_CACHE", "QARVEL_CUSTOMER_KEY",
                            "MAKEFLAGS", "MFLAGS", "MAKELEVEL", "V", "AGENT_BUILD_DIR", "PYTHONDONTWRITEBYTECODE")}
        env.update(TMPDIR=scratch, JOBS="4")
        done = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", block()], cwd=clone, env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True, timeout=900)
        self.assertEqual(done.returncode, 0, done.stdout)
        out = done.stdout
        self.assertIn("The monitoring agent was installed successfully", out)
        # show-details: the settings as loaded, with the key given.
        self.assertRegex(out, r'"customer_key": "{0}"'.format(KEY))
        self.assertIn("The monitoring agent was uninstalled successfully", out)
        # The block cleans up after itself: only the sandboxes' package cache stays in the temporary folder.
        self.assertEqual([name for name in os.listdir(scratch) if not name.startswith("brennic-sandbox-cache-")], [])


if __name__ == "__main__":
    unittest.main()
