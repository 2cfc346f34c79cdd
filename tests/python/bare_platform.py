"""A bare platform for the module: the platform's modules with exactly the names the module is given,
each function a recorder and each path inside one folder, and nothing else. The stand-ins of the
sandbox have more (names, files, behaviour); a module that works here needs none of it.

Every call of a function of the tree is appended to `brennic._calls` as (name, args, kwargs); it
returns what `brennic._answers[name](*args, **kwargs)` returns, None when the test set no answer.
A test whose platform runs in other processes gives its answers as the source of a module
(`write(..., answers=...)`), which the root package imports at its end: it fills `brennic._answers`.
"""

import os
import textwrap

# Module -> its functions, as the module imports them.
FUNCTIONS = {
    "brennic.commonlibs.utils": ("execute_cmd", "is_enterprise_instance", "get_certificate_cn", "get_mq_config",
                                 "is_docker"),
    "brennic.qarvel.utilities.config": ("get_qarvel_logger",),
    "brennic.qarvel.handlers.metrics": ("configure_metrics", "get_nginx_cert_path"),
    "brennic.qarvel.utilities.utils": ("is_agent_installed", "run_with_tee", "create_temp_dir", "cleanup_temp_dir",
                                       "replace_placeholder", "generate_random_password", "get_fqdn", "assign_perms",
                                       "assign_sudoers", "create_qarvel_repo_file", "create_qarvel_cron"),
    "brennic.qarvel.handlers.plugins": ("stage_custom_plugins",),
    "brennic.qarvel.handlers.countermeasures": ("stage_custom_countermeasures",),
    "brennic.qarvel.handlers.shared_data": ("get_manifest_from_db", "save_manifest_to_db"),
    "brennicadm.utils": ("take_choice_input",),
}

# The constants: paths relative to the tree's appliance folder, or plain values.
PATHS = {
    "QARVEL_USER_CONFIG_FILE": "etc/qarvel/user.ini",
    "QARVEL_CONFIG_FILE": "etc/qarvel/agent.ini",
    "QARVEL_TEMPLATE_FILE": "share/qarvel/agent.template.ini",
    "QARVEL_DB_FILE": "var/qarvel/agent.db",
    "QARVEL_CRON": "etc/cron.d/qarvel",
    "QARVEL_AGENT_PY": "opt/qarvel/agent.py",
    "TMP_DIR": "tmp/qarvel",
    "DEFAULT_AGENT_INSTALL_SCRIPT_URL": "share/qarvel/install.sh",
}
VALUES = {
    "QARVEL_USER": "qarvel",
    "EXE_PYTHON": "python3",
    "EXE_BASH": "bash",
    "RPM_NAME": "qarvel-agent",
    "CONFIG_KEY_SERVER": "server",
    "CONFIG_KEY_CUSTOMER": "customer_key",
    "CONFIG_KEY_AGGR_URL": "aggregator_url",
    "CONFIG_KEY_VERSION": "version",
}

# The messages: those logged after format(x) carry a "{0}".
MESSAGES_AS_IS = ("MSG_AGENT_INSTALL", "MSG_AGENT_INSTALLED", "MSG_AGENT_INSTALL_SUCCESS", "MSG_AGENT_NOT_CONFIGURED",
                  "MSG_AGENT_NOT_INSTALLED", "MSG_AGENT_REBUILD_METADATA", "MSG_AGENT_UNINSTALL",
                  "MSG_AGENT_UNINSTALL_SUCCESS", "MSG_AGENT_UNINSTALL_WARN")
MESSAGES_FORMATTED = ("MSG_ADD_DEFAULT_PLACEHOLDER", "MSG_FILE_DOES_NOT_EXIST", "MSG_FILE_REMOVE", "MSG_POPULATE_FILE",
                      "MSG_UPDATE_CUSTOMER_KEY", "MSG_UPDATE_NGINX_CERT_KEY", "MSG_UPDATE_NGINX_CONSOLE_URL_KEY")


