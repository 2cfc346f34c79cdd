"""The module frame: start-up in fresh interpreters, re-import, the function type against a real
`def`, rebinding, the configured check and reference leaks."""

from tests.python import support

import ast
import gc
import inspect
import json
import os
import pydoc
import sys
import textwrap
import types
import unittest

agent = support.agent
NAME = "brennic.qarvel.handlers.agent"
SCRIPTS_DIR = "/opt/brennic/scripts/"
consts = sys.modules["brennic.qarvel.utilities.consts"]
config = sys.modules["brennic.qarvel.utilities.config"]

USER_FILE = object()  # stands for the start-up value of QARVEL_USER_CONFIG_FILE
MAIN_FILE = object()  # ... and of QARVEL_CONFIG_FILE

# The fourteen callables in the order start-up defines them: parameters and their defaults.
CALLABLES = [
    ("is_agent_configured", "", ()),
    ("cleanup_manifest_file", "file, preserve_server_key", (False,)),
    ("update_config", "section, key, value, file", (USER_FILE,)),
    ("update_config_with_customer_key", "customer_key, file", (USER_FILE,)),
    ("populate_config_file", "file, is_enterprise, manifest_from_db", (USER_FILE, True, None)),
    ("add_default_section", "file", (MAIN_FILE,)),
    ("install_rpm", "customer_key", ()),
    ("cleanup_for_cloning_vm", "", ()),
    ("post_agent_installation_task", "file, configure_agent, force", (True, False)),
    ("agent_refresh_config", "args", ()),
    ("agent_install", "args", ()),
    ("agent_uninstall", "args", ()),
    ("agent_show_details", "args", ()),
    ("agent_rebuild_metadata", "args", ()),
]
CALLABLE_NAMES = [name for name, _, _ in CALLABLES]


def expected_defaults(defaults, user_file, main_file):
    return tuple(user_file if d is USER_FILE else main_file if d is MAIN_FILE else d for d in defaults)


def reference(name, parameters, defaults, module=NAME):
    """A real `def` with the same name, parameters and defaults, defined at the top of a module."""
    namespace = {"__name__": module}
    exec("def {}({}): pass".format(name, parameters), namespace)
    function = namespace[name]
    function.__defaults__ = defaults or None
    return function


def raised(call):
    try:
        call()
    except BaseException as e:  # noqa: B902 - any exception is what is compared
        return type(e), str(e)
    return None


class Stop(Exception):
    """Raised by a tripwire: the body got as far as its first outside name."""


class Tripwire:
    """Records the first use of a module global (a call or an attribute read), then stops the body."""

    def __init__(self, name, touched):
        self._name, self._touched = name, touched

    def __call__(self, *args, **kwargs):
        self._touched.append(self._name + "()")
        raise Stop(self._name)

    def __getattr__(self, attribute):
        self._touched.append(self._name + "." + attribute)
        raise Stop(self._name)


# Between them these are the first outside names that each body uses.
FIRST_NAMES = ("qarvel_config", "logger", "execute_cmd", "configparser", "create_temp_dir",
               "is_enterprise_instance", "is_agent_installed")


# ---------------------------------------------------------------------------------------------
# Start-up, each case in a fresh interpreter over a small fake platform.

PRELUDE = """
import json, logging, sys, events
records = []
class Keep(logging.Handler):
    def emit(self, record):
        records.append(record.getMessage())
logging.getLogger().addHandler(Keep())
logging.getLogger().setLevel(logging.DEBUG)

def error(call):
    try:
        call()
    except BaseException as e:
        return [type(e).__name__, str(e), getattr(e, "name", None), getattr(e, "path", None),
                getattr(e, "name_from", None)]
    return None

def runtime(statement):
    return error(lambda: exec(statement, {}))

def label(value):
    if isinstance(value, str):
        return value
    if isinstance(value, logging.Logger):
        return "logger:" + value.name
    return getattr(value, "__module__", None) or getattr(value, "__name__", None)

def load():
    global agent
    import brennic.qarvel.handlers.agent as agent
agent = None
out = {"error": error(load)}
"""

EPILOGUE = """
out["events"] = events.EVENTS
out["records"] = records
out["scripts"] = [i for i, p in enumerate(sys.path) if p == "/opt/brennic/scripts/"]
out["path_length"] = len(sys.path)
out["loaded"] = "brennic.qarvel.handlers.agent" in sys.modules
print(json.dumps(out))
"""


def with_events(source, module):
    """The fake module's source with an event recorded when it is imported."""
    return "import events\nevents.record('import', {!r})\n".format(module) + textwrap.dedent(
        source if source is not None else support.FAKE_TREE[module.replace(".", "/") + ".py"])


