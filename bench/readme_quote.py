"""The README's quote of the benchmark: the machine, the start-up table, the state-changing callables
with their syncs made no-ops and the INI rewrite of results.md, between two
marker lines, rewritten by `make bench` so that it never drifts from the results. The results in full
stay in bench/results.md."""

import re

BEGIN = "<!-- quoted from bench/results.md by `make bench`; edit there, not here -->"
END = "<!-- end of the quote -->"
# The interpreter's path that the machine line names: the build machine's, not the reader's.
_PATH = re.compile(r" \(`?/[^)]*\)")


QUOTED_SECTIONS = ("## Start-up", "## The state-changing callables with their syncs made no-ops", "## INI rewrite")


def _section(lines, heading):
    """The section of `lines` under `heading`, its headings one level down."""
    start = next(i for i, line in enumerate(lines) if line.startswith(heading))
    end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith("## ")), len(lines))
    return "\n".join("#" + line if line.startswith("#") else line for line in lines[start:end]).strip()


def quote(results):
    """What the README shows of `results`: its machine line, without paths, and its quoted sections."""
    lines = results.splitlines()
    machine = next(line for line in lines if line.startswith("Machine: "))
    sections = [_section(lines, heading) for heading in QUOTED_SECTIONS]
    return _PATH.sub("", machine) + "\n\n" + "\n\n".join(sections) + "\n"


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
