#!/bin/bash
# Install script of the monitoring agent, sandbox edition. It lays the agent out under the sandbox
# appliance's root as on a real appliance: the agent's main configuration (from the user
# configuration, with the service's settings and the customer key), its database, its cron entry and
# its system user, then the agent's package (its program and folders), installed with the real rpm
# into the sandbox's own database, relocated under the sandbox's root.
#
#   qarvel_agent_install.sh --customer-key KEY [ARGUMENT...]    (further arguments are reported, not used)
set -euo pipefail

me=qarvel_agent_install
version=7.4.2
release=1.sandbox

die() {
    local status=$1
    shift
    echo "$me: $*" >&2
    exit "$status"
}

# Never anywhere but in a sandbox: the root comes from the caller and must carry the sandbox marker.
root=${BRENNIC_APPLIANCE_ROOT:-}
[ -n "$root" ] || die 2 "BRENNIC_APPLIANCE_ROOT is not set; this installer only installs into a sandbox appliance"
root=$(cd "$root" && pwd) || die 2 "no folder $BRENNIC_APPLIANCE_ROOT"
[ "$root" != / ] || die 2 "refusing to install into /; this installer only installs into a sandbox appliance"
[ -f "$root/.brennic-sandbox" ] || die 2 "$root is not a sandbox appliance"

key=
extra=()
while [ $# -gt 0 ]; do
    case $1 in
    --customer-key)
        [ $# -ge 2 ] || die 3 "--customer-key needs a value"
        key=$2
        shift 2
        ;;
    --customer-key=*) key=${1#--customer-key=}; shift ;;
    *) extra+=("$1"); shift ;;
    esac
done
[ -n "$key" ] || die 3 "no customer key given with --customer-key"
[[ $key != *$'\n'* ]] || die 3 "the customer key must be a single line"
if [ ${#extra[@]} -gt 0 ]; then
    echo "$me: ignoring arguments: ${extra[*]}"
fi

agent=$root/opt/qarvel-agent
user_config=$agent/etc/user.ini
main_config=$agent/etc/agent.ini
program=$agent/bin/agent.py
package=$root/sandbox/packages/qarvel-agent-$version-$release.noarch.rpm
home=/home/qarvel-agent
[ -f "$user_config" ] || die 4 "no user configuration at $user_config"
# The machine's own rpm (the sandbox's is for queries and erasures only), checked before anything is written.
rpm=
IFS=:
for dir in $PATH; do
    [ -n "$dir" ] && [ "$dir" != "$root/sandbox/bin" ] && [ -x "$dir/rpm" ] && { rpm=$dir/rpm; break; }
done
unset IFS
[ -n "$rpm" ] || die 5 "rpm is not installed on this machine; install it (apt-get install rpm)"
[ -f "$package" ] || die 5 "no agent package at $package"

# The user configuration is read as the platform's INI reader reads it (configparser: keys in any
# letter case, '=' or ':', values over several lines, comments, a byte-order mark), checked before
# anything is written.
python=$(command -v python3) || die 5 "python3 is not installed on this machine"
"$python" -c 'import configparser' || die 5 "$python cannot import configparser"
default_server=collector.sandbox.qarvel.test
aggregator_url=https://aggregator.sandbox.qarvel.test/v1

# The main configuration: the user configuration with the settings that the monitoring service
# assigns to a new agent and the customer key in its [agent] section; a server already named there
# is kept. It holds the key: readable by its owner alone from the start. The key reaches Python
# through its environment, which takes it literally.
# Stopped before the rename, no copy of the key is left beside the file; the signal then ends the
# script as it would have.
tmp=
trap 'rm -f "$tmp"' EXIT
for signal in HUP INT TERM; do
    trap 'rm -f "$tmp"; trap - EXIT '$signal'; kill -'$signal' $$' $signal
done
tmp=$(mktemp "$main_config.XXXXXX")
server=$(ME=$me CUSTOMER_KEY=$key DEFAULT_SERVER=$default_server AGGREGATOR_URL=$aggregator_url VERSION=$version \
    "$python" - "$user_config" "$tmp" <<'MERGE'
import configparser, os, sys

parser = configparser.ConfigParser(interpolation=None)
try:
    with open(sys.argv[1], encoding="utf-8-sig") as src:
        parser.read_file(src)
except (OSError, UnicodeError, configparser.Error) as exc:
    # Where and what, never the line's text: it may hold a key or a password.
    line = getattr(exc, "lineno", None) or (exc.errors[0][0] if getattr(exc, "errors", None) else None)
    sys.stderr.write("{0}: cannot read the user configuration {1}{2}: {3}\n".format(
        os.environ["ME"], sys.argv[1], ", line {0}".format(line) if line else "",
        getattr(exc, "strerror", None) or type(exc).__name__))
    sys.exit(4)
if not parser.has_section("agent"):
    parser.add_section("agent")
agent = parser["agent"]
agent["server"] = agent.get("server", "").strip() or os.environ["DEFAULT_SERVER"]
agent["customer_key"] = os.environ["CUSTOMER_KEY"]
agent["aggregator_url"] = os.environ["AGGREGATOR_URL"]
agent["version"] = os.environ["VERSION"]
with open(sys.argv[2], "w") as out:
    parser.write(out)
print(agent["server"])
MERGE
) || {
    status=$?
    rm -f "$tmp"
    [ "$status" = 4 ] && exit 4
    die 4 "cannot write the main configuration $main_config from $user_config"
}
mv -f "$tmp" "$main_config"

echo "$me: installing qarvel-agent $version into $root"
mkdir -p "$agent/var" "$root/etc/cron.d" "$root/var/log/qarvel-agent" "$root$home"

(umask 077 && printf 'qarvel-agent database\nschema 12\n' >"$agent/var/agent.db")
printf '%s\n' "# Written by the monitoring agent's installer." \
    "15 * * * * qarvel-agent python3 $program --rebuild-metadata" >"$root/etc/cron.d/qarvel-agent"

if ! grep -q '^qarvel-agent:' "$root/etc/passwd" 2>/dev/null; then
    echo "qarvel-agent:x:990:990:Monitoring agent:$home:/sbin/nologin" >>"$root/etc/passwd"
fi

# Installed last: the package counts as installed only once everything above is in place. Its one
# need, a shell for its removal script, is the machine's, which the sandbox's database does not know.
rpm_install=("$rpm" --dbpath "$root/var/lib/rpm" --nodeps --prefix "$agent")
# Debian's rpm warns on every install that it is not the system's package manager; here it is not.
if [[ $("$rpm" --help 2>/dev/null) == *--force-debian* ]]; then
    rpm_install+=(--force-debian)
fi
# A package left by an install that did not configure (an image for cloning) is put back as it came.
if "$rpm" --dbpath "$root/var/lib/rpm" -q qarvel-agent >/dev/null; then
    echo "$me: qarvel-agent is already installed; reinstalling it"
    rpm_install+=(--replacepkgs)
fi
"${rpm_install[@]}" -i "$package" || die 5 "rpm could not install $package"
echo "$me: qarvel-agent $version installed (server $server)"
