"""The agent's whole life over a fleet of sandbox appliances, played by ansible-playbook with the
project's collection installed from its built tarball: each host its own appliance root, its own
copy of the platform (our stand-ins) and our packages installed from the built RPMs into its own
package database, one of them reached over real SSH (an sshd of the test's own on the loopback), one
a container appliance. Everything Ansible, rpm and sshd write stays in the test's temporary folders.

Run on the platform's interpreter only (CTest's `fleet`): it plays a dozen plays over 20 appliances.
"""

from tests.python import support
from tests.python.test_end_to_end import MAIN, PACKAGE_CONFIG

import atexit
import concurrent.futures
import configparser
import glob
import hashlib
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

HOSTS = 20
SSH_HOST = "app20"
BROKEN_HOST = "app07"
CONTAINER_HOST = "app13"
KEY = "fleet-Key-7d1e2a"
NEW_KEY = "fleet-NewKey-93b0c4"
MANIFEST_KEY = "fleet-ManifestKey-5a61f0"
COLLECTION_SOURCE = os.path.join(support.REPO, "ansible", "ansible_collections", "brennic", "qarvel")

_BUILT = {}


def built():
    """Our packages and the collection, built once for the whole module: the RPMs by `make rpm`, the
    collection's tarball by ansible-galaxy, installed from it into a folder of the test's own."""
    if _BUILT:
        return _BUILT
    folder = tempfile.mkdtemp(prefix="agent-test-fleet-built-")
    atexit.register(shutil.rmtree, folder, True)
    make_env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    done = subprocess.run(["make", "-s", "rpm", "RPM_DIR=" + os.path.join(folder, "rpmbuild"), "JOBS=4"],
                          cwd=support.REPO, env=make_env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          universal_newlines=True, timeout=900)
    if done.returncode != 0:
        raise AssertionError(done.stdout)
    # The module's binary package and the tools' (not the source package, not the debug information).
    packages = [path for path in re.findall(r"^package: (.+)$", done.stdout, re.M)
                if re.search(r"/RPMS/(x86_64|noarch)/", path) and "-debuginfo-" not in path]
    ansible_env = dict(os.environ, ANSIBLE_HOME=os.path.join(folder, "ansible-home"))
    done = subprocess.run(["ansible-galaxy", "collection", "build", COLLECTION_SOURCE, "--output-path", folder],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True,
                          env=ansible_env, timeout=300)
    if done.returncode != 0:
        raise AssertionError(done.stdout)
    [tarball] = glob.glob(os.path.join(folder, "brennic-qarvel-*.tar.gz"))
    collections = os.path.join(folder, "collections")
    done = subprocess.run(["ansible-galaxy", "collection", "install", tarball, "-p", collections],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True,
                          env=ansible_env, timeout=300)
    if done.returncode != 0:
        raise AssertionError(done.stdout)
    _BUILT.update(packages=[os.path.join(support.REPO, p) if not os.path.isabs(p) else p for p in packages],
                  collections=collections, tarball=tarball)
    return _BUILT


def rpm_force():
    # Debian's rpm warns on every change that it is not the system's package manager; here it is not.
    help_text = subprocess.run(["rpm", "--help"], stdout=subprocess.PIPE, universal_newlines=True).stdout
    return ["--force-debian"] if "--force-debian" in help_text else []

PLAYBOOK = """\
- name: The monitoring agent on every appliance
  hosts: appliances
  gather_facts: false
  environment:
    BRENNIC_APPLIANCE_ROOT: "{{ appliance_root }}"
    PYTHONPATH: "{{ platform_python_path }}"
  tasks:
    - name: The agent is {{ agent_state }}
      brennic.qarvel.agent:
        state: "{{ agent_state }}"
        customer_key: "{{ customer_key | default(omit) }}"
        input_manifest: "{{ manifest | default(omit) if use_manifest | default(false) else omit }}"
        force: "{{ force | default(false) }}"
"""


