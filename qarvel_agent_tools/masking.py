"""Masking of secrets (the customer key, passwords) in the lines the tools print.

A secret is masked in every form it can take in a printed line: as given, shell-quoted, JSON-escaped,
backslash-escaped, as `repr` writes it, whatever its length. Nothing else is masked.
"""

import json
import re
import shlex
from typing import Dict, Iterable, List, Optional, Set

MASK = "****"


def forms(secret: str) -> Set[str]:
    """The forms in which `secret` can appear in a printed line."""
    found = {secret, shlex.quote(secret), secret.replace("'", "'\\''"), "'" + secret.replace("'", "'\\''") + "'",
             json.dumps(secret)[1:-1], json.dumps(secret, ensure_ascii=False)[1:-1],
             repr(secret)[1:-1], secret.replace("\\", "\\\\"),
             secret.encode("unicode_escape").decode("ascii"), ascii(secret)[1:-1]}
    backslashed = secret.replace("\\", "\\\\")
    found.update((backslashed.replace("'", "\\'"), backslashed.replace('"', '\\"'),
                  backslashed.replace("'", "\\'").replace('"', '\\"')))
    for text in list(found):
        # Doubled once more, as a repr or JSON of a line that holds one of the forms above shows it.
        found.add(text.replace("\\", "\\\\"))
        found.add(json.dumps(text)[1:-1])
    found.discard("")
    return found


class Secrets:
    """The secrets met so far; mask() hides them in a text."""

    def __init__(self, values: Iterable[Optional[str]] = ()):
        self.values: List[str] = []
        self._pattern: Optional["re.Pattern[str]"] = None
        self._owner: Dict[str, int] = {}
        for value in values:
            self.add(value)

    def add(self, value: Optional[str]) -> None:
        """Masks `value` from now on (None and the empty text are no secret)."""
        if isinstance(value, str) and value and value not in self.values:
            self.values.append(value)
            self._pattern = None

    def _compiled(self) -> Optional["re.Pattern[str]"]:
        if self._pattern is None and self.values:
            self._owner = {}
            for index, value in enumerate(self.values):
                for form in forms(value):
                    self._owner.setdefault(form, index)
            # Longest first, so that a secret inside another's form is not masked half.
            alternatives = sorted(self._owner, key=len, reverse=True)
            self._pattern = re.compile("|".join(re.escape(form) for form in alternatives))
        return self._pattern

    def mask(self, text: str) -> str:
        """`text` with every form of every secret replaced by MASK."""
        pattern = self._compiled()
        return text if pattern is None else pattern.sub(MASK, text)

    def mask_numbered(self, text: str) -> str:
        """`text` with each secret replaced by MASK and a number, the same number for the same
        secret, numbered in the order they first appear in `text`: so a diff shows whether a secret
        changed without showing it."""
        pattern = self._compiled()
        if pattern is None:
            return text
        numbers: Dict[int, int] = {}

        def numbered(match):
            owner = self._owner[match.group(0)]
            number = numbers.setdefault(owner, len(numbers) + 1)
            return "{0}{1}".format(MASK, number)

        return pattern.sub(numbered, text)
