from typing import Any, Optional

PLACEHOLDER_PG: str
PLACEHOLDER_IS_EXTN_SME: str

def is_agent_configured() -> bool:
    """Return True when the agent section of the monitoring configuration names the server, the
    customer key and the aggregator URL.

    Reads qarvel_config.get("agent") and looks for the keys named by CONFIG_KEY_SERVER,
    CONFIG_KEY_CUSTOMER and CONFIG_KEY_AGGR_URL; False when no configuration is loaded or it has no
    agent section. Changes nothing; raises what qarvel_config raises.
    """
    ...

def cleanup_manifest_file(file: str, preserve_server_key: Any = ...) -> None:
    """Blank the aggregator URL, version and, unless preserved, server key lines of an agent
    configuration file.

    Runs one `sed -i "s/^\\s*KEY *=.*$"//g FILE` command line per key, in that order, through
    execute_cmd(cmd, True, logger=logger): each line that holds optional white space, the key,
    blanks and "=" becomes empty, and every other line stays as it is. preserve_server_key counts by
    its truth value. Returns None. Raises NameError for a missing CONFIG_KEY_* name and TypeError
    for a file or key that is not text, before any command runs, and what execute_cmd raises.
    """
    ...

def update_config(section: str, key: str, value: str, file: str = ...) -> None:
    """Set one key of one section of an agent configuration file.

    Reads the file with configparser, sets section[key] = value and writes it anew: atomically,
    under a lock on its folder, with its mode and owner. Returns None. Raises KeyError for a section
    that the file lacks; ValueError, the file unchanged, for a key or value that would not read back
    as given; OSError for a file that cannot be read or replaced; and the parser's errors for a file
    that it cannot read.
    """
    ...

def update_config_with_customer_key(customer_key: str, file: str = ...) -> None:
    """Set the customer key in the agent section of an agent configuration file.

    Logs MSG_UPDATE_CUSTOMER_KEY and calls update_config("agent", CONFIG_KEY_CUSTOMER, customer_key,
    file), which changes the file and raises as it does. Returns None.
    """
    ...

def populate_config_file(file: str = ..., is_enterprise: Any = ..., manifest_from_db: Optional[Any] = ...) -> None:
    """Fill an agent configuration file made from the template with the platform's settings.

    Replaces the database password placeholder (with the stored manifest's password, else a new one)
    and the external-SME placeholder; on an enterprise instance also writes the nginx certificate
    path into [brennic] (when the appliance has one) and the console URL into [nginx]. Returns None.
    Raises what replace_placeholder and update_config raise: KeyError when an enterprise instance's
    file lacks [brennic] or [nginx].
    """
    ...

def add_default_section(file: str = ...) -> None:
    """Put the template's postgresql section into an agent configuration file.

    Replaces the file's [postgresql] section by the one of QARVEL_TEMPLATE_FILE, through the same
    atomic, locked rewrite as update_config. Returns None. Raises KeyError when the template has no
    [postgresql] section, and what the rewrite raises.
    """
    ...

def install_rpm(customer_key: str) -> None:
    """Fetch the agent's install script and run it with the customer key.

    Fetches the script into TMP_DIR from [agent_installer] download_url of the monitoring
    configuration (else DEFAULT_AGENT_INSTALL_SCRIPT_URL), with `wget URL -O PATH`, or `cp` for an
    absolute path; checks its SHA-256 digest when install_script_sha256 is set; runs it with
    EXE_BASH, --customer-key and additional_install_args; removes the temporary folder. The script
    installs the agent's package and writes its main configuration. Returns None. Raises
    RuntimeError, nothing run, when the digest does not match or the script is no private regular
    file, and what the command runners raise (a failed download or install).
    """
    ...

def cleanup_for_cloning_vm() -> None:
    """Remove the agent's database, main configuration and cron files before the appliance is cloned.

    Logs MSG_FILE_REMOVE and runs `rm -f` on QARVEL_DB_FILE, QARVEL_CONFIG_FILE and QARVEL_CRON
    through execute_cmd as a best-effort command. Returns None. Raises what execute_cmd raises.
    """
    ...

def post_agent_installation_task(file: Optional[str], configure_agent: Any = ..., force: Any = ...) -> None:
    """Run the tasks that make an installed agent operable on the appliance.

    Writes the agent's package repository file and sudo rights, stages the custom countermeasures on
    an enterprise instance and, when configure_agent is true, writes the metrics checks from `file`
    (rewritten when force is true) and the agent's cron entry. Returns None. Raises what those tasks
    raise.
    """
    ...

