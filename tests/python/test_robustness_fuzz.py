"""The INI rewrite against the runtime's own INI parser, on random documents and random key updates.

Each case writes a random document (sections, DEFAULT, keys in mixed case, both delimiters, comments,
blank lines, continuation lines, percent signs, now and then a duplicate or a line the parser
refuses), then makes one to three random updates through update_config, and the same updates on a
copy through configparser directly (read, item assignment, write). After each step the two files are
equal byte for byte, or both sides raised the same exception type and the module's file kept its
bytes. The seed is fixed; AGENT_FUZZ_CASES sets the number of cases for a longer run.
"""

from tests.python import support

import configparser
import os
import random
import shutil
import string
import unittest

from tests.python.test_robustness import scratch_folder

agent = support.agent

CASES = int(os.environ.get("AGENT_FUZZ_CASES", "400"))
SEED = 1234

KEY_CHARS = string.ascii_letters + string.digits + "_-."
SECTION_CHARS = string.ascii_letters + string.digits + "_-. "
VALUE_CHARS = string.ascii_letters + string.digits + " %%%%()_-=:;#[]./\\'\"\t\u00e9"


def text(rng, chars, low, high):
    return "".join(rng.choice(chars) for _ in range(rng.randint(low, high)))


def mixed_case(rng, word):
    return "".join(c.upper() if rng.random() < 0.4 else c.lower() for c in word)


def value(rng):
    kind = rng.random()
    if kind < 0.1:
        return ""
    if kind < 0.2:
        return "%" + text(rng, VALUE_CHARS, 0, 6)  # most often a stray percent sign
    if kind < 0.3:
        return text(rng, string.ascii_letters, 1, 5) + "%%" + text(rng, string.ascii_letters, 0, 5)
    if kind < 0.4:
        return "%(" + text(rng, string.ascii_lowercase, 1, 5) + ")s/" + text(rng, KEY_CHARS, 0, 5)
    if kind < 0.45:
        return text(rng, VALUE_CHARS, 1, 6) + "\n" + text(rng, VALUE_CHARS, 1, 6)
    return text(rng, VALUE_CHARS, 1, 12)


def document(rng):
    """A random INI text, and the section names and keys that it holds."""
    lines, sections, keys = [], [], []

    def entries(count):
        for _ in range(count):
            roll = rng.random()
            if roll < 0.1:
                lines.append(rng.choice("#;") + text(rng, VALUE_CHARS, 0, 10))
            elif roll < 0.2:
                lines.append("")
            else:
                key = text(rng, KEY_CHARS, 1, 8)
                if keys and rng.random() < 0.04:
                    key = mixed_case(rng, rng.choice(keys))  # perhaps a duplicate in this section
                keys.append(key)
                delimiter = rng.choice(["=", " = ", ":", ": ", " : ", "  =  "])
                lines.append(mixed_case(rng, key) + delimiter + value(rng).replace("\n", " "))
                while rng.random() < 0.15:
                    lines.append(rng.choice(["\t", "  ", "    "]) + text(rng, VALUE_CHARS, 1, 8).strip("#;") + "x")
                if rng.random() < 0.05:
                    lines.append("")  # a blank line inside the value, when another continuation follows

    if rng.random() < 0.03:
        lines.append("orphan = before any section")
    if rng.random() < 0.3:
        lines.append("[DEFAULT]")
        entries(rng.randint(0, 3))
    for _ in range(rng.randint(0, 4)):
        name = text(rng, SECTION_CHARS, 1, 8).strip() or "s"
        if sections and rng.random() < 0.04:
            name = rng.choice(sections)  # a duplicate section
        sections.append(name)
        lines.append("[%s]" % name)
        entries(rng.randint(0, 5))
        if rng.random() < 0.03:
            lines.append("a line that is no entry")
    return "\n".join(lines) + rng.choice(["\n", "", "\n\n"]), sections, keys


def step(rng, sections, keys):
    roll = rng.random()
    if sections and roll < 0.7:
        section = rng.choice(sections)
    elif roll < 0.8:
        section = "DEFAULT"
    else:
        section = text(rng, SECTION_CHARS, 1, 6)
    key = rng.choice(keys) if keys and rng.random() < 0.5 else text(rng, KEY_CHARS, 1, 8)
    key = mixed_case(rng, key)
    return section, key, value(rng)


def direct_update(path, section, key, value):
    """The key update written with the runtime's INI parser itself."""
    parser = configparser.ConfigParser()
    parser.read(path)
    parser[section][key] = value
    with open(path, "w") as f:
        parser.write(f)


def contents(path):
    with open(path, "rb") as f:
        return f.read()


def outcome(update, *args):
    try:
        update(*args)
    except Exception as e:
        return e
    return None


def refused(error):
    """The module's own refusal of an entry that would not read back."""
    return type(error) is ValueError and str(error).startswith("cannot set ")


def reads_back(path, section, key, value):
    parser = configparser.ConfigParser(interpolation=None)
    try:
        parser.read(path)
        read = parser.get(section, key.strip())
    except configparser.Error:
        return False
    return read == "\n".join(line.strip() for line in value.split("\n")).rstrip()


class IniFuzz(unittest.TestCase):
    def test_module_rewrite_equals_configparser(self):
        self.assertIs(vars(agent)["configparser"], configparser)
        rng = random.Random(SEED)
        ours_folder, theirs_folder = scratch_folder(), scratch_folder()
        self.addCleanup(shutil.rmtree, ours_folder, True)
        self.addCleanup(shutil.rmtree, theirs_folder, True)
        ours, theirs = os.path.join(ours_folder, "agent.ini"), os.path.join(theirs_folder, "agent.ini")
        written = failed = refused_count = 0
        for case in range(CASES):
            doc, sections, keys = document(rng)
            steps = [step(rng, sections, keys) for _ in range(rng.randint(1, 3))]
            for path in (ours, theirs):
                with open(path, "w") as f:
                    f.write(doc)
            with self.subTest(case=case, document=doc, steps=steps):
                for number, (section, key, value) in enumerate(steps):
                    before = contents(ours)
                    our_error = outcome(agent.update_config, section, key, value, ours)
                    their_error = outcome(direct_update, theirs, section, key, value)
                    where = "step %d %r" % (number, (section, key, value))
                    self.assertEqual(os.listdir(ours_folder), ["agent.ini"], where)
                    if their_error is None and refused(our_error):
                        # What the parser wrote must then not read back as the update.
                        self.assertEqual(contents(ours), before, where)
                        self.assertFalse(reads_back(theirs, section, key, value), where)
                        refused_count += 1
                        with open(theirs, "wb") as f:
                            f.write(before)
                    elif their_error is None:
                        self.assertIsNone(our_error, where)
                        self.assertEqual(contents(ours), contents(theirs), where)
                        written += 1
                    else:
                        self.assertIs(type(our_error), type(their_error), "%s: %r" % (where, their_error))
                        self.assertEqual(contents(ours), before, where)
                        failed += 1
                        with open(theirs, "wb") as f:  # a failed write may have cut it short
                            f.write(before)
        # The generator must reach both outcomes often, or the comparison says little.
        self.assertGreater(written, CASES // 3)
        self.assertGreater(failed, CASES // 10)


if __name__ == "__main__":
    unittest.main()
