"""The agent's package for sandboxes: built with rpmbuild from the package recipe in the sandbox's
files, once for each content of the recipe and its sources, and kept in a cache folder that every
sandbox made from the same files shares (rpmbuild takes far longer than copying its result)."""

import contextlib
import fcntl
import glob
import hashlib
import os
import shutil
import stat
import subprocess
import tempfile

FILES_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "files")
RECIPE = "qarvel-agent.rpmbuild"
SOURCES = ("agent.py",)
NAME = "qarvel-agent"
FILE_NAME = "qarvel-agent-7.4.2-1.sandbox.noarch.rpm"
CACHE_ENV = "BRENNIC_SANDBOX_CACHE"


class PackageError(Exception):
    pass


def _content_digest():
    digest = hashlib.sha256()
    for name in (RECIPE,) + SOURCES:
        with open(os.path.join(FILES_DIR, name), "rb") as src:
            data = src.read()
        digest.update(name.encode() + b"\0" + str(len(data)).encode() + b"\0" + data)
    return digest.hexdigest()


def _cache_dir():
    # In a shared temporary folder the cache must be ours alone: a package planted there would be
    # installed into every sandbox.
    folder = os.environ.get(CACHE_ENV) or os.path.join(tempfile.gettempdir(),
                                                       "brennic-sandbox-cache-{0}".format(os.geteuid()))
    os.makedirs(folder, mode=0o700, exist_ok=True)
    info = os.lstat(folder)
    if not stat.S_ISDIR(info.st_mode) or info.st_uid != os.geteuid() or info.st_mode & 0o022:
        raise PackageError("{0}: the package cache must be a folder of this user's that no one else may "
                           "write to".format(folder))
    return folder


def tool(name):
    path = shutil.which(name)
    if path is None:
        raise PackageError("{0} is not installed on this machine; install it (apt-get install rpm)".format(name))
    return path


@contextlib.contextmanager
def _locked(path):
    with open(path, "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


def _build(rpmbuild, folder):
    work = tempfile.mkdtemp(prefix="build-", dir=folder)
    try:
        done = subprocess.run(
            [rpmbuild, "-bb", "--quiet", "--dbpath", os.path.join(work, "db"),
             "--define", "_topdir " + os.path.join(work, "top"), "--define", "_sourcedir " + FILES_DIR,
             "--define", "_rpmdir " + os.path.join(work, "out"), "--define", "__os_install_post %{nil}",
             "--define", "_build_id_links none", os.path.join(FILES_DIR, RECIPE)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
        built = glob.glob(os.path.join(work, "out", "*", FILE_NAME))
        if done.returncode != 0 or len(built) != 1:
            raise PackageError("rpmbuild could not build the agent's package: " + " ".join(done.stdout.split()[-40:]))
        return built[0], work
    except BaseException:
        shutil.rmtree(work, True)
        raise


def agent_package():
    """The path of the agent's package file, built now unless the cache has it."""
    folder = _cache_dir()
    cached = os.path.join(folder, "{0}-{1}.rpm".format(NAME, _content_digest()[:20]))
    if os.path.isfile(cached):
        return cached
    rpmbuild = tool("rpmbuild")
    # One build at a time: sandboxes made in parallel wait for the first one's.
    with _locked(os.path.join(folder, "lock")):
        if not os.path.isfile(cached):
            built, work = _build(rpmbuild, folder)
            try:
                os.replace(built, cached)
            finally:
                shutil.rmtree(work, True)
    return cached


def rpm_command(root, installs=False):
    """The real rpm on this sandbox's own database: the command's first words (for an install, when
    `installs`)."""
    rpm = tool("rpm")
    command = [rpm, "--dbpath", os.path.join(root, "var", "lib", "rpm")]
    if not installs:
        return command
    # Debian's rpm warns on every install that it is not the system's package manager; here it is not.
    shown = subprocess.run([rpm, "--help"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                           universal_newlines=True).stdout
    if "--force-debian" in shown:
        command.append("--force-debian")
    return command
