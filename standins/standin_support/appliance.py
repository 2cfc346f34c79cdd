"""Where the appliance's files are, and what kind of appliance this is.

Every path of the platform hangs off one root, read once from BRENNIC_APPLIANCE_ROOT ("/" on a real
appliance). A sandbox appliance is a root folder that carries the sandbox marker; commands run there
find the sandbox's stand-in system tools first on PATH, so no real package, user or service is touched.
"""

import configparser
import os

ROOT_ENV = "BRENNIC_APPLIANCE_ROOT"
ROOT = os.path.abspath(os.environ.get(ROOT_ENV) or "/")


def path(*parts):
    """The path of a file of the appliance, given relative to its root ("opt", "brennic", ...)."""
    return os.path.join(ROOT, *parts)


SANDBOX_MARKER = path(".brennic-sandbox")
SANDBOX_TOOLS_DIR = path("sandbox", "bin")
SETTINGS_FILE = path("etc", "brennic", "appliance.ini")
SETTINGS_SECTION = "appliance"


def is_sandbox():
    return ROOT != "/" and os.path.isfile(SANDBOX_MARKER)


def command_env():
    """The environment for a command run on the appliance: the same root, and on a sandbox its tools
    ahead of the system's."""
    env = dict(os.environ)
    env[ROOT_ENV] = ROOT
    if is_sandbox():
        env["PATH"] = SANDBOX_TOOLS_DIR + os.pathsep + env.get("PATH", os.defpath)
    return env


def setting(key, default=None):
    """A value of the appliance's settings file, or `default` when the file or the key is missing."""
    parser = configparser.ConfigParser(interpolation=None)
    parser.read(SETTINGS_FILE)
    return parser.get(SETTINGS_SECTION, key, fallback=default)


def flag(key, default):
    """A yes/no setting. A value that is neither is an error: guessing would flip the deployment mode."""
    value = setting(key)
    if value is None or not value.strip():
        return default
    truth = configparser.ConfigParser.BOOLEAN_STATES.get(value.strip().lower())
    if truth is None:
        raise ValueError("{0}: [{1}] {2} must be true or false, not {3!r}".format(
            SETTINGS_FILE, SETTINGS_SECTION, key, value))
    return truth
