"""The commands that act on an installed agent: uninstall, refresh, rebuild metadata, show details.

The state tests run the module's own configured check over a fake monitoring configuration; every
other name is a recording fake, and one Calls list holds the whole sequence.
"""

from tests.python import support

import configparser
import contextlib
import io
import json
import os
import re
import types
import unittest

agent = support.agent

MAIN_FILE = "/srv/agent/etc/agent.ini"
USER_FILE = "/srv/agent/etc/user.ini"
STORED = {"postgresql": {"password": "stored"}}
REBUILD = "sudo -u agent-user /usr/bin/agent-python /srv/agent/bin/agent.py --rebuild-metadata"
SECTION = {"server": "srv.example.invalid", "customer_key": "secret-key", "aggregator_url": "https://aggr.invalid"}


class Config:
    """The monitoring configuration: get(section) gives the section itself, or None."""

    def __init__(self, sections):
        self.sections = sections

    def get(self, section, key=None):
        values = self.sections.get(section)
        return values if key is None or values is None else values.get(key)


class Flag:
    def __init__(self, truth):
        self.truth = truth

    def __bool__(self):
        return self.truth


CONFIGURED = object()  # stands for a configuration whose agent section holds SECTION


def erased(calls):
    return any(name == "run_with_tee" and positional[0].startswith("rpm -e") for name, positional, _ in calls)


def world(calls, installed=True, config=CONFIGURED, enterprise=True, answer="yes", erase_kept=False):
    """The fakes; the package is installed as `installed` says until its erase has run, and after it
    too with `erase_kept` (an erase that ends with status 0 while the package stays recorded)."""
    fake = calls.fake
    configured = agent.is_agent_configured
    return dict(
        is_agent_installed=fake("is_agent_installed",
                                effect=lambda: installed and (erase_kept or not erased(calls))),
        # The module's own check, recorded, over the configuration given here.
        is_agent_configured=fake("is_agent_configured", effect=lambda: configured()),
        qarvel_config=Config({"agent": dict(SECTION)}) if config is CONFIGURED else config,
        CONFIG_KEY_SERVER="server", CONFIG_KEY_CUSTOMER="customer_key", CONFIG_KEY_AGGR_URL="aggregator_url",
        logger=calls.logger(),
        run_with_tee=fake("run_with_tee"),
        take_choice_input=fake("take_choice_input", answer),
        is_enterprise_instance=fake("is_enterprise_instance", enterprise),
        add_default_section=fake("add_default_section"),
        get_manifest_from_db=fake("get_manifest_from_db", STORED),
        populate_config_file=fake("populate_config_file"),
        stage_custom_plugins=fake("stage_custom_plugins"),
        post_agent_installation_task=fake("post_agent_installation_task"),
        QARVEL_CONFIG_FILE=MAIN_FILE, QARVEL_USER_CONFIG_FILE=USER_FILE,
        QARVEL_USER="agent-user", EXE_PYTHON="/usr/bin/agent-python", QARVEL_AGENT_PY="/srv/agent/bin/agent.py",
        RPM_NAME="agent-package",
        MSG_AGENT_NOT_INSTALLED="not installed", MSG_AGENT_NOT_CONFIGURED="not configured",
        MSG_AGENT_REBUILD_METADATA="rebuilding", MSG_AGENT_UNINSTALL="uninstalling",
        MSG_AGENT_UNINSTALL_SUCCESS="uninstalled", MSG_AGENT_UNINSTALL_WARN="this removes the agent",
    )


def run(handler, args, **state):
    """Runs the handler; returns its calls, what it printed, and its exit status (None if none)."""
    calls = support.Calls()
    out = io.StringIO()
    status = None
    with support.patched(**world(calls, **state)), contextlib.redirect_stdout(out):
        try:
            result = handler(args)
            assert result is None, result
        except SystemExit as exit:
            status = ("exit", exit.code)
    return calls, out.getvalue(), status


