"""The exact-type shortcuts give way to the runtime's own protocol for everything else: a dict
subclass with its own `keys`, keys whose hashing runs code, a text subclass with its own `+`, a
constant that is not text, a callee that refuses a keyword."""

from tests.python import support

import unittest

agent = support.agent

KEYS = {"CONFIG_KEY_SERVER": "server", "CONFIG_KEY_CUSTOMER": "customer_key", "CONFIG_KEY_AGGR_URL": "aggregator_url"}
FULL = {"server": "s", "customer_key": "k", "aggregator_url": "u"}


class Config:
    def __init__(self, section):
        self.section = section

    def get(self, name):
        return self.section


class OwnKeys(dict):
    """A section whose `keys` says something else than its items."""

    def __init__(self, items, keys):
        super().__init__(items)
        self.own_keys = keys

    def keys(self):
        return self.own_keys


class Hashed:
    """A key that records each time it is hashed; equal to the text it stands for."""

    def __init__(self, text, hashes):
        self.text, self.hashes = text, hashes

    def __hash__(self):
        self.hashes.append(self.text)
        return hash(self.text)

    def __eq__(self, other):
        return self.text == other


class Text(str):
    """Text whose `+`, from either side, is its own."""

    def __add__(self, other):
        return Text("<" + str.__add__(self, other) + ">")

    def __radd__(self, other):
        return Text("(" + str.__add__(other, self) + ")")


def configured(section, **constants):
    with support.patched(qarvel_config=Config(section), **dict(KEYS, **constants)):
        return agent.is_agent_configured()


class ConfiguredCheckTest(unittest.TestCase):
    def test_the_answer_of_the_set_test_for_every_kind_of_section(self):
        cases = [
            ("exact dict, all keys", dict(FULL), True),
            ("exact dict, one missing", {"server": "s", "customer_key": "k"}, False),
            ("subclass whose keys lack one", OwnKeys(FULL, ["server", "customer_key"]), False),
            ("subclass whose keys name all", OwnKeys({}, list(FULL)), True),
            ("a mapping that is no dict", type("M", (), {"keys": lambda self: list(FULL)})(), True),
        ]
        for label, section, expected in cases:
            with self.subTest(label):
                self.assertIs(configured(section), expected)

    def test_keys_that_run_code_when_hashed_are_hashed_as_the_set_test_hashes_them(self):
        hashes = []
        section = {"server": "s", "customer_key": "k", Hashed("aggregator_url", hashes): "u"}
        expected_hashes = []
        expected = {"server", "customer_key", "aggregator_url"}.issubset(
            {"server": "s", "customer_key": "k", Hashed("aggregator_url", expected_hashes): "u"}.keys())
        del expected_hashes[:1]  # the dict's own insertion
        del hashes[:]
        self.assertIs(configured(section), expected)
        self.assertEqual(hashes, expected_hashes)
        self.assertTrue(hashes)

    def test_required_keys_that_are_not_exact_texts(self):
        hashes = []
        self.assertIs(configured(dict(FULL), CONFIG_KEY_SERVER=Hashed("server", hashes)), True)
        self.assertEqual(hashes, ["server"])
        with self.assertRaises(TypeError) as raised:
            configured(dict(FULL), CONFIG_KEY_CUSTOMER=["customer_key"])
        with self.assertRaises(TypeError) as python:
            {"server", ["customer_key"]}
        self.assertEqual(str(raised.exception), str(python.exception))


def rebuild_command(**constants):
    calls = support.Calls()
    names = dict(QARVEL_USER="agent-user", EXE_PYTHON="/usr/bin/python3", QARVEL_AGENT_PY="/srv/agent.py")
    names.update(constants)
    with support.patched(is_agent_installed=calls.fake("is_agent_installed", True),
                         is_agent_configured=calls.fake("is_agent_configured", True),
                         logger=calls.logger(), run_with_tee=calls.fake("run_with_tee"), **names):
        agent.agent_rebuild_metadata(None)
    return [args[0] for name, args, _ in calls if name == "run_with_tee"][0]


class TextJoinTest(unittest.TestCase):
    def test_a_text_subclass_with_its_own_add_keeps_it(self):
        for label, constants in (("exact texts", {}), ("subclass in the middle", {"EXE_PYTHON": Text("/usr/bin/python3")})):
            with self.subTest(label):
                names = dict(QARVEL_USER="agent-user", EXE_PYTHON="/usr/bin/python3", QARVEL_AGENT_PY="/srv/agent.py")
                names.update(constants)
                python = ("sudo -u " + names["QARVEL_USER"] + " " + names["EXE_PYTHON"] + " "
                          + names["QARVEL_AGENT_PY"] + " --rebuild-metadata")
                command = rebuild_command(**constants)
                self.assertEqual(command, python)
                self.assertIs(type(command), type(python))
        self.assertIs(type(python), Text)
        self.assertIn("<", python)

    def test_a_constant_that_is_not_text_fails_with_the_runtimes_error(self):
        for value in (7, None, b"agent-user"):
            with self.subTest(value=value):
                with self.assertRaises(TypeError) as raised:
                    rebuild_command(QARVEL_USER=value)
                with self.assertRaises(TypeError) as python:
                    "sudo -u " + value
                self.assertEqual(str(raised.exception), str(python.exception))


class ShellWordTest(unittest.TestCase):
    """A path that needs no quoting is looked at in place (texts of up to 256 characters); every
    other one takes the general way. Both must give the same words."""

    def word_of(self, path):
        command = rebuild_command(EXE_PYTHON=path)
        return command[len("sudo -u agent-user "):-len(" /srv/agent.py --rebuild-metadata")]

    def test_the_word_of_each_path(self):
        plain_256, plain_257 = "/" + "a" * 255, "/" + "a" * 256
        cases = [
            ("plain", "/usr/bin/python3", "/usr/bin/python3"),
            ("plain, the longest looked at in place", plain_256, plain_256),
            ("plain, one longer", plain_257, plain_257),
            ("an option", "-python", "./-python"),
            ("a quote", "/opt/it's", "'/opt/it'\\''s'"),
            ("not ASCII", "/opt/caf\u00e9", "'/opt/caf\u00e9'"),
            ("a digit that is not ASCII", "/opt/\uff11", "'/opt/\uff11'"),
            ("a file name's undecodable byte", "/opt/\udcff", "'/opt/\udcff'"),
            ("empty", "", "''"),
        ]
        for label, path, word in cases:
            with self.subTest(label):
                self.assertEqual(self.word_of(path), word)

    def test_a_plain_text_subclass_is_handed_on_itself(self):
        for path in ("/usr/bin/python3", "/" + "a" * 300):
            with self.subTest(length=len(path)):
                command = rebuild_command(EXE_PYTHON=Text(path))
                self.assertIs(type(command), Text)
                self.assertIn("(sudo -u agent-user " + path + ")", command)


class KeywordCallTest(unittest.TestCase):
    def test_a_callee_that_refuses_the_keyword_raises_its_own_error(self):
        def execute_cmd(cmd, best_effort=False):
            pass

        with support.patched(execute_cmd=execute_cmd, logger=support.Calls().logger(),
                             CONFIG_KEY_AGGR_URL="aggregator_url", CONFIG_KEY_VERSION="version",
                             CONFIG_KEY_SERVER="server"):
            with self.assertRaises(TypeError) as raised:
                agent.cleanup_manifest_file("/srv/user.ini")
        with self.assertRaises(TypeError) as python:
            execute_cmd("cmd", True, logger=None)
        self.assertEqual(str(raised.exception), str(python.exception))


if __name__ == "__main__":
    unittest.main()