# The module's options as one variable, for a table of cases on one host.
ARGS_PLAYBOOK = """\
- hosts: appliances
  gather_facts: false
  environment:
    BRENNIC_APPLIANCE_ROOT: "{{ appliance_root }}"
    PYTHONPATH: "{{ platform_python_path }}"
  tasks:
    - brennic.qarvel.agent: "{{ module_args }}"
"""


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def tree(root):
    """Every path under `root` with its mode and content, for telling whether anything changed. The
    package database's shared-memory index is left out: every query of the database rewrites it."""
    seen = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            if name.endswith("-shm") and os.path.basename(folder) == "rpm":
                continue
            info = os.lstat(path)
            content = None
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as src:
                    content = hashlib.sha256(src.read()).hexdigest()
            seen[os.path.relpath(path, root)] = (info.st_mode, content)
    return seen


def ini_key(root):
    """The customer key of the agent's main configuration under `root`."""
    parser = configparser.ConfigParser(interpolation=None)
    parser.read(os.path.join(root, MAIN))
    return parser.get("agent", "customer_key", fallback=None)


class Sshd:
    """An sshd of the test's own on 127.0.0.1: its host key, the client's key, its config and its
    pid file all in `folder`. Where the machine lacks sshd's privilege separation folder, sshd runs
    in a mount namespace of its own that sees a folder of the test as /run."""

    def __init__(self, folder):
        self.folder = folder
        os.makedirs(os.path.join(folder, "run", "sshd"))
        self.host_key, self.client_key = self.file("host_key"), self.file("client_key")
        for key in (self.host_key, self.client_key):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True, timeout=60)
        shutil.copy(self.client_key + ".pub", self.file("authorized_keys"))
        self.port = free_port()
        with open(self.host_key + ".pub") as src:
            host_key = src.read().split()
        with open(self.file("known_hosts"), "w") as out:
            out.write("[127.0.0.1]:{0} {1} {2}\n".format(self.port, host_key[0], host_key[1]))
        with open(self.file("sshd_config"), "w") as out:
            out.write(textwrap.dedent("""\
                Port {port}
                ListenAddress 127.0.0.1
                HostKey {host_key}
                PidFile {pid}
                AuthorizedKeysFile {authorized}
                StrictModes no
                UsePAM no
                PermitRootLogin prohibit-password
                PasswordAuthentication no
                KbdInteractiveAuthentication no
                PrintMotd no
                PrintLastLog no
                UseDNS no
                Subsystem sftp internal-sftp
                """).format(port=self.port, host_key=self.host_key, pid=self.file("sshd.pid"),
                            authorized=self.file("authorized_keys")))
        self.proc = None

    def file(self, name):
        return os.path.join(self.folder, name)

    def ssh_args(self):
        return ("-F none -o ControlMaster=no -o ControlPath=none -o BatchMode=yes -o IdentitiesOnly=yes "
                "-o StrictHostKeyChecking=yes -o GlobalKnownHostsFile=/dev/null -o UserKnownHostsFile=" +
                self.file("known_hosts"))

    def start(self):
        sshd = ["/usr/sbin/sshd", "-D", "-e", "-f", self.file("sshd_config")]
        if not os.path.isdir("/run/sshd"):
            sshd = ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
                    'mount --bind "$0" /run && exec "$@"', os.path.join(self.folder, "run")] + sshd
        self.log = open(self.file("sshd.log"), "w")
        self.proc = subprocess.Popen(sshd, stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log)
        deadline = time.monotonic() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    self.stop()
                    raise AssertionError("sshd did not start: " + self.logged())
                time.sleep(0.05)

    def logged(self):
        with open(self.file("sshd.log")) as src:
            return src.read()

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=30)
        self.log.close()