class Refusals(unittest.TestCase):

    def test_each_command_refuses(self):
        def without(key):
            return Config({"agent": {k: v for k, v in SECTION.items() if k != key}})

        not_configured = [("qarvel_config None", None), ("no agent section", Config({"other": {}})),
                          ("empty agent section", Config({"agent": {}}))]
        not_configured += [("lacking " + key, without(key)) for key in SECTION]
        states = [("not installed", dict(installed=Flag(False)), ["is_agent_installed"], "not installed")]
        states += [(label, dict(config=config), ["is_agent_installed", "is_agent_configured"], "not configured")
                   for label, config in not_configured]
        commands = [("refresh", agent.agent_refresh_config), ("rebuild", agent.agent_rebuild_metadata),
                    ("show", agent.agent_show_details)]
        for command, handler in commands:
            for label, state, tests, message in states:
                with self.subTest(command, state=label):
                    args = support.Args(force=True, is_skip_rebuild_metadata=False, interactive=True)
                    calls, printed, status = run(handler, args, **state)
                    self.assertEqual(status, ("exit", 1))
                    self.assertEqual(calls, [(t, (), {}) for t in tests] + [("logger.info", (message,), {})])
                    self.assertEqual(printed, "")
                    self.assertEqual(args.reads, [])

    def test_uninstall_not_installed_returns(self):
        args = support.Args(interactive=True)
        calls, printed, status = run(agent.agent_uninstall, args, installed=0)
        self.assertIsNone(status)
        self.assertEqual(calls, [("is_agent_installed", (), {}), ("logger.info", ("not installed",), {})])
        self.assertEqual(args.reads, [])

    def test_exit_that_returns_stops_the_command(self):
        for handler in [agent.agent_refresh_config, agent.agent_rebuild_metadata, agent.agent_show_details]:
            with self.subTest(handler.__name__):
                calls = support.Calls()
                names = world(calls, installed=False)
                names["sys"] = types.SimpleNamespace(exit=calls.fake("sys.exit"))
                with support.patched(**names):
                    self.assertIsNone(handler(support.Args()))
                self.assertEqual(calls.names(), ["is_agent_installed", "logger.info", "sys.exit"])
                self.assertEqual(calls[-1][1], (1,))


class Uninstall(unittest.TestCase):

    PROMPT = ("take_choice_input", (), {"msg": "this removes the agent",
                                        "validation_msg": "Do you want to continue? (yes/no):"})
    REMOVAL = [
        ("logger.info", ("uninstalling",), {}),
        ("run_with_tee", ("/usr/bin/agent-python /srv/agent/bin/agent.py --uninstall --remove-instance",), {}),
        ("run_with_tee", ("rpm -e --noscripts agent-package",), {}),
        ("is_agent_installed", (), {}),
        ("run_with_tee", ("userdel -r agent-user",), {}),
        ("logger.info", ("uninstalled",), {}),
    ]

    def test_answers(self):
        for answer, goes_on in [("yes", True), ("YES", True), ("Yes", True),
                                ("no", False), ("y", False), ("", False), (" yes ", False)]:
            with self.subTest(answer=answer):
                calls, _, status = run(agent.agent_uninstall, support.Args(interactive=1), answer=answer)
                expected = [("is_agent_installed", (), {}), self.PROMPT]
                if goes_on:
                    self.assertIsNone(status)
                    self.assertEqual(calls, expected + self.REMOVAL)
                else:
                    self.assertEqual(status, ("exit", 0))
                    self.assertEqual(calls, expected)

    def test_non_interactive(self):
        for interactive in [False, None, ""]:
            with self.subTest(interactive=interactive):
                args = support.Args(interactive=interactive)
                calls, _, status = run(agent.agent_uninstall, args)
                self.assertIsNone(status)
                self.assertEqual(calls, [("is_agent_installed", (), {})] + self.REMOVAL)
                self.assertEqual(args.reads, ["interactive"])


