"""Times the native row selection on one column against pandas' own comparisons.

    PYTHONPATH=src .venv/bin/python bench/bench_row_selection.py [--rows N] [--repeat R]

N rows (default 1,000,000) of float32 columns (about 100,000 distinct values,
and nearly every row distinct), a datetime64 column, a category column (1,000
categories), an int64 column (about 100,000 distinct values) and a float64 column
(nearly every row distinct). Per column:
- one selector: `get_attr_value_disribution` (the rows whose label equals one
  value) against `int((series == value).sum())`;
- 10, 48, 96 and 200 selectors: `compute_correlated_attr_distribution` with the column
  as the correlated attribute and that many of its values (every row in the
  group, two labels) against pandas doing each one: a mask `series == value`
  per value, AND-ed with the group mask and each label's mask, then counted.
Each case first checks that both give the same result, then prints the best time
of each and the ratio pandas / native (above 1: the native selection is faster).
"""
import argparse

import numpy as np
import pandas as pd

from timing import best_time
from service.runtime.indirect_bias.utils.felgrim import IndirectBiasUtil

SELECTORS = (1, 10, 48, 96, 200)
INPUTS = {"class_label": "y", "favourable_class": [1], "unfavourable_class": [0]}


def make_columns(rows):
    rng = np.random.default_rng(11)
    return {
        "float32": pd.Series((rng.integers(0, 100_000, rows) / 7).astype("float32")),
        "float32 all": pd.Series(rng.random(rows).astype("float32")),
        "datetime64": pd.Series(pd.to_datetime(rng.integers(0, 100_000, rows), unit="s")),
        "category": pd.Series(pd.Categorical(rng.integers(0, 1_000, rows).astype(str))),
        "int64": pd.Series(rng.integers(0, 100_000, rows)),
        "float64": pd.Series(rng.random(rows)),
    }


def chosen_values(column, count):
    """`count` distinct values of the column, as plain Python values."""
    values = pd.unique(column.to_numpy())[:count]
    return [v.item() if isinstance(v, np.generic) and not isinstance(v, np.datetime64) else v
            for v in pd.Series(values, dtype=column.dtype).tolist()]


def pandas_count(frame, value):
    return int((frame["y"] == value).sum())


def pandas_distribution(frame, values):
    """The group's distribution of the values, one mask per value and label."""
    group = frame["g"]
    in_group = ((group >= 0) & (group <= 0)).to_numpy()
    total = int(in_group.sum())
    labels = [(l, True) for l in INPUTS["favourable_class"]] + [(l, False) for l in INPUTS["unfavourable_class"]]
    label_masks = [(frame["y"] == l).to_numpy() & in_group for l, _ in labels]
    column = frame["v"]
    records = []
    for value in values:
        rows = (column == value).to_numpy()
        n = int((rows & in_group).sum())
        if n == 0:
            continue
        share = round(n / total, 2) * 100
        for (label, favourable), mask in zip(labels, label_masks):
            count = int((rows & mask).sum())
            if count:
                records.append({"correlated_feature_value": value, "count": count, "label": label,
                                "total_rows_percent": share, "is_favourable": favourable})
    return {"v": records}


def distribution_config(values):
    return {"parameters": {"features": [{"feature": "g", "correlated_minority": [
        {"feature_value": [0, 0], "correlations": [{"feature": "v", "values": [{"feature_value": v} for v in values]}]}]}]}}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    rng = np.random.default_rng(3)
    labels = rng.integers(0, 2, args.rows)
    print("{} rows; ratio = pandas / native (above 1: native faster)".format(args.rows))
    for name, column in make_columns(args.rows).items():
        for count in SELECTORS:
            values = chosen_values(column, count)
            repeat = args.repeat if count < 96 else max(1, args.repeat // 2)
            if count == 1:
                frame = pd.DataFrame({"y": column})
                value = values[0]
                got = IndirectBiasUtil.get_attr_value_disribution(frame, "a", value, "y", True, 50)
                if got["count"] != pandas_count(frame, value):
                    raise SystemExit("{}: native and pandas counts differ".format(name))
                t_native = best_time(lambda: IndirectBiasUtil.get_attr_value_disribution(
                    frame, "a", value, "y", True, 50), repeat)
                t_pandas = best_time(lambda: pandas_count(frame, value), repeat)
                way = "get_attr_value_disribution"
            else:
                frame = pd.DataFrame({"g": np.zeros(args.rows, dtype=np.int64), "v": column, "y": labels})
                config = distribution_config(values)

                def native():
                    return IndirectBiasUtil.compute_correlated_attr_distribution(frame, config, INPUTS, "g", [0, 0])

                if native() != pandas_distribution(frame, values):
                    raise SystemExit("{}, {} values: native and pandas distributions differ".format(name, count))
                t_native = best_time(native, repeat)
                t_pandas = best_time(lambda: pandas_distribution(frame, values), repeat)
                way = "compute_correlated_attr_distribution"
            print("{:<11} {:>3} selector{} ({:<36}) native {:8.2f} ms   pandas {:8.2f} ms   ratio {:5.2f}x".format(
                name, count, "s" if count > 1 else " ", way, t_native * 1e3, t_pandas * 1e3, t_pandas / t_native))


if __name__ == "__main__":
    main()
