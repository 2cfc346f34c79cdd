"""The agent's INI files: key update, population, default-section merge, manifest key cleanup.

The INI rewrite is held against configparser driven directly from Python; the atomic write and the
lock are checked by experiment; the sed cleanup runs for real through /bin/sh on real files."""

from tests.python import support

import builtins
import configparser
import errno
import io
import os
import random
import shlex
import subprocess
import sys
import textwrap
import threading
import unittest

agent = support.agent

SED_HEAD = 'sed -i "s/^\\s*'
SED_TAIL = ' *=.*$"//g '


def write_text(path, text):
    with open(path, "w") as f:
        f.write(text)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def refusal_of_configparser(text, section, key, value):
    """The message of the ValueError that configparser's own `set` raises for `value`, or None."""
    parser = configparser.ConfigParser()
    parser.read_string(text)
    try:
        parser[section][key] = value
    except ValueError as e:
        return str(e)
    return None


def rewritten_by_configparser(folder, text, change):
    """The bytes that ConfigParser().read / `change(parser)` / write give for `text`."""
    path = os.path.join(folder, "reference.ini")
    write_text(path, text)
    parser = configparser.ConfigParser()
    parser.read(path)
    change(parser)
    with open(path, "w") as f:
        parser.write(f)
    data = read_bytes(path)
    os.remove(path)
    return data


class IniFile(unittest.TestCase):
    """A folder holding one agent INI file, `self.path`."""

    def setUp(self):
        self.folder = support.temp_dir(self)
        self.path = os.path.join(self.folder, "user.ini")

    def assert_untouched(self, before, path=None, folder=None):
        path = path or self.path
        self.assertEqual(read_bytes(path), before)
        self.assertEqual(os.listdir(folder or os.path.dirname(path)), [os.path.basename(path)])


# ---------------------------------------------------------------------------------------------
# The INI rewrite: update_config and update_config_with_customer_key

REWRITE_FILES = {
    "comments and blank lines": (
        "# the agent\n; settings\n\n[agent]\n# inline\nserver = a.example ; stays\n\n\n"
        "version = 1 # stays\n  # indented comment\n[nginx]\nstatus_url = http://x\n"),
    "upper-case keys": "[agent]\nServer = a\nCUSTOMER_KEY = old\nLog_Level = info\n",
    "colon delimiters": "[agent]\nserver: a\nversion : 2\ncustomer_key:old\n",
    "continuation lines": "[agent]\nmotd = one\n   two\n\n\tthree\ncustomer_key = old\n[b]\nx = y\n",
    "DEFAULT keys": "[DEFAULT]\nshared = 1\nDir = /opt\n[agent]\nserver = %(dir)s/s\n[b]\nx = y\n",
    "doubled percent signs": "[agent]\nrate = 50%%\nref = %(rate)s of it\ncustomer_key = 1%%\n",
    "values with blanks": "[agent]\n  server   =   padded value   \ncustomer_key =\nempty_too=\n",
    "section names keep case": "[Agent]\nk = v\n[agent]\nserver = a\n",
    "DEFAULT twice": "[DEFAULT]\na = 1\n[agent]\nserver = s\n[DEFAULT]\nB = 2\n[c]\n",
    "empty sections": "[agent]\n[DEFAULT]\n[b]\n",
    # Not plain: the parser reads these.
    "CRLF line ends": "[agent]\r\nserver = a\r\ncustomer_key = old\r\n",
    "non-ASCII value": "[agent]\nmotd = caf\u00e9\ncustomer_key = old\n",
}
NOT_PLAIN = ("CRLF line ends", "non-ASCII value")

# (section, key, value): an existing key, one differing only in case, new keys, DEFAULT itself.
REWRITE_CHANGES = [
    ("agent", "customer_key", "new-key"),
    ("agent", "CUSTOMER_KEY", "upper"),
    ("agent", "added", "last one"),
    ("agent", "pct", "100%% sure"),
    ("agent", "ref", "%(server)s again"),
    ("agent", "multi", "first\nsecond"),
    ("DEFAULT", "fresh", "for all"),
    ("agent", "customer_key", "cl\u00e9"),
]


OPENED = None  # the paths that Python's open() opens while a list is set here


def audit(event, args):
    if event == "open" and OPENED is not None and isinstance(args[0], str):
        OPENED.append(args[0])


sys.addaudithook(audit)


