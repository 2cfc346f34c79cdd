"""The monitoring package's loaded configuration and its loggers."""

import configparser
import logging
import os
import sys

from standin_support import appliance
from standin_support.redact import redact
from brennic.commonlibs.utils import is_docker
from brennic.qarvel.utilities.consts import (CONFIG_KEY_CUSTOMER, QARVEL_CONFIG_FILE, QARVEL_LOG_FILE,
                                             QARVEL_PACKAGE_CONFIG_FILE, QARVEL_PACKAGE_DIR,
                                             QARVEL_USER_CONFIG_FILE)

# The agent's own section comes from the agent's main configuration file and from nowhere else (on
# a container, its key from the user configuration), so that it exists exactly when the agent's
# installer, or the image, has written it.
_AGENT_SECTION = "agent"


class QarvelConfig:
    """Sections of text values: get(section) gives a copy of the section as a dict (None when there
    is no such section), get(section, key) the value (None when it is not set).

    The values are those that the files hold when `get` is called, not when the package was loaded:
    a command that waited for another one to finish sees what that one wrote."""

    def __init__(self):
        self._seen = None
        self._sections = {}

    def _current(self):
        seen = tuple(_signature(path) for path in (QARVEL_PACKAGE_CONFIG_FILE, QARVEL_CONFIG_FILE,
                                                  QARVEL_USER_CONFIG_FILE))
        if seen != self._seen:
            self._sections, self._seen = _read_config(), seen
        return self._sections

    def get(self, section, key=None):
        values = self._current().get(section)
        if values is None:
            return None
        if key is None:
            return dict(values)
        return values.get(key)


def _signature(path):
    # The files are replaced by rename or rewritten in place: either changes one of these.
    try:
        info = os.stat(path)
    except OSError:
        return None
    return info.st_ino, info.st_size, info.st_mtime_ns


def _read_sections(path):
    parser = configparser.ConfigParser(interpolation=None)
    parser.read(path)
    return {name: dict(parser.items(name)) for name in parser.sections()}


def _read_config():
    sections = _read_sections(QARVEL_PACKAGE_CONFIG_FILE)
    sections.pop(_AGENT_SECTION, None)
    agent = _read_sections(QARVEL_CONFIG_FILE).get(_AGENT_SECTION)
    if agent is not None and is_docker():
        # A container's agent has its settings from the image and takes its key from the user
        # configuration, the one file that an install there writes.
        key = _read_sections(QARVEL_USER_CONFIG_FILE).get(_AGENT_SECTION, {}).get(CONFIG_KEY_CUSTOMER)
        if key is not None:
            agent[CONFIG_KEY_CUSTOMER] = key
    if agent is not None:
        sections[_AGENT_SECTION] = agent
    return sections


def load_config():
    """The configuration of the appliance, or None when it has none."""
    if not (os.path.isfile(QARVEL_PACKAGE_CONFIG_FILE) or os.path.isfile(QARVEL_CONFIG_FILE)):
        return None
    return QarvelConfig()


qarvel_config = load_config()


class _RedactFilter(logging.Filter):
    """Masks secrets in a record before any handler formats it (the runners mask too)."""

    def filter(self, record):
        record.msg = redact(record.getMessage())
        record.args = ()
        if record.exc_info and not record.exc_text:
            record.exc_text = logging.Formatter().formatException(record.exc_info)
        if record.exc_text:
            record.exc_text = redact(record.exc_text)
        return True


class _ConsoleHandler(logging.StreamHandler):
    # Looks up sys.stderr when it writes, so a redirected stderr is honoured.
    @property
    def stream(self):
        return sys.stderr

    @stream.setter
    def stream(self, value):
        pass


_handlers = []


def _shared_handlers():
    # One console and one file handler for all the package's loggers: one stream, one open file.
    if _handlers:
        return _handlers
    console = _ConsoleHandler()
    console.setLevel(logging.INFO)
    console.setFormatter(logging.Formatter("%(levelname)s: %(message)s"))
    _handlers.append(console)
    logfile = _log_file_handler()
    if logfile is not None:
        _handlers.append(logfile)
    for handler in _handlers:
        handler.addFilter(_RedactFilter())
    return _handlers


def _log_file_handler():
    # The machine's own root without the monitoring package is no appliance (a developer's, say):
    # its log folders are not ours to make.
    if appliance.ROOT == "/" and not os.path.isdir(QARVEL_PACKAGE_DIR):
        return None
    try:
        os.makedirs(os.path.dirname(QARVEL_LOG_FILE), exist_ok=True)
        # A path that is not UTF-8 reaches a record as surrogate escapes: shown escaped, not an error.
        logfile = logging.FileHandler(QARVEL_LOG_FILE, encoding="utf-8", errors="backslashreplace")
    except OSError as exc:
        sys.stderr.write("WARNING: not logging to {0}: {1}\n".format(QARVEL_LOG_FILE, exc))
        return None
    logfile.setLevel(logging.DEBUG)
    logfile.setFormatter(logging.Formatter("%(asctime)s %(levelname)s %(name)s: %(message)s"))
    return logfile


def get_qarvel_logger(name):
    """The logger `name`, writing info and above to the console and everything to the package's log
    file. Calling it again for the same name adds nothing."""
    logger = logging.getLogger(name)
    logger.setLevel(logging.DEBUG)
    # Our handlers are on this logger itself; passing records on too would write them twice when an
    # ancestor is one of ours.
    logger.propagate = False
    for handler in _shared_handlers():
        logger.addHandler(handler)  # a no-op for a handler that it has already
    return logger
