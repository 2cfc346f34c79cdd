"""Operations of the monitoring package on the appliance: commands, files, permissions."""

import errno
import os
import pwd
import secrets
import shutil
import socket
import stat
import string

from standin_support import appliance
from standin_support.redact import register_secret
from brennic.commonlibs.utils import execute_cmd, run_captured
from brennic.qarvel.utilities.config import get_qarvel_logger
from brennic.qarvel.utilities.consts import (EXE_PYTHON, QARVEL_AGENT_PY, QARVEL_CRON, QARVEL_REPO_FILE,
                                             QARVEL_REPO_URL, QARVEL_SUDOERS_FILE, QARVEL_USER, RPM_NAME)
from brennic.qarvel.utilities.files import rewrite_lock, write_file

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
        return run_captured(["rpm", "-q", RPM_NAME], env=appliance.command_env()).returncode == 0
    except FileNotFoundError:
        return False


def run_with_tee(cmd):
    """Run `cmd` through /bin/sh, its output going to the console and the package's log; a non-zero
    exit status raises CommandError."""
    return execute_cmd(cmd, logger=get_qarvel_logger(__name__))


def create_temp_dir(path):
    """A fresh folder at `path` that only we can write: made by this call, mode 0700, owned by the
    effective user. Whatever is there already (another user's folder, a symlink, a FIFO: in a folder
    such as /tmp anyone may have put it there first) is removed without following links, or the call
    fails."""
    _refuse_to_remove(path)
    _remove(path)
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    # Fails when something was put there again since the removal: we create it, or nothing.
    os.mkdir(path, 0o700)
    folder = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    try:
        os.fchmod(folder, 0o700)  # the umask may have taken bits away
        if os.fstat(folder).st_uid != os.geteuid():
            raise PermissionError(errno.EPERM, "the new folder is not ours", path)
    finally:
        os.close(folder)
    return path


def cleanup_temp_dir(path):
    _refuse_to_remove(path)
    _remove(path)


def _refuse_to_remove(path):
    # The folder is removed by its own name (a symlink there is unlinked, its target left alone): only
    # the folders above it are resolved.
    absolute = os.path.abspath(path)
    resolved = os.path.join(os.path.realpath(os.path.dirname(absolute)), os.path.basename(absolute))
    if resolved in ("/", os.path.realpath(appliance.ROOT)):
        raise ValueError("refusing to remove {0}".format(path))


def _remove(path):
    """Remove what is at `path`, following no symlink, neither at `path` nor inside it."""
    try:
        info = os.lstat(path)
    except FileNotFoundError:
        return
    if stat.S_ISDIR(info.st_mode):
        # rmtree works through descriptors here: a link planted inside is unlinked, and a folder
        # swapped for a link meanwhile makes it fail.
        shutil.rmtree(path, onerror=_fail_naming)
    else:
        os.unlink(path)


def _fail_naming(function, path, excinfo):
    # What rmtree could not remove, by its whole path: its own error names only the entry.
    exc = excinfo[1]
    if isinstance(exc, OSError) and exc.errno is not None:
        raise OSError(exc.errno, exc.strerror, path) from None
    raise exc


def replace_placeholder(token, value, path):
    """Replace every `token` in the file by `value`, keeping the file's permission bits and owner.

    The agent handlers rewrite their INI files under their rewrite lock: this takes the same lock, so
    that neither loses the other's update, and replaces the file at once."""
    target = os.path.realpath(path)
    with rewrite_lock():
        # Opened without waiting for a FIFO's writer (the lock is held): only a regular file is replaced.
        fd = os.open(target, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
        try:
            info = os.fstat(fd)
            if not stat.S_ISREG(info.st_mode):
                raise OSError(errno.EINVAL, "not a regular file", path)
        except BaseException:
            os.close(fd)
            raise
        with open(fd, newline="") as src:
            text = src.read()
        write_file(target, text.replace(token, value), stat.S_IMODE(info.st_mode), (info.st_uid, info.st_gid))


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
