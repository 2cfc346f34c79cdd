"""The README's quote of the benchmark: results.md below its title, between two marker lines,
rewritten by `make bench` so that it never drifts from the results."""

import re

BEGIN = "<!-- quoted from bench/results.md by `make bench`; edit there, not here -->"
END = "<!-- end of the quote -->"


def quote(results):
    """What the README shows of `results`: all but its title, the headings one level down."""
    lines = results.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("Machine: "))
    return "\n".join(("#" + line) if line.startswith("#") else line for line in lines[start:]).strip() + "\n"


def quoted(readme):
    """The quote that `readme` holds now, or None when it has no markers."""
    match = re.search(re.escape(BEGIN) + r"\n(.*?)" + re.escape(END), readme, re.S)
    return match.group(1) if match else None


def update(readme, results):
    """`readme` with its quote replaced by the one of `results`."""
    if quoted(readme) is None:
        raise ValueError("the README has no benchmark quote between its markers")
    head, rest = readme.split(BEGIN + "\n", 1)
    _, tail = rest.split(END, 1)
    return head + BEGIN + "\n" + quote(results) + END + tail
