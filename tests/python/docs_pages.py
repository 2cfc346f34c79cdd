"""The pages as a reader finds them: every link between them leads to a file and every anchor to a
heading (as GitHub renders it), the design page's layout names the files of the tree, the list of what
the targets need is the one CI installs and the one the testing page shows, and the committed pictures
are what their sources draw."""

import fnmatch
import os
import re
import shutil
import subprocess
import tempfile
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def tree_files():
    """The files of the tree, relative to its root: git's (tracked, and new ones not ignored) in a
    checkout, else every file but the build's and the interpreters' caches."""
    if os.path.isdir(os.path.join(REPO, ".git")) or os.path.isfile(os.path.join(REPO, ".git")):
        listed = subprocess.run(["git", "ls-files", "--cached", "--others", "--exclude-standard", "-z"], cwd=REPO,
                                stdout=subprocess.PIPE, check=True).stdout.decode().split("\0")
        return sorted(path for path in listed if path and os.path.exists(os.path.join(REPO, path)))
    found = []
    for folder, folders, files in os.walk(REPO):
        folders[:] = [name for name in folders
                      if not (name.startswith((".", "build")) or name == "__pycache__")]
        found += [os.path.relpath(os.path.join(folder, name), REPO) for name in files]
    return sorted(found)


def pages():
    return [path for path in tree_files() if path.endswith(".md")]


def read(path):
    with open(os.path.join(REPO, path), encoding="utf-8") as f:
        return f.read()


def without_code_blocks(text):
    return re.sub(r"^```.*?^```[^\n]*$", "", text, flags=re.S | re.M)


def anchor(heading):
    """GitHub's anchor of a heading: its text as shown, lowercase, punctuation dropped, spaces to hyphens."""
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", heading)  # a link shows its text
    text = re.sub(r"<[^>]+>", "", text).lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(page):
    """The anchors of a page: its headings' (the second of a name gets -1, and so on) and explicit ones."""
    found, seen = set(), {}
    for heading in re.findall(r"^#{1,6}[ \t]+(.*?)[ \t#]*$", without_code_blocks(read(page)), re.M):
        name = anchor(heading)
        found.add(name if name not in seen else "{0}-{1}".format(name, seen[name]))
        seen[name] = seen.get(name, 0) + 1
    found.update(re.findall(r"<a\s+(?:name|id)=\"([^\"]+)\"", read(page)))
    return found


def links(page):
    """The targets of a page's links and images, outside code blocks: (path or "", anchor or None)."""
    for target in re.findall(r"!?\[[^\]]*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)", without_code_blocks(read(page))):
        if re.match(r"[a-z][\w+.-]*:", target):
            continue  # a web address
        path, _, fragment = target.partition("#")
        yield path, fragment if "#" in target else None


class Links(unittest.TestCase):

    def test_every_link_and_anchor_between_the_pages_resolves(self):
        known = {}
        for page in pages():
            folder = os.path.dirname(page)
            for path, fragment in links(page):
                target = os.path.normpath(os.path.join(folder, path)) if path else page
                with self.subTest(page=page, link=path + ("#" + fragment if fragment is not None else "")):
                    self.assertTrue(os.path.exists(os.path.join(REPO, target)), "no file " + target)
                    if fragment is not None and target.endswith(".md"):
                        if target not in known:
                            known[target] = anchors(target)
                        self.assertIn(fragment, known[target],
                                      "no heading of {0} has the anchor #{1}; its anchors: {2}".format(
                                          target, fragment, ", ".join(sorted(known[target]))))

    def test_anchors_are_githubs(self):
        for heading, expected in [
                ("The packages: `make srpm`, `make rpm`", "the-packages-make-srpm-make-rpm"),
                ("Seeing what a command would do: `--dry-run`", "seeing-what-a-command-would-do---dry-run"),
                ("What the [fleet](fleet.md) needs", "what-the-fleet-needs"),
                ("A user's 3.9 suite_name", "a-users-39-suite_name")]:
            with self.subTest(heading):
                self.assertEqual(anchor(heading), expected)
        with tempfile.TemporaryDirectory() as tmp:
            page = os.path.join(tmp, "page.md")
            with open(page, "w") as f:
                f.write("# Title\n\n## Usage\n\n```sh\n# not a heading\n```\n\n## Usage\n\n### Usage ##\n")
            self.assertEqual(anchors(page), {"title", "usage", "usage-1", "usage-2"})