class Refresh(unittest.TestCase):

    def refresh(self, force, enterprise, skip, rebuild=None):
        args = support.Args(force=force, is_skip_rebuild_metadata=skip)
        calls = support.Calls()
        names = world(calls, enterprise=enterprise)
        if rebuild is not None:
            names["agent_rebuild_metadata"] = calls.fake("agent_rebuild_metadata")
        with support.patched(**names):
            self.assertIsNone(agent.agent_refresh_config(args))
        self.assertEqual(args.reads, ["force", "is_skip_rebuild_metadata"])
        for _, positional, keywords in calls:
            self.assertNotIn(USER_FILE, list(positional) + list(keywords.values()))
        return calls, args

    def test_metrics_checks_with_another_password_are_written_again(self):
        # An earlier version's reinstall left them with the old password: a plain refresh mends it.
        folder = support.temp_dir(self)
        main, metrics = os.path.join(folder, "agent.ini"), os.path.join(folder, "conf.d", "brennic_metrics.ini")
        os.mkdir(os.path.dirname(metrics))
        for kept, force in (("old", True), ("new", False)):
            with self.subTest(kept=kept):
                for path, password in ((main, "new"), (metrics, kept)):
                    with open(path, "w") as out:
                        out.write("[postgresql]\npassword = {0}\n".format(password))
                calls = support.Calls()
                names = world(calls, enterprise=False)
                names.update(QARVEL_CONFIG_FILE=main, agent_rebuild_metadata=calls.fake("agent_rebuild_metadata"))
                with support.patched(**names):
                    agent.agent_refresh_config(support.Args(force=False, is_skip_rebuild_metadata=True))
                self.assertEqual([step for step in calls if step[0] == "post_agent_installation_task"],
                                 [("post_agent_installation_task", (main,), {"force": force})])

    def test_the_password_comparison_reads_every_file_as_the_ini_reader_does(self):
        # A plain file's values are read without the reader: over odd files, in either file, the
        # comparison must find the reader's value, and let the reader refuse what it refuses. With
        # `configparser` replaced in the namespace, the replacement reads every file.
        folder = support.temp_dir(self)
        main, metrics = os.path.join(folder, "agent.ini"), os.path.join(folder, "conf.d", "brennic_metrics.ini")
        os.mkdir(os.path.dirname(metrics))
        texts = [
            b"[postgresql]\npassword = p\n", b"[postgresql]\nPassword: p\n", b"[postgresql]\nPASSWORD=  p q  \n",
            b"[postgresql]\npassword = a\n  b\n\n  c\n\n\n[x]\n", b"[postgresql]\npassword = a\n  # note\n  b\n",
            b"[postgresql]\npassword =\n  b\n", b"[postgresql]\npassword = a\n\n\n", b"[postgresql]\npassword = a\n\tb\n",
            b"[postgresql]\npassword = a = b : c\n", b"[postgresql]\npass:word = a\n", b"[postgresql]\npassword = p%(x)s\n",
            b"[DEFAULT]\npassword = d\n[postgresql]\n", b"[DEFAULT]\npassword = d\n[postgresql]\npassword = p\n",
            b"[DEFAULT]\npassword = d\n", b"[ postgresql ]\npassword = p\n", b"[Postgresql]\npassword = p\n",
            b"[postgresql]\n  password = p\n", b"[postgresql]\npassword = p\n  [agent]\n", b"[agent]\npassword = p\n",
            b"[postgresql]\nuser = u\n", b"[postgresql]\npassword = p\npassword = q\n",
            b"[postgresql]\npassword = p\nPASSWORD = q\n", b"[postgresql]\n[postgresql]\n",
            b"[DEFAULT]\npassword = a\n[DEFAULT]\npassword = b\n", b"[DEFAULT]\n[DEFAULT]\npassword = b\n[postgresql]\n",
            b"password = p\n[postgresql]\n", b"[postgresql]\npassword\n", b"[postgresql]\n= p\n",
            b"[postgresql]\npassword = p\n[x]]\n", b"\xef\xbb\xbf[postgresql]\npassword = p\n",
            b"[postgresql]\npassword = \xff\n", "[postgresql]\npassword = \u00e9\n".encode(),
            b"[postgresql]\r\npassword = p\r\n", b"[postgresql]\rpassword = p\r", b"[postgresql]\npassword = p\x0cq\n",
            b"", None,  # no file
        ]
        for replaced in (False, True):
            for text in texts:
                for odd, other in ((main, metrics), (metrics, main)):
                    with self.subTest(text=text, odd=os.path.basename(odd), replaced=replaced):
                        if os.path.exists(odd):
                            os.unlink(odd)
                        if text is not None:
                            with open(odd, "wb") as f:
                                f.write(text)
                        value = self.reader_value(odd)
                        # The other file holds the same password, or another; or any, when the odd one has none.
                        cases = [(value, False), (value + "x", True)] if isinstance(value, str) else [("p", False)]
                        for kept, differs in cases:
                            parser = configparser.ConfigParser(interpolation=None)
                            parser["postgresql"] = {"password": kept}
                            with open(other, "w") as f:
                                parser.write(f)
                            self.assertEqual(self.comparison_outcome(main, replaced),
                                             value.__name__ if isinstance(value, type) else differs)

    @staticmethod
    def reader_value(path):
        """The INI reader's [postgresql] password in `path`: the text, None, or the error's type."""
        parser = configparser.ConfigParser(interpolation=None)
        try:
            if not parser.read(path) or not parser.has_option("postgresql", "password"):
                return None
        except Exception as e:
            return type(e)
        return parser.get("postgresql", "password")

    @staticmethod
    def comparison_outcome(main, replaced):
        """Whether the refresh has the metrics checks written again, or the name of its error."""
        calls = support.Calls()
        names = world(calls, enterprise=False)
        names.update(QARVEL_CONFIG_FILE=main)
        if replaced:
            names.update(configparser=types.SimpleNamespace(ConfigParser=configparser.ConfigParser))
        try:
            with support.patched(**names):
                agent.agent_refresh_config(support.Args(force=False, is_skip_rebuild_metadata=True))
        except Exception as e:
            return type(e).__name__
        return next(keywords["force"] for name, _, keywords in calls if name == "post_agent_installation_task")

    def test_forced_on_enterprise(self):
        calls, args = self.refresh(True, True, False, rebuild="fake")
        self.assertEqual(calls, [
            ("is_agent_installed", (), {}),
            ("is_agent_configured", (), {}),
            ("is_enterprise_instance", (), {}),
            ("add_default_section", (MAIN_FILE,), {}),
            ("get_manifest_from_db", (), {}),
            ("populate_config_file", (MAIN_FILE, True, STORED), {}),
            ("stage_custom_plugins", (), {}),
            ("post_agent_installation_task", (MAIN_FILE,), {"force": True}),
            ("agent_rebuild_metadata", (args,), {}),
        ])
        self.assertIs(calls[-1][1][0], args)

    def test_not_forced_on_non_enterprise_with_the_rebuild(self):
        calls, _ = self.refresh(False, False, False)
        self.assertEqual(calls, [
            ("is_agent_installed", (), {}),
            ("is_agent_configured", (), {}),
            ("is_enterprise_instance", (), {}),
            ("populate_config_file", (MAIN_FILE, False, None), {}),
            ("stage_custom_plugins", (), {}),
            ("post_agent_installation_task", (MAIN_FILE,), {"force": False}),
            ("is_agent_installed", (), {}),
            ("is_agent_configured", (), {}),
            ("logger.info", ("rebuilding",), {}),
            ("run_with_tee", (REBUILD,), {}),
        ])

    def test_rebuild_skipped(self):
        for skip in [True, "yes", 1]:
            with self.subTest(skip=skip):
                calls, _ = self.refresh(False, True, skip)
                self.assertEqual(calls.names()[-1], "post_agent_installation_task")
                self.assertEqual(calls.names().count("is_agent_installed"), 1)

    def test_values_handed_on_unconverted(self):
        for value, true in [(None, False), (0, False), ("x", True), (1, True)]:
            with self.subTest(force=value):
                calls, _ = self.refresh(value, True, True)
                self.assertEqual("add_default_section" in calls.names(), true)
                self.assertIs(calls[-1][2]["force"], value)
            with self.subTest(is_enterprise=value):
                calls, _ = self.refresh(False, value, True)
                self.assertEqual("get_manifest_from_db" in calls.names(), true)
                populate = [c for c in calls if c[0] == "populate_config_file"][0]
                self.assertIs(populate[1][1], value)
                self.assertIs(populate[1][2], STORED if true else None)

    def test_failed_population_leaves_the_merged_section(self):
        folder = support.temp_dir(self)
        template = os.path.join(folder, "template.ini")
        main = os.path.join(folder, "agent.ini")
        with open(template, "w") as f:
            f.write("[postgresql]\nhost = localhost\npassword = @@PASSWORD_QARVEL_PG@@\n")
        with open(main, "w") as f:
            f.write("[agent]\nserver = s\n\n[postgresql]\nhost = elsewhere\n\n[nginx]\n")
        calls = support.Calls()
        names = world(calls)
        names.update(QARVEL_CONFIG_FILE=main, QARVEL_TEMPLATE_FILE=template, MSG_ADD_DEFAULT_PLACEHOLDER="merge {0}",
                     populate_config_file=calls.fake("populate_config_file", effect=lambda *a: OSError("full")),
                     add_default_section=agent.add_default_section)
        with support.patched(**names):
            with self.assertRaises(OSError):
                agent.agent_refresh_config(support.Args(force=True, is_skip_rebuild_metadata=False))
        self.assertEqual(calls.names()[-1], "populate_config_file")
        parser = configparser.ConfigParser()
        parser.read(main)
        self.assertEqual(dict(parser["postgresql"]), {"host": "localhost", "password": "@@PASSWORD_QARVEL_PG@@"})
        self.assertEqual(dict(parser["agent"]), {"server": "s"})

    def test_enterprise_refresh_of_a_file_without_its_sections_changes_nothing(self):
        # A container image's main configuration has no [nginx]; [brennic] counts only with a certificate.
        folder = support.temp_dir(self)
        main = os.path.join(folder, "agent.ini")
        for text, cert, missing in [("[agent]\nserver = s\n", "", "nginx"),
                                    ("[agent]\nserver = s\n[nginx]\n", "/etc/nginx/c.crt", "brennic")]:
            with self.subTest(missing=missing):
                with open(main, "w") as f:
                    f.write(text)
                calls = support.Calls()
                names = world(calls)
                names.update(QARVEL_CONFIG_FILE=main, get_nginx_cert_path=lambda: cert)
                with support.patched(**names):
                    with self.assertRaises(RuntimeError) as caught:
                        agent.agent_refresh_config(support.Args(force=True, is_skip_rebuild_metadata=False))
                self.assertEqual(str(caught.exception).splitlines(), [str(caught.exception)])
                self.assertIn(main + " has no [" + missing + "] section", str(caught.exception))
                self.assertIn("nothing was changed", str(caught.exception))
                self.assertEqual(calls.names(), ["is_agent_installed", "is_agent_configured", "is_enterprise_instance"])
                with open(main) as f:
                    self.assertEqual(f.read(), text)

    def test_the_section_check_reads_every_file_as_the_ini_reader_does(self):
        # The check reads a plain file's headers itself: over odd files it must find what the
        # reader finds, and let the reader refuse what the reader refuses, in its own words.
        folder = support.temp_dir(self)
        main = os.path.join(folder, "agent.ini")
        texts = [
            b"[agent]\nserver = s\n[nginx]\n[brennic]\n", b"[agent]\nserver = s\n", b"", b"[nginx]\n[brennic]",
            b"[nginx]\n[nginx]\n", b"[nginx]\na = 1\nA: 2\n[brennic]\n", b"[DEFAULT]\na = 1\n[DEFAULT]\na = 2\n",
            b"[DEFAULT]\n[nginx]\n[brennic]\n", b"[agent]\nkey = v\n  [nginx]\n[brennic]\n",
            b"[agent]\nkey = v\n  # note\n\n[nginx]\n[brennic]\n", b"[agent]\n\tkey = v\n[nginx]\n  [brennic]\n",
            b"[agent]\n  key = v\nnext = w\n[nginx]\n[brennic]\n", b"# [nginx]\n; [brennic]\n[agent]\n",
            b"[ nginx ]\n[brennic]\n", b"[Nginx]\n[brennic]\n", b"[nginx] trailing\n[brennic]\n", b"[nginx]]\n[brennic]\n",
            b"[[nginx]\n[brennic]\n", b"[]\n[nginx]\n", b"[nginx\n[brennic]\n", b"k = v\n[nginx]\n",
            b"[nginx]\njunk\n[brennic]\n", b"[nginx]\n= v\n", b"[nginx]\nurl: https://x\n[brennic]\n",
            b"\xef\xbb\xbf[nginx]\n[brennic]\n", b"[nginx]\nk = \xff\n[brennic]\n", b"[nginx]\r\n[brennic]\r\n",
            b"[nginx]\r[brennic]\r", b"[nginx]\n\x0c\n[brennic]\n", b"[nginx]\nk = a\x00b\n[brennic]\n",
            "[nginx]\n[brennic]\nk = \u00e9\n".encode(), b"[nginx]\nk = %(x)s\n[brennic]\n",
            None,  # no file
        ]
        for text in texts:
            for cert in ("", "/etc/nginx/c.crt"):
                with self.subTest(text=text, cert=cert):
                    if os.path.exists(main):
                        os.unlink(main)
                    if text is not None:
                        with open(main, "wb") as f:
                            f.write(text)
                    self.assertEqual(self.refresh_outcome(main, cert), self.reader_outcome(main, cert))

    @staticmethod
    def reader_outcome(main, cert):
        """What the check made of `main` with the INI reader itself."""
        parser = configparser.ConfigParser()
        try:
            read = parser.read(main)
        except Exception as e:
            return type(e).__name__
        for section in ("nginx", "brennic"):
            if read and not parser.has_section(section) and (section == "nginx" or cert):
                return "refused " + section
        return "passed"

    @staticmethod
    def refresh_outcome(main, cert):
        calls = support.Calls()
        names = world(calls)
        names.update(QARVEL_CONFIG_FILE=main, get_nginx_cert_path=lambda: cert)
        try:
            with support.patched(**names):
                agent.agent_refresh_config(support.Args(force=False, is_skip_rebuild_metadata=True))
        except RuntimeError as e:
            missing = re.search(r"has no \[(\w+)\] section", str(e))
            return "refused " + missing.group(1) if missing else str(e)
        except Exception as e:
            return type(e).__name__
        return "passed"