def agent_refresh_config(args: Any) -> None:
    """Refresh the configuration of the installed agent from the platform.

    Reads args.force and args.is_skip_rebuild_metadata. With force it first restores the template's
    [postgresql] section in the main configuration; then it fills in the platform's settings, stages
    the custom plugins, runs the post-installation tasks (the metrics checks rewritten with force,
    or when they hold another database password than the main configuration) and, unless skipped,
    has the agent rebuild its metadata. Returns None. Ends the process with
    sys.exit(1), nothing changed, when the agent is not installed or not configured. Raises
    RuntimeError, nothing changed, on an enterprise instance whose main configuration lacks the
    [nginx] section (or [brennic], when the appliance has an nginx certificate). Holds the command
    lock; raises what its steps raise.
    """
    ...

def agent_install(args: Any) -> None:
    """Install the monitoring agent on the appliance and, on request, configure it.

    Reads args.configure_agent, args.input_manifest, args.customer_key and args.preserve_server_key,
    none of them when the agent is installed and configured already: it then logs
    MSG_AGENT_INSTALLED and returns None. Otherwise it copies the template, or the input manifest,
    over the user configuration; blanks its aggregator URL, version and (unless preserved) server
    keys with all their lines; fills it in when configuring; stages the plugins; installs the
    agent's package with the customer key (the manifest's [agent] customer_key when it has one)
    without the blanks at either end; runs the post-installation tasks (the metrics checks rewritten
    when they hold another database password); and stores the configuration as the platform's
    manifest on an enterprise instance that has none. Before it logs its success it checks that the
    package is installed, that the main configuration (on a container appliance, the user
    configuration) holds the key, and that every file that holds the database password holds the
    same one: RuntimeError, its work kept for the next install, when one does not hold. Returns
    None. Ends the process with sys.exit(1), nothing changed, when the input manifest is not a
    regular file or there is no usable customer key (none or blank, a line break or a NUL in it,
    longer than 4096 bytes). Raises, nothing changed, ValueError for an
    input manifest that is not UTF-8, is larger than 1 MiB, lacks [nginx] on an enterprise install,
    or whose keys cannot be blanked exactly as the INI reader reads them, and the INI reader's errors
    for one that it cannot read; on a container appliance, RuntimeError when the agent's package is
    not installed (the image brings it), or, when configuring, its main configuration (the image's,
    which a clean-up before cloning removes), and ValueError for a key that the user
    configuration cannot take; later, what its steps raise, with the customer key masked. Holds the command lock.
    """
    ...

def agent_uninstall(args: Any) -> None:
    """Remove the monitoring agent from the appliance.

    Reads args.interactive, only when the agent is installed; otherwise it logs
    MSG_AGENT_NOT_INSTALLED and returns None. With interactive it asks for confirmation and ends the
    process with sys.exit(0), nothing changed, when the operator declines. Runs the agent's own
    uninstall, erases its package and deletes its system user; the work of another command that was
    stopped before it finished goes with the agent, not done again: then it also removes the
    install's temporary folder and, when the agent's own uninstall could not run, the agent's
    database, main configuration and cron entry. Returns None. Raises RuntimeError, the user kept,
    when the package is still installed after its erase, or one of those files is still there. Holds
    the command lock; raises what its commands raise.
    """
    ...

def agent_show_details(args: Any) -> None:
    """Print the agent's settings as JSON.

    Reads no attribute of args. Prints the agent section of the monitoring configuration as
    json.dumps(section, indent=4, sort_keys=True), the customer key included. Returns None. Ends the
    process with sys.exit(1) when the agent is not installed or not configured. Logs a warning
    first when another command is running (it holds the command lock) or was stopped, or its record
    cannot be read or names a command that this version does not know. Changes nothing.
    """
    ...

def agent_rebuild_metadata(args: Any) -> None:
    """Have the installed agent rebuild its metadata.

    Reads no attribute of args. Logs MSG_AGENT_REBUILD_METADATA and runs the agent's program with
    --rebuild-metadata as the agent's user (sudo -u). Returns None. Ends the process with
    sys.exit(1), nothing changed, when the agent is not installed or not configured. Holds the
    command lock; raises what the command runner raises.
    """
    ...
