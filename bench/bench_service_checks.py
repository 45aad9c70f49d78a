"""Times the native checks of the service distribution constraints against the
fair vectorised pandas way, on one large payload.

    PYTHONPATH=src .venv/bin/python bench/bench_service_checks.py [--rows N] [--repeat R]

The payload has --rows rows (default 200,000), a source column with 20
categories, a float target column and text scoring ids; the result frame holds
the same ids. The pandas way prepares the payload the same way (dropna on the
constrained columns), splits it with one group-by, calls the per-value test on
each group's values and marks the result rows with `isin` on the outlier ids.

The per-value outlier test is a Python call on both sides, once per row, so each
case runs with three tests: the real `is_distribution_outlier`; a trivial Python
function (`value > description`); and the C-level `operator.gt`, whose call costs
next to nothing, which leaves the preparation, grouping and marking to compare.
Each case first checks that both ways mark the same rows, then prints the best
time of each and the ratio.
"""
import argparse
import operator

import numpy as np
import pandas as pd

import service.core.constraints.ginthera as ginthera
import service.core.constraints.pemzarel as pemzarel
from timing import best_time
from service.core.constraints import util

CATEGORIES = 20
# Description of the trivial tests: the value above which a value is an outlier.
LIMIT = 2.9
INTERVAL = {"name": "norm", "parameters": [0.0, 1.0], "interval": [-LIMIT, LIMIT]}


def trivial(value, description):
    return value > description


def fresh_result(payload):
    return pd.DataFrame({"scoring_id": payload["scoring_id"].to_numpy()})


def pandas_catnum(c, payload, result_df, test):
    prepared = payload.dropna(subset=c.columns)
    distribution = c.content["distribution"]
    ids = []
    for category, rows in prepared.groupby(c.source_column, sort=False, observed=True):
        description = distribution.get(category)
        if description is None:
            continue
        values = rows[c.target_column].tolist()
        flags = np.fromiter((test(v, description) for v in values), dtype=bool, count=len(values))
        ids.append(rows["scoring_id"].to_numpy()[flags])
    ids = np.concatenate(ids) if ids else []
    if len(ids):
        result_df.loc[result_df["scoring_id"].isin(ids), c.id] = 1


def pandas_numeric(c, payload, result_df, test):
    prepared = payload.dropna(subset=c.columns)
    description = c.content["distribution"]
    values = prepared[c.columns[0]].tolist()
    flags = np.fromiter((test(v, description) for v in values), dtype=bool, count=len(values))
    ids = prepared["scoring_id"].to_numpy()[flags]
    if len(ids):
        result_df.loc[result_df["scoring_id"].isin(ids), c.id] = 1


def compare(title, module, c, payload, pandas_way, test, repeat):
    saved = module.is_distribution_outlier
    module.is_distribution_outlier = test
    try:
        native_result, pandas_result = fresh_result(payload), fresh_result(payload)
        c.check_violations(payload, native_result)
        pandas_way(c, payload, pandas_result, test)
        marked = native_result[c.id].notna().to_numpy()
        if not np.array_equal(marked, pandas_result[c.id].notna().to_numpy()):
            raise SystemExit("{}: native and pandas marks differ".format(title))
        native = best_time(lambda: c.check_violations(payload, fresh_result(payload)), repeat)
        plain = best_time(lambda: pandas_way(c, payload, fresh_result(payload), test), repeat)
    finally:
        module.is_distribution_outlier = saved
    print("{:<52} marked {:>6}  native {:7.1f} ms  pandas {:7.1f} ms  ratio {:5.1f}x".format(
        title, int(marked.sum()), native * 1e3, plain * 1e3, plain / native))


def constraints(keys, description):
    catnum = ginthera.CategoricalNumericDistributionConstraint()
    catnum.from_json({"name": "catnum_distribution_constraint", "id": "ginthera", "kind": "two_column",
                      "columns": ["cat", "num"],
                      "content": {"source_column": "cat", "target_column": "num",
                                  "distribution": {str(k): description for k in keys}}})
    numeric = pemzarel.NumericDistributionConstraint()
    numeric.from_json({"name": "numeric_distribution_constraint", "id": "pemzarel", "kind": "single_column",
                       "columns": ["num"], "content": {"distribution": description}})
    return catnum, numeric


def pandas_catnum_int(c, payload, result_df, test):
    # keys read back from JSON are texts: the pandas way converts them once
    converted = type(c)()
    converted.from_json({**c.to_json(), "content": {
        **c.content, "distribution": {int(k): v for k, v in c.content["distribution"].items()}}})
    pandas_catnum(converted, payload, result_df, test)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=200_000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    rng = np.random.default_rng(111)
    n = args.rows

    names = np.array(["category_{}".format(i) for i in range(CATEGORIES)], dtype=object)
    codes = rng.integers(0, CATEGORIES, n)
    target = rng.normal(0.0, 1.0, n) + codes * 0.02
    payload = pd.DataFrame({"scoring_id": np.array(["sid-{}".format(i) for i in range(n)], dtype=object),
                            "cat": names[codes], "num": target})
    print("{} payload rows, {} text categories, text scoring ids".format(n, CATEGORIES))
    tests = [("outlier test", util.is_distribution_outlier, INTERVAL), ("trivial Python test", trivial, LIMIT),
             ("C-level test", operator.gt, LIMIT)]
    for label, test, description in tests:
        catnum, numeric = constraints(names, description)
        compare("categorical-numeric, {}".format(label), ginthera, catnum, payload, pandas_catnum, test,
                args.repeat)
        compare("numeric, {}".format(label), pemzarel, numeric, payload, pandas_numeric, test, args.repeat)

    with_nulls = payload.copy()
    with_nulls.loc[rng.random(n) < 0.01, "num"] = np.nan
    int_payload = payload.assign(cat=codes)
    for label, test, description in tests[1:]:
        catnum, _ = constraints(names, description)
        compare("cat-num, 1 % null targets, {}".format(label), ginthera, catnum, with_nulls, pandas_catnum,
                test, args.repeat)
        int_catnum, _ = constraints(range(CATEGORIES), description)
        compare("cat-num, integer categories, {}".format(label), ginthera, int_catnum, int_payload,
                pandas_catnum_int, test, args.repeat)


if __name__ == "__main__":
    main()