class ShowDetails(unittest.TestCase):

    def test_output(self):
        # The section whole, customer key included: the operator asked to be shown the settings.
        without_key = {k: v for k, v in SECTION.items() if k != "customer_key"}
        cases = [
            ("unsorted keys", dict(SECTION, zeta="z", alpha="1")),
            ("nested mappings", dict(SECTION, extra={"b": {"y": 1, "x": [1, "two"]}, "a": None})),
            ("non-ASCII values", dict(SECTION, site="Z\u00fcrich \u2013 \u6771\u4eac")),
            ("empty nested mapping", dict(SECTION, tags={})),
            ("no customer key", without_key),
        ]
        for label, section in cases:
            kept = json.loads(json.dumps(section))
            for args in [support.Args(), None]:
                with self.subTest(label, args=args):
                    calls = support.Calls()
                    names = world(calls, config=Config({"agent": section}))
                    # The configured check passed on the section without a key as well: what is
                    # shown is the section as loaded, whatever it holds.
                    names["is_agent_configured"] = calls.fake("is_agent_configured", True)
                    out = io.StringIO()
                    with support.patched(**names), contextlib.redirect_stdout(out):
                        self.assertIsNone(agent.agent_show_details(args))
                    self.assertEqual(out.getvalue(), json.dumps(section, indent=4, sort_keys=True) + "\n")
                    self.assertEqual("secret-key" in out.getvalue(), "customer_key" in section)
                    self.assertEqual(calls.names(), ["is_agent_installed", "is_agent_configured"])
                    self.assertEqual(section, kept)

    def test_through_the_modules_encoder(self):
        calls = support.Calls()
        names = world(calls)
        section = dict(SECTION)
        names["qarvel_config"] = Config({"agent": section})
        names["json"] = types.SimpleNamespace(dumps=calls.fake("json.dumps", "TEXT"))
        out = io.StringIO()
        with support.patched(**names), contextlib.redirect_stdout(out):
            agent.agent_show_details(None)
        self.assertEqual(calls[-1], ("json.dumps", (section,), {"indent": 4, "sort_keys": True}))
        self.assertIs(calls[-1][1][0], section)
        self.assertEqual(out.getvalue(), "TEXT\n")

    def test_value_the_encoder_cannot_write(self):
        for value in [object(), {1, 2}, b"bytes"]:
            with self.subTest(value=value):
                section = dict(SECTION, when=value)
                out = io.StringIO()
                with support.patched(**world(support.Calls(), config=Config({"agent": section}))), \
                        contextlib.redirect_stdout(out):
                    with self.assertRaises(TypeError):
                        agent.agent_show_details(None)
                self.assertEqual(out.getvalue(), "")


