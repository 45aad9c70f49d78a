"""Throughput of the unified constraint learner's partition function.

1. On one partition of 200,000 rows with 4 categorical and 6 numeric columns plus
   their bucket columns: the native partition function (per chunk) and the
   combined pass that single-pass learning runs (the partition's chunks added up)
   against the fair vectorised computation of the same counts over the same row
   tuples (per chunk: the columns factorized, every count one `bincount`). The
   native partials are first checked against a plain pandas computation of them.
2. On local Spark, 1,000,000 rows of the same shape: mapPartitions(learner) + collect
   against a bare scan that only counts the rows of each partition.

Run: PYTHONPATH=src .venv/bin/python bench/bench_morvane.py [--no-spark]
"""
import os
import sys
import time

import numpy as np
import pandas as pd
from more_itertools import ichunked

from velk_tarpo_utils.drift.batch.constraints.column import DataColumn
from velk_tarpo_utils.drift.batch.constraints.halvrin import Range
from velk_tarpo_utils.drift.batch.constraints.morvane import UnifiedConstraintLearner
from velk_tarpo_utils.drift.batch.util.constants import ColumnType

CAT = ["cat_{}".format(i) for i in range(4)]
NUM = ["num_{}".format(i) for i in range(6)]
SPLITS = [-float("inf")] + list(np.linspace(-3.0, 3.0, 19)) + [float("inf")]
PAIRS = [(s, t) for i, s in enumerate(CAT) for t in CAT[i + 1:]]
# Category shares: the last category of each column is rare (below 2 %), so it is not kept.
SHARES = np.array([0.2, 0.15, 0.14, 0.12, 0.1, 0.09, 0.08, 0.06, 0.05, 0.01])


def make_learner():
    buckets = {n: list(zip(SPLITS[:-1], SPLITS[1:])) for n in NUM}
    bucket_columns = ["{}_buckets".format(n) for n in NUM]
    kept = {c: ["{}_v{}".format(c, k) for k in range(9)] for c in CAT}
    return UnifiedConstraintLearner(
        columns=CAT + NUM + bucket_columns, bucket_columns=bucket_columns, buckets=buckets,
        categorical_columns=list(CAT), categorical_categories=kept,
        numerical_range_columns=[DataColumn(n, ColumnType.NUMERIC_CONTINUOUS) for n in NUM],
        catcat_distribution_columns=list(PAIRS))


def make_rows(n, seed=7):
    """Rows as Spark delivers them: texts and None for categories, floats (some
    missing, a few NaN) for numbers, bucket indices as floats (NaN values in the
    extra bucket len(splits) - 1, missing values without index)."""
    rng = np.random.default_rng(seed)
    cols = []
    for c in CAT:
        codes = rng.choice(len(SHARES), size=n, p=SHARES)
        values = np.array(["{}_v{}".format(c, k) for k in range(len(SHARES))], dtype=object)[codes]
        values[rng.random(n) < 0.01] = None
        cols.append(values.tolist())
    buckets = []
    for _ in NUM:
        x = rng.normal(size=n)
        r = rng.random(n)
        b = np.searchsorted(SPLITS, x, side="right").astype(float) - 1
        x = x.astype(object)
        b = b.astype(object)
        x[r < 0.01] = None
        b[r < 0.01] = None
        x[(r >= 0.01) & (r < 0.012)] = float("nan")
        b[(r >= 0.01) & (r < 0.012)] = float(len(SPLITS) - 1)
        cols.append(x.tolist())
        buckets.append(b.tolist())
    return list(zip(*(cols + buckets)))


# ---------------------------------------------------------------- pandas reference

