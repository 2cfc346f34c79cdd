"""The source package: `make srpm` makes it from the tree, and `rpmbuild --rebuild` of it alone, in a
scratch top folder as a distribution's build system starts, gives the packages that `make rpm` gives:
the same packages, file lists, modes and dependencies, and a binary built with the same hardening.

Heavy (three package builds): registered once, on the platform's interpreter.
"""

from tests.python import support

import os
import re
import shutil
import subprocess
import tempfile
import unittest

NAME = "brennic-qarvel-handlers-agent"
MODULE = "brennic/qarvel/handlers/agent.abi3.so"


def run(argv, **kwargs):
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True,
                          timeout=900, **kwargs)
    if done.returncode != 0:
        raise AssertionError("{0} ended with status {1}:\n{2}".format(" ".join(argv), done.returncode, done.stdout))
    return done.stdout


def make(*argv):
    # A make of its own, not a job of the one that may have started the tests.
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "V")}
    return run(["make", "-s"] + list(argv), cwd=support.REPO, env=env)


def packages(folder):
    found = {}
    for top, _, names in os.walk(folder):
        for name in names:
            if name.endswith(".rpm"):
                found[name] = os.path.join(top, name)
    return found


def query(package, fmt):
    return run(["rpm", "-qp", "--qf", fmt, package])


def file_list(package):
    # Each file with its mode, owner, group and the %license/%doc mark (rpm's FILEFLAGS). The build
    # id, a digest of the binary built in another folder, names its links: those names are masked.
    listing = query(package, "[%{FILENAMES} %{FILEMODES:octal} %{FILEUSERNAME} %{FILEGROUPNAME} %{FILEFLAGS}\n]")
    return re.sub(r"/\.build-id/[0-9a-f]{2}(/[0-9a-f]{38})?", "/.build-id/ID", listing)


def hardening(path):
    """What the linker and the compiler's flags leave in the binary, as readelf shows it."""
    dynamic = run(["readelf", "-W", "-d", path])
    segments = run(["readelf", "-W", "-l", path])
    symbols = run(["readelf", "-W", "--dyn-syms", path])
    sections = run(["readelf", "-W", "-S", path])
    checked = sorted(set(re.findall(r"\b(__\w+_chk)@", symbols)))
    return {
        "relro": "GNU_RELRO" in segments,
        "bind_now": bool(re.search(r"\(FLAGS\)\s+BIND_NOW", dynamic)) and bool(re.search(r"FLAGS_1\).*\bNOW\b", dynamic)),
        "stack_protector": "__stack_chk_fail@" in symbols,
        "fortify": checked,
        "debuglink": ".gnu_debuglink" in sections,
        "symtab": ".symtab" in sections,
    }


