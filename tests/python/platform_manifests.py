"""Input manifests as operators write them, installed through the front end on sandbox appliances:
each is either cleaned exactly as the INI reader reads it, or refused in one line before anything
changes. Heavy (a sandbox each): run on the platform's interpreter only, as a suite of its own."""

from tests.python.test_end_to_end import DEFAULT_SERVER, LOG, MAIN, STATE, SUCCESS, TEMPLATE, USER, SandboxCase

from brennicadm import sandbox

import configparser
import os
import re
import unittest

KEY = "MKEY-1234"
ENTERPRISE = ("--enterprise",)
# The settings that the module blanks and the install script then writes.
BLANKED = ("aggregator_url", "version", "server")


def spelt(key_line):
    """The template with its customer key, and `key_line` in place of the blank server line."""
    return lambda template: template.replace("customer_key =", "customer_key = " + KEY).replace(
        "server =\n", key_line)


def snapshot(root):
    """Every file and folder under `root` with its bytes, but the log, which every command extends, the
    command locks, which every command takes first and whose text names its holder, and the package
    database's shared memory, which the installed test's query touches."""
    tree = {}
    locks = {os.path.join(root, STATE, name) for name in ("lock", "rewrite.lock")}
    for folder, _, names in os.walk(root):
        tree[folder] = None
        for name in names:
            path = os.path.join(folder, name)
            if path == os.path.join(root, LOG) or path in locks or path.endswith("-shm"):
                continue
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as src:
                    tree[path] = src.read()
    return tree