def reference(lrn, rows):
    """The partial results computed with a pandas data frame per chunk. Category keys
    are the text of the value as delivered, and indices without bucket bounds are
    counted in no range."""
    out = []
    for chunk in ichunked(rows, 10000):
        df = pd.DataFrame(list(chunk), columns=lrn.columns)
        for b in lrn.bucket_columns:
            counts = df.groupby(b).size().reset_index(name="counts")
            out.append({"trelvane": counts.to_json(orient="records")})
        for c in lrn.cat_columns:
            kept = lrn.categorical_categories.get(c) or []
            if not kept:
                continue
            values = df[c].unique()
            for column in lrn.num_range_columns:
                n = column.name
                b = "{}_buckets".format(n)
                if b not in lrn.bucket_columns:
                    continue
                payload = {"source_column": c, "ranges": {}, "target_column": n}
                pairs = lrn.buckets[n]
                for v in values:
                    if pd.isna(v) or v not in kept:
                        continue
                    groups = df[(df[c] == v) & df[b].notna()].groupby(b).size()
                    payload["ranges"][str(v)] = [
                        Range(pairs[int(i)], int(k)).to_json() for i, k in groups.items()
                        if 0 <= int(i) < len(pairs)]
                    present = df[n].dropna()
                    payload["is_integer"] = bool(len(present)) and all(
                        isinstance(x, int) and not isinstance(x, bool) for x in present)
                out.append({"sarvenko": payload})
        for s, t in lrn.catcat_distribution_columns:
            joint = {}
            for value, group in df[df[s].notna()].groupby(s):
                joint[value] = group[t].value_counts().to_dict()
            out.append({"duvrasko": {
                "source_column": s,
                "target_column": t,
                "src_unique_counts": df[s].value_counts().sort_index().to_dict(),
                "trgt_unique_counts": df[t].value_counts().sort_index().to_dict(),
                "actual_joint_counts": joint,
                "row_count": len(df),
            }})
    return out


def fair_counts(lrn, rows):
    """The counts of the partial results, vectorised per chunk: the chunk's columns
    factorized once, every bucket, category-bucket and value-pair count one
    `bincount` over combined codes."""
    at = {name: i for i, name in enumerate(lrn.columns)}
    out = []
    for chunk in ichunked(rows, 10000):
        columns = list(zip(*chunk))
        codes = {}

        def factorized(name):
            if name not in codes:
                values = columns[at[name]]
                if name in lrn.bucket_columns:  # bucket indices as a float buffer (None: NaN)
                    values = np.array(values, dtype=float)
                codes[name] = pd.factorize(values)
            return codes[name]

        for b in lrn.bucket_columns:
            c, u = factorized(b)
            out.append(np.bincount(c[c >= 0], minlength=len(u)))
        for cat in lrn.cat_columns:
            kept = lrn.categorical_categories.get(cat) or []
            if not kept:
                continue
            c, u = factorized(cat)
            kept_at = np.flatnonzero(pd.Index(u).isin(kept))
            rank = np.full(len(u) + 1, -1)
            rank[kept_at] = np.arange(len(kept_at))
            k = rank[c]
            for column in lrn.num_range_columns:
                bc, bu = factorized("{}_buckets".format(column.name))
                ok = (k >= 0) & (bc >= 0)
                out.append(np.bincount(k[ok] * len(bu) + bc[ok], minlength=len(kept_at) * len(bu)))
        for s, t in lrn.catcat_distribution_columns:
            sc, su = factorized(s)
            tc, tu = factorized(t)
            ok = (sc >= 0) & (tc >= 0)
            out.append((np.bincount(sc[sc >= 0], minlength=len(su)), np.bincount(tc[tc >= 0], minlength=len(tu)),
                        np.bincount(sc[ok] * len(tu) + tc[ok], minlength=len(su) * len(tu))))
    return out


def ordered(obj):
    """Maps as lists of items, so that equality also checks the order of keys."""
    if isinstance(obj, dict):
        return [(k, ordered(v)) for k, v in obj.items()]
    if isinstance(obj, list):
        return [ordered(v) for v in obj]
    return obj


def comparable(partials):
    """The joint counts of one source value come highest first; pandas orders equal
    counts by an unstable sort (machine-dependent), so ties are compared as sets."""
    out = []
    for p in partials:
        d = p.get("duvrasko")
        if d:
            joint = d["actual_joint_counts"]
            for inner in joint.values():
                counts = list(inner.values())
                assert counts == sorted(counts, reverse=True), "joint counts not highest first"
            d = dict(d, actual_joint_counts={
                s: sorted(inner.items(), key=lambda kv: (-kv[1], kv[0])) for s, inner in joint.items()})
            p = {"duvrasko": d}
        out.append(ordered(p))
    return out


