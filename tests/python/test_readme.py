"""The README's quote of the benchmark is the latest results, as `make bench` writes them both."""

import importlib.util
import os
import re
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def load_quote():
    spec = importlib.util.spec_from_file_location("readme_quote", os.path.join(REPO, "bench", "readme_quote.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class BenchmarkQuote(unittest.TestCase):

    def test_readme_quotes_the_results_as_they_are(self):
        quote = load_quote()
        with open(os.path.join(REPO, "README.md")) as f:
            readme = f.read()
        with open(os.path.join(REPO, "bench", "results.md")) as f:
            results = f.read()
        self.assertEqual(quote.quoted(readme), quote.quote(results),
                         "README.md and bench/results.md differ: run `make bench`")

    def test_results_name_no_path_of_the_machine(self):
        # An interpreter is named by its version: the figures are the same wherever it is installed.
        with open(os.path.join(REPO, "bench", "results.md")) as f:
            self.assertEqual(re.findall(r"(?<![\w.])/(?:[\w.+-]+/)+[\w.+-]*", f.read()), [])

    def test_update_replaces_only_the_quote(self):
        quote = load_quote()
        readme = "# Title\n\ntext\n" + quote.BEGIN + "\nold\n" + quote.END + "\nafter\n"
        results = "# Benchmark\n\nMachine: m\n\n## Table\n\n| a |\n"
        self.assertEqual(quote.update(readme, results),
                         "# Title\n\ntext\n" + quote.BEGIN + "\nMachine: m\n\n### Table\n\n| a |\n" + quote.END + "\nafter\n")
        with self.assertRaises(ValueError):
            quote.update("no markers\n", results)


if __name__ == "__main__":
    unittest.main()
