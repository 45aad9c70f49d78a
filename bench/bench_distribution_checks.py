"""Payload checks of the categorical and categorical-categorical distribution
constraints on 1,000,000 rows, native against the fair vectorised pandas/NumPy
form of the same check, for each payload dtype:

- categorical: the column factorized, each distinct value's text compared with
  the stored keys once (`isin`), the flags taken by the codes;
- categorical-categorical: both columns factorized, a small table of rare
  (source, target) pairs over the distinct values, the flags taken by both codes.

Where a plain C loop over an integer buffer does the same check (a lookup
table), its time is the ceiling and printed too. Flags are compared before
timing.

    PYTHONPATH=src .venv/bin/python bench/bench_distribution_checks.py [--rows N]
"""
import argparse
import os
import sys

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fair import c_loops, compare, ptr, text_flags  # noqa: E402

from velk_tarpo_utils.drift.batch.constraints.duvrasko import CatCatDistributionConstraint  # noqa: E402
from velk_tarpo_utils.drift.batch.constraints.vistarel import CategoricalDistributionConstraint  # noqa: E402


def fair_categorical(ctr, payload):
    return text_flags(payload[ctr.columns[0]], [str(k) for k in ctr.content["frequency_distribution"]])


def fair_catcat(ctr, payload):
    """Values compared as they are (no texts): a rare-pair table over the distinct values."""
    s_codes, s_uniques = pd.factorize(payload[ctr.source_column])
    t_codes, t_uniques = pd.factorize(payload[ctr.target_column])
    s_index, t_index = pd.Index(s_uniques), pd.Index(t_uniques)
    rare = np.zeros((len(s_index) + 1, len(t_index) + 1), dtype=bool)  # last row and column: missing values
    for combination in ctr.content["rare_combinations"]:
        i = s_index.get_indexer([combination["source_value"]])[0]
        if i < 0:
            continue
        j = t_index.get_indexer(combination["target_values"])
        rare[i, j[j >= 0]] = True
    return rare[s_codes, t_codes]


def ceiling_categorical(ctr, payload):
    lib = c_loops()
    column = payload[ctr.columns[0]]
    if lib is None or column.dtype != np.int64:
        return None
    keys = [int(k) for k in ctr.content["frequency_distribution"]]
    base = min(keys)
    allowed = np.zeros(max(keys) - base + 1, dtype=np.uint8)
    allowed[np.array(keys) - base] = 1
    x = column.to_numpy()
    out = np.empty(len(x), dtype=np.uint8)

    def run():
        lib.lookup_i64(ptr(x), len(x), ptr(allowed), base, len(allowed), ptr(out))
        return out.astype(bool)
    return run


def ceiling_catcat(ctr, payload):
    lib = c_loops()
    a, b = payload[ctr.source_column], payload[ctr.target_column]
    if lib is None or a.dtype != np.int64 or b.dtype != np.int64:
        return None
    combos = ctr.content["rare_combinations"]
    base_a, base_b = int(a.min()), int(b.min())
    size_a, size_b = int(a.max()) - base_a + 1, int(b.max()) - base_b + 1
    rare = np.zeros((size_a, size_b), dtype=np.uint8)
    for c in combos:
        for t in c["target_values"]:
            if 0 <= c["source_value"] - base_a < size_a and 0 <= t - base_b < size_b:
                rare[c["source_value"] - base_a, t - base_b] = 1
    xa, xb = a.to_numpy(), b.to_numpy()
    out = np.empty(len(xa), dtype=np.uint8)

    def run():
        lib.pairs_i64(ptr(xa), ptr(xb), len(xa), ptr(rare), base_a, size_a, base_b, size_b, ptr(out))
        return out.astype(bool)
    return run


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
    n = parser.parse_args().rows
    rng = np.random.default_rng(111)
    missing = rng.random(n) < 0.01
    ratios = []
    print("payload rows: {:,}; ratio = fair vectorised form / native (target >= 2x)".format(n))

    # Categorical distribution: 200 stored categories, payload values drawn from 220.
    names = np.array(["category_{}".format(i) for i in range(220)], dtype=object)
    codes = rng.integers(0, 220, n)
    text = names[codes]
    text[missing] = None
    by_int = categorical_constraint(range(200))
    for label, ctr, column in [
            ("text", categorical_constraint(names[:200]), text),
            ("int64", by_int, codes),
            ("float64", by_int, np.where(missing, np.nan, codes.astype(float))),
            ("nullable Int64", by_int, pd.array(np.where(missing, None, codes), dtype="Int64"))]:
        ratios.append(compare("categorical, {}".format(label), ctr, pd.DataFrame({"c": column}), fair_categorical,
                              ceiling_categorical))

    # Categorical-categorical: 40 source values with 6 rare targets each, out of
    # 60 sources and 30 targets in the payload.
    s_codes, t_codes = rng.integers(0, 60, n), rng.integers(0, 30, n)
    sources = np.array(["s{}".format(i) for i in range(60)], dtype=object)
    targets = np.array(["t{}".format(i) for i in range(30)], dtype=object)
    text_combos = [{"source_value": sources[i], "target_values": [targets[(i + 5 * k) % 30] for k in range(6)]}
                   for i in range(40)]
    int_combos = [{"source_value": i, "target_values": [(i + 5 * k) % 30 for k in range(6)]} for i in range(40)]
    float_combos = [{"source_value": float(c["source_value"]), "target_values": [float(t) for t in c["target_values"]]}
                    for c in int_combos]
    s_text, t_text = sources[s_codes], targets[t_codes]
    s_text[missing] = None
    for label, combos, s, t in [
            ("text", text_combos, s_text, t_text),
            ("int64", int_combos, s_codes, t_codes),
            ("float64", float_combos, np.where(missing, np.nan, s_codes.astype(float)), t_codes.astype(float)),
            ("nullable Int64", int_combos, pd.array(np.where(missing, None, s_codes), dtype="Int64"),
             pd.array(t_codes, dtype="Int64"))]:
        ratios.append(compare("cat-cat, 40 combinations, {}".format(label), catcat_constraint(combos),
                              pd.DataFrame({"s": s, "t": t}), fair_catcat, ceiling_catcat))
    print("lowest ratio: {:.2f}x (target >= 2x: {})".format(min(ratios), "met" if min(ratios) >= 2 else "NOT met"))


if __name__ == "__main__":
    main()
