"""The sandbox's real parts through the front end: the install script downloaded over HTTPS by the
machine's wget from the sandbox's own server, the agent's package in the sandbox's own database of the
machine's rpm, and the container sandbox whose image already holds the package."""

from tests.python import support  # noqa: F401  (first: it sets the appliance root for the stand-ins)

import contextlib
import hashlib
import json
import os
import re
import socket
import subprocess
import sys
import unittest

from brennicadm.sandbox import serve
from tests.python.test_end_to_end import (AGENT_LOG, FETCHED_DIR, INSTALLED_FILES, INSTALLER, KEY, LOG, MAIN,
                                          MARKER, NOT_CONFIGURED, PACKAGE_CONFIG, PROGRAM, SUCCESS, USER, SandboxCase)

SCRIPT_RAN = "installing qarvel-agent"
ERROR_LINE = re.compile(r"^(brennicadm: )?error: ")
# What an install writes before it fetches the script (the user configuration, the staged plugins,
# the log); a failed fetch leaves the temporary folder, as the module's steps have it.
WRITTEN_BEFORE_THE_FETCH = (USER, "opt/qarvel-agent/plugins", os.path.dirname(os.path.dirname(LOG)), FETCHED_DIR)


def refused(port):
    with socket.socket() as probe:
        return probe.connect_ex((serve.HOST, port)) != 0


