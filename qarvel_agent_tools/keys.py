"""The one rule for a customer key: the text the INI reader reads back, its blanks at either end
stripped (as `str.strip()` strips them); an empty key or one that breaks a line is none."""

from typing import Optional


def customer_key(text: str) -> str:
    """The key that `text` gives, stripped; ValueError for one that is empty or breaks a line."""
    key = text.strip()
    if not key:
        raise ValueError("the customer key is empty")
    if "\n" in key or "\r" in key:
        raise ValueError("the customer key holds a line break")
    return key


def same_key(a: Optional[str], b: Optional[str]) -> bool:
    """Whether `a` and `b` are the same key by the rule above (None is no key)."""
    if a is None or b is None:
        return False
    try:
        return customer_key(a) == customer_key(b)
    except ValueError:
        return False
