"""Benchmark: per-constraint learning (`learn_constraints`, one Spark query per
constraint) against single-pass learning (`learn_constraints_v2`, one pass over
the partitions) on a generated frame of 1,000,000 rows (4 categorical columns of
about 10 categories, 6 continuous numeric columns), two-column learning on,
local[2]. The generated frame is stored as Parquet (default) or CSV and read
back, so that every Spark job of either mode reads it from storage as a batch
job would; with --source plan every job recomputes the generating plan instead.

Prints both times and their ratio, and checks that the two sets agree where the
modes are meant to: the same column descriptions, numeric range constraints and
categorical distribution constraints.

    PYTHONPATH=src .venv/bin/python bench/bench_learner.py [--rows N] [--source parquet|csv|plan] [--prelude one|three|both]
"""
import argparse
import contextlib
import json
import os
import sys
import tempfile
import time

CATEGORICAL = ["region", "channel", "segment", "device"]
NUMERIC = ["amount", "balance", "tenure", "score", "latency", "ratio"]
ARGS = dict(enable_two_col_learner=True, categorical_unique_threshold=0.1, max_distinct_categories=1000,
            max_ranges_modifier=1.0, tail_discard_threshold=0.01)


def generate(spark, rows):
    from pyspark.sql import functions as F

    df = spark.range(rows)
    for i, name in enumerate(CATEGORICAL):
        # about 10 categories, unevenly frequent
        df = df.withColumn(name, F.concat(F.lit(name[:3] + "_"), F.floor(F.pow(F.rand(11 + i), 1.5) * 10).cast("string")))
    spreads = [(500.0, 120.0), (2e4, 8e3), (36.0, 20.0), (0.0, 1.0), (80.0, 25.0), (0.5, 0.15)]
    for i, (name, (mean, sd)) in enumerate(zip(NUMERIC, spreads)):
        df = df.withColumn(name, F.randn(101 + i) * sd + mean)
    return df.drop("id")


def source_frame(spark, source, rows, tmp):
    """A function that gives the training frame afresh for each run."""
    frame = generate(spark, rows)
    if source == "plan":
        return lambda: frame
    path = os.path.join(tmp, "training." + source)
    if source == "parquet":
        frame.write.parquet(path)
        return lambda: spark.read.parquet(path)
    frame.write.csv(path, header=True)
    schema = ", ".join(["{} string".format(c) for c in CATEGORICAL] + ["{} double".format(c) for c in NUMERIC])
    return lambda: spark.read.csv(path, header=True, schema=schema)


def learn(frame, mode):
    from velk_tarpo_utils.drift.batch.constraints.learner import DataConstraintLearner

    started = time.perf_counter()
    learner = DataConstraintLearner(frame, CATEGORICAL + NUMERIC, CATEGORICAL, lambda *a, **k: None)
    ctrset = getattr(learner, mode)(**ARGS)
    return ctrset, time.perf_counter() - started


@contextlib.contextmanager
def prelude_queries(prelude):
    """"three": the summary, the approximate distinct counts and the row count in
    three queries one after another, as before the prelude counted the last two
    in one query alongside the summary query."""
    from velk_tarpo_utils.drift.batch.constraints import column

    real = column.start_counts
    if prelude == "three":
        column.start_counts = lambda *args: (lambda: None)
    try:
        yield
    finally:
        column.start_counts = real


def by_kind(ctrset, kind):
    return {i: json.dumps(c.to_json(), sort_keys=True) for i, c in ctrset.constraints.items()
            if c.name.value == kind}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--source", choices=["parquet", "csv", "plan"], default="parquet")
    parser.add_argument("--prelude", choices=["one", "three", "both"], default="one",
                        help="distinct counts and row count in one query alongside the summary (one), in "
                             "separate queries one after another (three), or both ways in this run")
    args = parser.parse_args()
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    os.environ.setdefault("PYSPARK_DRIVER_PYTHON", sys.executable)
    from pyspark.sql import SparkSession

    spark = (SparkSession.builder.master("local[2]").appName("bench-learner")
             .config("spark.ui.enabled", "false").config("spark.ui.showConsoleProgress", "false")
             .config("spark.driver.memory", "4g").getOrCreate())
    spark.sparkContext.setLogLevel("ERROR")
    try:
        with tempfile.TemporaryDirectory() as tmp:
            frame = source_frame(spark, args.source, args.rows, tmp)
            learn(frame(), "learn_constraints_v2")  # warm-up: JVM, Python workers, module loading
            runs = {}
            # both ways: two rounds in turn, the faster of each kept (the machine is shared)
            order = ["three", "one", "three", "one"] if args.prelude == "both" else [args.prelude]
            for prelude in order:
                with prelude_queries(prelude):
                    per_set, per_s = learn(frame(), "learn_constraints")
                    one_set, one_s = learn(frame(), "learn_constraints_v2")
                best = runs.get(prelude, (per_s, one_s))
                runs[prelude] = (min(best[0], per_s), min(best[1], one_s))
    finally:
        spark.stop()

    if args.prelude == "both":
        for prelude, (p_s, o_s) in runs.items():
            print("prelude counts in {}: per-constraint {:.2f} s, single-pass {:.2f} s, ratio {:.2f}x".format(
                "one query alongside the summary" if prelude == "one" else "three queries in turn", p_s, o_s, p_s / o_s))

    print("rows: {:,} ({}); features: {} categorical, {} continuous; two-column learning on; local[2]".format(
        args.rows, args.source, len(CATEGORICAL), len(NUMERIC)))
    for label, ctrset, seconds in [("learn_constraints (per-constraint)", per_set, per_s),
                                   ("learn_constraints_v2 (single-pass)", one_set, one_s)]:
        counts = {}
        for c in ctrset.constraints.values():
            counts[c.name.value] = counts.get(c.name.value, 0) + 1
        print("{:38} {:7.2f} s  {}".format(label, seconds, counts))
    ratio = per_s / one_s
    print("ratio per-constraint / single-pass: {:.2f}x (target >= 3x: {})".format(ratio, "met" if ratio >= 3 else "NOT met"))

    same_columns = [c.to_json() for c in per_set.columns.values()] == [c.to_json() for c in one_set.columns.values()]
    same_ranges = by_kind(per_set, "numeric_range_constraint") == by_kind(one_set, "numeric_range_constraint")
    same_categories = (by_kind(per_set, "categorical_distribution_constraint")
                       == by_kind(one_set, "categorical_distribution_constraint"))
    print("agreement: columns {}, numeric ranges {}, category distributions {}".format(
        same_columns, same_ranges, same_categories))
    return 0 if same_columns and same_ranges and same_categories else 1


if __name__ == "__main__":
    sys.exit(main())
