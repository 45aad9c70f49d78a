"""Constraint manager of the service (stand-in of the service's own): learns the
service constraints of a pandas training frame.

`DataConstraintMgr().learn_constraints(training_data, feature_columns,
categorical_columns, progress_bar, ...)` learns

- a NumericDistributionConstraint per numeric feature (not listed as
  categorical, a dtype of real numbers: integers or floats, not booleans or
  complex numbers), and
- with `enable_two_col_learner`, a CategoricalNumericDistributionConstraint per
  pair (categorical feature, numeric feature) whose categorical column has at
  most `categorical_unique_threshold` x rows distinct values and whose
  categories survive their JSON map (below),

and returns a `DataConstraints` object: true when it holds any constraint, and
whose `to_json()` map is

    {"columns": [{"name": ..., "column_type": "numeric" | "categorical"}, ...],
     "constraints": [<service constraint map>, ...]}

`user_overrides` is a list of maps {"columns": [names], "constraint_kind":
"single_column" | "two_column" (optional), "learn_distribution_constraint": bool};
an entry whose columns (a pair in either order) and kind match a constraint and
that sets the flag false keeps that constraint from being learned.

A column is used as a category only when its categories make JSON keys that the
check reads back as the same categories: every distinct value is a text, a whole
number, a float or a boolean, no two of them write the same JSON text, and each
key, in memory and read back from its JSON text, selects exactly the rows of its
own category. Other columns (dates, decimals, bytes, periods, intervals, tuples,
time stamps, durations, complex numbers, texts mixed with the numbers they
spell, ...) are left out as categories with a logged warning.
"""
import json
import logging

import numpy as np
import pandas as pd
from tqdm import tqdm

from service.core.constraints.column import DataColumn
from service.core.constraints.constants import ColumnType, ConstraintKind
from service.core.constraints import ginthera
from service.core.constraints.ginthera import CategoricalNumericDistributionConstraint
from service.core.constraints.pemzarel import NumericDistributionConstraint
from service.core.constraints.util import is_real_dtype
from velk_tarpo_utils._quote import brief, short_repr

_OVERRIDE_KEYS = ("columns", "constraint_kind", "learn_distribution_constraint")

logger = logging.getLogger(__name__)


class DataConstraints:
    """The learned constraints (in learning order) and the columns they cover."""

    def __init__(self, columns=None, constraints=None):
        self.columns = list(columns or [])
        self.constraints = list(constraints or [])

    def __bool__(self):
        return bool(self.constraints)

    def __len__(self):
        return len(self.constraints)

    def to_json(self):
        return {
            "columns": [{"name": c.name, "column_type": c.column_type.value} for c in self.columns],
            "constraints": [c.to_json() for c in self.constraints],
        }


def _skipped(columns, kind, user_overrides):
    wanted = sorted(str(c) for c in columns)
    for i, entry in enumerate(user_overrides):
        if entry.get("constraint_kind") not in (None, kind.value):
            continue
        if sorted(str(c) for c in entry["columns"]) == wanted and entry.get("learn_distribution_constraint") is False:
            return True
    return False


def _check_overrides(user_overrides):
    if user_overrides is None:
        return []
    if not isinstance(user_overrides, list):
        raise TypeError("user_overrides must be a list of maps, got {}".format(type(user_overrides).__name__))
    kinds = {k.value for k in ConstraintKind}
    for i, entry in enumerate(user_overrides):
        if not isinstance(entry, dict):
            raise TypeError("user_overrides[{}] must be a map, got {}".format(i, type(entry).__name__))
        unknown = [k for k in entry if k not in _OVERRIDE_KEYS]
        if unknown:
            raise ValueError("user_overrides[{}] has unknown keys {}".format(i, brief(unknown)))
        if not isinstance(entry.get("columns"), list) or not 1 <= len(entry["columns"]) <= 2:
            raise ValueError("user_overrides[{}]['columns'] must be a list of one or two names".format(i))
        if entry.get("constraint_kind") not in (None, *kinds):
            raise ValueError("user_overrides[{}]['constraint_kind'] must be one of {}".format(i, sorted(kinds)))
    return user_overrides


def _selects_own_rows(series, keys, owner):
    """Whether the check, reading `keys` for `series`, selects for each key exactly
    the rows whose category it is (`owner`: each row's key position, -1 for none)."""
    selected = np.full(len(series), -1, dtype=np.int64)
    total = 0
    for i, rows in enumerate(ginthera._key_positions(keys, series)):
        selected[rows] = i
        total += len(rows)
    return total == int((owner >= 0).sum()) and bool((selected == owner).all())