# The design page's layout: each entry's first word names a folder of the tree (or a file at its
# root); for these folders, the entry names their files too. A name is written as it is (running.py),
# as a glob (valgrind*.supp), as a header with its source (mask.hpp/.cpp), or as a folder (lint/).
LAYOUT_FOLDERS = ("handlers/agent/", "qarvel_agent_tools/", "tools/")
NOT_LISTED = ("__init__.py",)


def layout():
    """The entries of the design page's layout: {first word: its description}."""
    block = re.search(r"^## Layout\n+```\n(.*?)^```", read("docs/design.md"), re.S | re.M).group(1)
    entries = {}
    for line in block.splitlines():
        if line and not line[0].isspace():
            name, _, text = line.partition(" ")
            entries[name] = text
        elif line.strip():
            entries[name] += " " + line.strip()
    return entries


def named(text):
    """The names in a description: each word as written, and a header's source (x.hpp/.cpp) as both."""
    names = set()
    for word in re.findall(r"[\w*.+/-]+", text):
        word = word.rstrip(".")
        header = re.fullmatch(r"(\w+)\.(\w+)/\.(\w+)", word)
        names.update({header.group(1) + "." + header.group(2), header.group(1) + "." + header.group(3)}
                     if header else {word})
    return names


def looks_like_a_file(name):
    return bool(re.fullmatch(r"[\w*+-]+(\.\w+|\.\*)+|[\w*+-]+/", name))


class Layout(unittest.TestCase):

    def test_the_design_pages_layout_is_the_tree(self):
        entries = layout()
        files = tree_files()
        top = {path.split("/")[0] + "/" for path in files if "/" in path and not path.startswith(".")}
        listed = {name.split("/")[0] + "/" for name in entries if "/" in name}
        if listed != top:
            self.fail("docs/design.md's layout: add the folders {0}; drop {1}".format(
                ", ".join(sorted(top - listed)) or "nothing", ", ".join(sorted(listed - top)) or "nothing"))
        for folder in LAYOUT_FOLDERS:
            with self.subTest(folder):
                inside = {path[len(folder):].split("/")[0] + ("/" if "/" in path[len(folder):] else "")
                          for path in files if path.startswith(folder)}
                inside = {name for name in inside if name not in NOT_LISTED}
                names = named(entries[folder])
                missing = sorted(name for name in inside
                                 if not any(fnmatch.fnmatchcase(name, word) for word in names))
                stale = sorted(word for word in names if looks_like_a_file(word)
                               and not any(fnmatch.fnmatchcase(name, word) for name in inside))
                if missing or stale:
                    self.fail("docs/design.md's layout of {0}: add {1}; drop {2}".format(
                        folder, ", ".join(missing) or "nothing", ", ".join(stale) or "nothing"))

    def test_names_are_read_as_written(self):
        self.assertEqual(named("a (x.cpp), mask.hpp/.cpp and valgrind*.supp, with lint/."),
                         {"a", "x.cpp", "mask.hpp", "mask.cpp", "valgrind*.supp", "with", "lint/", "and"})
        self.assertEqual([word for word in ("x.cpp", "mask.*", "lint/", "demo", "the") if looks_like_a_file(word)],
                         ["x.cpp", "mask.*", "lint/"])


def needs(*argv):
    return subprocess.run([os.path.join(REPO, "tools", "needs")] + list(argv), stdout=subprocess.PIPE,
                          universal_newlines=True, check=True).stdout.split()


def packages_of(group):
    """The packages of a group, in the list's order, each once."""
    found = []
    for row in subprocess.run([os.path.join(REPO, "tools", "needs"), "--list"], stdout=subprocess.PIPE,
                              universal_newlines=True, check=True).stdout.splitlines():
        name, _, package = row.split()
        if name == group and package not in found:
            found.append(package)
    return found


