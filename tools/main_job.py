"""Main job: runs every flow of the library end to end on real bundled data, with
one local SparkSession, printing what each step learned, found or flagged.

Usage: tools/run-main [-v]   (-v also shows the library's log lines)
"""
import logging
import os
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

# Each step is a module of tools/jobs with run(spark) -> list of problem texts.
STEPS = [
    ("batch drift constraints", "jobs.batch_drift"),
    ("indirect bias on Spark", "jobs.indirect_bias_spark"),
    ("service constraints", "jobs.service_constraints"),
    ("in-memory indirect bias", "jobs.indirect_bias_memory"),
    ("drift trainer", "jobs.drift_trainer"),
]


def main(argv):
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    os.environ.setdefault("PYSPARK_DRIVER_PYTHON", sys.executable)
    logging.basicConfig(level=logging.INFO if "-v" in argv else logging.WARNING,
                        format="%(levelname)s %(name)s: %(message)s")
    import importlib

    from pyspark.sql import SparkSession

    spark = (SparkSession.builder.master("local[2]").appName("velk-tarpo-utils-main")
             .config("spark.ui.enabled", "false").config("spark.ui.showConsoleProgress", "false")
             .config("spark.sql.shuffle.partitions", "2")
             .getOrCreate())
    spark.sparkContext.setLogLevel("ERROR")
    problems = []
    try:
        for title, module in STEPS:
            print("\n######## {} ########".format(title))
            started = time.perf_counter()
            found = importlib.import_module(module).run(spark)
            print("[{} done in {:.1f} s]".format(title, time.perf_counter() - started))
            problems.extend("{}: {}".format(title, p) for p in found)
    finally:
        spark.stop()
    if problems:
        print("\nProblems: " + "; ".join(problems))
        return 1
    print("\nEvery step ran as expected.")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
