"""The recorder of command lines: the appliance's two command runners as the dry run has them,
each command line recorded, and those that only read and write files of the scratch copy run on it."""

import configparser
import errno
import os
import shlex
import sys
from typing import Any, Dict, List, Optional

from .record import _Run

# The tools whose effect is only on the files they name: run on the scratch copy when every file they
# write lies in it.
_FILE_TOOLS = {"cp": (), "rm": ("-f",), "sed": ("-i",), "wget": ("-O",)}


def _simple_words(cmd: str) -> Optional[List[str]]:
    """The words of `cmd` when it is one simple command that a shell runs without expanding anything
    (no operator, substitution, parameter, glob or comment outside single quotes), else None."""
    quote = None
    i = 0
    while i < len(cmd):
        c, after = cmd[i], cmd[i + 1:i + 2]
        if quote == "'":
            if c == "'":
                quote = None
        elif c == "`" or (c == "$" and after and (after.isalnum() or after in "({_@*#?!$-")):
            return None
        elif c == "\\":
            if quote == '"' and after in ("$", "`", "\n"):
                return None  # the shell and a word splitter read these two differently
            i += 1
        elif quote == '"':
            if c == '"':
                quote = None
        elif c in "'\"":
            quote = c
        elif c in ";&|<>()*?[~#\n":
            return None
        i += 1
    if quote is not None:
        return None
    try:
        return shlex.split(cmd) or None
    except ValueError:
        return None


class _Output:
    """What a command run on the scratch copy printed."""

    def __init__(self):
        self.text = ""

    def write(self, text: str) -> int:
        self.text += text
        return len(text)

    def flush(self) -> None:
        pass

    def fileno(self) -> int:
        raise OSError(errno.EBADF, "no file descriptor")


class _Runner:
    """The two command runners of the appliance, recording instead of running."""

    def __init__(self, child: _Run, temp_dir: str, runners: Optional[Dict[str, Any]] = None):
        self.child, self.temp_dir = child, temp_dir
        self.runners = runners or {}
        self.scratch = child.scratch
        self.erased = False  # whether the package's erase was recorded: it is not installed after it
        # Whether the install script was recorded: it is taken to have done what the install checks of
        # it (the package in; the main configuration `main_config` made from the user configuration
        # `user_config` with the key under `key_name`).
        self.script_taken = False
        self.main_config: Optional[str] = None
        self.user_config: Optional[str] = None
        self.key_name = "customer_key"

    def execute_cmd(self, cmd: str, best_effort: bool = False, logger: Any = None) -> int:
        return self._command(cmd, best_effort, "execute_cmd")

    def run_with_tee(self, cmd: str) -> int:
        return self._command(cmd, False, "run_with_tee")

    def _command(self, cmd: str, best_effort: bool, via: str) -> Any:
        words = _simple_words(cmd)
        for word in _key_words(words or []):
            self.child.secrets.add(word)
        shown = self.child.shown(cmd)
        on_scratch = words is not None and self._on_scratch(words)
        events = self.child.events
        events.append(["command", shown, not on_scratch])
        self.erased = self.erased or (words or [])[:2] == ["rpm", "-e"]
        if not on_scratch:
            fetched = [word for word in (words or [])[1:] if self._in_temp_dir(word)]
            if fetched:
                events.append(["note", "not run: the install script {0} would install the agent's package; "
                                       "the steps below go on as if it had succeeded".format(
                                           self.scratch.real(fetched[0]))])
                self._as_the_script_leaves_it(_key_words(words or []))
            return 0
        # Run by the appliance's own runner, as a real run runs it (its environment, its failure), its
        # output kept for the record: it writes only in the scratch copy.
        runner = self.runners["run_with_tee" if via == "run_with_tee" else "execute_cmd"]
        output = _Output()
        saved = sys.stdout, sys.stderr
        sys.stdout = sys.stderr = output  # type: ignore[assignment]
        try:
            if via == "run_with_tee":
                status = runner(cmd)
            elif best_effort:
                status = runner(cmd, True, logger=self.child.logger)
            else:
                status = runner(cmd, logger=self.child.logger)
        except Exception:
            self.child.output(output.text)
            raise
        finally:
            sys.stdout, sys.stderr = saved
            self.scratch.changed(events)
        if status:
            self.child.output(output.text)
        return status

    def _as_the_script_leaves_it(self, keys: List[str]) -> None:
        self.script_taken = True
        if not keys or not self.main_config or not self.user_config:
            return
        parser = configparser.ConfigParser(interpolation=None)
        try:
            parser.read(self.user_config, encoding="utf-8")
        except (configparser.Error, UnicodeError):
            return  # the script would fail on it, which the dry run cannot tell
        if not parser.has_section("agent"):
            parser.add_section("agent")
        parser.set("agent", self.key_name, keys[0])
        self.scratch.hidden.add(self.main_config)
        os.makedirs(os.path.dirname(self.main_config), exist_ok=True)
        with open(self.main_config, "w", encoding="utf-8") as out:
            parser.write(out)

    def _on_scratch(self, words: List[str]) -> bool:
        """Whether the command only reads files and writes files of the scratch copy: one of the file
        tools, with the options the handlers give it and nothing else, every file it writes in the copy."""
        tool, rest = words[0], words[1:]
        if tool not in _FILE_TOOLS:
            return False
        options = [word for word in rest if word.startswith("-")]
        operands = [word for word in rest if not word.startswith("-")]
        if any(option not in _FILE_TOOLS[tool] for option in options):
            return False
        if tool == "wget":
            written = [rest[i + 1] for i, word in enumerate(rest[:-1]) if word == "-O"]
        elif tool == "sed":
            written = operands[1:] if "-i" in options else []
        elif tool == "cp":
            written = operands[-1:] if len(operands) == 2 else []
        else:
            written = operands
        return bool(written) and all(self.scratch.inside(path) for path in written)

    def _in_temp_dir(self, word: str) -> bool:
        return self.scratch.inside(word) and (word == self.temp_dir or word.startswith(self.temp_dir + "/"))


def _key_words(words: List[str]) -> List[str]:
    return [words[i + 1] for i, word in enumerate(words[:-1]) if word == "--customer-key"] + \
        [word.partition("=")[2] for word in words if word.startswith("--customer-key=")]
