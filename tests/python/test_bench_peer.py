"""The benchmark's peer, the module written in Python, makes the module's own system calls in the
module's order on every callable that touches the state folder or a file: the figures beside it
compare the same work, and a peer that makes avoidable calls would flatter the module. The C floor
of post_agent_installation_task makes the module's calls into Python, as the bench checks them."""

import json
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import unittest

from tests.python import support

RUN = os.path.join(support.REPO, "bench", "run.py")
# The interpreter's own memory management and the random source of a temporary name are no calls of
# the code under test.
IGNORED = {"brk", "mmap", "munmap", "mremap", "madvise", "mprotect", "getrandom"}
CALL = re.compile(r"^(\w+)\((.*)$")


def names(line):
    """The call's name; glibc's fstat of a descriptor is newfstatat(fd, "", AT_EMPTY_PATH) on newer systems."""
    match = CALL.match(line)
    if not match:
        return None
    name, rest = match.groups()
    if name == "newfstatat" and re.match(r'\d+, "",', rest):
        return "fstat"
    return name


def bench_run():
    """bench/run.py, imported."""
    sys.path.insert(0, os.path.join(support.REPO, "bench"))
    try:
        import run
    finally:
        sys.path.pop(0)
    return run


def traced_calls(implementation, folder):
    """The system calls of each traced callable of `implementation`, in order: [[name, ...], ...]."""
    trace = os.path.join(folder, implementation + ".trace")
    env = dict(os.environ, PYTHONPATH=support.BUILD_PYTHON)
    subprocess.run(["strace", "-qq", "-o", trace, sys.executable, RUN, "--build-python", support.BUILD_PYTHON,
                    "--folder", os.path.join(folder, implementation), "--child", "marked",
                    "--implementation", implementation], env=env, check=True, stdout=subprocess.DEVNULL)
    segments, current = [], None
    with open(trace) as f:
        for line in f:
            name = names(line)
            if name == "getppid":
                if current is None:
                    current = []
                else:
                    segments.append(current)
                    current = None
            elif current is not None and name is not None and name not in IGNORED:
                current.append(name)
    return segments


def replayed_calls(run, replay, name, folder):
    """The system calls of the C replay's first command `name`, from its state folder's opening on."""
    state = os.path.join(folder, "replay-" + name)
    os.makedirs(state, mode=0o700)
    files = os.path.join(folder, "files")  # the agent's files that the commands read, as the bench has them
    os.makedirs(os.path.join(files, "conf.d"), exist_ok=True)
    for path in ("agent.ini", "user.ini", os.path.join("conf.d", "brennic_metrics.ini")):
        with open(os.path.join(files, path), "w") as f:
            f.write("[agent]\nserver = s\n\n[postgresql]\npassword = p\n")
    options, checked = run.replay_arguments(files, name)
    command = [replay] + options + [state, name, "0"] + checked
    trace = os.path.join(folder, "replay.trace")
    subprocess.run(["strace", "-qq", "-o", trace] + command, check=True, stdout=subprocess.DEVNULL)
    with open(trace) as f:
        lines = f.read().splitlines()
    first = next(i for i, line in enumerate(lines) if line.startswith("openat(") and state in line)
    return [call for call in map(names, lines[first:]) if call is not None and call not in IGNORED]


@unittest.skipUnless(shutil.which("strace"), "strace is not installed")
class PeerFollowsTheModule(unittest.TestCase):
    def test_each_callable_makes_the_module_calls_in_its_order(self):
        run = bench_run()
        folder = tempfile.mkdtemp(prefix="agent-tests-trace-")
        self.addCleanup(shutil.rmtree, folder, True)
        module, peer = traced_calls("module", folder), traced_calls("peer", folder)
        self.assertEqual(len(module), len(run.TRACED))
        self.assertEqual(len(peer), len(run.TRACED))
        for name, ours, theirs in zip(run.TRACED, module, peer):
            with self.subTest(name):
                self.assertEqual(theirs, ours)
        # The commands' floor: the lock file already holds a holder of the same length, so it is not cut.
        uninstall = module[run.TRACED.index("agent_uninstall")]
        self.assertEqual(uninstall.count("fstat"), 2)
        self.assertNotIn("ftruncate", uninstall)
        # The C replay that the bench measures the commands against makes the same calls.
        replay = run.build_replay(folder)
        for name in run.COMMANDS:
            with self.subTest(replay=name):
                calls = module[run.TRACED.index(name)]
                self.assertEqual(replayed_calls(run, replay, name, folder)[:len(calls)], calls)


@unittest.skipUnless(os.path.isfile(os.path.join(sysconfig.get_paths()["include"], "Python.h")),
                     "this interpreter's headers are not installed")
class FloorFollowsTheModule(unittest.TestCase):
    def test_the_floor_calls_the_module_fakes_in_its_order(self):
        run = bench_run()
        folder = tempfile.mkdtemp(prefix="agent-tests-floor-")
        self.addCleanup(shutil.rmtree, folder, True)
        floor = run.build_floor(folder, sys.executable)
        output = subprocess.run([sys.executable, RUN, "--build-python", support.BUILD_PYTHON, "--folder",
                                 os.path.join(folder, "bench"), "--child", "floor-calls", "--floor", floor],
                                env=dict(os.environ, PYTHONPATH=support.BUILD_PYTHON), check=True,
                                stdout=subprocess.PIPE, universal_newlines=True).stdout
        calls = json.loads(output)
        self.assertEqual(calls["floor"], calls["module"])
        # Both branches taken: the enterprise instance's step and the configuration's.
        names = [call[0] for call in calls["floor"]]
        self.assertIn("stage_custom_countermeasures", names)
        self.assertIn("configure_metrics", names)


if __name__ == "__main__":
    unittest.main()