class AnsibleCase(unittest.TestCase):
    """Sandbox appliances as Ansible hosts, each with its own root and its own copy of the built tree,
    and ansible-playbook configured to keep all it writes in the test's folder."""

    def setUp(self):
        support.skip_without_sandbox_tools(self)
        missing = [tool for tool in ("ansible-playbook", "ssh", "ssh-keygen", "/usr/sbin/sshd")
                   if shutil.which(tool) is None]
        if missing and not os.environ.get("CI"):
            self.skipTest("the fleet needs " + ", ".join(missing) + ": apt-get install ansible-core openssh-server")
        self.tmp = support.temp_dir(self)
        self.output = []  # all that ansible-playbook printed
        self.sshd = None

    def host_folder(self, host):
        return os.path.join(self.tmp, "hosts", host)

    def make_appliances(self, hosts):
        self.hosts = list(hosts)
        self.roots = {host: os.path.join(self.host_folder(host), "root") for host in hosts}

        packages = built()["packages"]
        force = rpm_force()

        def make(host):
            folder = self.host_folder(host)
            python = os.path.join(folder, "python")
            # The platform of its own, as on separate machines: our stand-ins, without our packages,
            # which go in from the RPMs, into the host's own package database, as a platform does it.
            shutil.copytree(support.BUILD_PYTHON, python, symlinks=True,
                            ignore=shutil.ignore_patterns("agent.abi3.so", "agent.pyi", "qarvel_agent_tools"))
            made = subprocess.run([sys.executable, "-m", "brennicadm", "sandbox", "create", self.roots[host]] +
                                  (["--docker"] if host == CONTAINER_HOST else []),
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True,
                                  env=dict(os.environ, PYTHONPATH=support.BUILD_PYTHON), timeout=300)
            self.assertEqual(made.returncode, 0, made.stdout)
            for package in packages:
                # The package's folders (its prefixes: the platform's package folder, the licences')
                # moved into the host's; each package on its own, as rpm applies a transaction's
                # relocations to all its packages.
                prefixes = subprocess.run(["rpm", "-qp", "--qf", "[%{PREFIXES}\n]", package], stdout=subprocess.PIPE,
                                          universal_newlines=True, check=True).stdout.split()
                relocated = ["--relocate", prefixes[0] + "=" + python]
                for prefix in prefixes[1:]:
                    relocated += ["--relocate", prefix + "=" + os.path.join(folder, "licenses")]
                done = subprocess.run(["rpm", "--dbpath", os.path.join(self.roots[host], "var", "lib", "rpm")] + force +
                                      ["-i", "--nodeps"] + relocated + [package], stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT, universal_newlines=True, timeout=300)
                self.assertEqual(done.returncode, 0, done.stdout)

        with concurrent.futures.ThreadPoolExecutor(5) as pool:
            list(pool.map(make, hosts))
        self.write_ansible_files()

    def write_ansible_files(self):
        ansible = os.path.join(self.tmp, "ansible")
        os.mkdir(ansible)
        hosts = {}
        for host in self.hosts:
            folder = self.host_folder(host)
            hosts[host] = {"appliance_root": self.roots[host], "platform_python_path": os.path.join(folder, "python"),
                           "manifest": os.path.join(folder, "manifest.ini")}
            if self.sshd is not None and host == SSH_HOST:
                hosts[host].update(ansible_connection="ssh", ansible_host="127.0.0.1", ansible_port=self.sshd.port,
                                   ansible_user="root", ansible_ssh_private_key_file=self.sshd.client_key)
        inventory = {"appliances": {"hosts": hosts, "vars": {"ansible_connection": "local",
                                                              "ansible_python_interpreter": sys.executable}}}
        self.inventory = os.path.join(ansible, "inventory.json")
        with open(self.inventory, "w") as out:
            json.dump(inventory, out, indent=2)
        self.playbook = os.path.join(ansible, "agent.yml")
        with open(self.playbook, "w") as out:
            out.write(PLAYBOOK)
        config = os.path.join(ansible, "ansible.cfg")
        with open(config, "w") as out:
            out.write(textwrap.dedent("""\
                [defaults]
                forks = 10
                stdout_callback = json
                retry_files_enabled = false
                no_target_syslog = true
                interpreter_python = {python}

                [ssh_connection]
                pipelining = true
                usetty = false
                ssh_args = {ssh_args}
                """).format(python=sys.executable, ssh_args=self.sshd.ssh_args() if self.sshd else ""))
        self.ansible_env = {k: v for k, v in os.environ.items()
                            if not k.startswith("ANSIBLE_") and k not in ("PYTHONPATH", "BRENNIC_APPLIANCE_ROOT",
                                                                          "QARVEL_CUSTOMER_KEY")}
        self.ansible_env.update(
            ANSIBLE_CONFIG=config, ANSIBLE_HOME=os.path.join(ansible, "home"),
            ANSIBLE_LOCAL_TEMP=os.path.join(ansible, "local-tmp"),
            ANSIBLE_REMOTE_TEMP=os.path.join(ansible, "remote-tmp"), ANSIBLE_COLLECTIONS_PATH=built()["collections"],
            PYTHONDONTWRITEBYTECODE="1")

    def play(self, *options, playbook=None, **variables):
        """Plays the playbook over the hosts; returns the recap (host -> stats), the task's result of
        each host and the seconds it took."""
        argv = ["ansible-playbook", "-i", self.inventory, playbook or self.playbook, "-e", json.dumps(variables)]
        argv += list(options)
        started = time.monotonic()
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              universal_newlines=True, env=self.ansible_env, cwd=self.tmp, timeout=900)
        took = time.monotonic() - started
        self.output.append(done.stdout + done.stderr)
        try:
            report = json.loads(done.stdout)
        except ValueError:
            self.fail("ansible-playbook {0}: {1}{2}".format(variables, done.stdout, done.stderr))
        results = {host: result for task in report["plays"][0]["tasks"] for host, result in task["hosts"].items()}
        return report["stats"], results, took



