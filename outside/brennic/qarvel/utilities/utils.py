"""Operations of the monitoring package on the appliance: commands, files, permissions."""

import os
import pwd
import secrets
import shutil
import socket
import stat
import string
import subprocess

from brennic.commonlibs import appliance
from brennic.commonlibs.redact import register_secret
from brennic.commonlibs.utils import execute_cmd
from brennic.qarvel.utilities.config import get_qarvel_logger
from brennic.qarvel.utilities.consts import (EXE_PYTHON, QARVEL_AGENT_PY, QARVEL_CRON, QARVEL_REPO_FILE,
                                             QARVEL_REPO_URL, QARVEL_SUDOERS_FILE, QARVEL_USER, RPM_NAME)
from brennic.qarvel.utilities.files import write_file

__all__ = [
    "is_agent_installed", "run_with_tee", "create_temp_dir", "cleanup_temp_dir", "replace_placeholder",
    "generate_random_password", "get_fqdn", "assign_perms", "assign_sudoers", "create_qarvel_repo_file",
    "create_qarvel_cron",
]

# Letters and digits only: the password lands in INI files whose parser gives "%" a meaning.
_PASSWORD_ALPHABET = string.ascii_letters + string.digits
_PASSWORD_LENGTH = 24


def is_agent_installed():
    """Whether the agent's package is installed, as the package manager says."""
    try:
        return subprocess.run(["rpm", "-q", RPM_NAME], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              env=appliance.command_env()).returncode == 0
    except FileNotFoundError:
        return False


def run_with_tee(cmd):
    """Run `cmd` through /bin/sh, its output going to the console and the package's log; a non-zero
    exit status raises CommandError."""
    return execute_cmd(cmd, logger=get_qarvel_logger(__name__))


def create_temp_dir(path):
    os.makedirs(path, mode=0o700, exist_ok=True)
    return path


def cleanup_temp_dir(path):
    real = os.path.realpath(path)
    if real in ("/", os.path.realpath(appliance.ROOT)):
        raise ValueError("refusing to remove {0}".format(path))
    if os.path.lexists(path):
        shutil.rmtree(path)


def replace_placeholder(token, value, path):
    """Replace every `token` in the file by `value`, keeping the file's permission bits and owner."""
    with open(path, newline="") as src:
        text = src.read()
    info = os.stat(path)
    write_file(path, text.replace(token, value), stat.S_IMODE(info.st_mode), (info.st_uid, info.st_gid))


def generate_random_password():
    password = "".join(secrets.choice(_PASSWORD_ALPHABET) for _ in range(_PASSWORD_LENGTH))
    register_secret(password)
    return password


def get_fqdn():
    # The sandbox names itself in its settings; a real appliance asks its resolver.
    return appliance.setting("fqdn") or socket.getfqdn()


def assign_perms(path, account):
    """Make the file readable and writable by `account` alone."""
    os.chmod(path, 0o600)
    # On a sandbox the account is the sandbox's, not one of this machine's.
    if os.geteuid() != 0 or appliance.is_sandbox():
        return
    try:
        entry = pwd.getpwnam(account)
    except KeyError:
        return
    os.chown(path, entry.pw_uid, entry.pw_gid)


def assign_sudoers():
    write_file(QARVEL_SUDOERS_FILE,
               "# Written by the monitoring package: what the monitoring agent may run as root.\n"
               "Defaults:{0} !requiretty\n"
               "{0} ALL=(root) NOPASSWD: /usr/bin/systemctl status *, /usr/bin/journalctl *\n"
               .format(QARVEL_USER), 0o440)


def create_qarvel_repo_file():
    write_file(QARVEL_REPO_FILE,
               "[{0}]\nname=Monitoring agent packages\nbaseurl={1}\nenabled=1\ngpgcheck=1\n"
               .format(RPM_NAME, QARVEL_REPO_URL), 0o644)


def create_qarvel_cron():
    write_file(QARVEL_CRON,
               "# Written by the monitoring package: nightly refresh of the monitoring agent's metadata.\n"
               "SHELL=/bin/sh\nPATH=/usr/sbin:/usr/bin:/sbin:/bin\n"
               "30 3 * * * {0} {1} {2} --rebuild-metadata\n".format(QARVEL_USER, EXE_PYTHON, QARVEL_AGENT_PY),
               0o644)
