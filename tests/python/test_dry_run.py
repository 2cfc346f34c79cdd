"""The dry run's own safeguards: which recorded commands may run on the scratch copy, and the diffs it
shows. That it tells the truth about real runs is proved on sandboxes (platform_dry_run)."""

from tests.python import support

import os
import subprocess
import types
import unittest

import argparse

from qarvel_agent_tools import Secrets, dryrun


class OnScratch(unittest.TestCase):
    """A recorded command runs only when it is a file tool writing inside the scratch copy, and the
    shell would hand it exactly the words the dry run sees: anything else could reach the appliance."""

    def setUp(self):
        tmp = support.temp_dir(self)
        self.scratch = os.path.join(tmp, "root")
        os.makedirs(os.path.join(self.scratch, "etc"))
        outside = os.path.join(tmp, "outside")
        os.mkdir(outside)
        os.symlink(outside, os.path.join(self.scratch, "etc", "link"))
        child = types.SimpleNamespace(scratch=dryrun._Scratch(self.scratch), events=[], secrets=Secrets())
        self.runner = dryrun._Runner(child, self.scratch + "/tmp/x")

    def test_commands(self):
        s = self.scratch
        cases = (
            ("cp /etc/hosts {0}/etc/user.ini", True),
            ("cp 'in dir ; $(x)/m.ini' {0}/etc/user.ini", True),
            ('sed -i "s/^\\s*server *=.*$"//g {0}/etc/user.ini', True),
            ("rm -f {0}/a {0}/b", True),
            ("wget https://127.0.0.1:1/s.sh -O {0}/tmp/x/s.sh", True),
            # Writes outside the copy, or through a link out of it.
            ("cp {0}/etc/user.ini /etc/user.ini", False),
            ("rm -f {0}/a /etc/b", False),
            ("cp /etc/hosts {0}/etc/link/user.ini", False),
            ("cp /etc/hosts {0}/../outside/user.ini", False),
            ("wget https://127.0.0.1:1/s.sh -O /tmp/s.sh", False),
            ("wget https://127.0.0.1:1/s.sh", False),
            # Not the tools or the options the handlers use.
            ("sed 's/a/b/' {0}/etc/user.ini", False),
            ("rm -rf {0}/a", False),
            ("cp -t /etc {0}/a {0}/b", False),
            ("/bin/bash {0}/tmp/x/s.sh --customer-key KEY", False),
            # The shell would run more, or other words, than the ones seen.
            ("cp /etc/hosts {0}/a; rm -f /etc/b", False),
            ("cp /etc/hosts {0}/a && touch /etc/b", False),
            ("cp /etc/hosts {0}/$(touch /etc/b)", False),
            ('cp /etc/hosts "{0}/`touch /etc/b`"', False),
            ('cp /etc/hosts "{0}/$HOME"', False),
            ("cp /etc/hosts {0}/*", False),
            ("cp /etc/hosts {0}/a #", False),
            ("cp /etc/hosts '{0}/a", False),
        )
        for template, expected in cases:
            cmd = template.format(s)
            with self.subTest(cmd=cmd):
                words = dryrun._simple_words(cmd)
                self.assertEqual(words is not None and self.runner._on_scratch(words), expected)

    def test_words_are_the_shells(self):
        # Where the dry run runs a command without a shell, the words must be those sh would pass.
        for cmd in ("cp 'a b' \"c'd\" e\\ f", 'sed -i "s/^\\s*x *=.*$"//g f', "rm -f 'in dir ; $(x)'"):
            with self.subTest(cmd=cmd):
                shell = subprocess.run(["/bin/sh", "-c", "set -- " + cmd + '; for w; do printf "%s\\0" "$w"; done'],
                                       stdout=subprocess.PIPE, check=True).stdout
                self.assertEqual(dryrun._simple_words(cmd), shell.decode().split("\0")[:-1])


class FileDiff(unittest.TestCase):

    def test_diff_applies_with_patch(self):
        # What an administrator or a configuration manager does with it: the diff turns the file as it
        # is into the file as the real run leaves it.
        tmp = support.temp_dir(self)
        cases = (
            ("changed", b"a\nb\nc\n", b"a\nB\nc\nd\n"),
            ("no newline at the end", b"a\nb", b"a\nc"),
            ("emptied", b"a\n", b""),
        )
        for name, before, after in cases:
            with self.subTest(name):
                path = os.path.join(tmp, "f.ini")
                with open(path, "wb") as out:
                    out.write(before)
                text = dryrun.file_diff(path, (0o100600, before), (0o100600, after))
                subprocess.run(["patch", "-s", path], input=text.encode(), check=True)
                with open(path, "rb") as src:
                    self.assertEqual(src.read(), after)

    def test_heads(self):
        cases = (
            ("new", None, (0o100600, b"x\n"), ["new file mode 0600", "--- /dev/null", "+++ /f"]),
            ("removed", (0o100644, b"x\n"), None, ["deleted file mode 0644", "--- /f", "+++ /dev/null"]),
            ("mode", (0o100644, b"x\n"), (0o100600, b"y\n"), ["old mode 0644", "new mode 0600", "--- /f"]),
            ("binary", (0o100600, b"\0a"), (0o100600, b"\0b"), ["Binary files /f and /f differ"]),
        )
        for name, before, after, head in cases:
            with self.subTest(name):
                self.assertEqual(dryrun.file_diff("/f", before, after).splitlines()[:len(head)], head)


class Refusals(unittest.TestCase):

    def test_unknown_command(self):
        with self.assertRaisesRegex(ValueError, "show-details"):
            dryrun.dry_run(argparse.Namespace(handler="agent_show_details"))


if __name__ == "__main__":
    unittest.main()
