"""Custom plugins that the appliance's operators add to the monitoring agent."""

from brennic.qarvel.utilities.consts import QARVEL_CUSTOM_PLUGINS_DIR, QARVEL_PLUGINS_DIR
from brennic.qarvel.utilities.files import stage_files


def stage_custom_plugins():
    """Copy the package's custom plugins into the agent's plugin folder; returns their names."""
    return stage_files(QARVEL_CUSTOM_PLUGINS_DIR, QARVEL_PLUGINS_DIR)
