"""Names and paths of the monitoring package and of the agent it manages.

All paths hang off the appliance root. The agent handlers take the names in __all__ whole; the other
public names serve the package's own modules.
"""

from standin_support.appliance import path as _path

__all__ = [
    "QARVEL_USER_CONFIG_FILE", "QARVEL_CONFIG_FILE", "QARVEL_TEMPLATE_FILE", "QARVEL_DB_FILE",
    "QARVEL_CRON", "QARVEL_USER", "QARVEL_AGENT_PY", "EXE_PYTHON", "EXE_BASH", "RPM_NAME", "TMP_DIR",
    "QARVEL_STATE_DIR",
    "DEFAULT_AGENT_INSTALL_SCRIPT_URL", "CONFIG_KEY_SERVER", "CONFIG_KEY_CUSTOMER",
    "CONFIG_KEY_AGGR_URL", "CONFIG_KEY_VERSION",
]

# The monitoring package.
QARVEL_PACKAGE_DIR = _path("opt", "brennic", "qarvel")
QARVEL_TEMPLATE_FILE = _path("opt", "brennic", "qarvel", "conf", "agent.template.ini")
QARVEL_PACKAGE_CONFIG_FILE = _path("opt", "brennic", "qarvel", "conf", "qarvel.ini")
QARVEL_CUSTOM_PLUGINS_DIR = _path("opt", "brennic", "qarvel", "custom", "plugins")
QARVEL_CUSTOM_COUNTERMEASURES_DIR = _path("opt", "brennic", "qarvel", "custom", "countermeasures")
QARVEL_LOG_FILE = _path("var", "log", "qarvel", "qarvel.log")
QARVEL_MANIFEST_DB_FILE = _path("var", "lib", "brennic", "shared", "qarvel_manifest.json")

# The agent, as its package lays it out.
QARVEL_AGENT_DIR = _path("opt", "qarvel-agent")
QARVEL_CONFIG_FILE = _path("opt", "qarvel-agent", "etc", "agent.ini")
QARVEL_USER_CONFIG_FILE = _path("opt", "qarvel-agent", "etc", "user.ini")
QARVEL_METRICS_CONFIG_FILE = _path("opt", "qarvel-agent", "etc", "conf.d", "brennic_metrics.ini")
QARVEL_PLUGINS_DIR = _path("opt", "qarvel-agent", "plugins")
QARVEL_COUNTERMEASURES_DIR = _path("opt", "qarvel-agent", "countermeasures")
QARVEL_DB_FILE = _path("opt", "qarvel-agent", "var", "agent.db")
QARVEL_AGENT_PY = _path("opt", "qarvel-agent", "bin", "agent.py")
QARVEL_CRON = _path("etc", "cron.d", "qarvel-agent")
QARVEL_SUDOERS_FILE = _path("etc", "sudoers.d", "qarvel-agent")
QARVEL_REPO_FILE = _path("etc", "yum.repos.d", "qarvel-agent.repo")
QARVEL_USER = "qarvel-agent"
RPM_NAME = "qarvel-agent"

# Interpreters, looked up on PATH (or named absolutely) when a command runs.
EXE_PYTHON = "python3"
EXE_BASH = "/bin/bash"

# The agent handlers' own folder (they make it 0700): their locks, the record of a command's work in
# progress, and the install script's folder, where no other user can put anything first.
QARVEL_STATE_DIR = _path("var", "lib", "brennic", "qarvel")
TMP_DIR = _path("var", "lib", "brennic", "qarvel", "install")
# The ".invalid" domain never resolves: an appliance whose package configuration names no location
# fails to fetch rather than reaching anything unexpected.
DEFAULT_AGENT_INSTALL_SCRIPT_URL = "https://downloads.qarvel.invalid/agent/qarvel_agent_install.sh"
QARVEL_REPO_URL = "https://packages.qarvel.invalid/el/$releasever/$basearch"

# Keys of the agent's [agent] section.
CONFIG_KEY_SERVER = "server"
CONFIG_KEY_CUSTOMER = "customer_key"
CONFIG_KEY_AGGR_URL = "aggregator_url"
CONFIG_KEY_VERSION = "version"