class StartUp(unittest.TestCase):
    def start(self, overrides=None, code="", before=""):
        """Imports the module in a fresh interpreter; returns what the child reports."""
        tree = support.fake_tree(self, overrides)
        program = (textwrap.dedent(before) + textwrap.dedent(PRELUDE) + textwrap.dedent(code)
                   + textwrap.dedent(EPILOGUE))
        result = support.run_fresh(self, program, tree)
        self.assertEqual(result.returncode, 0, result.stderr)
        return json.loads(result.stdout.splitlines()[-1])

    def test_imports_steps_in_order(self):
        modules = ["brennic.commonlibs.utils", "brennic.qarvel.utilities.consts",
                   "brennic.qarvel.utilities.message_constants", "brennic.qarvel.utilities.config",
                   "brennic.qarvel.handlers.metrics", "brennic.qarvel.utilities.utils",
                   "brennic.qarvel.handlers.plugins", "brennic.qarvel.handlers.countermeasures",
                   "brennic.qarvel.handlers.shared_data"]
        overrides = {m.replace(".", "/") + ".py": with_events(None, m) for m in modules}
        overrides["brennic/qarvel/utilities/config.py"] = with_events("""
            import sys
            qarvel_config = None
            def get_qarvel_logger(*args, **kwargs):
                events.record("get_qarvel_logger", args, kwargs, sys.path.count("/opt/brennic/scripts/"))
                import logging
                return logging.getLogger(args[0])
            """, "brennic.qarvel.utilities.config")
        out = self.start(overrides, """
            out["logger"] = agent.logger is logging.getLogger("brennic.qarvel.handlers.agent")
            """)
        self.assertIsNone(out["error"])
        self.assertEqual(out["events"], [["import", m] for m in modules] + [
            ["get_qarvel_logger", [NAME], {}, 0],
            ["brennicadm.utils imported", SCRIPTS_DIR],
        ])
        self.assertTrue(out["logger"])
        self.assertEqual(out["scripts"], [out["path_length"] - 1])
        self.assertEqual(out["records"], [], "start-up logs nothing")

    def test_namespace_holds_the_expected_public_names(self):
        out = self.start(code="""
            out["public"] = [n for n in vars(agent) if not n.startswith("_")]
            out["placeholders"] = [agent.PLACEHOLDER_PG, agent.PLACEHOLDER_IS_EXTN_SME]
            out["std"] = [label(getattr(agent, n)) for n in ("sys", "json", "os", "configparser")]
            """)
        self.assertIsNone(out["error"])
        fake_tree_names = {
            "execute_cmd", "is_enterprise_instance", "get_certificate_cn", "get_mq_config", "is_docker",
            "QARVEL_USER_CONFIG_FILE", "QARVEL_CONFIG_FILE", "CONFIG_KEY_SERVER", "CONFIG_KEY_CUSTOMER",
            "CONFIG_KEY_AGGR_URL", "CONFIG_KEY_VERSION", "MSG_AGENT_INSTALLED", "qarvel_config",
            "configure_metrics", "get_nginx_cert_path", "is_agent_installed", "stage_custom_plugins",
            "stage_custom_countermeasures", "get_qarvel_logger", "GenericConfigReader",
            "get_manifest_from_db", "save_manifest_to_db"}
        own = {"logger", "sys", "json", "os", "configparser", "take_choice_input", "PLACEHOLDER_PG",
               "PLACEHOLDER_IS_EXTN_SME"}
        self.assertEqual(sorted(out["public"]), sorted(fake_tree_names | own | set(CALLABLE_NAMES)))
        self.assertEqual([n for n in out["public"] if n in CALLABLE_NAMES], CALLABLE_NAMES)
        self.assertEqual(out["placeholders"], ["@@PASSWORD_QARVEL_PG@@", "@@IS_EXTERNAL_SME@@"])
        self.assertEqual(out["std"], ["sys", "json", "os", "configparser"])

    def test_a_later_binding_replaces_an_earlier_one(self):
        base = {p: textwrap.dedent(support.FAKE_TREE[p]) for p in (
            "brennic/qarvel/utilities/consts.py", "brennic/qarvel/utilities/message_constants.py",
            "brennic/qarvel/utilities/utils.py")}
        clash_in_utils = ["execute_cmd", "is_docker", "get_nginx_cert_path", "qarvel_config",
                          "stage_custom_plugins", "get_qarvel_logger", "GenericConfigReader", "logger",
                          "sys", "os", "take_choice_input", "PLACEHOLDER_PG", "is_agent_configured"]
        overrides = {
            "brennic/qarvel/utilities/consts.py": base["brennic/qarvel/utilities/consts.py"]
            + "MSG_CLASH = 'consts'\nGenericConfigReader = 'consts'\n",
            "brennic/qarvel/utilities/message_constants.py":
                base["brennic/qarvel/utilities/message_constants.py"]
                + "MSG_CLASH = 'message_constants'\nconfigure_metrics = 'message_constants'\n",
            "brennic/qarvel/utilities/utils.py": base["brennic/qarvel/utilities/utils.py"]
            + "".join("{} = 'utils'\n".format(n) for n in clash_in_utils),
        }
        names = ["MSG_CLASH", "configure_metrics"] + clash_in_utils
        out = self.start(overrides, """
            out["labels"] = {n: label(getattr(agent, n)) for n in %r}
            """ % names)
        self.assertIsNone(out["error"])
        self.assertEqual(out["labels"], {
            "MSG_CLASH": "message_constants",
            "configure_metrics": "brennic.qarvel.handlers.metrics",
            "execute_cmd": "utils",  # the wildcard of step 6 comes after step 1
            "is_docker": "utils",
            "get_nginx_cert_path": "utils",
            "qarvel_config": "utils",
            "stage_custom_plugins": "brennic.qarvel.handlers.plugins",
            "get_qarvel_logger": "brennic.qarvel.utilities.config",
            "GenericConfigReader": "brennic.commonlibs.utils",
            "logger": "logger:" + NAME,
            "sys": "sys",
            "os": "os",
            "take_choice_input": "brennicadm.utils",
            "PLACEHOLDER_PG": "@@PASSWORD_QARVEL_PG@@",
            "is_agent_configured": NAME,
        })

    def test_wildcard_honours_all_else_skips_underscores(self):
        out = self.start({
            "brennic/qarvel/utilities/consts.py": textwrap.dedent(
                support.FAKE_TREE["brennic/qarvel/utilities/consts.py"]) + textwrap.dedent("""
                EXTRA = 1
                _LISTED = 2
                __all__ = ["QARVEL_USER_CONFIG_FILE", "QARVEL_CONFIG_FILE", "CONFIG_KEY_SERVER", "_LISTED"]
                """),
            "brennic/qarvel/utilities/message_constants.py": """
                import re
                MSG_A = "a"
                _MSG_PRIVATE = "p"
                __MSG_MANGLED = "m"
                """,
        }, """
            out["bound"] = {n: n in vars(agent) for n in (
                "QARVEL_USER_CONFIG_FILE", "CONFIG_KEY_SERVER", "_LISTED", "EXTRA", "CONFIG_KEY_CUSTOMER",
                "MSG_A", "re", "_MSG_PRIVATE", "__MSG_MANGLED")}
            """)
        self.assertIsNone(out["error"])
        self.assertEqual(out["bound"], {
            "QARVEL_USER_CONFIG_FILE": True, "CONFIG_KEY_SERVER": True, "_LISTED": True,
            "EXTRA": False, "CONFIG_KEY_CUSTOMER": False,
            "MSG_A": True, "re": True, "_MSG_PRIVATE": False, "__MSG_MANGLED": False,
        })

    def test_bad_wildcard_fails_as_the_runtime_does(self):
        consts_source = textwrap.dedent(support.FAKE_TREE["brennic/qarvel/utilities/consts.py"])
        cases = [
            ("int in __all__", "__all__ = ['QARVEL_USER_CONFIG_FILE', 1]"),
            ("bytes in __all__", "__all__ = [b'QARVEL_CONFIG_FILE']"),
            ("extension type in __all__", "import decimal\n__all__ = [decimal.Decimal(1)]"),
            ("class in __all__", "class Odd: pass\n__all__ = [Odd()]"),
            ("module name not text", "__all__ = [1]\n__name__ = 5"),
            ("non-str key in the namespace", "globals()[1] = 2"),
            ("name in __all__ missing", "__all__ = ['NOT_THERE']"),
            ("__all__ not a sequence", "__all__ = 5"),
            ("__all__ raising", "class Bad:\n    def __getitem__(self, i): raise KeyError(i)\n__all__ = Bad()"),
        ]
        for label, extra in cases:
            with self.subTest(label):
                out = self.start({"brennic/qarvel/utilities/consts.py": consts_source + extra + "\n"}, """
                    out["runtime"] = runtime("from brennic.qarvel.utilities.consts import *")
                    """)
                self.assertIsNotNone(out["error"])
                self.assertEqual(out["error"], out["runtime"])
                self.assertFalse(out["loaded"])
                self.assertEqual(out["events"], [])

    def test_missing_name_fails_the_import_as_the_runtime_does(self):
        utils = textwrap.dedent(support.FAKE_TREE["brennic/commonlibs/utils.py"])
        without_mq = utils.replace("def get_mq_config(): return {}\n", "")
        out = self.start({"brennic/commonlibs/utils.py": without_mq}, """
            out["runtime"] = runtime("from brennic.commonlibs.utils import get_mq_config")
            out["again"] = error(load)
            import brennic.qarvel.handlers as handlers
            out["attribute"] = hasattr(handlers, "agent")
            """)
        self.assertEqual(out["error"][0], "ImportError")
        self.assertRegex(out["error"][1], r"^cannot import name 'get_mq_config' from 'brennic\.commonlibs\.utils' "
                                  r"\(.*/brennic/commonlibs/utils\.py\)$")
        self.assertEqual(out["error"], out["runtime"])
        self.assertEqual(out["again"], out["error"])
        self.assertFalse(out["loaded"])
        self.assertFalse(out["attribute"])
        self.assertEqual(out["events"], [], "no logger made")
        self.assertEqual(out["records"], [], "nothing logged")
        self.assertEqual(out["scripts"], [])

    def test_attribute_else_loaded_submodule(self):
        package = {
            "brennic/commonlibs/utils.py": None,
            "brennic/commonlibs/utils/__init__.py": textwrap.dedent(
                support.FAKE_TREE["brennic/commonlibs/utils.py"]).replace(
                "def is_docker(): return False\n", "").replace("def get_mq_config(): return {}\n", "") + """
import brennic.commonlibs.utils.get_mq_config
import brennic.commonlibs.utils.is_docker
del is_docker
def get_mq_config(): return "the attribute"
""",
            "brennic/commonlibs/utils/get_mq_config.py": "",
            "brennic/commonlibs/utils/is_docker.py": "",
        }
        out = self.start(package, """
            out["bound"] = [label(agent.get_mq_config), label(agent.is_docker)]
            """)
        self.assertIsNone(out["error"])
        self.assertEqual(out["bound"], ["brennic.commonlibs.utils", "brennic.commonlibs.utils.is_docker"])

        # A submodule that is there but not loaded is not imported for the binding.
        package["brennic/commonlibs/utils/__init__.py"] = package["brennic/commonlibs/utils/__init__.py"].replace(
            "import brennic.commonlibs.utils.is_docker\ndel is_docker\n", "")
        out = self.start(package, """
            out["submodule"] = "brennic.commonlibs.utils.is_docker" in sys.modules
            """)
        self.assertEqual(out["error"][0], "ImportError")
        self.assertRegex(out["error"][1], r"^cannot import name 'is_docker' from 'brennic\.commonlibs\.utils' "
                                          r"\(.*/brennic/commonlibs/utils/__init__\.py\)$")
        self.assertFalse(out["submodule"])

    def test_sys_path_gains_the_scripts_dir_last(self):
        # Where the entry is afterwards, given the length of sys.path.
        cases = [
            ("absent", "", {}, lambda n: [n - 1]),
            ("present already", "sys.path.append('/opt/brennic/scripts/')", {}, lambda n: [n - 2, n - 1]),
            ("present in front", "sys.path.insert(0, '/opt/brennic/scripts/')", {}, lambda n: [0, n - 1]),
            ("a later step fails", "", {"brennicadm/utils.py": None}, lambda n: [n - 1]),
        ]
        for label_, before, overrides, where in cases:
            with self.subTest(label_):
                out = self.start(overrides, before="import sys\n" + before + "\n")
                self.assertEqual(out["scripts"], where(out["path_length"]))
                if overrides:
                    self.assertEqual(out["error"][:2], ["ModuleNotFoundError", "No module named 'brennicadm.utils'"])
                else:
                    self.assertIsNone(out["error"])
                    self.assertEqual(out["events"][-1], ["brennicadm.utils imported", SCRIPTS_DIR])

    def test_failing_steps_fail_the_import(self):
        consts_source = textwrap.dedent(support.FAKE_TREE["brennic/qarvel/utilities/consts.py"])
        config_source = textwrap.dedent(support.FAKE_TREE["brennic/qarvel/utilities/config.py"])
        cases = [
            ("user config file missing",
             {"brennic/qarvel/utilities/consts.py": consts_source.replace('QARVEL_USER_CONFIG_FILE = "/fake/user.ini"\n', "")},
             ["NameError", "name 'QARVEL_USER_CONFIG_FILE' is not defined"], 1),
            ("config file missing",
             {"brennic/qarvel/utilities/consts.py": consts_source.replace('QARVEL_CONFIG_FILE = "/fake/agent.ini"\n', "")},
             ["NameError", "name 'QARVEL_CONFIG_FILE' is not defined"], 1),
            ("logger factory raises",
             {"brennic/qarvel/utilities/config.py": config_source.replace(
                 "import logging", "raise LookupError('no log file')")},
             ["LookupError", "no log file"], 0),
            ("sibling module missing", {"brennic/qarvel/handlers/plugins.py": None},
             ["ModuleNotFoundError", "No module named 'brennic.qarvel.handlers.plugins'"], 0),
        ]
        for label_, overrides, expected, appended in cases:
            with self.subTest(label_):
                out = self.start(overrides)
                self.assertEqual(out["error"][:2], expected)
                self.assertFalse(out["loaded"])
                self.assertEqual(len(out["scripts"]), appended)
                self.assertEqual(out["records"], [])

    def test_loaded_under_another_name(self):
        out = self.start(code="""
            import importlib.util
            spec = importlib.util.spec_from_file_location("other.pkg.agent", agent.__file__)
            other = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(other)
            out["name"] = other.__name__
            out["modules"] = sorted({f.__module__ for f in vars(other).values()
                                     if type(f) is type(other.update_config)})
            out["repr"] = repr(other.install_rpm).split(" at ")[0]
            out["distinct"] = other.update_config is not agent.update_config
            other.qarvel_config = None
            out["works"] = other.is_agent_configured()
            """)
        self.assertIsNone(out["error"])
        self.assertEqual([e for e in out["events"] if e[0] == "get_qarvel_logger"],
                         [["get_qarvel_logger", NAME], ["get_qarvel_logger", "other.pkg.agent"]])
        self.assertEqual(out["name"], "other.pkg.agent")
        self.assertEqual(out["modules"], ["other.pkg.agent"])
        self.assertEqual(out["repr"], "<function install_rpm")
        self.assertTrue(out["distinct"])
        self.assertIs(out["works"], False)

    def test_reimport_gives_a_new_working_module(self):
        out = self.start(code="""
            import gc, weakref
            import brennic.qarvel.utilities.consts as consts
            first = agent
            del sys.modules["brennic.qarvel.handlers.agent"]
            consts.QARVEL_USER_CONFIG_FILE = "/fake/other-user.ini"
            import brennic.qarvel.handlers.agent as second
            out["new"] = second is not first
            out["new_type"] = type(second.update_config) is not type(first.update_config)
            out["defaults"] = [first.update_config.__defaults__, second.update_config.__defaults__]
            out["own_globals"] = []
            for module, value in ((first, {"agent": {"server": 1, "customer_key": 2, "aggregator_url": 3}}),
                                  (second, None)):
                module.qarvel_config = value
                out["own_globals"].append(module.is_agent_configured())
            seen = []
            second.update_config = lambda *args: seen.append(args)
            second.MSG_UPDATE_CUSTOMER_KEY = "customer key into {}"
            second.logger = type("L", (), {"info": lambda self, m: None})()
            second.update_config_with_customer_key("key")
            out["call"] = seen
            # The module's state, as the collector sees it: the placeholder's text is held there.
            out["state_seen"] = any(r is second.PLACEHOLDER_PG for r in gc.get_referents(second))
            gone = weakref.ref(first)
            del first, agent, module
            import brennic.qarvel.handlers as handlers
            handlers.agent = second
            gc.collect()
            out["first_freed"] = gone() is None
            """)
        self.assertIsNone(out["error"])
        self.assertTrue(out["new"])
        self.assertTrue(out["new_type"])
        self.assertEqual(out["defaults"], [["/fake/user.ini"], ["/fake/other-user.ini"]])
        self.assertEqual(out["own_globals"], [True, False])
        self.assertEqual(out["call"], [["agent", "customer_key", "key", "/fake/other-user.ini"]])
        self.assertEqual([e for e in out["events"] if e[0] == "get_qarvel_logger"],
                         [["get_qarvel_logger", NAME]] * 2)
        self.assertTrue(out["first_freed"], "the first module is freed once nothing holds it")
        self.assertTrue(out["state_seen"])

    def test_a_cleared_module_or_function_refuses_calls(self):
        # The collector's clear of the module (reachable with ctypes where the runtime's
        # PyType_GetSlot takes a static type) and then of the function itself. The cleared module
        # has no namespace left to read attributes from.
        out = self.start(code="""
            import ctypes, gc, types
            Py_tp_clear = 51
            get_slot = ctypes.pythonapi.PyType_GetSlot
            get_slot.restype, get_slot.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_int]
            def clear(obj):
                ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(get_slot(type(obj), Py_tp_clear))(obj)
            check, update = agent.is_agent_configured, agent.update_config
            agent.qarvel_config = None
            out["before"] = check()
            if sys.version_info >= (3, 10):
                clear(agent)
                out["module_cleared"] = error(check)[:2]
            clear(check)
            out["function_cleared"] = error(check)[:2]
            out["defaults"] = update.__defaults__ is not None, check.__defaults__
            del agent
            gc.collect()
            """)
        self.assertIsNone(out["error"])
        self.assertIs(out["before"], False)
        if "module_cleared" in out:
            self.assertEqual(out["module_cleared"], ["ReferenceError", "the agent module's state is gone"])
        self.assertEqual(out["function_cleared"], ["ReferenceError", "the module of is_agent_configured() is gone"])
        self.assertEqual(out["defaults"], [True, None])


