"""The learning prelude counts approximate distinct values and rows in one Spark
query alongside the summary query: the same values, logs and sets as separate
queries."""
import json
import logging
import re
from decimal import Decimal

import pandas as pd
import pytest

from velk_tarpo_utils.drift.batch.constraints import column as column_module
from velk_tarpo_utils.drift.batch.constraints.learner import DataConstraintLearner

MIXED = "d double, l long, i int, f float, m decimal(12,3), s string, c string, b boolean"


def mixed_rows():
    rows = []
    for k in range(240):
        text = None if k % 17 == 0 else ("x{}".format(k) if k % 5 == 0 else str(k * 0.37))
        rows.append((None if k % 11 == 0 else (k * 7919 % 1000) / 7.0, 2 ** 60 + k * 3, k % 9 - 4,
                     float(k) / 3.0, Decimal(k * 13 % 400) / 7, text, "c{}".format(k % 6), k % 2 == 0))
    return rows


def separate(frame, features):
    from pyspark.sql import functions as F

    acd = frame.select([F.approx_count_distinct(n).alias(n) for n in features]).collect()[0].asDict() \
        if features else {}
    return acd, frame.count()


@pytest.mark.parametrize("features", [["d", "l", "i", "f", "m", "s", "c", "b"], ["c"], []])
@pytest.mark.parametrize("empty", [False, True])
def test_counts_alongside_give_the_separate_queries_results(spark, features, empty):
    frame = spark.createDataFrame([] if empty else mixed_rows(), MIXED)
    assert column_module.start_counts(frame, features)() == separate(frame, features)


def test_failed_count_query_gives_none(spark):
    frame = spark.createDataFrame(mixed_rows(), MIXED)
    assert column_module.start_counts(frame, ["d", "no such column"])() is None


STAMP = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?")


def run(spark, mode, caplog):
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
def test_learning_with_and_without_the_counts_alongside(spark, caplog, monkeypatch, mode):
    results = []
    real = column_module.start_counts

    def recording(*args):
        wait = real(*args)

        def waited():
            results.append(wait())
            return results[-1]
        return waited

    monkeypatch.setattr(column_module, "start_counts", recording)
    alongside = run(spark, mode, caplog)
    assert len(results) == 1 and results[0][1] == 500  # taken, and waited for once
    monkeypatch.setattr(column_module, "start_counts", lambda *args: (lambda: None))
    separately = run(spark, mode, caplog)
    pd.testing.assert_frame_equal(alongside.pop("summary"), separately.pop("summary"), check_exact=True)
    assert alongside == separately
