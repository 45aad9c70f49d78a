"""Scaling of single-pass learning (`learn_constraints_v2`, two-column learning on,
local[4]) with rows and columns: for each shape, a generated frame (2 of every 5
columns categorical with about 10 unevenly frequent categories, the rest
continuous) is written as Parquet and learned from in a fresh process, so that
each shape's memory peaks are its own.

Prints one line per shape: seconds for the whole run and for the pass (partition
function and collect), the partial results that reach the driver, and driver
memory: the peak resident size of the Python driver and of the driver JVM
(in local mode the JVM also runs the executors' side of Spark).

    .venv/bin/python bench/bench_scaling.py [--shapes 100000x10,1000000x50,100000x200] [--prelude one|three|both]
"""
import argparse
import json
import logging
import os
import resource
import subprocess
import sys
import tempfile
import time

ARGS = dict(enable_two_col_learner=True, categorical_unique_threshold=0.1, max_distinct_categories=1000,
            max_ranges_modifier=1.0, tail_discard_threshold=0.01)
DEFAULT_SHAPES = "100000x10,1000000x50,100000x200"


def column_names(n_columns):
    n_cat = (2 * n_columns) // 5
    return ["c{:03d}".format(i) for i in range(n_cat)], ["x{:03d}".format(i) for i in range(n_columns - n_cat)]


def generate(spark, rows, n_columns):
    from pyspark.sql import functions as F

    categorical, numeric = column_names(n_columns)
    exprs = [F.concat(F.lit("v"), F.floor(F.pow(F.rand(11 + i), 1.5) * 10).cast("string")).alias(c)
             for i, c in enumerate(categorical)]
    exprs += [(F.randn(101 + i) * (1 + i % 7) + i).alias(c) for i, c in enumerate(numeric)]
    return spark.range(rows).select(*exprs)


class Stamps(logging.Handler):
    """Times of the learner's pass lines."""

    def __init__(self):
        super().__init__(logging.INFO)
        self.at = {}

    def emit(self, record):
        message = record.getMessage()
        for key in ("Calling partition function and collecting results: Start",
                    "Calling partition function and collecting results: Complete"):
            if message.startswith(key):
                self.at[key.rsplit(" ", 1)[-1]] = time.perf_counter()


def peak_kib(pid):
    with open("/proc/{}/status".format(pid)) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def run_shape(rows, n_columns, path, prelude="one"):
    """One shape in this process: prints a JSON line with the measurements.
    prelude "three" asks Spark for the summary, the approximate distinct counts
    and the row count in three queries one after another; "one" (the learner's
    way) counts the last two in one query alongside the summary query."""
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    from pyspark.sql import SparkSession

    spark = (SparkSession.builder.master("local[4]").appName("bench-scaling")
             .config("spark.ui.enabled", "false").config("spark.ui.showConsoleProgress", "false")
             .config("spark.driver.memory", "6g").getOrCreate())
    spark.sparkContext.setLogLevel("ERROR")
    from velk_tarpo_utils.drift.batch.constraints import learner as learner_module
    from velk_tarpo_utils.drift.batch.constraints.learner import DataConstraintLearner
    from velk_tarpo_utils.drift.batch.constraints import column as column_module

    if prelude == "three":
        column_module.start_counts = lambda *args: (lambda: None)

    categorical, numeric = column_names(n_columns)
    generate(spark, rows, n_columns).write.parquet(path)
    stamps = Stamps()
    learner_module.logger.addHandler(stamps)
    learner_module.logger.setLevel(logging.INFO)
    frame = spark.read.parquet(path)
    partitions = frame.rdd.getNumPartitions()
    started = time.perf_counter()
    lr = DataConstraintLearner(frame, categorical + numeric, categorical, lambda *a, **k: None)
    ctrset = lr.learn_constraints_v2(**ARGS)
    seconds = time.perf_counter() - started
    jvm_pid = spark.sparkContext._jvm.java.lang.ProcessHandle.current().pid()
    out = {
        "rows": rows, "columns": n_columns, "seconds": seconds,
        "pass": stamps.at.get("Complete", 0) - stamps.at.get("Start", 0),
        "constraints": len(ctrset.constraints), "input_partitions": partitions,
        "python_mib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024,
        "jvm_mib": peak_kib(jvm_pid) / 1024,
    }
    spark.stop()
    print("RESULT " + json.dumps(out))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--shapes", default=DEFAULT_SHAPES, help="rows x columns, comma separated")
    parser.add_argument("--prelude", choices=["one", "three", "both"], default="one",
                        help="distinct counts and row count in one query alongside the summary (one), in "
                             "separate queries one after another (three), or each shape both ways")
    parser.add_argument("--one", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.one:
        rows, n_columns, path, prelude = args.one.split(",")
        run_shape(int(rows), int(n_columns), path, prelude)
        return 0

    print("single-pass learning, local[4], two-column learning on; 2 of 5 columns categorical")
    print("{:>9} {:>7} {:>7} {:>9} {:>8} {:>11} {:>10} {:>10}".format(
        "rows", "columns", "prelude", "total s", "pass s", "constraints", "python MiB", "JVM MiB"))
    preludes = ["three", "one"] if args.prelude == "both" else [args.prelude]
    for shape in args.shapes.split(","):
        rows, n_columns = (int(v) for v in shape.lower().split("x"))
        for prelude in preludes:
            with tempfile.TemporaryDirectory() as tmp:
                proc = subprocess.run([sys.executable, __file__, "--one", "{},{},{},{}".format(
                    rows, n_columns, os.path.join(tmp, "t.parquet"), prelude)], capture_output=True, text=True)
            lines = [line for line in proc.stdout.splitlines() if line.startswith("RESULT ")]
            if proc.returncode or not lines:
                print("{:>9} {:>7}  failed: {}".format(rows, n_columns, proc.stderr.strip().splitlines()[-1:]))
                continue
            r = json.loads(lines[-1][len("RESULT "):])
            print("{:>9,} {:>7} {:>7} {:>9.1f} {:>8.1f} {:>11} {:>10.0f} {:>10.0f}".format(
                r["rows"], r["columns"], prelude, r["seconds"], r["pass"], r["constraints"], r["python_mib"],
                r["jvm_mib"]), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