def message(name):
    """The text of a message: its name, and for a formatted one the argument after it."""
    return name + ": {0}" if name in MESSAGES_FORMATTED else name


# What start-up binds, in its order; then what the module makes itself.
PLATFORM_NAMES = (FUNCTIONS["brennic.commonlibs.utils"] + tuple(PATHS) + tuple(VALUES) + MESSAGES_AS_IS
                  + MESSAGES_FORMATTED + ("qarvel_config",) + FUNCTIONS["brennic.qarvel.handlers.metrics"]
                  + FUNCTIONS["brennic.qarvel.utilities.utils"] + FUNCTIONS["brennic.qarvel.handlers.plugins"]
                  + FUNCTIONS["brennic.qarvel.handlers.countermeasures"] + ("get_qarvel_logger", "GenericConfigReader")
                  + FUNCTIONS["brennic.qarvel.handlers.shared_data"] + ("logger", "sys", "json", "os", "configparser")
                  + FUNCTIONS["brennicadm.utils"])
MODULE_NAMES = ("PLACEHOLDER_PG", "PLACEHOLDER_IS_EXTN_SME", "is_agent_configured", "cleanup_manifest_file",
                "update_config", "update_config_with_customer_key", "populate_config_file", "add_default_section",
                "install_rpm", "cleanup_for_cloning_vm", "post_agent_installation_task", "agent_refresh_config",
                "agent_install", "agent_uninstall", "agent_show_details", "agent_rebuild_metadata")

ROOT_PACKAGE = '''\
_calls = []
_answers = {}


def _recorder(name):
    def recorder(*args, **kwargs):
        _calls.append((name, args, kwargs))
        answer = _answers.get(name)
        return None if answer is None else answer(*args, **kwargs)
    recorder.__name__ = recorder.__qualname__ = name.rpartition(".")[2]
    return recorder
'''


def sources(appliance, answers=None):
    """Path in the tree -> source of each file of the bare platform; `answers`, the source of the
    module that sets the answers in each process, if any."""
    files = {"brennic/__init__.py": ROOT_PACKAGE}
    if answers is not None:
        files["brennic/_test_answers.py"] = answers
        files["brennic/__init__.py"] += "\n\nfrom brennic import _test_answers  # noqa: E402,F401\n"
    for package in ("brennic/commonlibs", "brennic/qarvel", "brennic/qarvel/utilities", "brennic/qarvel/handlers",
                    "brennicadm"):
        files[package + "/__init__.py"] = ""
    for module, names in FUNCTIONS.items():
        lines = ["from brennic import _recorder", ""]
        lines.extend("{0} = _recorder({0!r})".format(name) for name in names)
        files[module.replace(".", "/") + ".py"] = "\n".join(lines) + "\n"
    files["brennic/commonlibs/utils.py"] += textwrap.dedent("""
        class GenericConfigReader:
            reader_ini = staticmethod(_recorder("GenericConfigReader().reader_ini"))
        """)
    files["brennic/qarvel/utilities/config.py"] += textwrap.dedent("""
        class _Configuration:
            get = staticmethod(_recorder("qarvel_config.get"))


        qarvel_config = _Configuration()
        """)
    constants = ["{0} = {1!r}".format(name, os.path.join(appliance, path)) for name, path in PATHS.items()]
    constants.extend("{0} = {1!r}".format(name, value) for name, value in VALUES.items())
    files["brennic/qarvel/utilities/consts.py"] = "\n".join(constants) + "\n"
    files["brennic/qarvel/utilities/message_constants.py"] = "".join(
        "{0} = {1!r}\n".format(name, message(name)) for name in MESSAGES_AS_IS + MESSAGES_FORMATTED)
    return files


def write(tree, appliance, answers=None):
    """Writes the bare platform into `tree`, its paths under `appliance` (and its answers, if any)."""
    for path, source in sources(appliance, answers).items():
        full = os.path.join(tree, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(source)