def best_of(repeats, fn):
    times = []
    for _ in range(repeats):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def bench_partition(n_rows=200_000, check_rows=30_000):
    from velk_tarpo_utils.drift.batch.constraints.morvane import PartitionCombiner

    lrn = make_learner()
    sample = make_rows(check_rows)
    assert comparable(lrn(sample)) == comparable(reference(lrn, sample)), "native and reference partials differ"
    print("partials agree with the pandas reference over {:,} rows".format(check_rows))

    rows = make_rows(n_rows)
    t_native = best_of(3, lambda: lrn(rows))
    t_combined = best_of(3, lambda: PartitionCombiner(lrn)(iter(rows)))
    t_fair = best_of(3, lambda: fair_counts(lrn, rows))
    print("partition function, {:,} rows x {} columns, {} chunks".format(n_rows, len(lrn.columns), -(-n_rows // 10000)))
    print("  fair factorize + bincount : {:>12,.0f} rows/s ({:.3f} s)".format(n_rows / t_fair, t_fair))
    print("  native, per chunk         : {:>12,.0f} rows/s ({:.3f} s)  fair/native {:.2f}x".format(
        n_rows / t_native, t_native, t_fair / t_native))
    print("  native, chunks combined   : {:>12,.0f} rows/s ({:.3f} s)  fair/native {:.2f}x (target >= 4x)".format(
        n_rows / t_combined, t_combined, t_fair / t_combined))


def count_rows(it):
    return [sum(1 for _ in it)]


def bench_spark(n_rows=1_000_000, partitions=8):
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    from pyspark.ml.feature import Bucketizer
    from pyspark.sql import SparkSession, functions as F

    spark = (SparkSession.builder.master("local[{}]".format(partitions)).appName("bench-morvane")
             .config("spark.ui.enabled", "false").config("spark.ui.showConsoleProgress", "false")
             .config("spark.driver.memory", "4g").getOrCreate())
    spark.sparkContext.setLogLevel("ERROR")
    lrn = make_learner()
    df = spark.range(0, n_rows, numPartitions=partitions)
    cum = np.cumsum(SHARES)
    for i, c in enumerate(CAT):
        u = F.rand(seed=10 + i)
        expr = F.when(u < 0.01, F.lit(None))
        for k, edge in enumerate(cum):
            expr = expr.when(u < 0.01 + 0.99 * edge, F.lit("{}_v{}".format(c, k)))
        df = df.withColumn(c, expr.otherwise(F.lit("{}_v9".format(c))))
    for i, n in enumerate(NUM):
        u = F.rand(seed=20 + i)
        df = df.withColumn(n, F.when(u < 0.01, F.lit(None).cast("double"))
                           .when(u < 0.012, F.lit(float("nan"))).otherwise(F.randn(seed=30 + i)))
    for n in NUM:
        df = Bucketizer(splits=SPLITS, inputCol=n, outputCol=n + "_buckets", handleInvalid="keep").transform(df)
    df = df.select(lrn.columns).cache()
    df.count()

    selected = df.select(lrn.columns)
    selected.rdd.mapPartitions(count_rows).collect()  # warm the Python workers
    t_scan = best_of(3, lambda: selected.rdd.mapPartitions(count_rows).collect())
    t_learn = best_of(3, lambda: selected.rdd.mapPartitions(lrn).collect())
    result = selected.rdd.mapPartitions(lrn).collect()
    chunks = sum(1 for p in result if "trelvane" in p) // len(NUM)
    print("local Spark, {} rows x {} columns, {} partitions ({} chunks)".format(
        n_rows, len(lrn.columns), partitions, chunks))
    print("  bare scan (count rows)     : {:.2f} s".format(t_scan))
    print("  mapPartitions(learner)     : {:.2f} s".format(t_learn))
    print("  ratio                      : {:.2f}x".format(t_learn / t_scan))
    spark.stop()


if __name__ == "__main__":
    bench_partition()
    if "--no-spark" not in sys.argv:
        bench_spark()