class Fleet(AnsibleCase):

    def setUp(self):
        super().setUp()
        self.sshd = Sshd(os.path.join(self.tmp, "ssh"))
        self.sshd.start()
        self.addCleanup(self.sshd.stop)
        self.make_appliances(["app{0:02d}".format(number) for number in range(1, HOSTS + 1)])
        for host in self.hosts:
            with open(os.path.join(self.roots[host], "opt/brennic/qarvel/conf/agent.template.ini")) as src:
                template = src.read()
            with open(os.path.join(self.host_folder(host), "manifest.ini"), "w") as out:
                if host == BROKEN_HOST:
                    out.write("[agent]\ncustomer_key = {0}\nnot a setting\n".format(MANIFEST_KEY))
                else:
                    out.write(template.replace("customer_key =", "customer_key = " + MANIFEST_KEY, 1))

    def assert_recap(self, stats, changed, failed=(), results=None):
        self.assertEqual(sorted(stats), self.hosts)
        for host, figures in stats.items():
            with self.subTest(host=host):
                self.assertEqual((figures["unreachable"], figures["failures"] > 0),
                                 (0, host in failed), (figures, (results or {}).get(host)))
                if host not in failed:
                    self.assertEqual(figures["changed"], int(host in changed), figures)

    def installed_key(self, host):
        if host == CONTAINER_HOST:  # its key is in the user configuration, the image's settings in the main
            parser = configparser.ConfigParser(interpolation=None)
            parser.read(os.path.join(self.roots[host], "opt/qarvel-agent/etc/user.ini"))
            return parser.get("agent", "customer_key", fallback=None)
        return ini_key(self.roots[host])

    def test_the_agents_life_over_the_fleet(self):
        everyone = set(self.hosts)
        # 1. Installed and configured everywhere, then the same play again: nothing to do.
        stats, results, first = self.play(agent_state="present", customer_key=KEY)
        self.assert_recap(stats, changed=everyone)
        self.assertEqual({self.installed_key(host) for host in self.hosts}, {KEY})
        self.assertIn("Accepted publickey for root", self.sshd.logged())
        stats, results, second = self.play(agent_state="present", customer_key=KEY)
        self.assert_recap(stats, changed=())
        self.assertEqual({result["msg"] for result in results.values()},
                         {"The agent is installed and configured with this customer key already"})

        # 2. Check mode after a change of key: every host would change, none did.
        before = {host: tree(self.roots[host]) for host in self.hosts}
        # The container's agent cannot be installed again with another key: refused, nothing changed.
        stats, results, check = self.play("--check", "--diff", agent_state="present", customer_key=NEW_KEY)
        self.assert_recap(stats, changed=everyone - {CONTAINER_HOST}, failed={CONTAINER_HOST}, results=results)
        self.assertTrue(all("would be reinstalled with the new key" in result["msg"]
                            for host, result in results.items() if host != CONTAINER_HOST),
                        {host: result["msg"] for host, result in results.items()})
        self.assertIn("on a container appliance", results[CONTAINER_HOST]["msg"])
        self.assertEqual({host: tree(self.roots[host]) for host in self.hosts}, before)
        sys.stderr.write("\nfleet of {0}: first run {1:.1f} s, second run {2:.1f} s, check mode {3:.1f} s\n".format(
            HOSTS, first, second, check))

        # 3. A forced refresh changes every host (the metadata is rebuilt).
        stats, results, _ = self.play(agent_state="refreshed", force=True)
        self.assert_recap(stats, changed=everyone)

        # 4. A new key from each host's manifest; one host's manifest cannot be read: it alone fails,
        #    with the front end's line, and keeps its agent and key.
        stats, results, _ = self.play(agent_state="present", use_manifest=True)
        refused = {BROKEN_HOST, CONTAINER_HOST}
        self.assert_recap(stats, changed=everyone - refused, failed=refused)
        manifest = os.path.join(self.host_folder(BROKEN_HOST), "manifest.ini")
        self.assertEqual(results[BROKEN_HOST]["msg"], manifest + ": line 3 is not a 'key = value' setting")
        self.assertEqual({self.installed_key(host) for host in refused}, {KEY})
        self.assertEqual({self.installed_key(host) for host in everyone - refused}, {MANIFEST_KEY})
        self.assertTrue(all("reinstalled with the new key" in results[host]["msg"] for host in everyone - refused))

        # 5. Removed everywhere.
        stats, results, _ = self.play(agent_state="absent")
        self.assert_recap(stats, changed=everyone)
        for host in self.hosts:
            self.assertFalse(os.path.exists(os.path.join(self.roots[host], MAIN)), host)

        # No key in anything Ansible printed, nor in any host's log.
        shown = "".join(self.output)
        for host in self.hosts:
            with open(os.path.join(self.roots[host], "var/log/qarvel/qarvel.log")) as src:
                shown += src.read()
        for key in (KEY, NEW_KEY, MANIFEST_KEY):
            self.assertNotIn(key, shown)


