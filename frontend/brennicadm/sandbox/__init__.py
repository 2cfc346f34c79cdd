"""Sandbox appliances: a folder that stands for an appliance's root, with the monitoring package's
files and the system tools as the sandbox sees them: userdel and sudo are stand-ins that stay inside
it; rpm is the machine's own on the sandbox's own database; wget is the machine's own, trusting the
sandbox's certificate authority, and starts the sandbox's HTTPS server on the loopback for a download
from it. Point BRENNIC_APPLIANCE_ROOT at it and the whole life of the agent runs inside it."""

import hashlib
import os
import re
import shutil
import subprocess
import sys

from standin_support import appliance
from brennic.qarvel.utilities import consts
from brennicadm.sandbox import package

FILES_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "files")
INSTALL_SCRIPT = "qarvel_agent_install.sh"
TOOLS = ("rpm", "sudo", "userdel", "wget")
# The agent's main configuration in a container image: the service's settings, the key to come.
IMAGE_MAIN_CONFIG = """# The monitoring agent's configuration, as the container image has it.
[agent]
server = collector.sandbox.qarvel.test
aggregator_url = https://aggregator.sandbox.qarvel.test/v1
version = 7.4.2
log_level = info
"""
# What the sandbox needs of the machine, and the Debian package that brings each.
MACHINE_TOOLS = (("rpm", "rpm"), ("rpmbuild", "rpm"), ("wget", "wget"), ("openssl", "openssl"),
                 ("python3", "python3"))
WGETRC = """# wget's settings in this sandbox: its own certificate authority, certificate checks on, a download
# that fails gives up soon, and one line for one that succeeds (as --no-verbose). A sandbox has no network beyond the loopback: anything else goes
# to a proxy that is not there, so no name is even looked up.
ca_certificate = {0}
check_certificate = on
use_proxy = on
http_proxy = http://127.0.0.1:9/
https_proxy = http://127.0.0.1:9/
ftp_proxy = http://127.0.0.1:9/
no_proxy = 127.0.0.1,localhost
tries = 2
waitretry = 1
timeout = 10
verbose = off
"""
DEFAULT_FQDN = "appliance.sandbox.test"

# The agent handlers put the appliance's paths into shell command lines as they are, unquoted.
_PLAIN_PATH = re.compile(r"[A-Za-z0-9/._-]+")


class SandboxError(Exception):
    pass


def _in(root, appliance_path):
    # The same file as the package knows it, under another root.
    return os.path.join(root, os.path.relpath(appliance_path, appliance.ROOT))


def _write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as out:
        out.write(text)
    os.chmod(path, mode)


def _copy(name, target, mode):
    os.makedirs(os.path.dirname(target), exist_ok=True)
    shutil.copyfile(os.path.join(FILES_DIR, name), target)
    os.chmod(target, mode)


def _copy_module(source, target):
    os.makedirs(os.path.dirname(target), exist_ok=True)
    shutil.copyfile(source, target)


def _run(argv):
    done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          universal_newlines=True)
    if done.returncode != 0:
        raise SandboxError("{0} failed: {1}".format(os.path.basename(argv[0]), " ".join(done.stdout.split())))


def _use_this_interpreter(script):
    # The interpreter that made the sandbox runs its Python tools: no launcher to go through on every
    # download. A path that is not one plain shell word keeps the script's python3.
    if not sys.executable or not _PLAIN_PATH.fullmatch(sys.executable):
        return
    with open(script) as src:
        text = src.read()
    with open(script, "w") as out:
        out.write(text.replace("\nexec python3 ", "\nexec " + sys.executable + " ", 1))


def _missing_tools():
    missing = [(name, deb) for name, deb in MACHINE_TOOLS if shutil.which(name) is None]
    if missing:
        raise SandboxError("a sandbox needs {0}, missing on this machine; install with: apt-get install {1}".format(
            ", ".join(name for name, _ in missing), " ".join(sorted({deb for _, deb in missing}))))


def _real_parts(root):
    """The download site (certificate authority, server settings, wgetrc) and the agent's package with
    the sandbox's empty package database; returns the install script's location."""
    # Only now: the server's modules take a while to load, and no other command of the front end needs them.
    from brennicadm.sandbox import serve

    tools = os.path.join(root, "sandbox")
    _copy_module(serve.__file__, os.path.join(tools, "lib", "serve.py"))
    _copy("wget.py", os.path.join(tools, "lib", "wget.py"), 0o644)
    tls = serve.make_authority(os.path.join(root, serve.TLS_DIR), "sandbox appliance")
    port = serve.free_port()
    _write(os.path.join(root, serve.SETTINGS),
           "# The sandbox's download site, served while its wget fetches from it.\n[server]\nport = {0}\n".format(port))
    _write(os.path.join(tools, "etc", "wgetrc"), WGETRC.format(os.path.join(tls, "ca.pem")))

    packages = os.path.join(tools, "packages")
    os.makedirs(packages, exist_ok=True)
    shutil.copyfile(package.agent_package(), os.path.join(packages, package.FILE_NAME))
    _run(package.rpm_command(root) + ["--initdb"])
    return "https://{0}:{1}/{2}".format(serve.HOST, port, INSTALL_SCRIPT)


