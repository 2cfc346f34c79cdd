"""The project's version has one record, the VERSION file: the front end names it, and the Ansible
collection's galaxy.yml, which YAML cannot make read another file, carries the same."""

from tests.python import support

import os
import re
import subprocess
import sys
import unittest


def recorded():
    with open(os.path.join(support.REPO, "VERSION")) as src:
        return re.search(r"^VERSION=(\S+)$", src.read(), re.M).group(1)


class Version(unittest.TestCase):

    def test_every_consumer_names_the_recorded_version(self):
        version = recorded()
        done = subprocess.run([sys.executable, "-m", "brennicadm", "--version"], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, universal_newlines=True, timeout=60)
        self.assertEqual(done.stdout.strip(), "brennicadm " + version)
        with open(os.path.join(support.REPO, "ansible", "ansible_collections", "brennic", "qarvel", "galaxy.yml")) as src:
            self.assertEqual(re.findall(r"^version: (\S+)$", src.read(), re.M), [version],
                             "galaxy.yml's version is not the VERSION file's")


if __name__ == "__main__":
    unittest.main()
