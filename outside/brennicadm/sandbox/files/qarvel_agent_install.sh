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

# The value of KEY in [SECTION] of an INI file, blanks around it removed; nothing when it is not set.
ini_value() {
    awk -v section="$2" -v key="$3" '
        /^[ \t]*\[/ { name = $0; sub(/^[ \t]*\[/, "", name); sub(/\][ \t]*$/, "", name); inside = (name == section); next }
        inside && match($0, /^[ \t]*[^=:#;]+[=:]/) {
            k = substr($0, 1, RLENGTH - 1); gsub(/^[ \t]+|[ \t]+$/, "", k)
            if (tolower(k) == key) { v = substr($0, RLENGTH + 1); gsub(/^[ \t]+|[ \t]+$/, "", v); print v; exit }
        }' "$1"
}

# What the monitoring service assigns to a new agent; a server already named in the user
# configuration is kept.
server=$(ini_value "$user_config" agent server)
[ -n "$server" ] || server=collector.sandbox.qarvel.test
aggregator_url=https://aggregator.sandbox.qarvel.test/v1

echo "$me: installing qarvel-agent $version into $root"
mkdir -p "$agent/var" "$root/etc/cron.d" "$root/var/log/qarvel-agent" "$root$home"


# The main configuration holds the customer key: readable by its owner alone from the start. The key
# reaches awk through its environment, which takes it literally.
tmp=$(mktemp "$main_config.XXXXXX")
SERVER=$server CUSTOMER_KEY=$key AGGREGATOR_URL=$aggregator_url VERSION=$version awk '
    function agent_keys() {
        print "server = " ENVIRON["SERVER"]
        print "customer_key = " ENVIRON["CUSTOMER_KEY"]
        print "aggregator_url = " ENVIRON["AGGREGATOR_URL"]
        print "version = " ENVIRON["VERSION"]
    }
    /^[ \t]*\[/ { inside = ($0 ~ /^[ \t]*\[agent\][ \t]*$/); print; if (inside) { agent_keys(); done = 1 }; next }
    inside && tolower($0) ~ /^[ \t]*(server|customer_key|aggregator_url|version)[ \t]*[=:]/ { next }
    { print }
    END { if (!done) { print ""; print "[agent]"; agent_keys() } }' "$user_config" >"$tmp"
mv -f "$tmp" "$main_config"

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
