"""The agent's metrics checks for the platform's own services."""

import os

from standin_support import appliance
from brennic.qarvel.utilities.consts import QARVEL_METRICS_CONFIG_FILE
from brennic.qarvel.utilities.files import write_file

NGINX_CERT_FILE = appliance.path("etc", "nginx", "ssl", "brennic.crt")

# What the checks need from each section of the agent's configuration.
_CHECK_KEYS = {
    "postgresql": ("host", "port", "dbname", "username", "password"),
    "nginx": ("status_url", "console_url"),
}


def configure_metrics(manifest_config, force):
    """Write the checks of the platform's database and web server from an agent configuration
    (section -> {key: value}). A file already there is kept unless `force` is true."""
    if os.path.exists(QARVEL_METRICS_CONFIG_FILE) and not force:
        return QARVEL_METRICS_CONFIG_FILE
    lines = ["# Written by the monitoring package from the agent's configuration."]
    for section, keys in _CHECK_KEYS.items():
        values = manifest_config.get(section) or {}
        lines.append("[{0}]".format(section))
        lines.extend("{0} = {1}".format(key, values[key]) for key in keys if key in values)
        lines.append("")
    # It holds the database password.
    write_file(QARVEL_METRICS_CONFIG_FILE, "\n".join(lines), 0o600)
    return QARVEL_METRICS_CONFIG_FILE


def get_nginx_cert_path():
    """The platform's nginx certificate, or "" when the appliance has none."""
    return NGINX_CERT_FILE if os.path.isfile(NGINX_CERT_FILE) else ""
