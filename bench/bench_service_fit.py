"""How the service constraints judge the very rows they were learned from, and
values far outside them, on real data sets that the tests do not use.

    PYTHONPATH=src .venv/bin/python bench/bench_service_fit.py [--sets titanic,fifa,apartments,hr]

For each data set that dalex ships offline, the service constraint manager learns
every constraint (numeric and categorical-numeric), and each constraint checks the
whole training frame. Printed per data set:

- the share of the training rows (with values in the constraint's columns) that a
  constraint flags: the largest over the constraints, and the mean;
- the same share on held-out rows: constraints learned from four fifths of the
  rows (every fifth row left out) check the rows left out;
- the far-value check: for each numeric column, a payload row whose value is the
  column's training maximum plus five interquartile ranges (the range when the
  interquartile range is 0), and one at its minimum less as much; the count of
  such values that the column's constraint flags. The same within each category
  of each categorical-numeric constraint (its values' range and spread).
"""
import argparse
import time

import dalex
import numpy as np
import pandas as pd

from service.core.constraints.manager import DataConstraintMgr

# data set -> (label column left out of the features, categorical columns)
SETS = {
    "titanic": ("survived", ["gender", "class", "embarked"]),
    "fifa": (None, ["nationality"]),
    "apartments": ("m2_price", ["district"]),
    "hr": ("status", ["gender"]),
}
FAR = 5


def far_values(values):
    """The values FAR spreads beyond the largest and below the smallest value."""
    values = pd.Series(values).dropna().astype(float)
    q1, q3 = np.percentile(values, [25, 75])
    spread = q3 - q1 or values.max() - values.min()
    return [values.max() + FAR * spread, values.min() - FAR * spread]


def flagged_share(constraint, frame):
    rows = frame.dropna(subset=constraint.columns)
    result = frame[["scoring_id"]].copy()
    constraint.check_violations(frame, result)
    marked = result[constraint.id].eq(1).sum() if constraint.id in result else 0
    return marked / max(len(rows), 1)


def far_flags(constraint, frame):
    """(flagged, tried) far values for the constraint's column or its categories."""
    flagged = tried = 0
    if "source_column" not in constraint.content:
        groups = [(None, frame[constraint.columns[0]])]
    else:
        source, target = constraint.source_column, constraint.target_column
        groups = [(key, frame.loc[frame[source] == key, target]) for key in constraint.content["distribution"]]
    for key, values in groups:
        for value in far_values(values):
            row = frame.iloc[[0]].copy()
            if key is not None:
                row[constraint.source_column] = key
                row[constraint.target_column] = value
            else:
                row[constraint.columns[0]] = value
            result = row[["scoring_id"]].copy()
            flagged += bool(constraint.check_violations(row, result))
            tried += 1
    return flagged, tried


def run(name):
    label, categorical = SETS[name]
    frame = getattr(dalex.datasets, "load_" + name)()
    features = [c for c in frame.columns if c != label]
    started = time.perf_counter()
    constraints = DataConstraintMgr().learn_constraints(frame, features, categorical, False)
    learned = time.perf_counter() - started
    frame = frame.assign(scoring_id=range(len(frame)))
    held_out = np.arange(len(frame)) % 5 == 0
    part = DataConstraintMgr().learn_constraints(frame[~held_out], features, categorical, False)
    held_share = {"/".join(c.columns): flagged_share(c, frame[held_out]) for c in part.constraints}
    rows = []
    for c in constraints.constraints:
        kind = "numeric" if "source_column" not in c.content else "catnum"
        columns = "/".join(c.columns)
        rows.append((kind, columns, flagged_share(c, frame), held_share.get(columns, np.nan), *far_flags(c, frame)))
    table = pd.DataFrame(rows, columns=["kind", "columns", "share", "held_out", "far_flagged", "far_tried"])
    worst = table.loc[table["share"].idxmax()]
    print("{:<11} {:>5} rows {:>3} constraints (learned in {:.1f} s)".format(
        name, len(frame), len(table), learned))
    for kind, part in table.groupby("kind", sort=False):
        print("  {:<8} {:>3}: training rows flagged max {:6.2%} mean {:6.2%}; held-out rows max {:6.2%} "
              "mean {:6.2%}; far values flagged {}/{}".format(
                  kind, len(part), part["share"].max(), part["share"].mean(), part["held_out"].max(),
                  part["held_out"].mean(), part["far_flagged"].sum(), part["far_tried"].sum()))
    print("  most flagging constraint: {} {} ({:.2%})".format(worst["kind"], worst["columns"], worst["share"]))
    return table


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sets", default=",".join(SETS))
    args = parser.parse_args()
    tables = [run(name) for name in args.sets.split(",")]
    share = max(t["share"].max() for t in tables)
    held = max(t["held_out"].max() for t in tables)
    missed = sum((t["far_tried"] - t["far_flagged"]).sum() for t in tables)
    print("overall: largest training-row share {:.2%}, held-out share {:.2%}; far values not flagged: {}".format(
        share, held, missed))


if __name__ == "__main__":
    main()
