"""Utilities of the batch constraint foundations."""
import json
import math
import numbers
import uuid

import numpy as np

from velk_tarpo_utils._quote import brief, short_repr
from velk_tarpo_utils.drift.batch.util.constants import ConstraintKind

# Share of a range's width added on each side when a payload is checked against it.
LIMIT_BUFFER = 0.05

# Buckets of a continuous column before max_ranges_modifier scales them, and the fewest allowed.
DEFAULT_MAX_BINS = 10
MIN_BINS = 2

_ID_NAMESPACE = uuid.UUID("6f1c4f0e-2b7a-4e43-9a51-3c0d7f5b2a10")

_OVERRIDE_KEYS = ("columns", "constraint_kind", "learn_distribution_constraint", "learn_range_constraint")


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


def check_user_override(column_names, constraint_kind, user_overrides):
    """Whether the user's overrides let the constraints on `column_names` be learned.

    `user_overrides` is a list (None counts as empty) of maps of this form:

        {"columns": ["age"],                      # one name, or two names for a pair
         "constraint_kind": "single_column",      # optional: a ConstraintKind value
         "learn_distribution_constraint": False,  # optional, default True
         "learn_range_constraint": False}         # optional, default True

    An entry applies when its "columns" hold the same names as `column_names`
    (a pair in either order) and its "constraint_kind", when given, equals
    `constraint_kind` (a ConstraintKind value). Returns the pair
    (learn_distribution_constraint, learn_range_constraint): each is true unless
    an entry that applies sets it false. A malformed entry raises TypeError or
    ValueError naming what is wrong.
    """
    if user_overrides is None:
        user_overrides = []
    if not isinstance(user_overrides, list):
        raise TypeError("user_overrides must be a list of maps, got {}".format(type(user_overrides).__name__))
    wanted = sorted(str(c) for c in column_names)
    kinds = {k.value for k in ConstraintKind}
    learn_distribution, learn_range = True, True
    for i, entry in enumerate(user_overrides):
        if not isinstance(entry, dict):
            raise TypeError("user_overrides[{}] must be a map, got {}".format(i, type(entry).__name__))
        unknown = [k for k in entry if k not in _OVERRIDE_KEYS]
        if unknown:
            raise ValueError("user_overrides[{}] has unknown keys {}; allowed keys: {}".format(
                i, brief(unknown), list(_OVERRIDE_KEYS)))
        columns = entry.get("columns")
        if (not isinstance(columns, (list, tuple)) or len(columns) not in (1, 2)
                or not all(isinstance(c, str) for c in columns)):
            raise ValueError("user_overrides[{}]['columns'] must be a list of one or two column names".format(i))
        kind = entry.get("constraint_kind")
        if kind is not None and kind not in kinds:
            raise ValueError("user_overrides[{}]['constraint_kind'] must be one of {}, got {}".format(
                i, sorted(kinds), short_repr(kind)))
        flags = {}
        for key in ("learn_distribution_constraint", "learn_range_constraint"):
            value = entry.get(key, True)
            if not isinstance(value, (bool, np.bool_)):
                raise ValueError("user_overrides[{}]['{}'] must be true or false, got {}".format(
                    i, key, short_repr(value)))
            flags[key] = bool(value)
        if sorted(columns) != wanted or (kind is not None and kind != constraint_kind):
            continue
        learn_distribution = learn_distribution and flags["learn_distribution_constraint"]
        learn_range = learn_range and flags["learn_range_constraint"]
    return learn_distribution, learn_range


def _positive_number(value):
    return (isinstance(value, numbers.Real) and not isinstance(value, (bool, np.bool_))
            and math.isfinite(value) and value > 0)


def get_max_bins_for_column(name, approx_counts, max_ranges_modifier):
    """Number of buckets for the column `name`: DEFAULT_MAX_BINS scaled by the
    modifier (a number for every column, or a map from column name to number;
    a column missing from the map, or a modifier of None, scales by 1), rounded,
    at least MIN_BINS, and no more than the column's approximate distinct count
    in `approx_counts` (when that is at least MIN_BINS)."""
    if max_ranges_modifier is None:
        modifier = 1.0
    elif isinstance(max_ranges_modifier, dict):
        modifier = max_ranges_modifier.get(name, 1.0)
    else:
        modifier = max_ranges_modifier
    if not _positive_number(modifier):
        raise ValueError(
            "max_ranges_modifier must be a positive number or a map from column names to positive "
            "numbers; got {} for column '{}'".format(short_repr(modifier), brief(name)))
    bins = max(MIN_BINS, int(round(DEFAULT_MAX_BINS * float(modifier))))
    distinct = approx_counts.get(name) if approx_counts is not None else None
    if distinct is not None and distinct >= MIN_BINS:
        bins = min(bins, int(distinct))
    return bins


def get_tail_thresholds(tail_discard_threshold):
    """Names of the percentiles (as Spark's `summary` takes them) that bound the
    lower and upper tail of a column: t = 0.01 gives ["1%", "99%"]; t = 0 gives
    none. t must be at least 0 and below 0.25 (the quartiles are not tails)."""
    try:
        t = float(tail_discard_threshold)
    except (TypeError, ValueError) as e:  # float()'s own message quotes a text whole
        raise (ValueError if isinstance(e, ValueError) else TypeError)(
            "tail_discard_threshold must be a number, got {}".format(short_repr(tail_discard_threshold))) from None
    if not (0.0 <= t < 0.25):
        raise ValueError("tail_discard_threshold must be at least 0 and below 0.25, got {!r}".format(t))
    if t == 0.0:
        return []
    percent = t * 100.0
    return ["{:.10g}%".format(percent), "{:.10g}%".format(100.0 - percent)]