class OneAppliance(AnsibleCase):
    """The module's refusals and states on one host, each case one task; and a host that is no
    appliance."""

    def test_cases_in_order(self):
        self.make_appliances(["box"])
        os.makedirs(os.path.join(self.tmp, "bare"))
        playbook = os.path.join(self.tmp, "ansible", "args.yml")
        with open(playbook, "w") as out:
            out.write(ARGS_PLAYBOOK)
        missing = os.path.join(self.tmp, "missing.ini")
        odd_key = "line\nbreak-" + KEY
        not_installed = "The monitoring agent is not installed"
        # (the module's options, failed, changed, what msg says), played in this order on one sandbox
        cases = [
            ({"customer_key": ""}, True, False, "customer_key is empty"),
            ({"customer_key": odd_key}, True, False, "customer_key holds a line break"),
            ({}, True, False, "state is present but any of the following are missing: customer_key, input_manifest"),
            ({"state": "rebuilt"}, True, False, not_installed + "; install it first"),
            ({"state": "absent"}, False, False, not_installed),
            ({"input_manifest": missing}, True, False, "File {0} does not exist or is not a regular file".format(missing)),
            ({"configure": False, "customer_key": KEY}, False, True, "installed successfully"),
            ({"configure": False, "customer_key": KEY}, False, False, "installed for cloning already"),
            ({"state": "refreshed"}, True, False, "to configure it, use state=present"),
            ({"customer_key": KEY}, False, True, "installed successfully"),
            ({"configure": False, "customer_key": KEY}, False, False, "configure: false leaves it configured"),
            ({"customer_key": KEY, "input_manifest": missing}, True, False, "does not exist or is not a regular file"),
            ({"state": "rebuilt"}, False, True, "Rebuilding"),
        ]
        for options, failed, changed, msg in cases:
            with self.subTest(options=options):
                stats, results, _ = self.play(playbook=playbook, module_args=dict({"state": "present"}, **options))
                result = results["box"]
                self.assertEqual((result.get("failed", False), result["changed"]), (failed, changed), result)
                self.assertIn(msg, result["msg"])
        self.assertEqual(ini_key(self.roots["box"]), KEY)

        # A new key whose install fails after the uninstall: failed with the install's line, changed.
        package_config = os.path.join(self.roots["box"], PACKAGE_CONFIG)
        with open(package_config) as src:
            config = src.read()
        with open(package_config, "w") as out:
            out.write(re.sub(r"(?m)^download_url = .*$", "download_url = /nowhere/install.sh", config))
        _, results, _ = self.play(playbook=playbook, module_args={"customer_key": "other-" + KEY})
        result = results["box"]
        self.assertEqual((result.get("failed", False), result["changed"]), (True, True), result)
        self.assertIn("/nowhere/install.sh", result["msg"])
        self.assertNotIn("reinstalled", result["msg"])
        self.assertFalse(os.path.exists(os.path.join(self.roots["box"], MAIN)))

        # A root without the monitoring package is no appliance: nothing is done there.
        stats, results, _ = self.play(playbook=playbook, appliance_root=os.path.join(self.tmp, "bare"),
                                      module_args={"state": "absent"})
        self.assertIn("so this host is not an appliance", results["box"]["msg"])
        self.assertEqual(os.listdir(os.path.join(self.tmp, "bare")), [])
        shown = "".join(self.output)
        self.assertNotIn(KEY, shown)
        self.assertNotIn("break-", shown)

    def test_check_mode(self):
        self.make_appliances(["box"])
        playbook = os.path.join(self.tmp, "ansible", "args.yml")
        with open(playbook, "w") as out:
            out.write(ARGS_PLAYBOOK)
        root = self.roots["box"]

        def check(options, install_first=False):
            if install_first:
                stats, _, _ = self.play(playbook=playbook, module_args={"customer_key": KEY})
                self.assertEqual(stats["box"]["changed"], 1)
            before = tree(root)
            _, results, _ = self.play("--check", "--diff", playbook=playbook, module_args=options)
            after = tree(root)
            self.assertEqual([path for path in sorted(set(before) | set(after)) if before.get(path) != after.get(path)],
                             [], "changed in check mode")
            return results["box"]

        # (the options, whether the agent is installed first, failed, changed, a path the diffs show)
        cases = [
            ({"customer_key": KEY}, False, False, True, "opt/qarvel-agent/etc/user.ini"),
            ({"state": "rebuilt"}, False, True, False, None),
            ({"state": "absent"}, False, False, False, None),
            ({"state": "refreshed", "force": True}, True, False, True, "opt/qarvel-agent/etc/agent.ini"),
            ({"state": "absent"}, False, False, True, None),
        ]
        for options, install_first, failed, changed, shown in cases:
            with self.subTest(options=options, installed=install_first):
                result = check(options, install_first)
                self.assertEqual((result.get("failed", False), result["changed"]), (failed, changed), result)
                if shown is not None:
                    self.assertIn(os.path.join(root, shown), [diff["before_header"] for diff in result["diff"]])
        self.assertNotIn(KEY, "".join(self.output))


