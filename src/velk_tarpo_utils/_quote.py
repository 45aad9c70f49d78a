"""Short quotes of values for error texts, as the native modules quote them.

Every Python module of both packages that puts a value into an error text quotes
it through `brief` or `short_repr`, so a huge value never makes a huge message.
"""

# Longest quote of a value, in characters.
QUOTE_LIMIT = 200


def brief(value, as_repr=False, limit=QUOTE_LIMIT):
    """str(value), or repr(value) with `as_repr`, cut to its first `limit`
    characters (then "..." follows). A long plain list or tuple is quoted from
    its first items only. A value whose text form raises an Exception is quoted
    as "<unprintable TYPENAME object>", so the error being built is still raised."""
    # each item takes at least three characters ("1, "): `limit` items fill the quote
    if type(value) in (list, tuple) and len(value) > limit:
        value = value[:limit]
    try:
        text = repr(value) if as_repr else str(value)
    except Exception:
        return "<unprintable {} object>".format(type(value).__qualname__)
    return text if len(text) <= limit else text[:limit] + "..."


def short_repr(value):
    """repr(value) for an error text, cut as by `brief`."""
    return brief(value, as_repr=True)
