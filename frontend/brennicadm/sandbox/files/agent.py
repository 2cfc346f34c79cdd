#!/usr/bin/env python3
"""The monitoring agent's maintenance entry point, sandbox edition."""

import signal

# Ctrl-C ends the program as it ends a C program, without a traceback; the tool that ran it says so.
signal.signal(signal.SIGINT, signal.SIG_DFL)

import argparse  # noqa: E402
import configparser  # noqa: E402
import json  # noqa: E402
import os  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402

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
    os.makedirs(os.path.dirname(LOG), exist_ok=True)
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


def stop():
    # What the package's removal script runs; the agent's own uninstall stops it first.
    log("agent stopped by the package's removal script")


def main():
    if ROOT == "/" or not os.path.isfile(os.path.join(ROOT, ".brennic-sandbox")):
        sys.exit("qarvel-agent: this sandbox edition runs only inside a sandbox appliance")
    parser = argparse.ArgumentParser(prog="agent.py")
    parser.add_argument("--rebuild-metadata", action="store_true")
    parser.add_argument("--uninstall", action="store_true")
    parser.add_argument("--remove-instance", action="store_true")
    parser.add_argument("--stop", action="store_true")
    args = parser.parse_args()
    if args.rebuild_metadata:
        rebuild_metadata()
    elif args.stop:
        stop()
    elif args.uninstall:
        uninstall(args.remove_instance)
    else:
        parser.error("give --rebuild-metadata, --stop or --uninstall [--remove-instance]")


try:
    main()
except OSError as exc:  # a full disk, say: one line naming the file, as a C program would say it
    sys.exit("qarvel-agent: {0}: {1}".format(exc.filename or "error", exc.strerror or exc))