class PlaysAtOnce(AnsibleCase):
    """Two plays at once on one host: changed is judged while the command lock is held."""

    def test_two_plays_at_once(self):
        self.make_appliances(["box", "pair"])
        playbook = os.path.join(self.tmp, "ansible", "args.yml")
        with open(playbook, "w") as out:
            out.write(ARGS_PLAYBOOK)

        def both(host, keys):
            with concurrent.futures.ThreadPoolExecutor(2) as pool:
                plays = list(pool.map(lambda key: self.play("--limit", host, playbook=playbook,
                                                            module_args={"customer_key": key}), keys))
            return [(key, play[1][host]) for key, play in zip(keys, plays)]

        # The same key: one installs, the other finds it installed.
        results = both("box", [KEY, KEY])
        self.assertEqual(sorted(result["changed"] for _, result in results), [False, True], results)
        self.assertFalse(any(result.get("failed") for _, result in results), results)
        self.assertEqual(ini_key(self.roots["box"]), KEY)
        # Two keys: the later play changes the key or fails; none says its key is there when it is not.
        results = both("pair", [KEY, NEW_KEY])
        final = ini_key(self.roots["pair"])
        succeeded = [(key, result) for key, result in results if not result.get("failed")]
        self.assertIn(final, [key for key, _ in succeeded], results)
        for key, result in succeeded:
            self.assertTrue(result["changed"] or key == final, results)
        self.assertNotIn(NEW_KEY, "".join(self.output))