class Rebuild(unittest.TestCase):

    def test_command_line(self):
        for args in [support.Args(), None]:
            with self.subTest(args=args):
                calls, printed, status = run(agent.agent_rebuild_metadata, args)
                self.assertIsNone(status)
                self.assertEqual(calls, [("is_agent_installed", (), {}), ("is_agent_configured", (), {}),
                                         ("logger.info", ("rebuilding",), {}), ("run_with_tee", (REBUILD,), {})])


class UnfinishedWork(unittest.TestCase):
    """What the next command does about the record that a stopped one left, for any caller of the
    handlers: finish the work first, or refuse naming the command that does."""

    def run_after(self, record, handler, args, owner=None, **state):
        """Runs `handler` over a state folder that holds `record` (and belongs to `owner`, a user id);
        returns the calls, the exception raised (or None) and the record left."""
        folder = os.path.join(support.temp_dir(self), "state")
        os.mkdir(folder, 0o700)
        pending = os.path.join(folder, "pending")
        if record is not None:
            with open(os.open(pending, os.O_WRONLY | os.O_CREAT, 0o600), "w") as out:
                out.write(record)
        if owner is not None:
            os.chown(folder, owner, -1)
        calls = support.Calls()
        program = state.pop("program", True)  # whether the agent's program is still there
        names = world(calls, **state)
        names.update(QARVEL_STATE_DIR=folder, execute_cmd=calls.fake("execute_cmd"),
                     os=types.SimpleNamespace(path=types.SimpleNamespace(
                         isfile=lambda path: program and path == names["QARVEL_AGENT_PY"])))
        raised = None
        with support.patched(**names), contextlib.redirect_stdout(io.StringIO()):
            try:
                handler(args)
            except Exception as exc:
                raised = exc
        left = None
        if os.path.exists(pending):
            with open(pending) as src:
                left = src.read()
        return calls, raised, left

    @staticmethod
    def args():
        return support.Args(force=False, is_skip_rebuild_metadata=False, interactive=False)

    def test_a_stopped_install_is_refused_by_every_other_command_naming_the_install(self):
        record = "command agent_install\nconfigure_agent 1\ninput_manifest /srv/in%20it.ini\npreserve_server_key 0\npid 77\n"
        refusal = "the install (configured) of process 77 did not finish; an install must finish it (it needs the " \
            "customer key)"
        for handler in (agent.agent_refresh_config, agent.agent_rebuild_metadata):
            with self.subTest(handler.__name__):
                calls, raised, left = self.run_after(record, handler, self.args())
                self.assertIsInstance(raised, RuntimeError)
                self.assertEqual(str(raised), refusal)
                self.assertEqual(calls, [])  # nothing looked at, nothing changed
                self.assertEqual(left, record)
        calls, raised, left = self.run_after(record, agent.agent_show_details, None)
        self.assertIsNone(raised)
        self.assertEqual(calls[0], ("logger.warning", (refusal,), {}))
        self.assertEqual(left, record)
        if os.geteuid() == 0:  # the state of the user who runs the commands, seen by another: not its own
            calls, raised, _ = self.run_after(record, agent.agent_show_details, None, owner=65534)
            self.assertIsNone(raised)
            self.assertNotIn("logger.warning", [step[0] for step in calls])

    def test_show_details_says_which_work_is_left_and_what_finishes_it(self):
        cases = [
            ("command agent_install\nconfigure_agent 0\npreserve_server_key 1\npid 9\n",
             "the install (for cloning) of process 9 did not finish; an install must finish it (it needs the customer key)"),
            ("command agent_refresh_config\nforce 1\npid 9\n",
             "the forced refresh of process 9 did not finish; the next install, uninstall, refresh or metadata rebuild "
             "finishes it first"),
        ]
        for record, warning in cases:
            with self.subTest(warning):
                calls, raised, left = self.run_after(record, agent.agent_show_details, None)
                self.assertIsNone(raised)
                self.assertEqual(calls[0], ("logger.warning", (warning,), {}))
                self.assertEqual(left, record)

    def test_the_next_command_finishes_the_work_first(self):
        uninstall = Uninstall.REMOVAL[:-2] + [("run_with_tee", ("userdel -r agent-user",), {})]
        # Where the agent's own uninstall could not run, what it would have removed goes too.
        instance = " ".join((agent.QARVEL_DB_FILE, MAIN_FILE, agent.QARVEL_CRON))
        removal = [("logger.info", (agent.MSG_FILE_REMOVE.format(instance),), {}),
                   ("execute_cmd", ("rm -f " + instance, True), {})]
        cases = [
            # An uninstall whose package is gone already: only the user is left to delete, failing or not.
            ("uninstall, package gone", "command agent_uninstall\npid 5\n", agent.agent_uninstall, dict(installed=False),
             "the uninstall of process 5 did not finish: finishing it first",
             [("is_agent_installed", (), {}), ("logger.info", ("uninstalling",), {})] + removal +
             [("execute_cmd", ("userdel -r agent-user", True), {"logger": None}), ("logger.info", ("uninstalled",), {})]),
            ("uninstall, package there", "command agent_uninstall\npid 5\n", agent.agent_uninstall, {},
             "the uninstall of process 5 did not finish: finishing it first",
             [("is_agent_installed", (), {})] + uninstall + [("logger.info", ("uninstalled",), {})]),
            # An erase stopped part way: the package still recorded, its program gone with the agent's
            # own uninstall, which ran before it.
            ("uninstall, erase stopped", "command agent_uninstall\npid 5\n", agent.agent_uninstall, dict(program=False),
             "the uninstall of process 5 did not finish: finishing it first",
             [("is_agent_installed", (), {})] + uninstall[:1] + uninstall[2:-1] + removal + uninstall[-1:] +
             [("logger.info", ("uninstalled",), {})]),
            # A forced refresh is redone in full, forced, before the rebuild asked for.
            ("forced refresh", "command agent_refresh_config\nforce 1\npid 6\n", agent.agent_rebuild_metadata, {},
             "the forced refresh of process 6 did not finish: doing it again in full first",
             ["is_agent_installed", "is_agent_configured", "is_agent_installed", "is_agent_configured",
              "is_enterprise_instance", "add_default_section", "get_manifest_from_db", "populate_config_file",
              "stage_custom_plugins", "post_agent_installation_task", "is_agent_installed", "is_agent_configured",
              "logger.info", "run_with_tee", "is_agent_installed", "is_agent_configured", "logger.info",
              "run_with_tee"]),
            ("rebuild", "command agent_rebuild_metadata\npid 7\n", agent.agent_rebuild_metadata, {},
             "the metadata rebuild of process 7 did not finish: doing it again first",
             ["is_agent_installed", "is_agent_configured", "is_agent_installed", "is_agent_configured",
              "logger.info", "run_with_tee", "is_agent_installed", "is_agent_configured", "logger.info",
              "run_with_tee"]),
            # An uninstall takes what a stopped command left with the agent: its work is not done first.
            ("uninstall after a stopped refresh", "command agent_refresh_config\nforce 1\npid 8\n",
             agent.agent_uninstall, {},
             "the forced refresh of process 8 did not finish: the uninstall removes the agent instead",
             [("is_agent_installed", (), {})] + uninstall + [("logger.info", ("uninstalled",), {})]),
            ("uninstall after a stopped install, no package", "command agent_install\nconfigure_agent 1\n"
             "preserve_server_key 0\npid 9\n", agent.agent_uninstall, dict(installed=False),
             "the install (configured) of process 9 did not finish: the uninstall removes the agent instead",
             [("is_agent_installed", (), {}), ("logger.info", ("uninstalling",), {})] + removal +
             [("execute_cmd", ("userdel -r agent-user", True), {"logger": None}), ("logger.info", ("uninstalled",), {})]),
        ]
        for name, record, handler, state, warning, expected in cases:
            with self.subTest(name):
                calls, raised, left = self.run_after(record, handler, self.args(), **state)
                self.assertIsNone(raised)
                self.assertEqual(calls[0], ("logger.warning", (warning,), {}))
                rest = calls[1:]
                if all(isinstance(step, str) for step in expected):
                    rest = [step[0] for step in rest]
                else:
                    rest = [(n, a, {k: None for k in kw}) for n, a, kw in rest]
                self.assertEqual(rest, expected)
                self.assertIsNone(left)

    def test_a_finishing_erase_that_keeps_the_package_keeps_the_record(self):
        record = "command agent_uninstall\npid 5\n"
        calls, raised, left = self.run_after(record, agent.agent_uninstall, self.args(), program=False,
                                             erase_kept=True)
        self.assertIsInstance(raised, RuntimeError)
        self.assertIn("agent-package is still installed", str(raised))
        self.assertEqual(calls.names()[-3:], ["logger.info", "run_with_tee", "is_agent_installed"])
        # The uninstall that finished the work holds its record now: stopped, it is told as its own.
        self.assertEqual(left, "command agent_uninstall\npid {0}\n".format(os.getpid()))

    def test_a_command_that_finishes_another_s_work_takes_its_record_over(self):
        def stopped(cmd):
            return KeyboardInterrupt() if cmd.startswith(("sudo", "userdel")) else None

        cases = [("command agent_rebuild_metadata\npid 7\n", agent.agent_refresh_config),
                 ("command agent_refresh_config\nforce 0\npid 7\n", agent.agent_rebuild_metadata),
                 ("command agent_uninstall\npid 7\n", agent.agent_refresh_config)]
        for record, handler in cases:
            with self.subTest(record=record, handler=handler.__name__):
                folder = os.path.join(support.temp_dir(self), "state")
                os.mkdir(folder, 0o700)
                with open(os.open(os.path.join(folder, "pending"), os.O_WRONLY | os.O_CREAT, 0o600), "w") as out:
                    out.write(record)
                calls = support.Calls()
                names = world(calls)
                names.update(QARVEL_STATE_DIR=folder, execute_cmd=calls.fake("execute_cmd"),
                             run_with_tee=calls.fake("run_with_tee", effect=stopped))
                with support.patched(**names), self.assertRaises(KeyboardInterrupt):
                    handler(self.args())
                with open(os.path.join(folder, "pending")) as src:
                    self.assertEqual(src.read(), record.replace("pid 7", "pid {0}".format(os.getpid())))

    def test_a_failed_step_leaves_the_record_and_success_clears_it(self):
        def rpm_fails(cmd):
            return RuntimeError("rpm failed") if cmd.startswith("rpm") else None

        kept = support.STILL_INSTALLED.format("agent-package")
        # An erase whose status is 0 while the package stays: the user is kept for the next uninstall.
        for name, effect, erase_kept, error in [("done", None, False, None), ("rpm failed", rpm_fails, False, "rpm failed"),
                                                ("rpm kept the package", None, True, kept)]:
            with self.subTest(name):
                folder = os.path.join(support.temp_dir(self), "state")
                calls = support.Calls()
                names = world(calls, erase_kept=erase_kept)
                names.update(QARVEL_STATE_DIR=folder, run_with_tee=calls.fake("run_with_tee", effect=effect))
                raised = None
                with support.patched(**names):
                    try:
                        agent.agent_uninstall(self.args())
                    except RuntimeError as exc:
                        raised = str(exc)
                self.assertEqual(raised, error)
                self.assertEqual(sorted(os.listdir(folder)), ["lock"] if error is None else ["lock", "pending"])
                self.assertEqual("userdel -r agent-user" in [step[1][0] for step in calls if step[1]], error is None)
                if error is not None:
                    with open(os.path.join(folder, "pending")) as src:
                        self.assertEqual(src.read(), "command agent_uninstall\npid {0}\n".format(os.getpid()))

    def test_a_record_that_is_none_is_refused_naming_it(self):
        for text in ("", "no line end", "command agent_install\nbad\n", "pid 3\n", "command odd\xff\n"):
            with self.subTest(text):
                calls, raised, left = self.run_after(text, agent.agent_rebuild_metadata, None)
                self.assertIsInstance(raised, RuntimeError)
                self.assertIn("pending", str(raised))
                self.assertEqual(calls, [])
                self.assertEqual(left, text)

    def test_another_version_s_work_is_named_as_such_and_an_install_finishes_it(self):
        record = "command agent_frobnicate\npid 3\n"
        named = ("the work of process 3, of a command that this version does not know (agent_frobnicate), did not "
                 "finish; an install must finish it (it needs the customer key)")
        calls, raised, left = self.run_after(record, agent.agent_show_details, None)
        self.assertEqual(calls[0], ("logger.warning", (named,), {}))
        calls, raised, left = self.run_after(record, agent.agent_rebuild_metadata, None)
        self.assertEqual(str(raised), named)
        self.assertEqual((calls, left), ([], record))


if __name__ == "__main__":
    unittest.main()
