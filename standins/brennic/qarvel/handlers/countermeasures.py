"""Custom countermeasures that the monitoring agent may run on an enterprise appliance."""

from brennic.qarvel.utilities.consts import QARVEL_COUNTERMEASURES_DIR, QARVEL_CUSTOM_COUNTERMEASURES_DIR
from brennic.qarvel.utilities.files import stage_files


def stage_custom_countermeasures():
    """Copy the package's custom countermeasures into the agent's folder; returns their names."""
    return stage_files(QARVEL_CUSTOM_COUNTERMEASURES_DIR, QARVEL_COUNTERMEASURES_DIR)
