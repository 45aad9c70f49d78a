"""The learning prelude asks Spark once for the summary rows, the approximate
distinct counts and the row count: the same values, logs and sets as three
separate queries."""
import json
import logging
import re
from decimal import Decimal

import pandas as pd
import pytest

from velk_tarpo_utils.drift.batch.constraints import column as column_module
from velk_tarpo_utils.drift.batch.constraints.learner import DataConstraintLearner

STATS = ["count", "mean", "stddev", "min", "25%", "50%", "75%", "max", "1%", "99%"]
MIXED = ("d double, l long, i int, f float, m decimal(12,3), s string, c string, b boolean")


def mixed_rows():
    rows = []
    for k in range(240):
        text = None if k % 17 == 0 else ("x{}".format(k) if k % 5 == 0 else str(k * 0.37))
        rows.append((None if k % 11 == 0 else (k * 7919 % 1000) / 7.0, 2 ** 60 + k * 3, k % 9 - 4,
                     float(k) / 3.0, Decimal(k * 13 % 400) / 7, text, "c{}".format(k % 6), k % 2 == 0))
    return rows


def separate(frame, numerical, stats, features):
    summary = frame.select(numerical).summary(stats).toPandas()
    from pyspark.sql import functions as F
    acd = frame.select([F.approx_count_distinct(n).alias(n) for n in features]).collect()[0].asDict()
    return summary, acd, frame.count()


@pytest.mark.parametrize("numerical, stats", [
    (["d", "l", "i", "f", "m", "s"], STATS),
    (["d"], STATS[:8]),
    (["l", "d"], ["max", "5%", "count", "0.5%", "99.5%"]),
    ([], STATS),
])
def test_one_job_gives_the_three_queries_results(spark, numerical, stats):
    frame = spark.createDataFrame(mixed_rows(), MIXED)
    features = numerical + ["c", "b"]
    summary, acd, rows = column_module.profile_frame(frame, numerical, stats, features)
    want_summary, want_acd, want_rows = separate(frame, numerical, stats, features)
    assert rows == want_rows and acd == want_acd
    assert list(summary["summary"]) == list(want_summary["summary"])
    for i, name in enumerate(numerical):  # the very texts Spark's summary gives
        assert list(summary.iloc[:, i + 1]) == list(want_summary[name]), name


def test_empty_frame(spark):
    frame = spark.createDataFrame([], MIXED)
    summary, acd, rows = column_module.profile_frame(frame, ["d", "s"], STATS, ["d", "s", "c"])
    want_summary, want_acd, want_rows = separate(frame, ["d", "s"], STATS, ["d", "s", "c"])
    assert (rows, acd) == (want_rows, want_acd) == (0, {"d": 0, "s": 0, "c": 0})
    assert list(summary.iloc[:, 1]) == list(want_summary["d"])


@pytest.mark.parametrize("numerical, stats", [
    (["b"], STATS),           # summary leaves out columns of other types
    (["d"], STATS + ["1%"]),  # a statistic named twice
    (["d"], ["count", "median"]),
])
def test_what_summary_treats_otherwise_is_left_to_it(spark, numerical, stats):
    frame = spark.createDataFrame(mixed_rows(), MIXED)
    assert column_module.profile_frame(frame, numerical, stats, ["c"]) is None


STAMP = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?")


def run(spark, mode, caplog, profiled):
    rows = [(None if k % 13 == 0 else k * 1.25 % 97, "g{}".format(k % 4), k % 6, "h{}".format(k % 3), k * 7 % 50)
            for k in range(500)]
    frame = spark.createDataFrame(rows, "price double, city string, rooms long, plan string, age int")
    calls = []
    caplog.clear()
    with caplog.at_level(logging.DEBUG):
        lr = DataConstraintLearner(frame, ["price", "city", "rooms", "plan", "age"], ["city", "plan"],
                                   lambda *a, **k: calls.append((a, k)))
        ctrset = getattr(lr, mode)(True, 0.5, 1000, 1.0, 0.01)
    logs = [STAMP.sub("<t>", re.sub(r",[0-9.e+-]+$", ",<ms>", r.getMessage())) for r in caplog.records
            if r.name.startswith("velk_tarpo_utils")]
    return {
        "columns": [c.to_json() for c in ctrset.columns.values()],
        "constraints": {i: json.dumps(c.to_json(), sort_keys=True) for i, c in ctrset.constraints.items()},
        "summary": ctrset.summary_stats, "logs": logs, "calls": calls,
        "approx": {n: c.approx_count_distinct for n, c in ctrset.columns.items()},
    }


@pytest.mark.parametrize("mode", ["learn_constraints", "learn_constraints_v2"])
def test_learning_with_and_without_the_one_job(spark, caplog, monkeypatch, mode):
    used = []
    real = column_module.profile_frame

    def recording(*args):
        out = real(*args)
        used.append(out is not None)
        return out

    monkeypatch.setattr(column_module, "profile_frame", recording)
    one_job = run(spark, mode, caplog, True)
    assert used == [True]
    monkeypatch.setattr(column_module, "profile_frame", lambda *args: None)
    three = run(spark, mode, caplog, False)
    pd.testing.assert_frame_equal(one_job.pop("summary"), three.pop("summary"), check_exact=True)
    assert one_job == three
