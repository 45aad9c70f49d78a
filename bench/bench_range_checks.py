"""Payload checks of the numeric range and categorical-numeric range constraints
on 1,000,000 rows, native against the fair vectorised NumPy/pandas form of the
same check (merged intervals found with one `searchsorted`; the source column
factorized and its distinct values' texts compared once), for each payload
dtype. Where a plain C loop over the buffer does the same check, its time is the
ceiling and the native check's share of it is printed too. Flags are compared
before timing.

    PYTHONPATH=src .venv/bin/python bench/bench_range_checks.py [--rows N]
"""
import argparse
import os
import sys

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fair import c_loops, compare, distinct_texts, inside_intervals, numeric_values, ptr  # noqa: E402

from velk_tarpo_utils.drift.batch.constraints.halvrin import Range, merge_ranges  # noqa: E402
from velk_tarpo_utils.drift.batch.constraints.sarvenko import CategoricalNumericRangeConstraint  # noqa: E402
from velk_tarpo_utils.drift.batch.constraints.trelvane import NumericRangeConstraint  # noqa: E402
from velk_tarpo_utils.drift.batch.util.constraint_utils import get_limits_with_buffer  # noqa: E402


def union(intervals):
    """Sorted, disjoint intervals covering the given ones."""
    out = []
    for lo, hi in sorted(intervals):
        if out and lo <= out[-1][1]:
            out[-1][1] = max(out[-1][1], hi)
        else:
            out.append([lo, hi])
    return np.array([o[0] for o in out], dtype=float), np.array([o[1] for o in out], dtype=float)


def numeric_intervals(constraint):
    """The accepted intervals of a numeric range constraint, as its check reads the keys."""
    ranges = constraint.content["ranges"]
    try:
        keyed = {int(k): v for k, v in ranges.items()}
    except ValueError:
        keyed = {float(k): v for k, v in ranges.items()}
    keys = sorted(keyed)
    step = min(b - a for a, b in zip(keys, keys[1:]))
    merged = merge_ranges([Range(bounds=(k, k + step), count=keyed[k]) for k in keys], discard=True)
    return union([get_limits_with_buffer(r.min, r.max) for r in merged])


def fair_numeric(constraint, payload):
    lowers, uppers = numeric_intervals(constraint)
    return ~inside_intervals(numeric_values(payload[constraint.columns[0]]), lowers, uppers)


def fair_cat_num(constraint, payload):
    source, target = constraint.columns
    codes, texts, second = distinct_texts(payload[source])
    values = numeric_values(payload[target])
    flags = np.zeros(len(payload), dtype=bool)
    for key, maps in constraint.content["ranges"].items():
        at = np.flatnonzero((texts == key) | (second == key))
        if not len(at):
            continue
        rows = np.flatnonzero(np.isin(codes, at)) if len(at) > 1 else np.flatnonzero(codes == at[0])
        if not maps:  # no range: every row of the key is outside
            flags[rows] = True
            continue
        lowers, uppers = union([get_limits_with_buffer(r["min"], r["max"]) for r in maps])
        flags[rows] = ~inside_intervals(values[rows], lowers, uppers)
    return flags


def ceiling_numeric(constraint, payload):
    lib = c_loops()
    column = payload[constraint.columns[0]]
    if lib is None or column.dtype.kind not in "if" or isinstance(column.dtype, pd.api.extensions.ExtensionDtype):
        return None
    lowers, uppers = numeric_intervals(constraint)
    x = np.ascontiguousarray(column.to_numpy())
    out = np.empty(len(x), dtype=np.uint8)
    fn = lib.range_i64 if x.dtype.kind == "i" else lib.range_f64
    x = x.astype(np.int64 if x.dtype.kind == "i" else np.float64, copy=False)

    def run():
        fn(ptr(x), len(x), ptr(lowers), ptr(uppers), len(lowers), ptr(out))
        return out.astype(bool)
    return run


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    rows = parser.parse_args().rows
    rng = np.random.default_rng(111)

    # five clusters of values with a few outliers and missing values
    centres = np.array([12.0, 60.0, 107.0, 155.0, 205.0])
    values = centres[rng.integers(0, len(centres), rows)] + rng.normal(0.0, 6.0, rows)
    missing = rng.random(rows) < 0.01
    numeric = NumericRangeConstraint()
    numeric.from_json({
        "name": "numeric_range_constraint", "id": "numeric", "kind": "single_column", "columns": ["x"],
        # buckets of width 5 in five separate groups, keys as texts the way a JSON document holds them
        "content": {"ranges": {str(k): 100 for block in [(0, 25), (50, 70), (100, 115), (140, 170), (200, 210)]
                               for k in range(block[0], block[1], 5)}},
    })
    floats = np.where(missing, np.nan, values)
    ints = np.round(values).astype(np.int64)
    numeric_payloads = {
        "float64": pd.DataFrame({"x": floats}),
        "int64": pd.DataFrame({"x": ints}),
        "nullable Int64": pd.DataFrame({"x": pd.array(np.where(missing, None, ints), dtype="Int64")}),
        "nullable Float64": pd.DataFrame({"x": pd.array(floats, dtype="Float64")}),
    }

    categories = ["cat_{}".format(i) for i in range(24)]
    stored = {c: [{"min": 50.0 * (i % 4), "max": 50.0 * (i % 4) + 30.0, "count": 50},
                  {"min": 200.0, "max": 215.0, "count": 20}]
              for i, c in enumerate(categories[:20])}
    int_stored = {str(i): maps for i, maps in enumerate(stored.values())}
    cat_num = CategoricalNumericRangeConstraint()
    cat_num.from_json({"name": "catnum_range_constraint", "id": "cat_num", "kind": "two_column", "columns": ["c", "x"],
                       "content": {"source_column": "c", "target_column": "x", "ranges": stored}})
    int_cat_num = CategoricalNumericRangeConstraint()
    int_cat_num.from_json({"name": "catnum_range_constraint", "id": "cat_num", "kind": "two_column",
                           "columns": ["c", "x"],
                           "content": {"source_column": "c", "target_column": "x", "ranges": int_stored}})
    codes = rng.integers(0, 24, rows)
    cat_missing = rng.random(rows) < 0.01
    text = np.array(categories, dtype=object)[codes]
    text[cat_missing] = None
    cat_payloads = [
        ("text", cat_num, pd.DataFrame({"c": text, "x": floats})),
        ("int64", int_cat_num, pd.DataFrame({"c": codes, "x": floats})),
        ("float64", int_cat_num, pd.DataFrame({"c": np.where(cat_missing, np.nan, codes.astype(float)), "x": floats})),
        ("nullable Int64", int_cat_num,
         pd.DataFrame({"c": pd.array(np.where(cat_missing, None, codes), dtype="Int64"), "x": floats})),
    ]

    print("payload rows: {:,}; ratio = fair vectorised form / native (target >= 2x)".format(rows))
    ratios = []
    for dtype, payload in numeric_payloads.items():
        ratios.append(compare("numeric range, {}".format(dtype), numeric, payload, fair_numeric, ceiling_numeric))
    for dtype, ctr, payload in cat_payloads:
        ratios.append(compare("categorical-numeric range, source {}".format(dtype), ctr, payload, fair_cat_num))
    print("lowest ratio: {:.2f}x (target >= 2x: {})".format(min(ratios), "met" if min(ratios) >= 2 else "NOT met"))


if __name__ == "__main__":
    main()