class HalfWay(serve.FileHandler):
    """Announces the whole file, sends half of it and closes the connection."""

    def write_body(self, data):
        self.wfile.write(data[:len(data) // 2])
        self.close_connection = True


class RealPartsCase(SandboxCase):

    def set_location(self, location):
        config = self.read(PACKAGE_CONFIG)
        with open(self.path(PACKAGE_CONFIG), "w") as out:
            out.write(re.sub(r"(?m)^download_url = .*$", lambda _: "download_url = " + location, config))

    def own_port(self):
        return serve.sandbox_port(self.root)

    def tls(self, name):
        return os.path.join(self.root, serve.TLS_DIR, name)

    def snapshot(self):
        """Every file, link and folder of the sandbox but those an install writes before it fetches:
        path -> kind, mode and contents."""
        seen = {}
        for folder, dirs, files in os.walk(self.root):
            for name in dirs + files:
                path = os.path.join(folder, name)
                relative = os.path.relpath(path, self.root)
                if any(relative == skip or relative.startswith(skip + "/") for skip in WRITTEN_BEFORE_THE_FETCH):
                    continue
                info = os.lstat(path)
                if os.path.islink(path):
                    seen[relative] = ("link", os.readlink(path))
                # The package database's files change with every query; what it holds is asked of rpm.
                elif os.path.isfile(path) and not relative.startswith("var/lib/rpm/"):
                    with open(path, "rb") as src:
                        seen[relative] = (info.st_mode, hashlib.sha256(src.read()).hexdigest())
                else:
                    seen[relative] = (info.st_mode,)
        return seen


class Create(RealPartsCase):

    def test_refusals_leave_nothing_behind(self):
        shared = os.path.join(self.tmp, "shared-cache")
        os.mkdir(shared)
        os.chmod(shared, 0o777)
        cases = [("no tools on the machine", {"PATH": self.work},  # an empty folder
                  r"rpm, rpmbuild, wget, openssl, python3.*apt-get install openssl python3 rpm wget$"),
                 ("a package cache that others may write to", {"BRENNIC_SANDBOX_CACHE": shared},
                  r"shared-cache: the package cache must be a folder of this user's")]
        for name, overrides, message in cases:
            for existing in (False, True):
                with self.subTest(name, existing=existing):
                    target = os.path.join(self.tmp, "root")
                    if existing:
                        os.mkdir(target)
                    done = subprocess.run([sys.executable, "-m", "brennicadm", "sandbox", "create", target],
                                          env=dict(self.env(), **overrides), cwd=self.work, stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE, universal_newlines=True, timeout=60)
                    self.assertEqual(done.returncode, 1)
                    self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                    self.assertRegex(done.stderr.rstrip("\n"), message)
                    if existing:
                        self.assertEqual(os.listdir(target), [])
                        os.rmdir(target)
                    else:
                        self.assertFalse(os.path.exists(target))
        self.assertEqual(os.listdir(shared), [])


class Download(RealPartsCase):

    def test_served_for_the_download_only(self):
        self.make_sandbox()
        port = self.own_port()
        self.assertTrue(refused(port))
        done = self.ok("agent", "install", "--configure-agent", key=KEY)
        self.assertIn("https://127.0.0.1:{0}/qarvel_agent_install.sh".format(port), done.stderr)
        self.assertIn(SUCCESS, done.stderr)
        self.assertNotIn("rpm:", done.stdout + done.stderr)  # no warning of the machine's rpm
        self.assert_present(*INSTALLED_FILES)
        self.assertTrue(refused(port))

        # The key files of the sandbox's authority are its owner's alone.
        for name, mode in (("ca.key", 0o600), ("server.key", 0o600), ("ca.pem", 0o644)):
            self.assertEqual(os.stat(self.tls(name)).st_mode & 0o777, mode, name)

    def test_local_path_is_copied(self):
        self.make_sandbox()
        self.set_location(self.path(INSTALLER))
        done = self.ok("agent", "install", "--configure-agent", key=KEY)
        self.assertIn(SUCCESS, done.stderr)
        self.assertNotIn("https://", done.stdout + done.stderr)
        self.assert_present(*INSTALLED_FILES)

    def test_failed_downloads_leave_the_appliance_as_it_was(self):
        other_ca = serve.make_authority(os.path.join(self.tmp, "other-authority"), "another authority")

        def own(name):
            return contextlib.nullcontext("https://127.0.0.1:{0}/{1}".format(self.own_port(), name))

        @contextlib.contextmanager
        def served(authority, handler=serve.FileHandler):
            # The installer's folder, by a server of the test's with a certificate of `authority`.
            pair = (os.path.join(authority, "server.pem"), os.path.join(authority, "server.key"))
            with serve.Server(self.path(os.path.dirname(INSTALLER)), *pair, handler=handler) as server:
                yield server.url(os.path.basename(INSTALLER))

        def tampered():
            with open(self.path(INSTALLER), "a") as out:
                out.write('touch "$BRENNIC_APPLIANCE_ROOT/TAMPERED"\n')
            return own(os.path.basename(INSTALLER))

        # name, the location, wget's status (None: fetched, then refused), what the console shows.
        cases = [
            ("server down", lambda: contextlib.nullcontext(
                "https://127.0.0.1:{0}/qarvel_agent_install.sh".format(serve.free_port())), 4, "Connection refused"),
            ("not found", lambda: own("missing.sh"), 8, "404"),
            ("off the loopback", lambda: contextlib.nullcontext("https://downloads.qarvel.invalid/i.sh"), 4,
             "no network beyond the loopback"),
            ("another authority", lambda: served(other_ca), 5, "certificate"),
            ("cut half-way", lambda: served(self.tls(""), HalfWay), 4, None),
            ("other bytes than the digest", tampered, None, None),
        ]
        for name, location, status, shown in cases:
            with self.subTest(name):
                self.make_sandbox()
                with location() as url:
                    self.set_location(url)
                    before = self.snapshot()
                    done = self.front_end("agent", "install", "--configure-agent", key=KEY)
                self.assertEqual(done.returncode, 1, done.stderr)
                errors = [line for line in done.stderr.splitlines() if ERROR_LINE.match(line)]
                self.assertEqual(len(errors), 1, done.stderr)
                self.assertTrue(done.stderr.endswith(errors[0] + "\n"), done.stderr)
                if status is None:
                    self.assertIn("SHA-256", errors[0])
                else:
                    # Which location failed, and what to check.
                    self.assertRegex(errors[0], r"the download of the agent's install script from {0} failed with "
                                                r"wget's status {1}, .*; check download_url in \[agent_installer\] of "
                                                r"\S+qarvel.ini, the site's certificate and the network$"
                                     .format(re.escape(url), status))
                    if shown is not None:  # wget's own words, which --no-verbose keeps for most failures
                        self.assertIn(shown, done.stderr)
                self.assertNotIn(SCRIPT_RAN, done.stdout + done.stderr)
                self.assertNotIn("Traceback", done.stderr)
                self.assertEqual(self.snapshot(), before)
                self.assert_absent("TAMPERED", MAIN, MARKER)
                self.assert_not_installed()


class Package(RealPartsCase):

    def test_uninstall_erases_the_package_without_its_removal_script(self):
        self.make_sandbox()
        self.ok("agent", "install", "--configure-agent", key=KEY)
        self.assert_present(MARKER, PROGRAM)
        done = self.ok("agent", "uninstall")
        self.assertIn("rpm -e --noscripts qarvel-agent", self.log_text())
        self.assertNotIn("error", done.stdout + done.stderr)
        self.assertNotIn("rpm:", done.stdout + done.stderr)
        self.assert_absent(MARKER, PROGRAM, "opt/qarvel-agent/bin", "opt/qarvel-agent/var")
        # The folder holds the user configuration, which is the monitoring package's: it stays.
        self.assert_present(USER)
        self.assertNotIn("removal script", self.read(AGENT_LOG))

        # Without --noscripts the package's own script would have stopped the agent.
        self.ok("agent", "install", "--configure-agent", key=KEY)
        erased = subprocess.run([self.path("sandbox/bin/rpm"), "-e", "qarvel-agent"], env=self.env(),
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True, timeout=60)
        self.assertEqual(erased.returncode, 0, erased.stdout)
        self.assertIn("agent stopped by the package's removal script", self.read(AGENT_LOG))
        self.assert_absent(MARKER, PROGRAM)

    def test_already_installed_and_configured(self):
        self.make_sandbox()
        self.ok("agent", "install", "--configure-agent", key=KEY)
        before = self.snapshot()
        done = self.front_end("agent", "install", "--configure-agent", key="other-" + KEY)
        self.assertEqual((done.returncode, done.stdout), (0, ""))
        # The module's one line, then the front end's hint on changing the key.
        self.assertEqual([line.split(":")[0] for line in done.stderr.splitlines()], ["INFO", "brennicadm"], done.stderr)
        self.assertIn("already installed", done.stderr)
        self.assertEqual(self.snapshot(), before)
        self.assertEqual(self.ini(MAIN)["agent"]["customer_key"], KEY)
        self.assert_present(MARKER)

    def test_sandbox_rpm_only_queries_and_erases(self):
        self.make_sandbox()
        rpm = self.path("sandbox/bin/rpm")
        package = self.path("sandbox/packages/qarvel-agent-7.4.2-1.sandbox.noarch.rpm")
        for argv in (["-i", package], ["-U", package], ["-q", "--dbpath", self.tmp, "qarvel-agent"],
                     ["-e", "--root=/", "qarvel-agent"], ["-q"]):
            with self.subTest(argv=argv):
                done = subprocess.run([rpm] + argv, env=self.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      universal_newlines=True, timeout=60)
                self.assertEqual(done.returncode, 1)
                self.assertIn("only 'rpm -q NAME...'", done.stderr)
        self.assert_absent(MARKER)


class Installer(RealPartsCase):

    def test_user_configuration_it_cannot_read(self):
        # Where and what, in one line, never the line's text (a password, say); nothing written.
        self.make_sandbox()
        os.makedirs(os.path.dirname(self.path(USER)), exist_ok=True)
        before = sorted(os.listdir(os.path.dirname(self.path(MAIN))))
        cases = [("a second section", b"[agent]\npassword secret-pw\n[agent]\n", r", line 3: DuplicateSectionError$"),
                 ("not UTF-8", b"[agent]\npassword = secret-pw caf\xe9\n", r": UnicodeDecodeError$")]
        for name, content, message in cases:
            with self.subTest(name):
                with open(self.path(USER), "wb") as out:
                    out.write(content)
                done = subprocess.run(["/bin/bash", self.path(INSTALLER), "--customer-key", KEY],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                                      env=self.env(), timeout=60)
                self.assertEqual((done.returncode, done.stdout), (4, ""), done.stderr)
                self.assertRegex(done.stderr, r"\A[^\n]*cannot read the user configuration " +
                                 re.escape(self.path(USER)) + message + r"\n?\Z")
                self.assertNotIn("secret-pw", done.stderr)
                self.assertEqual(sorted(os.listdir(os.path.dirname(self.path(MAIN)))), sorted(set(before) | {"user.ini"}))


class ContainerSandbox(RealPartsCase):

    def test_whole_life(self):
        self.make_sandbox("--docker")
        # The image holds the package; the key is still to come.
        self.assert_present(MARKER, PROGRAM, MAIN)
        done = self.front_end("agent", "show-details")
        self.assertEqual(done.returncode, 1)
        self.assertIn(NOT_CONFIGURED, done.stderr)

        done = self.ok("agent", "install", "--configure-agent", key=KEY)
        self.assertIn(SUCCESS, done.stderr)
        self.assertNotIn("install script", done.stderr)
        self.assertEqual(self.ini(USER)["agent"]["customer_key"], KEY)
        details = self.ok("agent", "show-details").stdout
        self.shown.remove(details)  # the settings the operator asked to see
        shown = json.loads(details)
        self.assertEqual(shown.pop("customer_key"), KEY)
        self.assertEqual((shown["server"], shown["version"]), ("collector.sandbox.qarvel.test", "7.4.2"))

        done = self.ok("agent", "install", "--configure-agent", key=KEY)
        self.assertIn("already installed", done.stderr)
        self.ok("agent", "refresh-config", "--force")
        self.assertRegex(self.ini(MAIN)["postgresql"]["password"], r"^[A-Za-z0-9]{24}$")
        self.assertIn("metadata rebuilt", self.ok("agent", "rebuild-metadata").stdout)

        self.ok("agent", "uninstall")
        self.assert_absent(MARKER, PROGRAM, MAIN, "opt/qarvel-agent/var/agent.db", "home/qarvel-agent")
        self.assertNotIn("qarvel-agent:", self.read("etc/passwd"))
        self.assert_not_installed()
        for text in self.shown + [self.log_text()]:
            self.assertNotIn(KEY, text)


if __name__ == "__main__":
    unittest.main()
