"""Masking of secrets in text bound for a console or a log.

Three nets, applied in this order: every secret value that this process has met (registered by the
code that handles it: generated passwords, keys read from a manifest or found on a command line), the
shell word after --customer-key or a --password option, and the rest of any "password = ..." line.
"""

import re
import shlex

MASK = "****"

# Shorter values would mask ordinary words all over the log.
_MIN_SECRET_LEN = 4

# One POSIX shell word: quoted pieces (an unclosed quote runs to the end), escapes, and plain characters
# up to a blank or an operator.
_WORD = r"""(?:'[^']*(?:'|$)|"(?:[^"\\]|\\.)*(?:"|$)|\\.|[^\s'"\\;&|<>()])+"""
# Text masked before is left as it is, so that masking twice changes nothing (a masked command line
# quoted in an error message must keep the rest of the message).
_NOT_MASKED = r"(?!\*{4}(?:[\s'\"]|$))"
_KEY_OPTION = re.compile(r"(--customer-key(?:=|\s+))" + _NOT_MASKED + "(" + _WORD + ")")
_PASSWORD_OPTION = re.compile(r"(?i)(--[\w-]*pass(?:word|wd|phrase)[\w-]*(?:=|\s+))" + _NOT_MASKED + "(" + _WORD + ")")
_PASSWORD_SETTING = re.compile(r"(?im)(pass(?:word|wd|phrase)\w*[\"']?[ \t]*[=:][ \t]*(?![ \t]))(?!$)" + _NOT_MASKED + ".*$")

_secrets = set()


def register_secret(value):
    """Mask `value` from now on, also in the forms that the two usual ways of quoting it for a shell
    give it on a command line."""
    if isinstance(value, str) and len(value) >= _MIN_SECRET_LEN:
        _secrets.update((value, shlex.quote(value), "'" + value.replace("'", "'\\''") + "'"))


def register_command_secrets(cmd):
    """Remember the values that a command line passes after --customer-key, as the command will see
    them (quotes removed), so that they are masked in the command's output as well."""
    for match in _KEY_OPTION.finditer(cmd):
        try:
            words = shlex.split(match.group(2))
        except ValueError:
            continue
        for word in words:
            register_secret(word)


def redact(text):
    for secret in sorted(_secrets, key=len, reverse=True):
        text = text.replace(secret, MASK)
    text = _KEY_OPTION.sub(r"\g<1>" + MASK, text)
    text = _PASSWORD_OPTION.sub(r"\g<1>" + MASK, text)
    return _PASSWORD_SETTING.sub(r"\g<1>" + MASK, text)