class Rewrite(IniFile):

    def test_update_config_writes_what_configparser_writes(self):
        # A plain file, set to an entry of printable ASCII without '%', is rewritten by the module
        # itself: Python's open() (which an audit hook sees) never opens it. Any other goes through
        # the parser, and so does every file once the namespace has an `open` of its own.
        global OPENED
        for name, text in REWRITE_FILES.items():
            for section, key, value in REWRITE_CHANGES:
                for own_open in (False, True):
                    with self.subTest(file=name, key=key, value=value, own_open=own_open):
                        write_text(self.path, text)

                        def change(parser):
                            parser[section][key] = value

                        expected = rewritten_by_configparser(self.folder, text, change)
                        OPENED = []
                        try:
                            with support.patched(**({"open": lambda *a, **k: builtins.open(*a, **k)} if own_open else {})):
                                self.assertIsNone(agent.update_config(section, key, value, self.path))
                        finally:
                            opened, OPENED = OPENED, None
                        self.assertEqual(read_bytes(self.path), expected)
                        self.assertEqual(os.listdir(self.folder), ["user.ini"])
                        by_parser = own_open or name in NOT_PLAIN or not (value.isascii() and value.isprintable()) or "%" in value
                        self.assertEqual(any(path.startswith(self.folder) for path in opened), by_parser)

    def test_new_key_goes_last_and_existing_key_stays_where_it_is(self):
        text = "[agent]\nServer = a\nversion = 1\n[b]\nx = y\n"
        cases = [
            ("SERVER", "[agent]\nserver = z\nversion = 1\n\n[b]\nx = y\n\n"),
            ("version", "[agent]\nserver = a\nversion = z\n\n[b]\nx = y\n\n"),
            ("New_Key", "[agent]\nserver = a\nversion = 1\nnew_key = z\n\n[b]\nx = y\n\n"),
        ]
        for key, expected in cases:
            with self.subTest(key=key):
                write_text(self.path, text)
                agent.update_config("agent", key, "z", self.path)
                self.assertEqual(read_bytes(self.path), expected.encode())

    def test_parameters_by_keyword_and_defaults(self):
        write_text(self.path, "[agent]\n")
        agent.update_config(value="v", file=self.path, key="k", section="agent")
        self.assertEqual(read_bytes(self.path), b"[agent]\nk = v\n\n")
        defaults = [
            (agent.update_config, (agent.QARVEL_USER_CONFIG_FILE,)),
            (agent.update_config_with_customer_key, (agent.QARVEL_USER_CONFIG_FILE,)),
            (agent.populate_config_file, (agent.QARVEL_USER_CONFIG_FILE, True, None)),
            (agent.add_default_section, (agent.QARVEL_CONFIG_FILE,)),
            (agent.cleanup_manifest_file, (False,)),
        ]
        for function, expected in defaults:
            with self.subTest(function.__name__):
                self.assertEqual(function.__defaults__, expected)

    def test_refusals_change_and_create_nothing(self):
        text = "# kept as it is\n[agent]\nServer: a\n"
        cases = [
            ("stray percent sign", ("agent", "k", "50% off"), ValueError),
            ("percent before a letter", ("agent", "k", "100%d"), ValueError),
            ("percent at the end", ("agent", "k", "50%"), ValueError),
            ("unclosed reference", ("agent", "k", "%(server"), ValueError),
            ("missing section", ("nginx", "k", "v"), KeyError),
            ("section differing in case", ("Agent", "k", "v"), KeyError),
            ("value not text", ("agent", "k", 5), TypeError),
            ("key not text", ("agent", 5, "v"), TypeError),
        ]
        for name, arguments, error in cases:
            with self.subTest(name):
                write_text(self.path, text)
                with self.assertRaises(error) as caught:
                    agent.update_config(*arguments, self.path)
                if error is KeyError:
                    self.assertEqual(caught.exception.args, (arguments[0],))
                if error is ValueError:  # configparser's own refusal, in its own words
                    self.assertEqual(str(caught.exception), refusal_of_configparser(text, *arguments))
                self.assert_untouched(text.encode())

    def test_unparsable_files_are_left_alone(self):
        cases = [
            ("key before any section", "k = v\n[agent]\n", configparser.MissingSectionHeaderError),
            ("section twice", "[agent]\n[agent]\n", configparser.DuplicateSectionError),
            ("key twice", "[agent]\nk = 1\nK = 2\n", configparser.DuplicateOptionError),
        ]
        for name, text, error in cases:
            with self.subTest(name):
                write_text(self.path, text)
                with self.assertRaises(error):
                    agent.update_config("agent", "k", "v", self.path)
                self.assert_untouched(text.encode())

    def test_missing_file_raises_key_error_and_creates_nothing(self):
        missing = os.path.join(self.folder, "absent.ini")
        in_missing_folder = os.path.join(self.folder, "absent", "user.ini")
        for path in (missing, in_missing_folder):
            for section in ("agent", "default"):
                with self.subTest(path=path, section=section):
                    with self.assertRaises(KeyError) as caught:
                        agent.update_config(section, "k", "v", path)
                    self.assertEqual(caught.exception.args, (section,))
                    self.assertEqual(os.listdir(self.folder), [])
        with self.subTest("DEFAULT always exists, so the file is made"):
            agent.update_config("DEFAULT", "k", "v", missing)
            self.assertEqual(read_bytes(missing), b"[DEFAULT]\nk = v\n\n")
        with self.subTest("DEFAULT in a missing folder: the write's own error, naming the file"):
            with self.assertRaises(FileNotFoundError) as caught:
                agent.update_config("DEFAULT", "k", "v", in_missing_folder)
            self.assertEqual(caught.exception.filename, in_missing_folder)
            self.assertEqual(os.listdir(self.folder), ["absent.ini"])

    def test_customer_key_logs_the_path_first_and_never_the_key(self):
        key = "CUST-0123-secret"
        calls = support.Calls()
        with support.patched(logger=calls.logger(), update_config=calls.fake("update_config")):
            self.assertIsNone(agent.update_config_with_customer_key(key, self.path))
        self.assertEqual(calls, [
            ("logger.info", (agent.MSG_UPDATE_CUSTOMER_KEY.format(self.path),), {}),
            ("update_config", ("agent", agent.CONFIG_KEY_CUSTOMER, key, self.path), {}),
        ])

    def test_customer_key_for_real(self):
        key = "CUST-0123-secret"
        cases = [
            ("agent section", "[agent]\nserver = a\n",
             "[agent]\nserver = a\n{0} = {1}\n\n".format(agent.CONFIG_KEY_CUSTOMER, key), None),
            ("no agent section", "[nginx]\nx = y\n", "[nginx]\nx = y\n", KeyError),
        ]
        for name, text, expected, error in cases:
            with self.subTest(name):
                write_text(self.path, text)
                calls = support.Calls()
                with support.patched(logger=calls.logger()):
                    if error is None:
                        agent.update_config_with_customer_key(customer_key=key, file=self.path)
                    else:
                        self.assertRaises(error, agent.update_config_with_customer_key, key, self.path)
                self.assertEqual(read_bytes(self.path), expected.encode())
                self.assertEqual(calls, [
                    ("logger.info", (agent.MSG_UPDATE_CUSTOMER_KEY.format(self.path),), {})])
                self.assertNotIn(key, repr(calls))