def _category_problem(series, value_counts):
    """Why the categories of `series` do not survive their JSON map, or None."""
    if series.dtype.kind in "Mmc":
        return "its dtype {} makes no JSON keys".format(series.dtype)
    raw = list(value_counts.index)
    # the categories as learning stores them: NumPy scalars as plain values
    keys = [k.item() if isinstance(k, np.generic) else k for k in raw]
    for key in keys:
        if not isinstance(key, (str, int, float)):
            return "its value {} of type {} makes no JSON key".format(short_repr(key), type(key).__name__)
    texts = [text for text, _ in json.loads(json.dumps(dict(zip(keys, range(len(keys))))),
                                            object_pairs_hook=lambda pairs: pairs)]
    if len(texts) != len(keys):
        return "two of its values are one category"
    if len(set(texts)) != len(texts):
        seen = set()
        twice = next(t for t in texts if t in seen or seen.add(t))
        return "two of its values write the same JSON key {}".format(short_repr(twice))
    # each row's category, found as the value counts found them
    owner = pd.Index(raw, dtype=object).get_indexer(series.astype(object)).astype(np.int64)
    for stored in (keys, texts):
        try:
            if _selects_own_rows(series, stored, owner):
                continue
        except (TypeError, ValueError, OverflowError):
            pass
        return "its categories{} do not select their own rows".format(
            "" if stored is keys else " read back from JSON")
    return None


class DataConstraintMgr:
    def learn_constraints(self, training_data, feature_columns, categorical_columns=None, progress_bar=True,
                          enable_two_col_learner=True, categorical_unique_threshold=0.8, debug=False,
                          user_overrides=None):
        if not isinstance(training_data, pd.DataFrame):
            raise TypeError("training_data must be a pandas DataFrame, got {}".format(type(training_data).__name__))
        feature_columns = list(feature_columns or [])
        categorical = set(categorical_columns or [])
        missing = [c for c in feature_columns + sorted(categorical, key=str) if c not in training_data.columns]
        if missing:
            raise ValueError("Columns missing from the training data: {}".format(brief(missing)))
        if not 0 <= categorical_unique_threshold <= 1:
            raise ValueError("categorical_unique_threshold must lie between 0 and 1, got {}".format(
                short_repr(categorical_unique_threshold)))
        user_overrides = _check_overrides(user_overrides)

        columns = []
        for name in feature_columns:
            series = training_data[name]
            numeric = name not in categorical and is_real_dtype(series.dtype)
            columns.append(DataColumn(series, name=name,
                                      column_type=ColumnType.NUMERIC if numeric else ColumnType.CATEGORICAL))
        numeric_cols = [c for c in columns if c.column_type is ColumnType.NUMERIC]
        rows = max(len(training_data), 1)
        # a column whose categories make no JSON keys is not learned as a category
        kept_categorical = []
        for c in columns:
            if c.column_type is not ColumnType.CATEGORICAL or len(c.value_counts) / rows > categorical_unique_threshold:
                continue
            problem = _category_problem(training_data[c.name], c.value_counts)
            if problem:
                logger.warning("Column %s is not learned as a category: %s", short_repr(c.name), problem)
            else:
                kept_categorical.append(c)
        if debug:
            print("numeric columns: {}".format([c.name for c in numeric_cols]))
            print("categorical columns learned from: {}".format([c.name for c in kept_categorical]))

        planned = [(ConstraintKind.SINGLE_COLUMN, (c,)) for c in numeric_cols]
        if enable_two_col_learner:
            planned += [(ConstraintKind.TWO_COLUMN, (s, t)) for s in kept_categorical for t in numeric_cols]
        learned = []
        for kind, cols in tqdm(planned, disable=not progress_bar or debug, desc="Learning constraints"):
            if _skipped([c.name for c in cols], kind, user_overrides):
                continue
            if kind is ConstraintKind.SINGLE_COLUMN:
                constraint = NumericDistributionConstraint()
                constraint.learn_constraints(cols[0], training_data)
            else:
                constraint = CategoricalNumericDistributionConstraint()
                constraint.learn_constraints(cols[0], cols[1], training_data)
            if debug:
                print("{} {}: {}".format(constraint.name.value, [c.name for c in cols],
                                         "learned" if constraint.constraint_learned else "nothing learned"))
            if constraint.constraint_learned:
                learned.append(constraint)
        return DataConstraints(columns, learned)
