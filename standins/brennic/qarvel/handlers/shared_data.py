"""The platform's stored manifest of the appliance, as the monitoring package keeps it.

The manifest is an agent configuration (section -> {key: value}) and may hold the customer key and
the database password: its file is readable by its owner (root) alone.
"""

import json
import os

from standin_support.redact import register_secret
from brennic.commonlibs.utils import GenericConfigReader
from brennic.qarvel.utilities.consts import QARVEL_MANIFEST_DB_FILE
from brennic.qarvel.utilities.files import write_file

_SECRET_KEYS = (("agent", "customer_key"), ("postgresql", "password"))


def _register_secrets(manifest):
    for section, key in _SECRET_KEYS:
        values = manifest.get(section)
        if isinstance(values, dict):
            register_secret(values.get(key))


def get_manifest_from_db():
    """The stored manifest, or None when none is stored."""
    try:
        with open(QARVEL_MANIFEST_DB_FILE, encoding="utf-8") as src:
            manifest = json.load(src)
    except FileNotFoundError:
        return None
    _register_secrets(manifest)
    return manifest


def save_manifest_to_db(path):
    """Store the INI file `path` as the manifest, in place of any stored before."""
    if not os.path.isfile(path):
        raise FileNotFoundError("no manifest file at {0}".format(path))
    manifest = GenericConfigReader().reader_ini([path])
    _register_secrets(manifest)
    os.makedirs(os.path.dirname(QARVEL_MANIFEST_DB_FILE), mode=0o700, exist_ok=True)
    write_file(QARVEL_MANIFEST_DB_FILE, json.dumps(manifest, indent=4, sort_keys=True) + "\n", 0o600)