class Manifests(SandboxCase):

    def manifest(self, content):
        """The manifest file: `content` is its bytes, or a function of the template's text."""
        if callable(content):
            content = content(self.read(TEMPLATE)).encode()
        path = os.path.join(self.tmp, "manifest.ini")
        with open(path, "wb") as out:
            out.write(content)
        return path

    def reader(self, relative):
        # As the platform's INI reader reads it; strict, so that a second [agent] fails here.
        parser = configparser.ConfigParser(interpolation=None)
        with open(self.path(relative), encoding="utf-8") as src:
            parser.read_file(src)
        return parser

    def test_accepted_manifests(self):
        template = lambda text: text.replace("customer_key =", "customer_key = " + KEY)
        cases = [
            # name, manifest, options, the server the agent ends with, [agent] values the user configuration keeps
            ("each spelling: as sed has it", spelt("server = own.e2e.test\n"), (), DEFAULT_SERVER, {}),
            ("each spelling: letter case", spelt("Server = own.e2e.test\n"), (), DEFAULT_SERVER, {}),
            ("each spelling: colon", spelt("server: own.e2e.test\n"), (), DEFAULT_SERVER, {}),
            ("each spelling: tab", spelt("server\t= own.e2e.test\n"), (), DEFAULT_SERVER, {}),
            ("each spelling: no-break space", spelt("\u00a0server = own.e2e.test\n"), (), DEFAULT_SERVER, {}),
            ("other keys spelt otherwise",
             lambda t: template(t).replace("version =", "Version: 1.0").replace("aggregator_url =",
                                                                                 "AGGREGATOR_URL\t= x"),
             (), DEFAULT_SERVER, {}),
            ("server preserved, spelt otherwise", spelt("Server: own.e2e.test\n"), ("--preserve-server-key",),
             "own.e2e.test", {"server": "own.e2e.test"}),
            ("continued server", spelt("server = a\n  b\n"), (), DEFAULT_SERVER, {}),
            # The value of the key before a blanked one must not take in its continuation lines.
            ("continued version after the key",
             lambda t: template(t).replace("version =", "version = 7.4.2\n\n  beta"), (), DEFAULT_SERVER, {}),
            ("continued value of a kept key",
             lambda t: template(t).replace("hostname_alias =", "hostname_alias = one\n  two"), (),
             DEFAULT_SERVER, {"hostname_alias": "one\ntwo"}),
            ("CRLF line ends", lambda t: template(t).replace("\n", "\r\n"), (), DEFAULT_SERVER, {}),
            ("byte-order mark", lambda t: "\ufeff" + template(t), (), DEFAULT_SERVER, {}),
            ("comment on a section line", lambda t: template(t).replace("[agent]", "[agent]   ; the agent's own"),
             (), DEFAULT_SERVER, {}),
            ("customer key at the limit",
             lambda t: t.replace("customer_key =", "customer_key = " + "k" * 4096), (), DEFAULT_SERVER,
             {"customer_key": "k" * 4096}),
        ]
        for name, content, options, server, kept in cases:
            with self.subTest(name):
                self.make_sandbox()
                manifest = self.manifest(content)
                done = self.ok("agent", "install", "--configure-agent", "--input-manifest", manifest, *options,
                               key="cli-key")
                self.assertIn(SUCCESS, done.stderr)
                user = self.reader(USER)
                self.assertEqual(user["agent"]["customer_key"], kept.get("customer_key", KEY))
                self.assertEqual(user["agent"]["log_level"], "info")
                self.assertEqual(user["agent"].get("hostname_alias"), kept.get("hostname_alias", ""))
                for key in BLANKED:
                    self.assertEqual(user["agent"].get(key), kept.get(key), key)
                self.assertNotIn(b"\r", self.read_bytes(USER))
                agent = self.reader(MAIN)["agent"]
                self.assertEqual((agent["server"], agent["customer_key"], agent["version"]),
                                 (server, kept.get("customer_key", KEY), "7.4.2"))
                # The appliance stays manageable.
                self.ok("agent", "show-details")
                self.ok("agent", "refresh-config")

    def test_an_enterprise_manifest_without_brennic_installs_where_there_is_no_certificate(self):
        # Population writes into [brennic] only the nginx certificate's path, and the sandbox has none.
        self.make_sandbox(*ENTERPRISE)
        manifest = self.manifest(lambda t: re.sub(r"\[brennic\]\n(?:.+\n)*\n", "", spelt("server =\n")(t)))
        done = self.ok("agent", "install", "--configure-agent", "--input-manifest", manifest, key="cli-key")
        self.assertIn(SUCCESS, done.stderr)
        user = self.reader(USER)
        self.assertNotIn("brennic", user)
        self.assertEqual((user["agent"]["customer_key"], user["nginx"]["console_url"]), (KEY, "https://" + sandbox.DEFAULT_FQDN))
        self.ok("agent", "refresh-config")

    def read_bytes(self, relative):
        with open(self.path(relative), "rb") as src:
            return src.read()

    def test_empty_manifest_takes_the_given_key(self):
        self.make_sandbox()
        self.ok("agent", "install", "--configure-agent", "--input-manifest", self.manifest(b""), key="cli-key")
        self.assertEqual(self.read(USER), "")
        agent = self.reader(MAIN)["agent"]
        self.assertEqual((agent["server"], agent["customer_key"]), (DEFAULT_SERVER, "cli-key"))

    def test_refused_manifests(self):
        cases = [
            # name, sandbox options, manifest, the one error line after the file's path
            ("Latin-1", (), lambda t: spelt("server =\n")(t).replace("log_level = info", "log_level = caf\u00e9")
             .encode("latin-1"), r", line 10: not UTF-8 text; save the file as UTF-8"),
            ("key over the limit", (), lambda t: t.replace("customer_key =", "customer_key = " + "k" * 4097).encode(),
             None),
            ("larger than the limit", (), lambda t: (t + "#" * (1 << 20)).encode(), r": larger than 1 MiB, the most"),
            ("enterprise without [nginx]", ENTERPRISE,
             lambda t: spelt("server =\n")(t).split("[nginx]")[0].encode(), r": an enterprise install needs its \[nginx\]"),
            ("a second [agent]", (), lambda t: (spelt("server =\n")(t) + "[agent]\n").encode(),
             r", line 27: a second \[agent\] section; merge the two"),
            ("a line that is no setting", (), lambda t: spelt("server =\n")(t).replace("log_level", "log_level\n").encode(),
             r": line 10 is not a 'key = value' setting"),
            ("a value's continuation that sed would blank", (),
             lambda t: spelt("server =\n")(t).replace("log_level = info", "log_level = info\n  server = x").encode(),
             r", line 11: this line continues the value on line 10 but reads like a 'server =' setting"),
        ]
        for name, options, content, message in cases:
            with self.subTest(name):
                self.make_sandbox(*options)
                manifest = self.manifest(content(self.read(TEMPLATE)))
                before = snapshot(self.root)
                done = self.front_end("agent", "install", "--configure-agent", "--input-manifest", manifest,
                                      key="cli-key")
                self.assertEqual(done.returncode, 1, done.stderr)
                if message is None:  # the module's own refusal of the key, then what to do
                    self.assertIn("ERROR: The customer key is longer than 4096 bytes", done.stderr)
                    self.assertRegex(done.stderr.splitlines()[-1], r"^brennicadm: hint: ")
                else:
                    self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                    self.assertRegex(done.stderr, "^brennicadm: error: " + re.escape(manifest) + message)
                self.assertNotIn("Traceback", done.stderr)
                after = snapshot(self.root)
                self.assertEqual(sorted(p for p in set(before) | set(after) if before.get(p) != after.get(p)), [])

    def test_reinstall_from_the_kept_user_configuration(self):
        self.make_sandbox(*ENTERPRISE)
        self.ok("agent", "install", "--configure-agent", key=KEY)
        password = self.reader(MAIN)["postgresql"]["password"]
        self.ok("agent", "uninstall")
        kept = self.path(USER)
        done = self.ok("agent", "install", "--configure-agent", "--input-manifest", kept, key=KEY)
        self.assertIn(SUCCESS, done.stderr)
        main = self.reader(MAIN)
        self.assertEqual((main["agent"]["customer_key"], main["postgresql"]["password"]), (KEY, password))


if __name__ == "__main__":
    unittest.main()
