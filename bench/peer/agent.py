"""The agent module written in Python, for the benchmark to measure the compiled module against.

It does what the compiled module does, step for step, with the same safeguards (quoted operator
values, the guarded INI rewrite, the install script's digest), and is
loaded under the same dotted name over the same stand-ins.
"""

from brennic.commonlibs.utils import execute_cmd, is_enterprise_instance, get_certificate_cn, get_mq_config, \
    is_docker
from brennic.qarvel.utilities.consts import *
from brennic.qarvel.utilities.message_constants import *
from brennic.qarvel.utilities.config import qarvel_config
from brennic.qarvel.handlers.metrics import configure_metrics, get_nginx_cert_path
from brennic.qarvel.utilities.utils import *
from brennic.qarvel.handlers.plugins import stage_custom_plugins
from brennic.qarvel.handlers.countermeasures import stage_custom_countermeasures
from brennic.qarvel.utilities.config import get_qarvel_logger
from brennic.commonlibs.utils import GenericConfigReader
from brennic.qarvel.handlers.shared_data import get_manifest_from_db, save_manifest_to_db

logger = get_qarvel_logger(__name__)

import sys
import json
import os
import configparser

sys.path.append("/opt/brennic/scripts/")
from brennicadm.utils import take_choice_input

PLACEHOLDER_PG = "@@PASSWORD_QARVEL_PG@@"
PLACEHOLDER_IS_EXTN_SME = "@@IS_EXTERNAL_SME@@"

import errno as _errno
import fcntl as _fcntl
import hashlib as _hashlib
import stat as _stat
import tempfile as _tempfile
import threading as _threading

import re as _re

_PATH_MARKS = _re.compile(r"[A-Za-z0-9/._-]+").fullmatch
_KEY_MARKS = _re.compile(r"[A-Za-z0-9._-]+").fullmatch


def _shell_word(value, plain):
    if not isinstance(value, str):
        return value
    if plain(value):
        return str.__str__(value)
    return "'" + value.replace("'", "'\\''") + "'"


def _final_target(path):
    for _ in range(40):
        try:
            if not _stat.S_ISLNK(os.lstat(path).st_mode):
                return path
            link = os.readlink(path)
        except OSError:
            return path
        path = link if link.startswith(b"/") else os.path.dirname(path) + b"/" + link
    return b""


def _directory_of(path):
    slash = path.rfind(b"/")
    return b"." if slash < 0 else b"/" if slash == 0 else path[:slash]


_held = _threading.local()


