"""The one line that says what went wrong, and the customer key's limits."""

import configparser
import os
import shlex
import subprocess
from typing import Optional

from .keys import customer_key

# What wget's exit status says went wrong.
_WGET_FAILURES = {
    1: "an error", 2: "a bad option or setting", 3: "the file could not be written", 4: "a network failure",
    5: "the site's certificate was not accepted", 6: "the site asked for a login", 7: "a protocol error",
    8: "the site answered with an error (no such file, say)",
}
_CHECK_URL = "check download_url in [agent_installer] of {0}"
_PACKAGE_CONFIG = "the monitoring package's configuration"


def shown(path: object) -> str:
    """A file name for a line: one that is not valid UTF-8 with its odd bytes escaped."""
    if isinstance(path, bytes):
        path = os.fsdecode(path)
    return str(path).encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")


def in_words(exc: BaseException, debug: bool = False, package_config: Optional[str] = None) -> str:
    """What went wrong, for the one error line: no exception class for a failure we know, no text
    of a configuration file (it may hold a key or a password), the file that an OS error is about.
    `package_config`: the monitoring package's configuration file, where the caller knows it."""
    if isinstance(exc, OSError) and exc.strerror:
        text = exc.strerror
        if exc.filename is not None:
            text += ": " + shown(exc.filename)
        if exc.filename2 is not None:
            text += " -> " + shown(exc.filename2)
        return text
    if isinstance(exc, configparser.MissingSectionHeaderError):
        return "{0}, line {1}: a setting before the first [section] header".format(shown(exc.source), exc.lineno)
    if isinstance(exc, configparser.DuplicateSectionError) and exc.lineno is not None:
        return "{0}, line {1}: a second [{2}] section; merge the two".format(shown(exc.source), exc.lineno,
                                                                            exc.section)
    if isinstance(exc, configparser.DuplicateOptionError) and exc.lineno is not None:
        return "{0}, line {1}: {2} is set a second time in [{3}]; keep one".format(
            shown(exc.source), exc.lineno, exc.option, exc.section)
    if isinstance(exc, configparser.ParsingError):
        return "{0}: line {1} is not a 'key = value' setting".format(
            shown(exc.source), ", ".join(str(number) for number, _ in exc.errors))
    if isinstance(exc, configparser.InterpolationError):
        return "the value of {0} in [{1}] holds a '%' that the INI reader cannot take (a literal % is " \
               "written %%)".format(exc.option, exc.section)
    fetch = fetch_failure(exc, package_config) if isinstance(exc, subprocess.CalledProcessError) else None
    if fetch is not None:
        return fetch
    if isinstance(exc, (configparser.Error, subprocess.CalledProcessError, ValueError, RuntimeError)):
        return str(exc) or "{0} without a message".format(type(exc).__name__)
    # Anything else is a fault of the software: say so, and where to look.
    text = "unexpected {0}".format(type(exc).__name__)
    if str(exc):
        text += ": " + str(exc)
    return text if debug else text + " (run again with --debug for the traceback)"


def fetch_failure(exc: subprocess.CalledProcessError, package_config: Optional[str] = None) -> Optional[str]:
    """What to check when the fetch of the agent's install script failed; None for another command."""
    check = _CHECK_URL.format(package_config or _PACKAGE_CONFIG)
    try:
        words = shlex.split(exc.cmd) if isinstance(exc.cmd, str) else []
    except ValueError:
        return None
    if len(words) == 4 and words[0] == "wget" and words[2] == "-O":
        return "the download of the agent's install script from {0} failed with wget's status {1}, {2}; {3}, " \
               "the site's certificate and the network".format(
                   words[1], exc.returncode, _WGET_FAILURES.get(exc.returncode, "an error"), check)
    if len(words) == 3 and words[0] == "cp" and words[2].endswith("/qarvel_agent_install.sh"):
        return "the copy of the agent's install script from {0} failed with status {1}; {2} and that the file " \
               "is there".format(words[1], exc.returncode, check)
    return None


def key_refusal(key: Optional[str], source: str) -> Optional[str]:
    """Why `key` (from `source`, named in the line) is no customer key, or None when it is one. The
    key itself is never shown."""
    try:
        customer_key(key, source)
    except ValueError as exc:
        return str(exc)
    return None


def manifest_key(path: str) -> Optional[str]:
    """The [agent] customer_key of the input manifest at `path` (a regular file), or None when it has
    none; a manifest that cannot be read raises the INI reader's or the OS's error."""
    parser = configparser.ConfigParser(interpolation=None)
    parser.read(path, encoding="utf-8-sig")
    key = parser.get("agent", "customer_key", fallback="")
    return key if key.strip() else None
