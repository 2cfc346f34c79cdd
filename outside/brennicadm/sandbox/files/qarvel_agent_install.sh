#!/bin/bash
# Install script of the monitoring agent, sandbox edition. It lays the agent out under the sandbox
# appliance's root as the agent's package does on a real appliance: the package record, the agent's
# program, its main configuration (from the user configuration, with the service's settings and the
# customer key), its database, its cron entry and its system user.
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
home=/home/qarvel-agent
[ -f "$user_config" ] || die 4 "no user configuration at $user_config"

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
mkdir -p "$agent/bin" "$agent/var" "$root/etc/cron.d" "$root/var/lib/sandbox-rpm" \
    "$root/var/log/qarvel-agent" "$root$home"

cat >"$program" <<'AGENT'
#!/usr/bin/env python3
"""The monitoring agent's maintenance entry point, sandbox edition."""

import argparse
import configparser
import json
import os
import sys
import time

# This file is ROOT/opt/qarvel-agent/bin/agent.py.
AGENT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROOT = os.path.dirname(os.path.dirname(AGENT))
MAIN_CONFIG = os.path.join(AGENT, "etc", "agent.ini")
DB = os.path.join(AGENT, "var", "agent.db")
METADATA = os.path.join(AGENT, "var", "metadata.json")
CRON = os.path.join(ROOT, "etc", "cron.d", "qarvel-agent")
LOG = os.path.join(ROOT, "var", "log", "qarvel-agent", "agent.log")


def log(text):
    print("qarvel-agent: " + text)
    with open(LOG, "a") as out:
        out.write(time.strftime("%Y-%m-%dT%H:%M:%S ") + text + "\n")


def rebuild_metadata():
    parser = configparser.ConfigParser(interpolation=None)
    if not parser.read(MAIN_CONFIG) or not parser.has_section("agent"):
        sys.exit("qarvel-agent: not configured: no [agent] section in " + MAIN_CONFIG)
    agent = parser["agent"]
    metadata = {"server": agent.get("server", ""), "version": agent.get("version", ""),
                "sections": parser.sections(), "rebuilt_at": time.strftime("%Y-%m-%dT%H:%M:%S")}
    with open(METADATA, "w") as out:
        json.dump(metadata, out, indent=4, sort_keys=True)
    log("metadata rebuilt from " + MAIN_CONFIG)


def uninstall(remove_instance):
    log("agent stopped")
    if remove_instance:
        removed = [path for path in (MAIN_CONFIG, DB, METADATA, CRON) if os.path.exists(path)]
        for path in removed:
            os.remove(path)
        log("instance removed: " + (" ".join(removed) or "nothing to remove"))


def main():
    if ROOT == "/" or not os.path.isfile(os.path.join(ROOT, ".brennic-sandbox")):
        sys.exit("qarvel-agent: this sandbox edition runs only inside a sandbox appliance")
    parser = argparse.ArgumentParser(prog="agent.py")
    parser.add_argument("--rebuild-metadata", action="store_true")
    parser.add_argument("--uninstall", action="store_true")
    parser.add_argument("--remove-instance", action="store_true")
    args = parser.parse_args()
    if args.rebuild_metadata:
        rebuild_metadata()
    elif args.uninstall:
        uninstall(args.remove_instance)
    else:
        parser.error("give --rebuild-metadata or --uninstall [--remove-instance]")


main()
AGENT
chmod 755 "$program"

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

# Recorded last: the package counts as installed only once everything above is in place.
printf '%s\n' "qarvel-agent-$version-$release" "opt/qarvel-agent/bin/agent.py" >"$root/var/lib/sandbox-rpm/qarvel-agent"
echo "$me: qarvel-agent $version installed (server $server)"
