"""Times the native payload checks of the numeric range and categorical-numeric
range constraints against the plain pandas way of doing the same check.

    PYTHONPATH=src .venv/bin/python bench/bench_range_checks.py [ROWS]
"""
import sys
import time

import numpy as np
import pandas as pd

from velk_tarpo_utils.drift.batch.constraints.halvrin import Range, merge_ranges
from velk_tarpo_utils.drift.batch.constraints.sarvenko import CategoricalNumericRangeConstraint
from velk_tarpo_utils.drift.batch.constraints.trelvane import NumericRangeConstraint
from velk_tarpo_utils.drift.batch.util.constraint_utils import get_limits_with_buffer

REPEATS = 3


def pandas_numeric_range(constraint, payload, result_df):
    """Keys read as integers (else as decimals), one width, merged ranges, one
    between/OR per merged range, then the negation."""
    ranges = constraint.content["ranges"]
    try:
        keyed = {int(k): v for k, v in ranges.items()}
    except ValueError:
        keyed = {float(k): v for k, v in ranges.items()}
    keys = sorted(keyed)
    step = min(b - a for a, b in zip(keys, keys[1:]))
    merged = merge_ranges([Range(bounds=(k, k + step), count=keyed[k]) for k in keys], discard=True)
    column = payload[constraint.columns[0]]
    for r in merged:
        lower, upper = get_limits_with_buffer(r.min, r.max)
        result_df[constraint.id] = result_df[constraint.id] | column.between(lower, upper)
    result_df[constraint.id] = ~result_df[constraint.id]


def pandas_cat_num_range(constraint, payload, result_df):
    """Per stored key: one astype(str) comparison, one between per range, one OR."""
    source, target = constraint.columns
    for key, range_maps in constraint.content["ranges"].items():
        conditions = payload[source].astype(str) == key
        for r in range_maps:
            lower, upper = get_limits_with_buffer(r["min"], r["max"])
            conditions = conditions & ~payload[target].between(lower, upper)
        result_df[constraint.id] = result_df[constraint.id] | conditions


def best_time(check, constraint, payload):
    best, result = None, None
    for _ in range(REPEATS):
        result = pd.DataFrame({constraint.id: False}, index=payload.index)
        start = time.perf_counter()
        check(constraint, payload, result)
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best, result[constraint.id]


def compare(label, constraint, payload, pandas_check):
    native_s, native = best_time(lambda c, p, r: c._check_violations(p, r), constraint, payload)
    pandas_s, expected = best_time(pandas_check, constraint, payload)
    if not native.equals(expected):
        raise SystemExit("{}: native and pandas flags differ".format(label))
    print("{:<34} flagged {:>8}   native {:8.4f} s   pandas {:8.4f} s   pandas/native {:6.1f}x".format(
        label, int(native.sum()), native_s, pandas_s, pandas_s / native_s))


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    rng = np.random.default_rng(111)

    # five clusters of values with a few outliers and missing values
    centres = np.array([12.0, 60.0, 107.0, 155.0, 205.0])
    values = centres[rng.integers(0, len(centres), rows)] + rng.normal(0.0, 6.0, rows)
    values[rng.random(rows) < 0.01] = np.nan
    numeric = NumericRangeConstraint()
    numeric.from_json({
        "name": "numeric_range_constraint", "id": "numeric", "kind": "single_column", "columns": ["x"],
        # buckets of width 5 in five separate groups, keys as texts the way a JSON document holds them
        "content": {"ranges": {str(k): 100 for block in [(0, 25), (50, 70), (100, 115), (140, 170), (200, 210)]
                               for k in range(block[0], block[1], 5)}},
    })

    categories = ["cat_{}".format(i) for i in range(24)]
    stored = {c: [{"min": 50.0 * (i % 4), "max": 50.0 * (i % 4) + 30.0, "count": 50},
                  {"min": 200.0, "max": 215.0, "count": 20}]
              for i, c in enumerate(categories[:20])}
    cat_num = CategoricalNumericRangeConstraint()
    cat_num.from_json({
        "name": "catnum_range_constraint", "id": "cat_num", "kind": "two_column", "columns": ["c", "x"],
        "content": {"source_column": "c", "target_column": "x", "ranges": stored},
    })

    payload = pd.DataFrame({"c": rng.choice(categories, rows), "x": values})
    print("payload rows: {}".format(rows))
    compare("numeric range ({} keys)".format(len(numeric.content["ranges"])), numeric, payload,
            pandas_numeric_range)
    compare("categorical-numeric range ({} keys)".format(len(stored)), cat_num, payload, pandas_cat_num_range)


if __name__ == "__main__":
    main()