# ---------------------------------------------------------------------------------------------
# The atomic write and the lock

class ShortFile:
    """A real file that takes `limit` characters, then fails as a full disk would."""

    def __init__(self, file, limit):
        self.file, self.limit, self.written = file, limit, 0

    def write(self, text):
        room = self.limit - self.written
        if len(text) > room:
            self.file.write(text[:room])
            self.file.flush()
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
        self.written += len(text)
        return self.file.write(text)

    def __getattr__(self, name):
        return getattr(self.file, name)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.file.close()


class AtomicWrite(IniFile):
    TEXT = "# the agent\n[agent]\nserver = a.example\ncustomer_key = old\n[nginx]\nstatus_url = http://x\n"

    def test_failed_write_leaves_the_old_bytes_and_no_stray_file(self):
        opened = []

        def short_open(limit):
            def fake_open(path, mode="r", *args, **kwargs):
                opened.append(ShortFile(builtins.open(path, mode, *args, **kwargs), limit))
                return opened[-1]
            return fake_open

        def refusing_open(path, mode="r", *args, **kwargs):
            raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), path)

        cases = [
            ("write fails at once", short_open(0), "v", OSError),
            ("write fails part-way", short_open(25), "v", OSError),
            ("value the encoder would refuse", builtins.open, "bad \udc80", ValueError),
            ("open gives a StringIO", lambda *a, **k: io.StringIO(), "v", Exception),
            ("open refuses", refusing_open, "v", PermissionError),
        ]
        for name, fake_open, value, error in cases:
            with self.subTest(name):
                write_text(self.path, self.TEXT)
                del opened[:]
                with support.patched(open=fake_open):
                    with self.assertRaises(error) as caught:
                        agent.update_config("agent", "customer_key", value, self.path)
                if error is OSError:  # a full disk names no file of its own: the error names the target
                    self.assertEqual(caught.exception.filename, self.path)
                self.assert_untouched(self.TEXT.encode())
                self.assertTrue(all(f.file.closed for f in opened))

    def test_a_failing_close_reports_its_error_after_the_write_error(self):
        class FailingClose(ShortFile):
            def __exit__(self, *exc):
                self.file.close()
                raise RuntimeError("close failed")

        write_text(self.path, self.TEXT)
        with support.patched(open=lambda *a, **k: FailingClose(builtins.open(*a, **k), 5)):
            with self.assertRaises(RuntimeError) as caught:
                agent.update_config("agent", "customer_key", "v", self.path)
        self.assertIsInstance(caught.exception.__context__, OSError)
        self.assert_untouched(self.TEXT.encode())

    def test_failed_merge_leaves_the_old_bytes(self):
        template = os.path.join(self.folder, "template.ini")
        write_text(template, "[postgresql]\nhost = db\n")
        write_text(self.path, self.TEXT)
        with support.patched(QARVEL_TEMPLATE_FILE=template, logger=support.Calls().logger(),
                             open=lambda *a, **k: ShortFile(builtins.open(*a, **k), 10)):
            self.assertRaises(OSError, agent.add_default_section, self.path)
        self.assertEqual(read_bytes(self.path), self.TEXT.encode())
        self.assertEqual(sorted(os.listdir(self.folder)), ["template.ini", "user.ini"])

    def test_permission_bits_and_owner_survive(self):
        for mode in (0o640, 0o600, 0o664, 0o604):
            with self.subTest(mode=oct(mode)):
                write_text(self.path, self.TEXT)
                os.chmod(self.path, mode)
                agent.update_config("agent", "customer_key", "new", self.path)
                self.assertEqual(os.stat(self.path).st_mode & 0o7777, mode)
        if os.geteuid() != 0:
            return
        with self.subTest("owner"):
            os.chown(self.path, 4321, 4322)
            agent.update_config("agent", "customer_key", "newer", self.path)
            status = os.stat(self.path)
            self.assertEqual((status.st_uid, status.st_gid), (4321, 4322))

    def test_writing_through_a_symlink_updates_the_file_it_names(self):
        elsewhere = support.temp_dir(self)
        real = os.path.join(self.folder, "real.ini")
        far = os.path.join(elsewhere, "far.ini")
        cases = [
            ("relative link", {"link.ini": "real.ini"}, "link.ini", real),
            ("absolute link to another folder", {"link.ini": far}, "link.ini", far),
            ("chain of links", {"link.ini": "middle.ini", "middle.ini": "real.ini"}, "link.ini", real),
        ]
        for name, links, entry, target in cases:
            with self.subTest(name):
                for folder in (self.folder, elsewhere):
                    for leftover in os.listdir(folder):
                        os.remove(os.path.join(folder, leftover))
                write_text(target, self.TEXT)
                os.chmod(target, 0o640)
                for link, points_to in links.items():
                    os.symlink(points_to, os.path.join(self.folder, link))
                entries = sorted(os.listdir(self.folder)), sorted(os.listdir(elsewhere))

                agent.update_config("agent", "customer_key", "through", os.path.join(self.folder, entry))

                for link, points_to in links.items():
                    self.assertEqual(os.readlink(os.path.join(self.folder, link)), points_to)
                parser = configparser.ConfigParser()
                parser.read(target)
                self.assertEqual(parser["agent"]["customer_key"], "through")
                self.assertEqual(os.stat(target).st_mode & 0o7777, 0o640)
                self.assertEqual((sorted(os.listdir(self.folder)), sorted(os.listdir(elsewhere))), entries)

    def test_missing_target_is_created_by_the_merge(self):
        template = os.path.join(self.folder, "template.ini")
        write_text(template, "[postgresql]\nhost = db\n")
        probe = os.path.join(self.folder, "probe")
        write_text(probe, "")
        created_mode = os.stat(probe).st_mode & 0o7777
        os.remove(probe)
        cases = [
            ("missing file", None),
            ("link naming a missing file", "target.ini"),
        ]
        for name, link_to in cases:
            with self.subTest(name):
                target = os.path.join(self.folder, link_to or "user.ini")
                if link_to:
                    os.symlink(link_to, self.path)
                with support.patched(QARVEL_TEMPLATE_FILE=template, logger=support.Calls().logger()):
                    agent.add_default_section(self.path)
                self.assertEqual(read_bytes(target), b"[postgresql]\nhost = db\n\n")
                self.assertEqual(os.stat(target).st_mode & 0o7777, created_mode)
                self.assertEqual(os.path.islink(self.path), bool(link_to))
                for leftover in set(os.listdir(self.folder)) - {"template.ini"}:
                    os.remove(os.path.join(self.folder, leftover))

    def test_concurrent_processes_lose_no_update(self):
        write_text(self.path, "# shared\n[agent]\nserver = a\n")
        go = os.path.join(self.folder, "go")
        code = textwrap.dedent("""
            import os, sys, time
            import brennic.qarvel.handlers.agent as agent
            writer, path, go = sys.argv[1:]
            while not os.path.exists(go):
                time.sleep(0.001)
            for n in range(25):
                agent.update_config("agent", "w%s_%02d" % (writer, n), str(n), path)
        """)
        environment = dict(os.environ, PYTHONPATH=support.BUILD_PYTHON, PYTHONDONTWRITEBYTECODE="1")
        writers = [subprocess.Popen([sys.executable, "-c", code, str(w), self.path, go], env=environment,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE) for w in range(4)]
        for writer in writers:
            self.addCleanup(writer.kill)  # a no-op once it has been waited for
        write_text(go, "")
        for writer in writers:
            _, err = writer.communicate(timeout=120)
            self.assertEqual(writer.returncode, 0, err.decode())
        os.remove(go)

        parser = configparser.ConfigParser()
        parser.read(self.path)
        expected = {"w%d_%02d" % (w, n): str(n) for w in range(4) for n in range(25)}
        self.assertEqual(dict(parser["agent"]), dict(expected, server="a"))
        self.assertEqual(os.listdir(self.folder), ["user.ini"])

    def test_concurrent_threads_lose_no_update(self):
        write_text(self.path, "[agent]\n")
        failures = []

        def writer(w):
            try:
                for n in range(25):
                    agent.update_config("agent", "t%d_%02d" % (w, n), "x", self.path)
            except Exception as e:  # reported below, where the test can fail
                failures.append(e)

        threads = [threading.Thread(target=writer, args=(w,), daemon=True) for w in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(120)
        self.assertEqual(failures, [])
        parser = configparser.ConfigParser()
        parser.read(self.path)
        self.assertEqual(len(parser["agent"]), 100)


def run_child(test, code, *args):
    """Runs `code` (with `agent` imported) in a fresh interpreter; returns the completed process."""
    source = "import os, sys\nimport brennic.qarvel.handlers.agent as agent\n" + textwrap.dedent(code)
    environment = dict(os.environ, PYTHONPATH=support.BUILD_PYTHON, PYTHONDONTWRITEBYTECODE="1")
    return subprocess.run([sys.executable, "-c", source, *args], env=environment, capture_output=True, text=True,
                          timeout=60)


class RewriteTargets(IniFile):
    TEXT = "[agent]\nserver = a\n"

    def test_targets_that_are_no_regular_file_fail_naming_it_and_stay(self):
        # In a child: were a FIFO opened for reading, the call would wait for a writer forever.
        makers = {"FIFO": "os.mkfifo(path)", "directory": "os.mkdir(path)"}
        if os.geteuid() == 0:
            makers["device node"] = "os.mknod(path, 0o600 | stat.S_IFCHR, os.makedev(1, 3))"
        for name, maker in makers.items():
            for call in ("agent.update_config('DEFAULT', 'k', 'v', path)", "agent.add_default_section(path)"):
                with self.subTest(name, call=call):
                    path = os.path.join(support.temp_dir(self), "agent.ini")
                    template = os.path.join(self.folder, "template.ini")
                    write_text(template, "[postgresql]\nk = v\n")
                    code = """
                        import stat
                        path, template = sys.argv[1:]
                        %s
                        before = os.lstat(path)
                        agent.QARVEL_TEMPLATE_FILE = template
                        try:
                            %s
                        except OSError as e:
                            print(e.filename == path, e.errno is not None)
                        after = os.lstat(path)
                        print(stat.S_IFMT(after.st_mode) == stat.S_IFMT(before.st_mode), after.st_ino == before.st_ino,
                              os.listdir(os.path.dirname(path)))
                    """ % (maker, call)
                    done = run_child(self, code, path, template)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertEqual(done.stdout, "True True\nTrue True ['agent.ini']\n")

    def test_leftovers_of_killed_rewrites_go_with_the_next_rewrite(self):
        write_text(self.path, self.TEXT)
        other = os.path.join(self.folder, "other.ini")
        write_text(other, self.TEXT)
        kill = """
            import signal
            real_open = open
            def killing_open(*args, **kwargs):
                with real_open(*args, **kwargs) as f:
                    f.write("customer_key = secret\\n")
                os.kill(os.getpid(), signal.SIGKILL)
            agent.open = killing_open
            agent.update_config("agent", "customer_key", "secret", sys.argv[1])
        """
        for target in (self.path, self.path, self.path, other):
            self.assertEqual(run_child(self, kill, target).returncode, -9)
        # Each killed rewrite took the one before it away: one leftover a file.
        leftovers = sorted(set(os.listdir(self.folder)) - {"user.ini", "other.ini"})
        self.assertEqual(len(leftovers), 2)

        agent.update_config("agent", "customer_key", "new", self.path)
        remaining = sorted(set(os.listdir(self.folder)) - {"user.ini", "other.ini"})
        self.assertEqual(len(remaining), 1)  # the other file's leftover is not this rewrite's to take
        agent.update_config("agent", "customer_key", "new", other)
        self.assertEqual(sorted(os.listdir(self.folder)), ["other.ini", "user.ini"])

    def test_a_long_file_name_leaves_room_for_the_temporary_file(self):
        path = os.path.join(self.folder, "a" * 251 + ".ini")
        write_text(path, self.TEXT)
        agent.update_config("agent", "server", "b", path)
        self.assertEqual(read_bytes(path), b"[agent]\nserver = b\n\n")
        self.assertEqual(os.listdir(self.folder), [os.path.basename(path)])


# What the parser makes of every character that matters to it, and some that do not.
ENTRY_ALPHABET = ("a", "B", "0", " ", "\t", "\n", "\r", "\x0b", "\x0c", "\x85", "\u2028", "\xa0", "=", ":", "#", ";",
                  "[", "]", "%", "(", ")", "s", "\\", "\x00", "\udc80", "\xe9", "\u0130")


def sections_of(path):
    """Every section's own raw values, DEFAULT among them, as a fresh ConfigParser reads `path`."""
    parser = configparser.ConfigParser(interpolation=None)
    parser.read(path)
    sections = {name: dict(parser._sections[name]) for name in parser.sections()}
    sections["DEFAULT"] = dict(parser.defaults())
    return sections


def read_back(value):
    """The raw value that the parser reads for `value` written: each line and the whole stripped."""
    return "\n".join(line.strip() for line in value.split("\n")).rstrip()


class EntriesReadBack(IniFile):
    TEXT = "[agent]\nserver = a\nmulti = one\n\ttwo\nref = %(server)s\n[DEFAULT]\nshared = 50%%\n"

    def test_every_entry_is_refused_untouched_or_reads_back_as_given(self):
        rng = random.Random(11)
        accepted = 0
        for n in range(1500):
            section = rng.choice(("agent", "DEFAULT"))
            key = "".join(rng.choice(ENTRY_ALPHABET) for _ in range(rng.randint(0, 5)))
            value = "".join(rng.choice(ENTRY_ALPHABET) for _ in range(rng.randint(0, 8)))
            if rng.random() < 0.3:
                key = "k" + key.replace("\n", "").replace("\r", "").replace("=", "").replace(":", "")
            write_text(self.path, self.TEXT)
            before = sections_of(self.path)
            try:
                agent.update_config(section, key, value, self.path)
            except ValueError as e:
                self.assert_untouched(self.TEXT.encode())
                theirs = refusal_of_configparser(self.TEXT, section, key, value)
                if theirs is not None:
                    self.assertEqual(str(e), theirs)
                else:
                    self.assertIn("%r in section %r" % (key, section), str(e))
                continue
            with self.subTest(n=n, section=section, key=key, value=value):
                accepted += 1
                expected = before
                expected[section][key.lower().strip().lower()] = read_back(value)
                self.assertEqual(sections_of(self.path), expected)

                def change(parser):
                    parser[section][key] = value
                self.assertEqual(read_bytes(self.path), rewritten_by_configparser(self.folder, self.TEXT, change))
        self.assertGreater(accepted, 300)  # the property says little if nearly all were refused

    def test_refusals_name_the_key_never_the_value(self):
        cases = [
            ("agent", "customer_key", "SECRET-1\rmore"),
            ("agent", "customer_key", "SECRET-2\n# hidden"),
            ("agent", "customer_key", "SECRET-3\r\n"),
            ("agent", "customer_key", "SECRET-3a\r\nb"),
            ("agent", "customer_key", "SECRET-3b \r"),
            ("agent", "customer_key", "SECRET-4\udc80"),
            ("agent", "[evil]", "SECRET-5]"),
            ("agent", "x = y", "SECRET-6"),
            ("agent", "# note", "SECRET-7"),
            ("agent", "  indented", "SECRET-8"),
            ("agent", "server ", "SECRET-9"),
            ("agent", "", "SECRET-10"),
        ]
        for section, key, value in cases:
            with self.subTest(key=key, value=value):
                write_text(self.path, self.TEXT)
                with self.assertRaises(ValueError) as caught:
                    agent.update_config(section, key, value, self.path)
                self.assertIn(repr(key), str(caught.exception))
                self.assertNotIn("SECRET", str(caught.exception))
                self.assert_untouched(self.TEXT.encode())


# ---------------------------------------------------------------------------------------------
# Population from the template

class RecordingMapping(dict):
    """A manifest entry whose `get` calls are recorded."""

    def __init__(self, calls, label, items):
        super().__init__(items)
        self.calls, self.label = calls, label

    def get(self, *args):
        self.calls.append((self.label + ".get", args, {}))
        return super().get(*args)


GENERATED = "generated-Pw-7Q"
CERT = "/etc/nginx/ssl/appliance-cert.pem"
FQDN = " Appliance-7.Example.COM{0}"  # filled in unchanged: no trimming, no case change, no format


class Population(IniFile):

    def manifests(self, calls):
        """(name, manifest, the calls that choosing the password makes, the password chosen)."""
        def pg(items):
            return RecordingMapping(calls, "postgresql", items)

        def manifest(items):
            return RecordingMapping(calls, "manifest", items)

        generate = ("generate_random_password", (), {})
        lookup = ("manifest.get", ("postgresql", {}), {})

        def password_lookup():
            return ("postgresql.get", ("password", GENERATED), {})

        return [
            ("None", None, [generate], GENERATED),
            ("empty", manifest({}), [generate], GENERATED),
            ("no postgresql", manifest({"other": {"password": "no"}}), [lookup, generate], GENERATED),
            ("no password", manifest({"postgresql": pg({"user": "u"})}),
             [lookup, generate, password_lookup()], GENERATED),
            ("empty password", manifest({"postgresql": pg({"password": ""})}),
             [lookup, generate, password_lookup()], ""),
            ("password", manifest({"postgresql": pg({"password": "db-Secret%1"})}),
             [lookup, generate, password_lookup()], "db-Secret%1"),
        ]

    def test_population_table(self):
        path = self.path
        for enterprise, flag in ((True, "false"), ("yes", "false"), (False, "true"), (0, "true")):
            for cert in (("", CERT, None) if flag == "false" else ("",)):
                for row in range(len(self.manifests(None))):
                    calls = support.Calls()
                    name, manifest, choosing, password = self.manifests(calls)[row]
                    with self.subTest(enterprise=enterprise, cert=cert, manifest=name):
                        with support.patched(
                                logger=calls.logger(),
                                generate_random_password=calls.fake("generate_random_password", GENERATED),
                                replace_placeholder=calls.fake("replace_placeholder"),
                                get_nginx_cert_path=calls.fake("get_nginx_cert_path", cert),
                                get_fqdn=calls.fake("get_fqdn", FQDN),
                                update_config=calls.fake("update_config")):
                            self.assertIsNone(agent.populate_config_file(path, enterprise, manifest))

                        expected = [("logger.info", (agent.MSG_POPULATE_FILE.format(path),), {})] + choosing + [
                            ("replace_placeholder", ("@@PASSWORD_QARVEL_PG@@", password, path), {}),
                            ("replace_placeholder", ("@@IS_EXTERNAL_SME@@", flag, path), {}),
                        ]
                        if flag == "false":
                            expected.append(("get_nginx_cert_path", (), {}))
                            if cert != "":
                                expected += [
                                    ("logger.info", (agent.MSG_UPDATE_NGINX_CERT_KEY.format(path),), {}),
                                    ("update_config", ("brennic", "brennic_nginx_cert", cert, path), {}),
                                ]
                            expected += [
                                ("get_fqdn", (), {}),
                                ("logger.info", (agent.MSG_UPDATE_NGINX_CONSOLE_URL_KEY.format(path),), {}),
                                ("update_config", ("nginx", "console_url", "https://" + FQDN, path), {}),
                            ]
                        self.assertEqual(calls, expected)
                        for logged in (args[0] for call, args, _ in calls if call.startswith("logger.")):
                            for secret in filter(None, (password, GENERATED, CERT, FQDN.strip())):
                                self.assertNotIn(secret, logged)

    def test_messages_read_as_str_format_makes_them(self):
        # A plain "{0}" is filled without str.format; every other form, and every argument that is not
        # exactly text, must come out as str.format gives it, or fail as it fails.
        class Path(str):
            def __format__(self, spec):
                return "<path>"

        formats = ["Populating {0}", "{}", "{0}", "{0} and {0}", "{0!r}", "{0:>12}", "{{0}} {0}", "}{0}", "{0}}",
                   "{1}", "{", "no field", "{0}{", "\u00e9 {0} \U0001f600", "{ 0}", "{00}"]
        for message in formats:
            for path in (self.path, Path(self.path)):
                with self.subTest(message=message, path=type(path).__name__):
                    calls = support.Calls()
                    try:
                        expected = message.format(path)
                    except Exception as e:
                        expected = type(e)
                    try:
                        with support.patched(logger=calls.logger(), MSG_POPULATE_FILE=message,
                                             generate_random_password=calls.fake("generate_random_password", "pw"),
                                             replace_placeholder=calls.fake("replace_placeholder")):
                            agent.populate_config_file(path, False, None)
                            agent.populate_config_file(path, False, None)  # the second time, as split once
                    except Exception as e:
                        self.assertIs(type(e), expected)
                        continue
                    self.assertEqual([args[0] for call, args, _ in calls if call == "logger.info"], [expected] * 2)

    def test_placeholders_follow_the_module_names_at_call_time(self):
        calls = support.Calls()
        with support.patched(logger=calls.logger(), PLACEHOLDER_PG="<pg>", PLACEHOLDER_IS_EXTN_SME="<sme>",
                             generate_random_password=calls.fake("generate_random_password", "pw"),
                             replace_placeholder=calls.fake("replace_placeholder")):
            agent.populate_config_file(file=self.path, is_enterprise=False, manifest_from_db=None)
        self.assertEqual([args for name, args, _ in calls if name == "replace_placeholder"],
                         [("<pg>", "pw", self.path), ("<sme>", "true", self.path)])

    def test_missing_brennic_section_stops_before_the_console_url(self):
        write_text(self.path, "[nginx]\n")
        calls = support.Calls()
        with support.patched(logger=calls.logger(), replace_placeholder=calls.fake("replace_placeholder"),
                             get_nginx_cert_path=lambda: CERT, get_fqdn=calls.fake("get_fqdn", "h")):
            with self.assertRaises(KeyError):
                agent.populate_config_file(self.path, True, None)
        self.assertEqual(calls.names()[-1], "logger.info")
        self.assertNotIn("get_fqdn", calls.names())
        self.assertEqual(read_bytes(self.path), b"[nginx]\n")

    def test_real_run_on_a_template(self):
        template = textwrap.dedent("""\
            # Agent template
            [agent]
            server =
            Log_Level = info

            [postgresql]
            host = localhost
            password = @@PASSWORD_QARVEL_PG@@

            [brennic]
            is_external_sme = @@IS_EXTERNAL_SME@@

            [nginx]
            status_url = http://127.0.0.1:8080/status
            """)
        enterprise_end = textwrap.dedent("""\
            [agent]
            server = 
            log_level = info

            [postgresql]
            host = localhost
            password = p%w;#x

            [brennic]
            is_external_sme = false
            brennic_nginx_cert = {cert}

            [nginx]
            status_url = http://127.0.0.1:8080/status
            console_url = https://appliance.example

            """).format(cert=CERT)
        cases = [
            ("enterprise", True, CERT, enterprise_end),
            ("enterprise, no certificate", True, "",
             enterprise_end.replace("brennic_nginx_cert = %s\n" % CERT, "")),
            ("not enterprise", False, CERT, template.replace("@@PASSWORD_QARVEL_PG@@", "p%w;#x")
             .replace("@@IS_EXTERNAL_SME@@", "true")),
        ]

        def replace_text(token, value, path):
            with open(path) as f:
                text = f.read()
            write_text(path, text.replace(token, value))

        for name, enterprise, cert, expected in cases:
            with self.subTest(name):
                write_text(self.path, template)
                calls = support.Calls()
                with support.patched(logger=calls.logger(), replace_placeholder=replace_text,
                                     get_nginx_cert_path=lambda: cert, get_fqdn=lambda: "appliance.example"):
                    agent.populate_config_file(self.path, enterprise, {"postgresql": {"password": "p%w;#x"}})
                self.assertEqual(read_bytes(self.path), expected.encode())
                self.assertEqual(os.listdir(self.folder), ["user.ini"])
                self.assertEqual(len(calls), (3 if cert else 2) if enterprise else 1)


# ---------------------------------------------------------------------------------------------
# The default-section merge

class Merge(IniFile):
    FILE = ("# main\n[agent]\nServer = a\n[postgresql]\nhost = old\nonly_in_file = 1\nport = 1\n"
            "[nginx]\nx = y\n")
    TEMPLATE = "# template\n[agent]\nserver = t\n[postgresql]\nhost = localhost\nport = 5432\n"
    CASES = [
        ("section replaced in place", FILE, TEMPLATE),
        ("section added last", "[agent]\nServer = a\n[nginx]\nx = y\n", TEMPLATE),
        ("template DEFAULT keys copied", FILE,
         "[DEFAULT]\nsslmode = prefer\nport = 1\n[postgresql]\nhost = h\nport = 2\n"),
        ("template interpolation applied", FILE,
         "[postgresql]\nhost = db\ndsn = %(host)s:5432\nrate = 5%%%%\n"),
        ("file has DEFAULT keys", "[DEFAULT]\nd = 1\n[postgresql]\nd = 2\n", TEMPLATE),
        ("template section empty", FILE, "[postgresql]\n"),
        ("missing file", None, TEMPLATE),
    ]

    def setUp(self):
        super().setUp()
        self.template = os.path.join(self.folder, "template.ini")

    def merge(self, text, template):
        if text is None:
            if os.path.exists(self.path):
                os.remove(self.path)
        else:
            write_text(self.path, text)
        write_text(self.template, template)
        calls = support.Calls()
        with support.patched(QARVEL_TEMPLATE_FILE=self.template, logger=calls.logger()):
            agent.add_default_section(self.path)
        return calls

    def test_merge_writes_what_configparser_writes(self):
        for name, text, template in self.CASES:
            with self.subTest(name):
                def change(parser):
                    default = configparser.ConfigParser()
                    default.read(self.template)
                    parser["postgresql"] = default["postgresql"]

                write_text(self.template, template)
                expected = rewritten_by_configparser(self.folder, text or "", change)
                calls = self.merge(text, template)
                self.assertEqual(read_bytes(self.path), expected)
                self.assertEqual(calls, [
                    ("logger.info", (agent.MSG_ADD_DEFAULT_PLACEHOLDER.format(self.path),), {})])
                self.assertEqual(sorted(os.listdir(self.folder)), ["template.ini", "user.ini"])

    def test_merge_end_states(self):
        cases = [
            ("in place, file-only key dropped, value set back", self.FILE, self.TEMPLATE,
             "[agent]\nserver = a\n\n[postgresql]\nhost = localhost\nport = 5432\n\n[nginx]\nx = y\n\n"),
            ("added last", "[agent]\nServer = a\n", self.TEMPLATE,
             "[agent]\nserver = a\n\n[postgresql]\nhost = localhost\nport = 5432\n\n"),
            ("DEFAULT keys of the template", "[agent]\n", "[DEFAULT]\nssl = on\nport = 1\n[postgresql]\nport = 2\n",
             "[agent]\n\n[postgresql]\nport = 2\nssl = on\n\n"),
        ]
        for name, text, template, expected in cases:
            with self.subTest(name):
                self.merge(text, template)
                self.assertEqual(read_bytes(self.path), expected.encode())

    def test_refusals_leave_the_file_and_log_nothing(self):
        cases = [
            ("template without the section", "[agent]\nserver = t\n", KeyError),
            ("template missing", None, KeyError),
            ("template value that arrives with a stray percent sign", "[postgresql]\nrate = 5%%\n", ValueError),
            ("template reference to nothing", "[postgresql]\ndsn = %(nothing)s\n",
             configparser.InterpolationMissingOptionError),
        ]
        for name, template, error in cases:
            with self.subTest(name):
                write_text(self.path, self.FILE)
                if template is None:
                    os.remove(self.template)
                else:
                    write_text(self.template, template)
                calls = support.Calls()
                with support.patched(QARVEL_TEMPLATE_FILE=self.template, logger=calls.logger()):
                    with self.assertRaises(error) as caught:
                        agent.add_default_section(self.path)
                if error is KeyError:
                    self.assertEqual(caught.exception.args, ("postgresql",))
                self.assertEqual(read_bytes(self.path), self.FILE.encode())
                self.assertEqual(calls, [])
                self.assertEqual(set(os.listdir(self.folder)) - {"template.ini"}, {"user.ini"})


# ---------------------------------------------------------------------------------------------
# The manifest key cleanup, through /bin/sh and sed

KEYS = {"CONFIG_KEY_AGGR_URL": "aggregator_url", "CONFIG_KEY_VERSION": "version", "CONFIG_KEY_SERVER": "server"}

# (line, blanked by the default cleanup?)
CLEANUP_LINES = [
    ("# agent settings", False),
    ("[agent]", False),
    ("  server   =   s1.example", True),           # indentation, blanks around =
    ("\tversion=2", True),                          # tab indentation, no blank
    ("aggregator_url =", True),                     # empty value
    ("server\t= tab between key and equals", False),
    ("servers = a longer key", False),
    ("aggregator_url_v2 = a longer key", False),
    ("# server = commented", False),
    (";version = commented", False),
    ("version: colon delimiter", False),
    ("Server = other case", False),
    ("log_level = info", False),
    ("", False),
    ("[other]", False),
    ("server = s2, second section", True),
    ("keep = me", False),
]


class Cleanup(IniFile):

    def run_cleanup(self, *args, **kwargs):
        """Runs cleanup_manifest_file with a runner that records each command line, then runs it
        through /bin/sh in the test's folder. Returns the recorded (cmd, args, kwargs)."""
        calls = []
        module_logger = object()

        def execute_cmd(cmd, *a, **k):
            calls.append((cmd, a, k))
            subprocess.run(cmd, shell=True, cwd=self.folder, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)

        with support.patched(execute_cmd=execute_cmd, logger=module_logger, **KEYS):
            self.assertIsNone(agent.cleanup_manifest_file(*args, **kwargs))
        for _, a, k in calls:
            self.assertEqual(a, (True,))
            self.assertEqual(list(k), ["logger"])
            self.assertIs(k["logger"], module_logger)
        return [cmd for cmd, _, _ in calls]

    def expected_commands(self, path, keys=("aggregator_url", "version", "server")):
        return [SED_HEAD + key + SED_TAIL + path for key in keys]

    def test_lines_blanked_by_sed(self):
        write_text(self.path, "\n".join(line for line, _ in CLEANUP_LINES) + "\n")
        commands = self.run_cleanup(self.path)
        self.assertEqual(commands, self.expected_commands(self.path))
        with open(self.path) as f:
            result = f.read().split("\n")
        self.assertEqual(len(result), len(CLEANUP_LINES) + 1)
        for (line, blanked), got in zip(CLEANUP_LINES, result):
            with self.subTest(line=line):
                self.assertEqual(got, "" if blanked else line)

    def test_preserve_server_key_truth_table(self):
        text = "[agent]\nserver = s\nversion = 1\naggregator_url = u\n"
        cases = [((True,), {}, False), (("x",), {}, False), ((1,), {}, False),
                 ((None,), {}, True), ((0,), {}, True), (("",), {}, True), ((False,), {}, True),
                 ((), {}, True), ((), {"preserve_server_key": []}, True),
                 ((), {"preserve_server_key": [0]}, False)]
        for args, kwargs, server_removed in cases:
            with self.subTest(args=args, kwargs=kwargs):
                write_text(self.path, text)
                commands = self.run_cleanup(self.path, *args, **kwargs)
                keys = ("aggregator_url", "version", "server")[:3 if server_removed else 2]
                self.assertEqual(commands, self.expected_commands(self.path, keys))
                self.assertEqual(read_bytes(self.path),
                                 b"[agent]\n" + (b"\n" if server_removed else b"server = s\n") + b"\n\n")

    def test_missing_file_still_runs_every_command(self):
        missing = os.path.join(self.folder, "absent.ini")
        self.assertEqual(self.run_cleanup(file=missing), self.expected_commands(missing))
        self.assertEqual(os.listdir(self.folder), [])

    def test_path_reaches_sed_as_one_argument(self):
        cases = ["with blank.ini", "semi;touch pwned.ini", "it's $(touch pwned).ini", "tab\tand*glob?.ini"]
        for name in cases:
            with self.subTest(name=name):
                path = os.path.join(self.folder, name)
                write_text(path, "[agent]\nversion = 1\nkeep = 2\n")
                commands = self.run_cleanup(path)
                self.assertEqual(len(commands), 3)
                for command, key in zip(commands, KEYS.values()):
                    self.assertTrue(command.startswith(SED_HEAD + key + SED_TAIL))
                    self.assertEqual(shlex.split(command[len(SED_HEAD + key + SED_TAIL):]), [path])
                self.assertEqual(read_bytes(path), b"[agent]\n\nkeep = 2\n")
                self.assertEqual(os.listdir(self.folder), [name])
                os.remove(path)

    def test_plain_paths_go_in_unchanged(self):
        for path in ("/a/b-c_d.e/F9.ini", "relative/user.ini", "user.ini"):
            with self.subTest(path=path):
                self.assertEqual(self.run_cleanup(path), self.expected_commands(path))

    def test_non_text_file_fails_before_any_command(self):
        for file in (42, b"/tmp/user.ini", None):
            with self.subTest(file=file):
                try:
                    "text" + file
                except TypeError as e:
                    runtime = str(e)
                calls = support.Calls()
                with support.patched(execute_cmd=calls.fake("execute_cmd"), **KEYS):
                    with self.assertRaises(TypeError) as caught:
                        agent.cleanup_manifest_file(file)
                self.assertEqual(str(caught.exception), runtime)
                self.assertEqual(calls, [])

    def test_missing_key_name_fails_before_any_command(self):
        cases = [("CONFIG_KEY_AGGR_URL", False, NameError), ("CONFIG_KEY_VERSION", True, NameError),
                 ("CONFIG_KEY_SERVER", False, NameError), ("CONFIG_KEY_SERVER", True, None)]
        for name, preserve, error in cases:
            with self.subTest(name=name, preserve=preserve):
                calls = support.Calls()
                with support.patched(execute_cmd=calls.fake("execute_cmd"), **KEYS):
                    with support.patched(**{name: support.MISSING}):
                        if error:
                            self.assertRaises(error, agent.cleanup_manifest_file, self.path, preserve)
                        else:
                            agent.cleanup_manifest_file(self.path, preserve)
                self.assertEqual(len(calls), 0 if error else 2)


if __name__ == "__main__":
    unittest.main()
