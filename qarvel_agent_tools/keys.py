"""The customer key's one rule, as the agent module applies it: the blanks at either end are taken
off (the INI reader's own rule, str.strip()'s), since the agent's files cannot hold them; what is left
must be one INI value of at most MAX_KEY_BYTES bytes of UTF-8."""

from typing import Optional

# The longest customer key taken, as the agent module has it.
MAX_KEY_BYTES = 4096


def customer_key(text: Optional[str], source: str = "the customer key") -> str:
    """The key that `text` gives by the rule. Raises ValueError, with a line that names `source` and
    never the key, for one that is none."""
    if not text:
        raise ValueError("{0} is empty".format(source))
    key = text.strip()
    if not key:
        raise ValueError("{0} is blank".format(source))
    if "\n" in key or "\r" in key:
        raise ValueError("{0} holds a line break".format(source))
    if "\0" in key:
        raise ValueError("{0} holds a NUL character".format(source))
    try:
        size = len(key.encode("utf-8"))
    except UnicodeEncodeError:
        raise ValueError("{0} is not valid UTF-8 text".format(source)) from None
    if size > MAX_KEY_BYTES:
        raise ValueError("{0} is longer than {1} bytes, the most that a key may hold".format(source, MAX_KEY_BYTES))
    return key


def same_key(a: Optional[str], b: Optional[str]) -> bool:
    """Whether `a` and `b` are the same key by the rule; no key is the same as none."""
    try:
        return customer_key(a) == customer_key(b)
    except (ValueError, AttributeError):
        return False
