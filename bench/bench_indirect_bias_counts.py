"""Benchmark: one group's counts on the stored ranges of numeric correlated
attributes (`CorrelatedAttrDistributionUtils.get_correlated_attr_group_counts`,
one Bucketizer pass and one grouped count per attribute, the bucket boundaries
worked out on the driver) against the plain PySpark way a competent engineer
would write: one aggregation per attribute with a conditional count per stored
range under the same rule (from the range's low end up to the next greater low
end; the range with the greatest low end up to and including the largest high end).

Data: the German credit data (dalex, offline) repeated to about --rows rows and
cached; the stored ranges are the ten quantile buckets that `MappingUtils` maps
for the group. Prints both times, their ratio, and checks that both give the same
counts.

    PYTHONPATH=src .venv/bin/python bench/bench_indirect_bias_counts.py [--rows N] [--repeat K]
"""
import argparse
import os
import sys
import time

ATTRIBUTES = ["credit_amount", "duration", "age"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)

    import dalex
    from pyspark.sql import SparkSession
    from pyspark.sql import functions as F

    from velk_tarpo_utils.fairness.batch.utils.indirect_bias.brantis import MappingUtils
    from velk_tarpo_utils.fairness.batch.utils.indirect_bias.yantrell import CorrelatedAttrDistributionUtils

    spark = (SparkSession.builder.master("local[2]").config("spark.ui.enabled", "false")
             .config("spark.sql.shuffle.partitions", "2").getOrCreate())
    spark.sparkContext.setLogLevel("ERROR")
    base = spark.createDataFrame(dalex.datasets.load_german())
    times = max(1, args.rows // 1000)
    df = base.crossJoin(spark.range(times).withColumnRenamed("id", "copy")).drop("copy").cache()
    total = df.count()
    _, minority = MappingUtils.find_correlated_maj_min(
        base, {"feature": "sex", "majority": [], "minority": ["female"]}, ATTRIBUTES)
    correlations = minority[0]["correlations"]
    group = df.filter(F.col("sex") == "female")
    fav = group.filter(F.col("risk") == 1)
    group_count, fav_count = group.count(), fav.count()
    print("{} rows, group of {} rows ({} favourable), {} attributes with {} stored ranges".format(
        total, group_count, fav_count, len(correlations), sum(len(c["values"]) for c in correlations)))

    def ours():
        return CorrelatedAttrDistributionUtils.get_correlated_attr_group_counts(
            "female", correlations, group, fav, group_count, fav_count)

    def plain():
        out = {}
        for corr in correlations:
            name = corr["feature"]
            ranges = [v["feature_value"] for v in corr["values"]]
            lows = sorted(lo for lo, _ in ranges)
            largest = max(hi for _, hi in ranges)
            exprs = []
            for i, (lo, hi) in enumerate(ranges):
                above = [x for x in lows if x > lo]
                if above:
                    inside = (F.col(name) >= lo) & (F.col(name) < above[0])
                elif largest > lo:
                    inside = (F.col(name) >= lo) & (F.col(name) <= largest)
                else:
                    inside = (F.col(name) >= lo) & (F.col(name) < lo + 0.1)
                exprs.append(F.count(F.when(inside, 1)).alias("r{}".format(i)))
            totals = group.agg(*exprs).first()
            favs = fav.agg(*exprs).first()
            out[name] = [{"feature_value": r, "fav_count": favs[i], "total_count": totals[i],
                          "row_percent": round(totals[i] / group_count * 100.0, 2)}
                         for i, r in enumerate(ranges) if totals[i] > 0]
        return out

    def timed(fn):
        fn()  # warm-up
        best = float("inf")
        for _ in range(args.repeat):
            started = time.perf_counter()
            result = fn()
            best = min(best, time.perf_counter() - started)
        return best, result

    t_ours, r_ours = timed(ours)
    t_plain, r_plain = timed(plain)
    print("group counts (Bucketizer, one grouped count per attribute): {:.3f} s".format(t_ours))
    print("plain PySpark (conditional counts per range):               {:.3f} s".format(t_plain))
    print("ratio plain / ours: {:.2f}".format(t_plain / t_ours))
    print("same counts: {}".format(r_ours == r_plain))
    spark.stop()
    return 0 if r_ours == r_plain else 1


if __name__ == "__main__":
    sys.exit(main())
