"""Times the native violation checks of the two categorical distribution kinds
against the straightforward pandas way, on one large payload.

    PYTHONPATH=src .venv/bin/python bench/bench_distribution_checks.py [--rows N] [--repeat R]

Each case first checks that both ways give the same flags, then prints the best
time of each and their ratio.
"""
import argparse

import numpy as np
import pandas as pd

from timing import best_time
from velk_tarpo_utils.drift.batch.constraints.duvrasko import CatCatDistributionConstraint
from velk_tarpo_utils.drift.batch.constraints.vistarel import CategoricalDistributionConstraint


def fresh_result(payload, ctr_id):
    return pd.DataFrame({ctr_id: False}, index=payload.index)


def pandas_categorical(ctr, payload, result_df):
    values = [str(k) for k in ctr.content["frequency_distribution"]]
    result_df[ctr.id] = ~payload[ctr.columns[0]].astype(str).isin(values)
    result_df[ctr.id] = result_df[ctr.id].fillna(True)


def pandas_catcat(ctr, payload, result_df):
    for combination in ctr.content["rare_combinations"]:
        hit = (payload[ctr.source_column] == combination["source_value"]) & \
            payload[ctr.target_column].isin(combination["target_values"])
        result_df[ctr.id] = result_df[ctr.id] | hit


def compare(title, ctr, payload, pandas_way, repeat):
    native_result = fresh_result(payload, ctr.id)
    pandas_result = fresh_result(payload, ctr.id)
    ctr._check_violations(payload, native_result)
    pandas_way(ctr, payload, pandas_result)
    native_flags = native_result[ctr.id].to_numpy(dtype=bool)
    if not np.array_equal(native_flags, pandas_result[ctr.id].to_numpy(dtype=bool)):
        raise SystemExit("{}: native and pandas flags differ".format(title))

    native = best_time(lambda: ctr._check_violations(payload, fresh_result(payload, ctr.id)), repeat)
    plain = best_time(lambda: pandas_way(ctr, payload, fresh_result(payload, ctr.id)), repeat)
    print("{:<46} flagged {:>8}  native {:8.1f} ms  pandas {:8.1f} ms  ratio {:6.1f}x".format(
        title, int(native_flags.sum()), native * 1e3, plain * 1e3, plain / native))


def categorical_constraint(keys):
    ctr = CategoricalDistributionConstraint()
    ctr.from_json({"name": "categorical_distribution_constraint", "id": "vistarel", "kind": "single_column",
                   "columns": ["c"], "content": {"frequency_distribution": {str(k): 1 for k in keys}}})
    return ctr


def catcat_constraint(combinations):
    ctr = CatCatDistributionConstraint()
    ctr.from_json({"name": "catcat_distribution_constraint", "id": "duvrasko", "kind": "two_column",
                   "columns": ["s", "t"],
                   "content": {"source_column": "s", "target_column": "t", "rare_combinations": combinations}})
    return ctr


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    rng = np.random.default_rng(111)
    n = args.rows

    # Categorical distribution: 200 stored categories, payload values drawn from 220.
    names = np.array(["category_{}".format(i) for i in range(220)], dtype=object)
    compare("categorical, text column", categorical_constraint(names[:200]),
            pd.DataFrame({"c": names[rng.integers(0, 220, n)]}), pandas_categorical, args.repeat)
    compare("categorical, integer column", categorical_constraint(range(200)),
            pd.DataFrame({"c": rng.integers(0, 220, n)}), pandas_categorical, args.repeat)

    # Categorical-categorical: 40 source values with 6 rare targets each, out of
    # 60 sources and 30 targets in the payload.
    sources = np.array(["s{}".format(i) for i in range(60)], dtype=object)
    targets = np.array(["t{}".format(i) for i in range(30)], dtype=object)
    combinations = [{"source_value": sources[i], "target_values": [targets[(i + 5 * k) % 30] for k in range(6)]}
                    for i in range(40)]
    payload = pd.DataFrame({"s": sources[rng.integers(0, 60, n)], "t": targets[rng.integers(0, 30, n)]})
    compare("cat-cat, 40 combinations, text columns", catcat_constraint(combinations), payload,
            pandas_catcat, args.repeat)
    int_combinations = [{"source_value": i, "target_values": [(i + 5 * k) % 30 for k in range(6)]}
                        for i in range(40)]
    payload = pd.DataFrame({"s": rng.integers(0, 60, n), "t": rng.integers(0, 30, n)})
    compare("cat-cat, 40 combinations, integer columns", catcat_constraint(int_combinations), payload,
            pandas_catcat, args.repeat)
    compare("cat-cat, 1 combination, text columns", catcat_constraint(combinations[:1]),
            pd.DataFrame({"s": sources[rng.integers(0, 60, n)], "t": targets[rng.integers(0, 30, n)]}),
            pandas_catcat, args.repeat)


if __name__ == "__main__":
    main()