def _as_in_the_image(root):
    # A container appliance has the agent's package in its image: installed, with its user, its log
    # folder, an empty database and its main configuration without a key; the agent takes its key
    # from the user configuration, the one file that an install there writes.
    agent = _in(root, consts.QARVEL_AGENT_DIR)
    _run(package.rpm_command(root, installs=True) + ["-i", "--nodeps", "--prefix", agent,
                                                     os.path.join(root, "sandbox", "packages", package.FILE_NAME)])
    home = "/home/" + consts.QARVEL_USER
    os.makedirs(os.path.join(root, home.lstrip("/")), exist_ok=True)
    with open(os.path.join(root, "etc", "passwd"), "a") as out:
        out.write("{0}:x:990:990:Monitoring agent:{1}:/sbin/nologin\n".format(consts.QARVEL_USER, home))
    os.makedirs(os.path.join(root, "var", "log", "qarvel-agent"), exist_ok=True)
    _write(_in(root, consts.QARVEL_DB_FILE), "qarvel-agent database\nschema 12\n", 0o600)
    _write(_in(root, consts.QARVEL_CONFIG_FILE), IMAGE_MAIN_CONFIG, 0o600)


def create(directory, enterprise=False, docker=False, fqdn=DEFAULT_FQDN):
    """Make a fresh sandbox appliance at `directory` (missing or empty); returns its absolute path."""
    root = os.path.abspath(directory)
    if not _PLAIN_PATH.fullmatch(root):
        raise SandboxError("{0}: a sandbox path may hold only letters, digits and / . _ -".format(root))
    if root == "/":
        raise SandboxError("/ is this machine's root, not a sandbox")
    if os.path.exists(root) and not (os.path.isdir(root) and not os.listdir(root)):
        raise SandboxError("{0} exists and is not an empty folder".format(root))
    if "\n" in fqdn:
        raise SandboxError("the domain name must be one line")
    _missing_tools()

    existed = os.path.isdir(root)
    try:
        _lay_out(root, enterprise, docker, fqdn)
    except BaseException:
        # A half-made sandbox would only be refused the next time: what was made goes.
        if existed:
            for name in os.listdir(root):
                path = os.path.join(root, name)
                if os.path.isdir(path) and not os.path.islink(path):
                    shutil.rmtree(path, True)
                else:
                    os.remove(path)
        else:
            shutil.rmtree(root, True)
        raise
    return root


def _lay_out(root, enterprise, docker, fqdn):
    _write(_in(root, appliance.SANDBOX_MARKER),
           "This folder stands for an appliance's root: a sandbox made by 'brennicadm sandbox create'.\n")
    _write(_in(root, appliance.SETTINGS_FILE),
           "# Settings of this sandbox appliance.\n[{0}]\nenterprise = {1}\ndocker = {2}\nfqdn = {3}\n".format(
               appliance.SETTINGS_SECTION, str(enterprise).lower(), str(docker).lower(), fqdn))
    for tool in TOOLS:
        _copy(os.path.join("bin", tool), os.path.join(_in(root, appliance.SANDBOX_TOOLS_DIR), tool), 0o755)
    _use_this_interpreter(os.path.join(_in(root, appliance.SANDBOX_TOOLS_DIR), "wget"))

    _copy("agent.template.ini", _in(root, consts.QARVEL_TEMPLATE_FILE), 0o644)
    script = os.path.join(_in(root, consts.QARVEL_PACKAGE_DIR), "installer", INSTALL_SCRIPT)
    _copy(INSTALL_SCRIPT, script, 0o755)
    with open(script, "rb") as src:
        digest = hashlib.sha256(src.read()).hexdigest()
    try:
        location = _real_parts(root)
    except (package.PackageError, RuntimeError) as exc:
        raise SandboxError(str(exc)) from None
    _write(_in(root, consts.QARVEL_PACKAGE_CONFIG_FILE),
           "# Configuration of the monitoring package (sandbox appliance).\n"
           "[agent_installer]\n"
           "download_url = {0}\nadditional_install_args =\ninstall_script_sha256 = {1}\n".format(location, digest))

    # Folders that a real appliance has before the agent is installed.
    for folder in (os.path.dirname(consts.QARVEL_USER_CONFIG_FILE), consts.QARVEL_CUSTOM_PLUGINS_DIR,
                   consts.QARVEL_CUSTOM_COUNTERMEASURES_DIR, appliance.path("tmp")):
        os.makedirs(_in(root, folder), exist_ok=True)
    if docker:
        _as_in_the_image(root)
