"""What the Python suites share: the built module imported against a throw-away appliance root,
recording fakes for the names it looks up, and fresh interpreters over a fake package tree."""

import atexit
import contextlib
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD_PYTHON = next(
    (p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep)
     if os.path.isfile(os.path.join(p, "brennic", "qarvel", "handlers", "agent.abi3.so"))),
    os.path.join(REPO, "build", "python"))
SHARED_BUILD_PYTHON = os.path.abspath(BUILD_PYTHON)
# Each test process works on its own copy of the built tree, which the tests may change.
BUILD_PYTHON = os.path.join(tempfile.mkdtemp(prefix="agent-tests-build-"), "python")
atexit.register(shutil.rmtree, os.path.dirname(BUILD_PYTHON), True)
shutil.copytree(SHARED_BUILD_PYTHON, BUILD_PYTHON, symlinks=True)
MODULE_PATH = os.path.join(BUILD_PYTHON, "brennic", "qarvel", "handlers", "agent.abi3.so")

# Nothing a test does may reach the machine's own appliance paths: every stand-in hangs its paths
# off this root, set before any of them is imported.
APPLIANCE_ROOT = tempfile.mkdtemp(prefix="agent-tests-root-")
os.environ["BRENNIC_APPLIANCE_ROOT"] = APPLIANCE_ROOT
atexit.register(shutil.rmtree, APPLIANCE_ROOT, True)
# The sandboxes' package cache too is this run's own, shared by the sandboxes it makes.
os.environ["BRENNIC_SANDBOX_CACHE"] = tempfile.mkdtemp(prefix="agent-tests-packages-")
atexit.register(shutil.rmtree, os.environ["BRENNIC_SANDBOX_CACHE"], True)
sys.path[:] = [BUILD_PYTHON] + [p for p in sys.path if os.path.abspath(p or ".") != SHARED_BUILD_PYTHON]
os.environ["PYTHONPATH"] = os.pathsep.join(
    [BUILD_PYTHON] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep)
                      if p and os.path.abspath(p) != SHARED_BUILD_PYTHON])

import brennic.qarvel.handlers.agent as agent  # noqa: E402


# The platform as the tests lay it out from the source: our stand-ins, with our front end in the
# place of the platform's admin tool (both hold part of the brennicadm package).
PLATFORM_SOURCES = (os.path.join(REPO, "standins"), os.path.join(REPO, "frontend"))


def copy_platform(target):
    """Copies the platform's stand-ins and the front end into `target`, as one tree."""
    for source in PLATFORM_SOURCES:
        shutil.copytree(source, target, dirs_exist_ok=True)


# What a sandbox appliance needs of the machine (CI installs them).
SANDBOX_TOOLS = ("rpm", "rpmbuild", "wget", "openssl")

# The uninstall's refusal of a package that rpm's database still records after its erase, as the module
# words it: the unit suite holds the module to it, and the fault walk tells the refusal apart by it.
STILL_INSTALLED = ("the package {0} is still installed after its erase: the uninstall did not finish; the next "
                   "install, uninstall, refresh or metadata rebuild finishes it first")


def skip_without_sandbox_tools(test):
    """Skips `test` on a machine without what a sandbox needs; in CI, where they must be, it runs."""
    missing = [name for name in SANDBOX_TOOLS if shutil.which(name) is None]
    if missing and not os.environ.get("CI"):
        test.skipTest("a sandbox needs {0}: apt-get install rpm wget openssl".format(", ".join(missing)))


def temp_dir(test):
    """A fresh folder removed when `test` ends."""
    path = tempfile.mkdtemp(prefix="agent-test-")
    test.addCleanup(shutil.rmtree, path, True)
    return path


class Calls(list):
    """One recorded sequence of calls, as (name, args, kwargs) tuples."""

    def names(self):
        return [name for name, _, _ in self]

    def fake(self, name, result=None, effect=None):
        """A callable that records its calls under `name`, then returns `result` or, when given,
        what `effect(*args, **kwargs)` returns (an exception instance is raised)."""

        def fake_function(*args, **kwargs):
            self.append((name, args, kwargs))
            if effect is not None:
                value = effect(*args, **kwargs)
                if isinstance(value, BaseException):
                    raise value
                return value
            return result

        fake_function.__name__ = name
        return fake_function

    def logger(self):
        """A logger whose info, error and debug calls are recorded as 'logger.info' etc."""
        calls = self

        class FakeLogger:
            def __getattr__(self, level):
                if level not in ("info", "error", "debug", "warning"):
                    raise AttributeError(level)
                return calls.fake("logger." + level)

        return FakeLogger()


