"""Sandbox appliances: a folder that stands for an appliance's root, with the monitoring package's
files and stand-ins of the system tools that would otherwise change the machine (rpm, userdel, sudo,
wget). Point BRENNIC_APPLIANCE_ROOT at it and the whole life of the agent runs inside it."""

import hashlib
import os
import re
import shutil

from brennic.commonlibs import appliance
from brennic.qarvel.utilities import consts

FILES_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "files")
INSTALL_SCRIPT = "qarvel_agent_install.sh"
TOOLS = ("rpm", "sudo", "userdel", "wget")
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

    _write(_in(root, appliance.SANDBOX_MARKER),
           "This folder stands for an appliance's root: a sandbox made by 'brennicadm sandbox create'.\n")
    _write(_in(root, appliance.SETTINGS_FILE),
           "# Settings of this sandbox appliance.\n[{0}]\nenterprise = {1}\ndocker = {2}\nfqdn = {3}\n".format(
               appliance.SETTINGS_SECTION, str(enterprise).lower(), str(docker).lower(), fqdn))
    for tool in TOOLS:
        _copy(os.path.join("bin", tool), os.path.join(_in(root, appliance.SANDBOX_TOOLS_DIR), tool), 0o755)

    _copy("agent.template.ini", _in(root, consts.QARVEL_TEMPLATE_FILE), 0o644)
    script = os.path.join(_in(root, consts.QARVEL_PACKAGE_DIR), "installer", INSTALL_SCRIPT)
    _copy(INSTALL_SCRIPT, script, 0o755)
    with open(script, "rb") as src:
        digest = hashlib.sha256(src.read()).hexdigest()
    _write(_in(root, consts.QARVEL_PACKAGE_CONFIG_FILE),
           "# Configuration of the monitoring package (sandbox appliance).\n"
           "[agent_installer]\n"
           "download_url = {0}\nadditional_install_args =\ninstall_script_sha256 = {1}\n".format(script, digest))

    # Folders that a real appliance has before the agent is installed.
    for folder in (os.path.dirname(consts.QARVEL_USER_CONFIG_FILE), consts.QARVEL_CUSTOM_PLUGINS_DIR,
                   consts.QARVEL_CUSTOM_COUNTERMEASURES_DIR, appliance.path("tmp")):
        os.makedirs(_in(root, folder), exist_ok=True)
    return root