# ---------------------------------------------------------------------------------------------
# The function type against a real `def`.

def bad_calls(parameters, defaults):
    """Calls that do not fit the signature, as (label, args, kwargs)."""
    names = [p for p in parameters.split(", ") if p]
    required = len(names) - len(defaults)
    fill = tuple("a%d" % i for i in range(len(names) + 1))
    cases = [
        ("too many", fill[:len(names) + 1], {}),
        ("far too many", fill + fill, {}),
        ("unknown keyword", fill[:required], {"bogus": 1}),
        ("unknown keywords", (), {"bogus": 1, "other": 2}),
        ("non-str keyword", fill[:required], {1: 2}),
        ("too many and a keyword", fill[:len(names) + 1], {names[0] if names else "bogus": 1}),
    ]
    if required:
        cases += [("too few", fill[:required - 1], {}), ("none", (), {})]
    if required > 1:
        cases.append(("last required by keyword only", (), {names[required - 1]: 1}))
    if names:
        cases += [
            ("given twice", fill[:1], {names[0]: 1}),
            ("last given twice", fill[:len(names)], {names[-1]: 1}),
            ("twice and unknown", fill[:1], {names[0]: 1, "bogus": 2}),
        ]
    return cases


class FunctionType(unittest.TestCase):
    def callables(self):
        for name, parameters, defaults in CALLABLES:
            values = expected_defaults(defaults, consts.QARVEL_USER_CONFIG_FILE, consts.QARVEL_CONFIG_FILE)
            yield name, parameters, values, getattr(agent, name), reference(name, parameters, values)

    def test_bad_calls_fail_as_a_def_does_before_any_work(self):
        for name, parameters, defaults, function, ref in self.callables():
            for label, args, kwargs in bad_calls(parameters, defaults):
                with self.subTest(name=name, case=label):
                    touched = []
                    with support.patched(**{n: Tripwire(n, touched) for n in FIRST_NAMES}):
                        ours = raised(lambda: function(*args, **kwargs))
                    self.assertEqual(ours, raised(lambda: ref(*args, **kwargs)))
                    self.assertIs(ours[0], TypeError)
                    self.assertEqual(touched, [])

    def test_the_tripwires_do_catch_work(self):
        # So that the test above proves something: a good call reaches one of them.
        path = os.path.join(support.temp_dir(self), "agent.ini")
        good = {"update_config": ("s", "k", "v", path), "add_default_section": (path,)}
        for name, parameters, defaults, function, _ in self.callables():
            names = [p for p in parameters.split(", ") if p]
            args = good.get(name, tuple(support.Args() if n == "args" else "x"
                                        for n in names[:len(names) - len(defaults)]))
            with self.subTest(name):
                touched = []
                with support.patched(**{n: Tripwire(n, touched) for n in FIRST_NAMES}):
                    with self.assertRaises(Stop):
                        function(*args)
                self.assertEqual(len(touched), 1)

    def test_good_calls_bind_as_a_def_binds(self):
        update = agent.update_config_with_customer_key
        post = agent.post_agent_installation_task
        cases = [
            (update, ("k",), {}), (update, ("k", "f"), {}), (update, (), {"customer_key": "k"}),
            (update, (), {"file": "f", "customer_key": "k"}), (update, ("k",), {"file": "f"}),
            (post, ("f",), {}), (post, ("f", True, True), {}), (post, (), {"file": "f", "force": True}),
            (post, ("f",), {"configure_agent": False}), (post, ("f", 0), {"force": 1}),
            (post, (), {"force": "yes", "configure_agent": "", "file": "f"}),
        ]
        for function, args, kwargs in cases:
            with self.subTest(function=function.__name__, args=args, kwargs=kwargs):
                ref = reference(function.__name__, ", ".join(inspect.signature(function).parameters),
                                function.__defaults__)
                bound = inspect.signature(ref).bind(*args, **kwargs)
                bound.apply_defaults()
                a = bound.arguments
                calls = support.Calls()
                reader = type("Reader", (), {"reader_ini": lambda self, paths: calls.append(("reader_ini", paths, {}))
                                             or "manifest"})
                fakes = {n: calls.fake(n) for n in (
                    "update_config", "is_enterprise_instance", "create_qarvel_repo_file", "assign_sudoers",
                    "configure_metrics", "create_qarvel_cron")}
                with support.patched(logger=calls.logger(), GenericConfigReader=reader, **fakes):
                    self.assertIsNone(function(*args, **kwargs))
                if function is update:
                    expected = [("logger.info", (agent.MSG_UPDATE_CUSTOMER_KEY.format(a["file"]),), {}),
                                ("update_config", ("agent", agent.CONFIG_KEY_CUSTOMER, a["customer_key"], a["file"]), {})]
                else:
                    expected = [("is_enterprise_instance", (), {}), ("create_qarvel_repo_file", (), {}),
                                ("assign_sudoers", (), {})]
                    if a["configure_agent"]:
                        expected += [("reader_ini", [a["file"]], {}), ("configure_metrics", ("manifest", a["force"]), {}),
                                     ("create_qarvel_cron", (), {})]
                self.assertEqual(calls, expected)

    def test_call_site_errors_name_the_function_as_for_a_def(self):
        for name, parameters, defaults, function, ref in self.callables():
            for label, call in [
                ("duplicate in ** merge", lambda f: f(**{"x": 1}, **{"x": 2})),
                ("* of a non-iterable", lambda f: f(*1)),
                ("** of a non-mapping", lambda f: f(**1)),
            ]:
                with self.subTest(name=name, case=label):
                    self.assertEqual(raised(lambda: call(function)), raised(lambda: call(ref)))

    def test_introspection_matches_the_def(self):
        for name, parameters, defaults, function, ref in self.callables():
            with self.subTest(name):
                self.assertEqual(function.__name__, name)
                self.assertEqual(function.__qualname__, name)
                self.assertEqual(function.__module__, NAME)
                doc = function.__doc__
                self.assertIsInstance(doc, str)
                # A summary, then what it reads, changes, returns and raises.
                summary, _, details = doc.partition("\n\n")
                self.assertTrue(summary.strip() and details.strip(), doc)
                self.assertEqual(function.__defaults__, ref.__defaults__)
                for got, want in zip(function.__defaults__ or (), defaults):
                    self.assertIs(got, want)
                self.assertIsNone(function.__kwdefaults__)
                signature = inspect.signature(function)
                self.assertEqual(signature, inspect.signature(ref))
                self.assertEqual(str(signature), str(inspect.signature(ref)))
                self.assertEqual(repr(function), "<function {} at {:#x}>".format(name, id(function)))
                self.assertTrue(callable(function))

    def test_stub_carries_the_docstrings(self):
        with open(os.path.join(support.REPO, "handlers", "agent", "agent.pyi")) as src:
            stub = ast.parse(src.read())
        docs = {node.name: ast.get_docstring(node) for node in stub.body if isinstance(node, ast.FunctionDef)}
        handlers = {"agent_install": ("configure_agent", "input_manifest", "customer_key", "preserve_server_key"),
                    "agent_uninstall": ("interactive",), "agent_refresh_config": ("force", "is_skip_rebuild_metadata"),
                    "agent_rebuild_metadata": (), "agent_show_details": ()}
        for name, parameters, defaults, function, ref in self.callables():
            with self.subTest(name):
                self.assertEqual(" ".join(docs[name].split()), " ".join(function.__doc__.split()))
                if name in handlers:
                    self.assertIn("sys.exit(", function.__doc__)
                    for attribute in handlers[name]:
                        self.assertIn("args." + attribute, function.__doc__)
                    if not handlers[name]:
                        self.assertIn("Reads no attribute of args", function.__doc__)

    def test_help_shows_signature_and_summary(self):
        for name, parameters, defaults, function, ref in self.callables():
            with self.subTest(name):
                ref.__doc__ = function.__doc__
                ours = pydoc.plain(pydoc.render_doc(function)).splitlines()
                theirs = pydoc.plain(pydoc.render_doc(ref)).splitlines()
                self.assertEqual(ours[0], "Python Library Documentation: function in module " + NAME)
                self.assertEqual(ours[1:], theirs[1:])
                self.assertIn(name + "(", "\n".join(ours))

    def test_the_type_makes_no_instances(self):
        kind = type(agent.update_config)
        for label, make in [("no arguments", lambda: kind()), ("some", lambda: kind("x", y=1)),
                            ("__new__", lambda: kind.__new__(kind))]:
            with self.subTest(label):
                with self.assertRaises(TypeError):
                    make()
        with self.assertRaises(TypeError):
            type("Sub", (kind,), {})

    def test_copied_pickled_and_weakly_referenced_as_a_def_is(self):
        import copy
        import pickle
        import weakref
        for name in ("is_agent_configured", "update_config", "agent_install"):
            function = getattr(agent, name)
            with self.subTest(name):
                self.assertIs(copy.copy(function), function)
                self.assertIs(copy.deepcopy({"f": function})["f"], function)
                self.assertIs(pickle.loads(pickle.dumps(function)), function)
                self.assertIs(weakref.ref(function)(), function)

    def test_read_through_an_instance_it_binds_like_a_method(self):
        ref = reference("is_agent_configured", "", ())
        Holder = type("Holder", (), {"ours": agent.is_agent_configured, "theirs": ref})
        holder = Holder()
        self.assertIs(Holder.ours, agent.is_agent_configured)
        self.assertIs(agent.is_agent_configured.__get__(None, Holder), agent.is_agent_configured)
        bound = holder.ours
        self.assertIsInstance(bound, types.MethodType)
        self.assertIs(bound.__func__, agent.is_agent_configured)
        self.assertIs(bound.__self__, holder)
        self.assertEqual(raised(holder.ours), raised(holder.theirs))
        self.assertEqual(raised(lambda: inspect.signature(holder.ours)),
                         raised(lambda: inspect.signature(holder.theirs)))

        update = agent.update_config_with_customer_key
        seen = []
        with support.patched(logger=support.Calls().logger(), update_config=lambda *a: seen.append(a)):
            types.MethodType(update, "key")()
        self.assertEqual(seen, [("agent", consts.CONFIG_KEY_CUSTOMER, "key", update.__defaults__[0])])