# Run by the controller's interpreter: the options that the module's documentation gives, beside
# those its argument spec takes.
DOC_CHECK = """
import importlib.util, json, sys, yaml
spec = importlib.util.spec_from_file_location("agent_module", sys.argv[1])
module = importlib.util.module_from_spec(spec)
spec.loader.exec_module(module)
documented = yaml.safe_load(module.DOCUMENTATION)["options"]
def shown(option):
    return {"type": option.get("type", "str"), "default": option.get("default"), "choices": option.get("choices")}
print(json.dumps([{name: shown(option) for name, option in documented.items()},
                  {name: shown(option) for name, option in module.ARGUMENT_SPEC.items()},
                  sorted(name for name, option in module.ARGUMENT_SPEC.items() if option.get("no_log"))]))
"""


VALIDATE_MODULES = "/usr/lib/python3/dist-packages/ansible_test/_util/controller/sanity/validate-modules"


class Documentation(AnsibleCase):

    def test_validate_modules_and_ansible_lint(self):
        # Ansible's own checks of a module and a collection pass, but for the findings filtered, each
        # with its reason, in the collection's ignore file.
        if not (os.path.isdir(VALIDATE_MODULES) and shutil.which("ansible-lint")) and not os.environ.get("CI"):
            self.skipTest("needs ansible-test's validate-modules, python3-voluptuous and ansible-lint")
        with open(os.path.join(COLLECTION_SOURCE, "tests", "sanity", "ignore-2.14.txt")) as src:
            ignored = {tuple(line.split("#")[0].split()) for line in src if line.strip()}
        self.assertTrue(all(line[1].startswith("validate-modules:") for line in ignored), ignored)
        env = dict(os.environ, PYTHONPATH=VALIDATE_MODULES, ANSIBLE_COLLECTIONS_PATH=os.path.join(support.REPO, "ansible"),
                   ANSIBLE_HOME=os.path.join(self.tmp, "home"))
        done = subprocess.run(["/usr/bin/python3", os.path.join(VALIDATE_MODULES, "validate.py"), "--format", "json",
                               "--collection", "ansible_collections/brennic/qarvel", "--collection-version", "1.0.0",
                               "--arg-spec", "plugins/modules/agent.py"], cwd=COLLECTION_SOURCE, env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=300)
        self.assertEqual(done.stderr, "")
        report = json.loads(done.stdout or "{}")
        found = {(path, "validate-modules:" + error["code"]) for path, results in report.items()
                 for error in results.get("errors", [])}
        self.assertEqual(found - ignored, set(), done.stdout)
        done = subprocess.run(["ansible-lint", "--nocolor"], cwd=COLLECTION_SOURCE, env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, universal_newlines=True, timeout=300)
        self.assertEqual(done.returncode, 0, done.stdout)

    def test_documentation_as_ansible_doc_shows_it(self):
        self.hosts, self.roots = [], {}
        self.write_ansible_files()
        done = subprocess.run(["ansible-doc", "--json", "brennic.qarvel.agent"], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, universal_newlines=True, env=self.ansible_env, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        doc = json.loads(done.stdout)["brennic.qarvel.agent"]
        self.assertEqual(doc["doc"]["options"]["state"]["choices"], ["present", "absent", "refreshed", "rebuilt"])
        self.assertIn("brennic.qarvel.agent:", doc["examples"])
        self.assertEqual(sorted(doc["return"]), ["commands", "diff", "msg", "notes", "status"])
        # The documented options are the ones the module takes, with the same types, defaults and choices.
        controller = shutil.which("ansible-doc")
        with open(controller) as src:
            python = src.readline()[2:].strip()
        module = os.path.join(built()["collections"], "ansible_collections/brennic/qarvel/plugins/modules/agent.py")
        done = subprocess.run([python, "-c", DOC_CHECK, module], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              universal_newlines=True, env=self.ansible_env, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        documented, taken, secret = json.loads(done.stdout)
        self.assertEqual(documented, taken)
        self.assertEqual(secret, ["customer_key"])


if __name__ == "__main__":
    unittest.main()
