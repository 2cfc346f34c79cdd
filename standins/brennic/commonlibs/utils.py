"""The platform's common helpers: the command runner, deployment tests and the INI reader."""

import configparser
import logging
import os
import re
import subprocess
import sys
import threading

from standin_support import appliance, interruption
from standin_support.redact import redact, register_command_secrets

_log = logging.getLogger(__name__)

MQ_CONFIG_FILE = appliance.path("etc", "brennic", "mq.ini")
_MQ_DEFAULTS = {"host": "localhost", "port": "5671", "vhost": "/", "tls": "true"}


class CommandError(subprocess.CalledProcessError):
    """A command that ended with a non-zero status; `cmd` holds the masked command line."""


def _pump(stream, sink, logger):
    # Line by line, so that a long-running command shows its progress as it goes. A console that went
    # away (a closed pipe) ends the echo, not the reading: the command must not stall on a full pipe,
    # and the log still gets every line.
    echo = True
    for raw in iter(stream.readline, b""):
        line = redact(raw.decode(errors="replace").rstrip("\r\n"))
        if echo:
            try:
                sink.write(line + "\n")
                sink.flush()
            except OSError:  # a closed pipe, or a terminal that hung up (EIO)
                echo = False
                _discard_output(sink)
        if logger is not None and line.strip():
            logger.debug(line)
    stream.close()


def _discard_output(sink):
    # What is still buffered for the closed pipe would fail again when the interpreter flushes it at
    # exit; from now on the descriptor leads nowhere.
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        try:
            os.dup2(devnull, sink.fileno())
        finally:
            os.close(devnull)
    except (OSError, ValueError, AttributeError):
        pass


def execute_cmd(cmd, best_effort=False, logger=None):
    """Run the command line `cmd` through /bin/sh and return its exit status (0).

    Its standard output and error go to ours as they come, and to `logger` (debug level) when given.
    A non-zero status raises CommandError, unless `best_effort` is true: then it is logged as a
    warning and returned. Nothing written to the console or the log carries the customer key.
    """
    register_command_secrets(cmd)
    shown = redact(cmd)
    log = logger if logger is not None else _log
    log.debug("running: %s", shown)
    # A signal meanwhile goes to the command, which is waited for (its output too): the caller stops
    # only once nothing of it runs.
    with interruption.running() as track:
        proc = subprocess.Popen(["/bin/sh", "-c", cmd], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=appliance.command_env())
        track(proc)
        pumps = [threading.Thread(target=_pump, args=(proc.stdout, sys.stdout, logger)),
                 threading.Thread(target=_pump, args=(proc.stderr, sys.stderr, logger))]
        for pump in pumps:
            pump.start()
        for pump in pumps:
            pump.join()
        status = proc.wait()
    if status == 0:
        return 0
    if best_effort:
        log.warning("command failed with status %d (ignored): %s", status, shown)
        return status
    log.debug("command failed with status %d: %s", status, shown)
    raise CommandError(status, shown)


def run_captured(argv, check=False, **kwargs):
    """subprocess.run(argv) with its output captured, guarded as execute_cmd is: a signal meanwhile is
    handed to the command, and the caller stops only once the command and what it started have
    ended (the output pipes close when the last of them does). `check` raises CalledProcessError on
    a non-zero status."""
    # subprocess.run itself is not enough: a stop raised while Popen waits for the exec leaves the
    # command running, and one raised later kills only the command, not its children.
    with interruption.running() as track:
        with subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs) as proc:
            track(proc)
            out, err = proc.communicate()
    if check and proc.returncode:
        raise subprocess.CalledProcessError(proc.returncode, proc.args, out, err)
    return subprocess.CompletedProcess(proc.args, proc.returncode, out, err)


def is_enterprise_instance():
    return appliance.flag("enterprise", False)


def is_docker():
    # Without a setting, the container runtime's own marker file tells.
    return appliance.flag("docker", os.path.exists(appliance.path(".dockerenv")))


class GenericConfigReader:
    """Reads INI files into plain mappings: section name -> {key: value}, values as written. The
    files are UTF-8, with or without the byte-order mark that some editors write."""

    def reader_ini(self, list_of_paths):
        parser = configparser.ConfigParser(interpolation=None)
        parser.read(list_of_paths, encoding="utf-8-sig")
        return {name: dict(parser.items(name)) for name in parser.sections()}


def get_certificate_cn(cert_path):
    """The common name of the subject of a PEM certificate, or None when it has none."""
    out = run_captured(["openssl", "x509", "-noout", "-subject", "-nameopt", "RFC2253", "-in", cert_path],
                       universal_newlines=True, check=True).stdout
    match = re.search(r"(?:^subject=\s*|,)CN=((?:[^,\\]|\\.)*)", out.strip())
    return match.group(1) if match else None


def get_mq_config():
    """The settings of the platform's message queue: the defaults, overridden by the [mq] section of
    its settings file."""
    config = dict(_MQ_DEFAULTS)
    config.update(GenericConfigReader().reader_ini([MQ_CONFIG_FILE]).get("mq", {}))
    return config