@contextlib.contextmanager
def patched(**names):
    """Rebinds names in the module's namespace for the block; puts the old bindings back after.
    A value of `MISSING` removes the name. Unless given, the handlers' state folder is one of the
    block's own, so that what a failed command leaves unfinished does not reach the next block."""
    if "QARVEL_STATE_DIR" not in names:
        state = tempfile.mkdtemp(prefix="agent-test-state-")
        names["QARVEL_STATE_DIR"] = os.path.join(state, "state")
        with patched(**names):
            try:
                yield
            finally:
                shutil.rmtree(state, True)
        return
    namespace = vars(agent)
    saved = {name: namespace[name] for name in names if name in namespace}
    try:
        for name, value in names.items():
            if value is MISSING:
                namespace.pop(name, None)
            else:
                namespace[name] = value
        yield
    finally:
        for name in names:
            namespace.pop(name, None)
        namespace.update(saved)


MISSING = object()


class Args:
    """An argument object that records which attributes are read, in order."""

    def __init__(self, **attributes):
        object.__setattr__(self, "_attributes", attributes)
        object.__setattr__(self, "reads", [])

    def __getattr__(self, name):
        self.reads.append(name)
        try:
            return self._attributes[name]
        except KeyError:
            raise AttributeError(name) from None


# A small, complete fake platform for fresh interpreters: one source per module. Tests replace or
# add entries to vary one module. `EVENTS` collects what the fakes did, for the parent to read.
FAKE_TREE = {
    "brennic/__init__.py": "",
    "brennic/commonlibs/__init__.py": "",
    "brennic/commonlibs/utils.py": """
        def execute_cmd(cmd, best_effort=False, logger=None): pass
        def is_enterprise_instance(): return True
        def is_docker(): return False
        def get_certificate_cn(): return "cn"
        def get_mq_config(): return {}
        class GenericConfigReader:
            def reader_ini(self, paths): return {}
    """,
    "brennic/qarvel/__init__.py": "",
    "brennic/qarvel/utilities/__init__.py": "",
    "brennic/qarvel/utilities/consts.py": """
        QARVEL_USER_CONFIG_FILE = "/fake/user.ini"
        QARVEL_CONFIG_FILE = "/fake/agent.ini"
        CONFIG_KEY_SERVER = "server"
        CONFIG_KEY_CUSTOMER = "customer_key"
        CONFIG_KEY_AGGR_URL = "aggregator_url"
        CONFIG_KEY_VERSION = "version"
    """,
    "brennic/qarvel/utilities/message_constants.py": """
        MSG_AGENT_INSTALLED = "installed already"
    """,
    "brennic/qarvel/utilities/config.py": """
        import events
        qarvel_config = None
        def get_qarvel_logger(name):
            events.record("get_qarvel_logger", name)
            import logging
            return logging.getLogger(name)
    """,
    "brennic/qarvel/utilities/utils.py": """
        def is_agent_installed(): return False
    """,
    "brennic/qarvel/handlers/__init__.py": "",
    "brennic/qarvel/handlers/metrics.py": """
        def configure_metrics(config, force): pass
        def get_nginx_cert_path(): return ""
    """,
    "brennic/qarvel/handlers/plugins.py": "def stage_custom_plugins(): pass\n",
    "brennic/qarvel/handlers/countermeasures.py": "def stage_custom_countermeasures(): pass\n",
    "brennic/qarvel/handlers/shared_data.py": """
        def get_manifest_from_db(): return None
        def save_manifest_to_db(path): pass
    """,
    "brennicadm/__init__.py": "",
    "brennicadm/utils.py": """
        import sys, events
        events.record("brennicadm.utils imported", sys.path[-1])
        def take_choice_input(msg, validation_msg): return "yes"
    """,
    "events.py": """
        EVENTS = []
        def record(*event):
            EVENTS.append(event)
    """,
}


def fake_tree(test, overrides=None):
    """Writes the fake platform (with `overrides`, path -> source or None to leave a file out)
    into a fresh folder, the built module linked in its place; returns the folder."""
    root = temp_dir(test)
    files = dict(FAKE_TREE)
    files.update(overrides or {})
    for path, source in files.items():
        if source is None:
            continue
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(textwrap.dedent(source))
    os.symlink(MODULE_PATH, os.path.join(root, "brennic", "qarvel", "handlers", "agent.abi3.so"))
    return root


def run_fresh(test, code, tree, env=None):
    """Runs `code` in a new interpreter whose module path starts with `tree`."""
    environment = dict(os.environ, PYTHONPATH=tree, PYTHONDONTWRITEBYTECODE="1")
    environment.update(env or {})
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=environment,
                          capture_output=True, text=True, timeout=120)