# ---------------------------------------------------------------------------------------------
# Names are looked up at call time; only the file defaults are fixed at start-up.

class Config:
    """A monitoring configuration: `get` records its calls and returns the section or None."""

    def __init__(self, sections, falsy=False):
        self.sections, self.calls, self.falsy = sections, [], falsy

    def get(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.sections.get(args[0])

    def __bool__(self):
        return not self.falsy


FULL = {"server": "s", "customer_key": "c", "aggregator_url": "u"}


class Rebinding(unittest.TestCase):
    def test_module_rebinding_is_seen_source_rebinding_is_not(self):
        full = Config({"agent": FULL})
        with support.patched(qarvel_config=full):
            self.assertIs(agent.is_agent_configured(), True)
            with support.patched(CONFIG_KEY_SERVER="host"):
                self.assertIs(agent.is_agent_configured(), False)
            self.assertIs(agent.is_agent_configured(), True)
            with support.patched(qarvel_config=None):
                self.assertIs(agent.is_agent_configured(), False)

        started_with = agent.qarvel_config
        saved = config.qarvel_config, consts.CONFIG_KEY_SERVER
        self.addCleanup(setattr, config, "qarvel_config", saved[0])
        self.addCleanup(setattr, consts, "CONFIG_KEY_SERVER", saved[1])
        config.qarvel_config = full
        consts.CONFIG_KEY_SERVER = "host"
        self.assertIs(agent.qarvel_config, started_with)
        self.assertEqual(agent.CONFIG_KEY_SERVER, saved[1])
        self.assertEqual(full.calls, [((("agent",), {}))] * 3)
        agent.is_agent_configured()
        self.assertEqual(len(full.calls), 3, "the source module's rebinding is not seen")

    def test_file_defaults_stay_as_captured(self):
        functions = {name: getattr(agent, name) for name in CALLABLE_NAMES}
        captured = {name: f.__defaults__ for name, f in functions.items()}
        seen = []
        with support.patched(QARVEL_USER_CONFIG_FILE="/elsewhere/user.ini",
                             QARVEL_CONFIG_FILE="/elsewhere/agent.ini",
                             logger=support.Calls().logger(),
                             update_config=lambda *args: seen.append(args)):
            self.assertEqual({name: f.__defaults__ for name, f in functions.items()}, captured)
            agent.update_config_with_customer_key("key")
        self.assertEqual(seen, [("agent", consts.CONFIG_KEY_CUSTOMER, "key", consts.QARVEL_USER_CONFIG_FILE)])


# ---------------------------------------------------------------------------------------------
# The configured check.

class ListKeys:
    """A section whose keys() is a list and which iterates over nothing."""

    def __init__(self, keys, falsy=False):
        self._keys, self.falsy, self.calls = list(keys), falsy, 0

    def keys(self, *args):
        self.calls += 1
        assert not args
        return list(self._keys)

    def __iter__(self):
        return iter(())

    def __len__(self):
        return 0 if self.falsy else len(self._keys)


class Failing:
    def keys(self):
        raise KeyError("keys failed")


class ConfiguredCheck(unittest.TestCase):
    def test_table(self):
        missing = {n: support.MISSING for n in ("CONFIG_KEY_SERVER", "CONFIG_KEY_CUSTOMER", "CONFIG_KEY_AGGR_URL")}
        cases = [
            ("no configuration", None, {}, False),
            ("no configuration, no key names", None, missing, False),
            ("no agent section", Config({"other": FULL}), {}, False),
            ("no agent section, no key names", Config({}), missing, False),
            ("two of three keys", Config({"agent": {"server": 1, "customer_key": 2}}), {}, False),
            ("three keys, empty values", Config({"agent": dict.fromkeys(FULL, "")}), {}, True),
            ("extra keys", Config({"agent": dict(FULL, version="1", other=None)}), {}, True),
            ("empty section", Config({"agent": {}}), {}, False),
            ("falsy configuration", Config({"agent": FULL}, falsy=True), {}, True),
            ("falsy section with the keys", Config({"agent": ListKeys(FULL, falsy=True)}), {}, True),
            ("keys() is a list", Config({"agent": ListKeys(FULL)}), {}, True),
            ("keys() lacks one", Config({"agent": ListKeys(["server", "customer_key"])}), {}, False),
            ("renamed key names", Config({"agent": {"a": 1, "b": 2, "c": 3}}),
             {"CONFIG_KEY_SERVER": "a", "CONFIG_KEY_CUSTOMER": "b", "CONFIG_KEY_AGGR_URL": "c"}, True),
            ("two names alike", Config({"agent": {"a": 1, "c": 3}}),
             {"CONFIG_KEY_SERVER": "a", "CONFIG_KEY_CUSTOMER": "a", "CONFIG_KEY_AGGR_URL": "c"}, True),
        ]
        for label, qarvel_config, names, expected in cases:
            with self.subTest(label):
                with support.patched(qarvel_config=qarvel_config, **names):
                    self.assertIs(agent.is_agent_configured(), expected)
                if qarvel_config is not None:
                    self.assertEqual(qarvel_config.calls, [(("agent",), {})])

    def test_errors_propagate(self):
        class NoGet:
            pass

        class GetFails:
            def get(self, section):
                raise OSError("get failed")

        cases = [
            ("no get", NoGet(), {}, AttributeError, "'NoGet' object has no attribute 'get'"),
            ("get raises", GetFails(), {}, OSError, "get failed"),
            ("keys raises", Config({"agent": Failing()}), {}, KeyError, "'keys failed'"),
            ("section without keys", Config({"agent": 5}), {}, AttributeError, "'int' object has no attribute 'keys'"),
            ("keys() not iterable", Config({"agent": type("K", (), {"keys": lambda self: 7})()}), {},
             TypeError, "'int' object is not iterable"),
            ("key name unhashable", Config({"agent": FULL}), {"CONFIG_KEY_SERVER": []},
             TypeError, "unhashable type: 'list'"),
            ("key name missing", Config({"agent": FULL}), {"CONFIG_KEY_AGGR_URL": support.MISSING},
             NameError, "name 'CONFIG_KEY_AGGR_URL' is not defined"),
        ]
        for label, qarvel_config, names, kind, message in cases:
            with self.subTest(label):
                with support.patched(qarvel_config=qarvel_config, **names):
                    with self.assertRaises(kind) as caught:
                        agent.is_agent_configured()
                self.assertEqual(str(caught.exception), message)


# ---------------------------------------------------------------------------------------------
# No reference leaks on the main paths and on the refused ones.

class Leaks(unittest.TestCase):
    ROUNDS = 3000
    SLACK = 30

    def assert_flat(self, label, call):
        for _ in range(self.ROUNDS // 3):  # warm up: caches, interned names, the prototype
            call()
        # A leak grows by at least a block a call on every try; the allocator's own settling
        # after earlier tests does not repeat.
        growth = []
        for _ in range(3):
            gc.collect()
            before = sys.getallocatedblocks()
            for _ in range(self.ROUNDS):
                call()
            gc.collect()
            growth.append(sys.getallocatedblocks() - before)
            if growth[-1] < self.SLACK:
                return
        self.fail("{}: {} blocks more after each {} calls".format(label, growth, self.ROUNDS))

    def refused(self, call):
        def attempt():
            try:
                call()
            except TypeError:
                pass
        return attempt

    def test_flat(self):
        noop = lambda *args, **kwargs: None  # noqa: E731
        logger = type("Quiet", (), {"info": noop, "error": noop, "debug": noop})()
        section = {"server": "s", "customer_key": "c", "aggregator_url": "u"}
        fakes = dict(qarvel_config=Config({"agent": section}), logger=logger, execute_cmd=noop,
                     update_config=noop, is_agent_installed=lambda: False)
        fakes["qarvel_config"].get = lambda name: section
        cases = [
            ("configured check", lambda: agent.is_agent_configured()),
            ("manifest cleanup", lambda: agent.cleanup_manifest_file("/x/user.ini", False)),
            ("customer key by keyword", lambda: agent.update_config_with_customer_key(customer_key="k")),
            ("uninstall, not installed", lambda: agent.agent_uninstall(support.Args())),
            ("too few", self.refused(lambda: agent.update_config("s"))),
            ("unknown keyword", self.refused(lambda: agent.populate_config_file(bogus=1))),
            ("given twice", self.refused(lambda: agent.cleanup_manifest_file("f", file="g"))),
            ("non-str keyword", self.refused(lambda: agent.install_rpm(**{1: 2}))),
            ("too many", self.refused(lambda: agent.is_agent_configured(1, 2))),
        ]
        holder = type("Holder", (), {"check": agent.is_agent_configured})()
        cases.append(("read through an instance", lambda: holder.check))
        populate = agent.populate_config_file
        cases.append(("signature", lambda: populate.__signature__))
        with support.patched(**fakes):
            for label, call in cases:
                with self.subTest(label):
                    self.assert_flat(label, call)


if __name__ == "__main__":
    unittest.main()
