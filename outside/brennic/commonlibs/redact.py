"""Masking of secrets in text bound for a console or a log.

Three nets, applied in this order: every secret value that this process has met (registered by the
code that handles it: generated passwords, keys read from a manifest or found on a command line), the
shell word after --customer-key or a --password option, and the rest of any "password = ..." line.

A registered secret is masked in each of its forms: as given, as repr(), ascii() and JSON show it
(and those forms escaped once more, a repr inside JSON), with its backslashes doubled, and quoted for
a shell. So is the start or the end of a form, of 4 characters or more, where it stands quoted: the
start at the beginning of the text or right after a quote, the end at the end or right before one
(the tail of a value that the INI reader quotes from its first bad character, a value cut short).
The agent module applies the same rule to the errors it lets pass.
"""

import json
import re
import shlex

MASK = "****"

# Shorter values would mask ordinary words all over the log; also the shortest piece of one masked.
_MIN_SECRET_LEN = 4
_QUOTES = "'\"`"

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


def _escaped(text):
    return (repr(text)[1:-1], ascii(text)[1:-1], json.dumps(text)[1:-1], json.dumps(text, ensure_ascii=False)[1:-1],
            text.replace("\\", "\\\\"))


def forms(value):
    """The forms in which `value` may show in a text (see above)."""
    found = {value, shlex.quote(value), "'" + value.replace("'", "'\\''") + "'"}
    for once in _escaped(value):
        found.add(once)
        found.update(_escaped(once))
    return {form for form in found if len(form) >= _MIN_SECRET_LEN}


def register_secret(value):
    """Mask `value` from now on, in every form it may take."""
    if isinstance(value, str) and len(value) >= _MIN_SECRET_LEN:
        _secrets.update(forms(value))


def _covered(text, form, covered):
    """Marks in `covered` where `form`, or a quoted start or end of it, shows in `text`."""
    size, n = len(text), _MIN_SECRET_LEN
    at = text.find(form)
    while at >= 0:
        covered[at:at + len(form)] = b"\1" * len(form)
        at = text.find(form, at + 1)
    at = text.find(form[:n])
    while at >= 0:
        if at == 0 or text[at - 1] in _QUOTES:
            length = 0
            while length < len(form) and at + length < size and text[at + length] == form[length]:
                length += 1
            covered[at:at + length] = b"\1" * length
        at = text.find(form[:n], at + 1)
    at = text.find(form[-n:])
    while at >= 0:
        end = at + n
        if end == size or text[end] in _QUOTES:
            length = 0
            while length < len(form) and length < end and text[end - 1 - length] == form[-1 - length]:
                length += 1
            covered[end - length:end] = b"\1" * length
        at = text.find(form[-n:], at + 1)


def mask(text, secrets):
    """`text` with every form in `secrets` (see above) masked."""
    covered = None
    for form in secrets:
        if form[:_MIN_SECRET_LEN] in text or form[-_MIN_SECRET_LEN:] in text:
            if covered is None:
                covered = bytearray(len(text))
            _covered(text, form, covered)
    if covered is None or not any(covered):
        return text
    out = []
    for i, char in enumerate(text):
        if not covered[i]:
            out.append(char)
        elif i == 0 or not covered[i - 1]:
            out.append(MASK)
    return "".join(out)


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
    text = mask(text, _secrets)
    text = _KEY_OPTION.sub(r"\g<1>" + MASK, text)
    text = _PASSWORD_OPTION.sub(r"\g<1>" + MASK, text)
    return _PASSWORD_SETTING.sub(r"\g<1>" + MASK, text)