class SourcePackage(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        for tool in ("git", "rpm", "rpmbuild", "rpmlint", "readelf", "rpm2cpio", "cpio"):
            if shutil.which(tool) is None and not os.environ.get("CI"):
                raise unittest.SkipTest("the packages need {0}: apt-get install rpm rpmlint binutils cpio".format(tool))
        if not os.path.exists(os.path.join(support.REPO, ".git")):
            raise unittest.SkipTest("the source tarball is made with git archive: needs a git checkout")
        cls.tmp = tempfile.mkdtemp(prefix="agent-test-srpm-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, True)
        source_dir, make_dir, rebuild_dir = (os.path.join(cls.tmp, name) for name in ("srpm", "rpm", "rebuild"))
        cls.srpm_out = make("srpm", "RPM_DIR=" + source_dir, "JOBS=4")
        cls.rpm_out = make("rpm", "RPM_DIR=" + make_dir, "JOBS=4")
        cls.made = packages(make_dir)
        sources = packages(os.path.join(source_dir, "SRPMS"))
        assert len(sources) == 1, sources
        cls.srpm = next(iter(sources.values()))
        # The rebuild knows nothing of the tree: the source package alone, in an empty top folder.
        flags = [] if run(["sh", "-c", "rpm -q rpm >/dev/null 2>&1 && echo known || true"]).strip() else ["--nodeps"]
        os.mkdir(rebuild_dir)
        run(["rpmbuild", "--rebuild"] + flags + ["--define", "_topdir " + rebuild_dir,
                                                  "--define", "_smp_mflags -j4", cls.srpm],
            cwd=rebuild_dir, env={k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")})
        cls.rebuilt = packages(os.path.join(rebuild_dir, "RPMS"))

    def test_version_and_release_are_the_version_file(self):
        with open(os.path.join(support.REPO, "VERSION")) as src:
            values = dict(re.findall(r"^([A-Z]+)=(\S+)$", src.read(), re.M))
        self.assertEqual(query(self.srpm, "%{NAME}-%{VERSION}-%{RELEASE}"),
                         "{0}-{1}-{2}".format(NAME, values["VERSION"], values["RELEASE"]))
        # The changelog's latest entry is the release built.
        self.assertRegex(query(self.srpm, "%{CHANGELOGNAME}"), r" - {0}-{1}$".format(
            re.escape(values["VERSION"]), re.escape(values["RELEASE"])))
        # The source package holds the tarball of the tree and the recipe written for it, nothing else.
        self.assertEqual(sorted(query(self.srpm, "[%{FILENAMES}\n]").split()),
                         sorted([NAME + ".spec", "{0}-{1}.tar.gz".format(NAME, values["VERSION"])]))
        self.assertIn("source package: ", self.srpm_out)
        self.assertIn("0 errors, 0 warnings", self.srpm_out)

    def test_make_srpm_is_the_source_package_that_make_rpm_builds_from(self):
        made_sources = {name: path for name, path in self.made.items() if name.endswith(".src.rpm")}
        self.assertEqual(list(made_sources), [os.path.basename(self.srpm)])
        fmt = "[%{FILENAMES} %{FILEDIGESTS}\n]"
        self.assertEqual(query(self.srpm, fmt), query(next(iter(made_sources.values())), fmt))

    def test_the_rebuild_gives_the_packages_of_make_rpm(self):
        binaries = {name: path for name, path in self.made.items() if not name.endswith(".src.rpm")}
        self.assertEqual(sorted(self.rebuilt), sorted(binaries))
        self.assertIn(NAME + "-debuginfo", " ".join(self.rebuilt))
        for name in sorted(binaries):
            with self.subTest(package=name):
                self.assertEqual(file_list(self.rebuilt[name]), file_list(binaries[name]))
                for tag in ("[%{REQUIRES}\n]", "[%{PROVIDES}\n]", "[%{PREFIXES}\n]"):
                    self.assertEqual(query(self.rebuilt[name], tag), query(binaries[name], tag))

    def test_the_binary_is_hardened_alike_and_within_its_floor(self):
        main = "{0}-".format(NAME)
        name = next(n for n in self.rebuilt if n.startswith(main) and "-debuginfo-" not in n)
        found = {}
        for origin, package in (("make rpm", self.made[name]), ("rebuild", self.rebuilt[name])):
            folder = os.path.join(self.tmp, "unpacked", origin.replace(" ", "-"))
            os.makedirs(folder)
            run(["sh", "-c", 'rpm2cpio "$1" | cpio -idm --quiet', "unpack", package], cwd=folder)
            module = next(os.path.join(top, f) for top, _, files in os.walk(folder) for f in files
                          if os.path.join(top, f).endswith(MODULE))
            with self.subTest(origin=origin):
                self.assertEqual(oct(os.stat(module).st_mode & 0o7777), "0o755")
                found[origin] = hardening(module)
                self.assertEqual({k: v for k, v in found[origin].items() if k != "fortify"},
                                 {"relro": True, "bind_now": True, "stack_protector": True,
                                  "debuglink": True, "symtab": False})
                # _FORTIFY_SOURCE=2 shows as the checked variants of the C library's calls.
                self.assertTrue(found[origin]["fortify"], found[origin])
                # Each of them, and all else it needs, within the binary's floor.
                run([os.path.join(support.REPO, "tools", "check-symbols"), module])
        self.assertEqual(found["rebuild"], found["make rpm"])


if __name__ == "__main__":
    unittest.main()