class _IniRewrite:
    """One read-modify-write of an agent INI file under the folder's lock, written beside the file
    and renamed over it."""

    def __init__(self, file):
        self.file = file
        self.fs_path = os.fspath(file)
        self.target = _final_target(os.fsencode(self.fs_path))
        self.lock = None
        try:
            lock = os.open(_directory_of(self.target) if self.target else b".",
                           os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        except OSError:
            return
        status = os.fstat(lock)
        self.id = (status.st_dev, status.st_ino)
        held = _held.__dict__.setdefault("ids", [])
        if self.id in held:
            os.close(lock)
            return
        try:
            _fcntl.flock(lock, _fcntl.LOCK_EX)
        except OSError:
            os.close(lock)
            return
        held.append(self.id)
        self.lock = lock

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.lock is not None:
            _held.ids.remove(self.id)
            os.close(self.lock)

    def read(self):
        parser = configparser.ConfigParser()
        parser.read(self.file)
        return parser

    def _os_error(self, number=None):
        number = number if number is not None else _errno.EIO
        return OSError(number, os.strerror(number), self.fs_path)

    def write(self, parser):
        if not self.target:
            raise self._os_error(_errno.ELOOP)
        folder = _directory_of(self.target)
        try:
            fd, temporary = _tempfile.mkstemp(prefix=b"." + os.path.basename(self.target) + b".", dir=folder)
        except OSError as e:
            raise self._os_error(e.errno) from None
        committed = False
        try:
            try:
                old = os.stat(self.target)
                os.fchmod(fd, old.st_mode & 0o7777)
                if os.geteuid() == 0:
                    os.fchown(fd, old.st_uid, old.st_gid)
            except FileNotFoundError:
                mask = os.umask(0o22)
                os.umask(mask)
                os.fchmod(fd, 0o666 & ~mask)
            with open(os.fsdecode(temporary), "w") as configfile:
                ours, theirs = os.fstat(fd), os.fstat(configfile.fileno())
                if (ours.st_dev, ours.st_ino) != (theirs.st_dev, theirs.st_ino):
                    raise TypeError("open() did not return the file that the configuration is written to")
                parser.write(configfile)
            try:
                os.fsync(fd)
                os.rename(temporary, self.target)
            except OSError as e:
                raise self._os_error(e.errno) from None
            committed = True
        finally:
            os.close(fd)
            if not committed:
                os.unlink(temporary)
        try:
            directory = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        except OSError:
            return
        try:
            os.fsync(directory)
        except OSError:
            pass
        finally:
            os.close(directory)


def is_agent_configured():
    """Return True when the agent section of the monitoring configuration names the server, the customer key and the aggregator URL."""
    if qarvel_config is None:
        return False
    agent_config = qarvel_config.get("agent")
    if agent_config is None:
        return False
    return bool({CONFIG_KEY_SERVER, CONFIG_KEY_CUSTOMER, CONFIG_KEY_AGGR_URL}.issubset(agent_config.keys()))


def cleanup_manifest_file(file, preserve_server_key=False):
    """Blank the aggregator URL, version and, unless preserved, server key lines of an agent configuration file."""
    keys_to_remove = [CONFIG_KEY_AGGR_URL, CONFIG_KEY_VERSION]
    if not preserve_server_key:
        keys_to_remove.append(CONFIG_KEY_SERVER)
    for key_to_remove in keys_to_remove:
        cmd = "sed -i \"s/^\\s*" + key_to_remove + " *=.*$\"//g " + _shell_word(file, _PATH_MARKS)
        execute_cmd(cmd, True, logger=logger)


def update_config(section, key, value, file=QARVEL_USER_CONFIG_FILE):
    """Set one key of one section of an agent configuration file."""
    with _IniRewrite(file) as ini:
        parser_current = ini.read()
        parser_current[section][key] = value
        ini.write(parser_current)


def update_config_with_customer_key(customer_key, file=QARVEL_USER_CONFIG_FILE):
    """Set the customer key in the agent section of an agent configuration file."""
    logger.info(MSG_UPDATE_CUSTOMER_KEY.format(file))
    update_config("agent", CONFIG_KEY_CUSTOMER, customer_key, file)


def populate_config_file(file=QARVEL_USER_CONFIG_FILE, is_enterprise=True, manifest_from_db=None):
    """Fill an agent configuration file made from the template with the platform's settings."""
    logger.info(MSG_POPULATE_FILE.format(file))
    if manifest_from_db:
        pg_password = manifest_from_db.get("postgresql", {}).get("password", generate_random_password())
    else:
        pg_password = generate_random_password()
    replace_placeholder(PLACEHOLDER_PG, pg_password, file)
    is_external_sme_str = "false"
    if not is_enterprise:
        is_external_sme_str = "true"
    replace_placeholder(PLACEHOLDER_IS_EXTN_SME, is_external_sme_str, file)
    if not is_enterprise:
        return
    nginx_cert_path = get_nginx_cert_path()
    if nginx_cert_path != "":
        logger.info(MSG_UPDATE_NGINX_CERT_KEY.format(file))
        update_config("brennic", "brennic_nginx_cert", nginx_cert_path, file)
    fqdn = get_fqdn()
    logger.info(MSG_UPDATE_NGINX_CONSOLE_URL_KEY.format(file))
    update_config("nginx", "console_url", "https://{0}".format(fqdn), file)


def add_default_section(file=QARVEL_CONFIG_FILE):
    """Put the template's postgresql section into an agent configuration file."""
    with _IniRewrite(file) as ini:
        parser_current = ini.read()
        parser_default = configparser.ConfigParser()
        parser_default.read(QARVEL_TEMPLATE_FILE)
        parser_current["postgresql"] = parser_default["postgresql"]
        logger.info(MSG_ADD_DEFAULT_PLACEHOLDER.format(file))
        ini.write(parser_current)


def _installer_setting(key):
    if qarvel_config is None:
        return None
    return qarvel_config.get("agent_installer", key)


def _check_install_script(tmp_dir, script_path):
    expected = _installer_setting("install_script_sha256")
    if not expected:
        return
    expected = expected.strip().lower()
    try:
        with open(script_path, "rb") as f:
            script = f.read()
    except OSError:
        script = None
    if script is not None:
        actual = _hashlib.sha256(script).hexdigest()
        if actual == expected:
            return
    cleanup_temp_dir(tmp_dir)
    if script is not None:
        raise RuntimeError("the agent install script does not have the SHA-256 digest that the monitoring "
                           "configuration expects (expected {0!r}, found {1}); it was not run".format(expected, actual))
    raise RuntimeError("the agent install script was not fetched to {0}; nothing was run".format(script_path))


def install_rpm(customer_key):
    """Fetch the agent's install script and run it with the customer key."""
    tmp_dir = TMP_DIR
    create_temp_dir(tmp_dir)
    script_path = tmp_dir + "/qarvel_agent_install.sh"
    location = DEFAULT_AGENT_INSTALL_SCRIPT_URL
    configured_location = _installer_setting("download_url")
    if configured_location:
        location = configured_location
    fetch = "wget " + location + " -O " + script_path
    if location.startswith("/"):
        fetch = "cp " + location + " " + script_path
    execute_cmd(fetch, logger=logger)
    _check_install_script(tmp_dir, script_path)
    install = EXE_BASH + " " + script_path + " --customer-key " + _shell_word(customer_key, _KEY_MARKS)
    extra_args = _installer_setting("additional_install_args")
    if extra_args:
        logger.debug("additional args [" + extra_args + "]")
        install = install + " " + extra_args
    logger.info(MSG_AGENT_INSTALL)
    run_with_tee(install)
    cleanup_temp_dir(tmp_dir)


def cleanup_for_cloning_vm():
    """Remove the agent's database, main configuration and cron files before the appliance is cloned."""
    file_list = " ".join([QARVEL_DB_FILE, QARVEL_CONFIG_FILE, QARVEL_CRON])
    logger.info(MSG_FILE_REMOVE.format(file_list))
    execute_cmd("rm -f " + file_list, True)


def post_agent_installation_task(file, configure_agent=True, force=False):
    """Run the tasks that make an installed agent operable on the appliance."""
    is_enterprise = is_enterprise_instance()
    create_qarvel_repo_file()
    if is_enterprise:
        stage_custom_countermeasures()
    assign_sudoers()
    if configure_agent:
        manifest_config = GenericConfigReader().reader_ini([file])
        configure_metrics(manifest_config, force)
        create_qarvel_cron()


def _installed_and_configured():
    if not is_agent_installed():
        logger.info(MSG_AGENT_NOT_INSTALLED)
        sys.exit(1)
        return False
    if not is_agent_configured():
        logger.info(MSG_AGENT_NOT_CONFIGURED)
        sys.exit(1)
        return False
    return True


def agent_refresh_config(args):
    """Refresh the configuration of the installed agent from the platform."""
    if not _installed_and_configured():
        return
    force = args.force
    file = QARVEL_CONFIG_FILE
    is_enterprise = is_enterprise_instance()
    if force:
        add_default_section(file)
    manifest_from_db = None
    if is_enterprise:
        manifest_from_db = get_manifest_from_db()
    populate_config_file(file, is_enterprise, manifest_from_db)
    stage_custom_plugins()
    post_agent_installation_task(file, force=force)
    if not args.is_skip_rebuild_metadata:
        agent_rebuild_metadata(args)


def agent_install(args):
    """Install the monitoring agent on the appliance and, on request, configure it."""
    if is_agent_installed() and is_agent_configured():
        logger.info(MSG_AGENT_INSTALLED)
        return
    is_enterprise = is_enterprise_instance()
    configure_agent = args.configure_agent
    input_manifest_file = args.input_manifest
    customer_key = args.customer_key
    preserve_server_key = args.preserve_server_key
    file = QARVEL_USER_CONFIG_FILE

    force = False
    if input_manifest_file is None:
        source = QARVEL_TEMPLATE_FILE
    else:
        if not os.path.isfile(input_manifest_file):
            logger.error(MSG_FILE_DOES_NOT_EXIST.format(input_manifest_file))
            sys.exit(1)
            return
        source = input_manifest_file
        manifest = GenericConfigReader().reader_ini([input_manifest_file])
        agent_section = manifest.get("agent")
        manifest_key = None if agent_section is None else agent_section.get("customer_key")
        if manifest_key is not None:
            customer_key = manifest_key
        elif customer_key is None:
            logger.error("The input manifest {0} has no customer key in its [agent] section, and none was given"
                         .format(input_manifest_file))
            sys.exit(1)
            return
        force = True
    cmd = "cp " + _shell_word(source, _PATH_MARKS) + " " + _shell_word(file, _PATH_MARKS)

    execute_cmd(cmd, logger=logger)
    assign_perms(file, "root")
    cleanup_manifest_file(file, preserve_server_key)

    manifest_from_db = None
    if configure_agent and is_enterprise:
        manifest_from_db = get_manifest_from_db()
    if configure_agent:
        populate_config_file(file, is_enterprise, manifest_from_db)
    stage_custom_plugins()

    if is_docker():
        update_config_with_customer_key(customer_key, file)
    else:
        install_rpm(customer_key)
    post_agent_installation_task(file, configure_agent, force)
    if not configure_agent:
        cleanup_for_cloning_vm()
    if is_enterprise and manifest_from_db is None and configure_agent:
        save_manifest_to_db(QARVEL_USER_CONFIG_FILE)
    logger.info(MSG_AGENT_INSTALL_SUCCESS)


def agent_uninstall(args):
    """Remove the monitoring agent from the appliance."""
    if not is_agent_installed():
        logger.info(MSG_AGENT_NOT_INSTALLED)
        return
    if args.interactive:
        answer = take_choice_input(msg=MSG_AGENT_UNINSTALL_WARN, validation_msg="Do you want to continue? (yes/no):")
        if answer.lower() != "yes":
            sys.exit(0)
            return
    logger.info(MSG_AGENT_UNINSTALL)
    run_with_tee(EXE_PYTHON + " " + QARVEL_AGENT_PY + " --uninstall --remove-instance")
    run_with_tee("rpm -e --noscripts " + RPM_NAME)
    run_with_tee("userdel -r " + QARVEL_USER)
    logger.info(MSG_AGENT_UNINSTALL_SUCCESS)


def agent_show_details(args):
    """Print the agent's settings as JSON."""
    if not _installed_and_configured():
        return
    dumps = json.dumps
    section = qarvel_config.get("agent")
    print(dumps(section, indent=4, sort_keys=True))


def agent_rebuild_metadata(args):
    """Have the installed agent rebuild its metadata."""
    if not _installed_and_configured():
        return
    logger.info(MSG_AGENT_REBUILD_METADATA)
    cmd = "sudo -u " + QARVEL_USER + " " + EXE_PYTHON + " " + QARVEL_AGENT_PY + " --rebuild-metadata"
    run_with_tee(cmd)
