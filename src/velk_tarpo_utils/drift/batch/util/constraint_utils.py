"""Utilities of the batch constraint foundations."""
import json
import uuid

import numpy as np

# Share of a range's width added on each side when a payload is checked against it.
LIMIT_BUFFER = 0.05

_ID_NAMESPACE = uuid.UUID("6f1c4f0e-2b7a-4e43-9a51-3c0d7f5b2a10")


def get_processed_key(value):
    """The key a category is stored under: its text form."""
    return str(value)


def get_primitive_value(value):
    """A number of any numeric library as a plain JSON-ready int or float."""
    if isinstance(value, np.generic):
        return value.item()
    return value


def get_limits_with_buffer(lower, upper):
    """Inclusive check limits of a range [lower, upper]: widened by LIMIT_BUFFER
    of its width on each side (a range of width 0 stays as it is)."""
    lower = get_primitive_value(lower)
    upper = get_primitive_value(upper)
    buffer = (upper - lower) * LIMIT_BUFFER
    return lower - buffer, upper + buffer


def get_constraint_id(constraint_name, columns):
    """Deterministic identifier of a constraint: the same name and columns give
    the same identifier, whichever learning mode built the constraint."""
    key = json.dumps([constraint_name.value, [str(c) for c in columns]])
    return str(uuid.uuid5(_ID_NAMESPACE, key))