class WhatTheTargetsNeed(unittest.TestCase):

    def test_ci_installs_the_list_and_nothing_beside_it(self):
        ci = read(".ci/run")
        self.assertIn("\nNEEDS_LABEL=.ci/run tools/needs --install all\n", ci)
        self.assertNotIn("apt-get", ci)
        table = [row.split() for row in subprocess.run([os.path.join(REPO, "tools", "needs"), "--list"],
                                                       stdout=subprocess.PIPE, universal_newlines=True,
                                                       check=True).stdout.splitlines()]
        self.assertEqual(set(needs("--groups", "all")), {row[0] for row in table})
        self.assertEqual(needs("--packages", "all"), list(dict.fromkeys(row[2] for row in table)))

    def test_the_testing_page_shows_the_list(self):
        # Its table: one row a group, the targets that check it, and its packages.
        section = read("docs/testing.md").split("\n## What they need\n", 1)[1].split("\n## ", 1)[0]
        rows = [[cell.strip() for cell in line.strip("|").split("|")]
                for line in section.splitlines() if line.startswith("| `")]
        targets = ("build", "demo", "test-quick", "test", "srpm", "rpm", "lint", "docs", "bench", "bench-short")
        self.assertEqual([re.sub(r"`", "", row[0]) for row in rows], needs("--groups", "all"))
        for group, checked_by, packages, *_ in rows:
            group = group.strip("`")
            with self.subTest(group):
                self.assertEqual(set(re.findall(r"`make ([\w-]+)`", checked_by)),
                                 {target for target in targets if group in needs("--groups", target)})
                self.assertEqual(re.findall(r"`([^`]+)`", packages), packages_of(group))

    def test_a_missing_tool_is_named_with_its_package(self):
        with tempfile.TemporaryDirectory() as tmp:
            # A PATH that has every tool but eu-strip.
            bin_dir = os.path.join(tmp, "bin")
            os.mkdir(bin_dir)
            for folder in os.environ["PATH"].split(os.pathsep):
                for name in (os.listdir(folder) if os.path.isdir(folder) else ()):
                    if name != "eu-strip" and not os.path.exists(os.path.join(bin_dir, name)):
                        os.symlink(os.path.join(folder, name), os.path.join(bin_dir, name))
            env = {k: v for k, v in os.environ.items() if k != "NEEDS_LABEL"}
            done = subprocess.run([os.path.join(REPO, "tools", "needs"), "test"], env=dict(env, PATH=bin_dir),
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
        self.assertEqual(done.returncode, 2, done.stderr)
        lines = done.stderr.splitlines()
        self.assertEqual(lines[0], "make test: missing eu-strip (Debian package: elfutils)")
        self.assertEqual(lines[-1], "make test: on Debian, as root: apt-get install elfutils (or: tools/needs --install test)")


class Pictures(unittest.TestCase):

    def test_each_source_has_its_picture_as_drawn(self):
        sources = sorted(path for path in tree_files() if re.fullmatch(r"docs/pictures/[^/]+\.dot", path))
        self.assertTrue(sources)
        pictures = {path for path in tree_files() if path.endswith(".svg")}
        for source in sources:
            with self.subTest(source):
                self.assertIn(source[:-len(".dot")] + ".svg", pictures, "not in the tree: run make docs")
        if shutil.which("dot") is None and not os.environ.get("CI"):
            self.skipTest("drawing the pictures needs dot: apt-get install graphviz")
        with tempfile.TemporaryDirectory() as tmp:
            subprocess.run(["make", "--no-print-directory", "-s", "docs", "PICTURES=" + tmp], cwd=REPO,
                           stdout=subprocess.DEVNULL, check=True)
            for source in sources:
                name = os.path.basename(source)[:-len(".dot")] + ".svg"
                with self.subTest(name), open(os.path.join(tmp, name)) as drawn:
                    self.assertEqual(read(os.path.join("docs", "pictures", name)), drawn.read(),
                                     "docs/pictures/{0} is not what its source draws: run make docs".format(name))


if __name__ == "__main__":
    unittest.main()
