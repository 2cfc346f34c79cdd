"""The README and the pages of docs/: the README's quote of the benchmark is the latest results, as
`make bench` writes them both; no page names a path of the machine it was written on. (The links
between the pages: docs_pages.py, the test docs.)"""

import importlib.util
import os
import re
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DOCS = os.path.join(REPO, "docs")
PAGES = ["README.md"] + sorted(os.path.join("docs", name) for name in os.listdir(DOCS) if name.endswith(".md"))


def load_quote():
    spec = importlib.util.spec_from_file_location("readme_quote", os.path.join(REPO, "bench", "readme_quote.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def read(page):
    with open(os.path.join(REPO, page)) as f:
        return f.read()


class BenchmarkQuote(unittest.TestCase):

    def test_readme_quotes_the_results_as_they_are(self):
        quote = load_quote()
        self.assertEqual(quote.quoted(read("README.md")), quote.quote(read(os.path.join("bench", "results.md"))),
                         "README.md and bench/results.md differ: run `make bench`")

    def test_results_name_no_path_of_the_machine(self):
        # An interpreter is named by its version: the figures are the same wherever it is installed.
        with open(os.path.join(REPO, "bench", "results.md")) as f:
            self.assertEqual(re.findall(r"(?<![\w.])/(?:[\w.+-]+/)+[\w.+-]*", f.read()), [])

    def test_update_replaces_only_the_quote(self):
        quote = load_quote()
        readme = "# Title\n\ntext\n" + quote.BEGIN + "\nold\n" + quote.END + "\nafter\n"
        results = ("# Benchmark\n\nMachine: m. Interpreter: CPython 3.9.18 (/opt/py/bin/python3.9). Run r.\n\n"
                   "Each figure...\n\n## Start-up (fresh)\n\n| a |\n\n## Time per call\n\n| b |\n\n"
                   "## The state-changing callables with their syncs made no-ops\n\n### 3.9\n\n| c |\n\n## INI rewrite: x\n\n| d |\n"
                   "\n## Peak memory\n\n| e |\n")
        self.assertEqual(quote.update(readme, results),
                         "# Title\n\ntext\n" + quote.BEGIN + "\nMachine: m. Interpreter: CPython 3.9.18. Run r.\n\n"
                         "### Start-up (fresh)\n\n| a |\n\n### The state-changing callables with their syncs made no-ops\n\n"
                         "#### 3.9\n\n| c |\n\n### INI rewrite: x\n\n| d |\n" + quote.END + "\nafter\n")
        with self.assertRaises(ValueError):
            quote.update("no markers\n", results)


class Pages(unittest.TestCase):

    def test_no_page_names_a_path_of_the_machine_it_was_written_on(self):
        machine = re.compile(r"(/root/|/home/\w|/work/|\.pyenv/versions/|/tmp/agent-)")
        for page in PAGES:
            with self.subTest(page=page):
                self.assertIsNone(machine.search(read(page)))

    def test_the_readme_is_where_a_newcomer_starts(self):
        readme = read("README.md")
        for heading in ("## The two commands", "## Try it by hand", "## Where to read on",
                        "## Where the benchmark stands"):
            self.assertIn("\n" + heading + "\n", readme)
        linked = set(re.findall(r"\]\((docs/\w+\.md)\)", readme))
        self.assertEqual(linked, {page for page in PAGES if page.startswith("docs")})


if __name__ == "__main__":
    unittest.main()
