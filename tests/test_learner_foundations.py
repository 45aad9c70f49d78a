"""The batch foundations' members the learner uses: column statistics, user
overrides, bucket counts and tail percentiles."""
import json
import math

import pandas as pd
import pytest

from velk_tarpo_utils.drift.batch.constraints.column import DataColumn, equal_width_splits
from velk_tarpo_utils.drift.batch.util.constants import ColumnType
from velk_tarpo_utils.drift.batch.util.constraint_utils import (
    check_user_override,
    get_max_bins_for_column,
    get_tail_thresholds,
)

CONT, DISC, CAT = ColumnType.NUMERIC_CONTINUOUS, ColumnType.NUMERIC_DISCRETE, ColumnType.CATEGORICAL

OVERRIDES = [
    {"columns": ["age"], "learn_range_constraint": False},
    {"columns": ["city", "plan"], "learn_distribution_constraint": False},
    {"columns": ["city", "age"], "constraint_kind": "two_column", "learn_range_constraint": False},
    {"columns": ["plan"], "constraint_kind": "two_column", "learn_distribution_constraint": False},
]


@pytest.mark.parametrize("columns,kind,expected", [
    (["age"], "single_column", (True, False)),
    (["city"], "single_column", (True, True)),
    (["plan", "city"], "two_column", (False, True)),  # a pair matches in either order
    (["city", "age"], "two_column", (True, False)),
    (["city", "age"], "single_column", (True, True)),  # the entry names another kind
    (["plan"], "single_column", (True, True)),
])
def test_check_user_override(columns, kind, expected):
    assert check_user_override(column_names=columns, constraint_kind=kind, user_overrides=OVERRIDES) == expected


def test_check_user_override_without_overrides():
    assert check_user_override(column_names=["a"], constraint_kind="single_column", user_overrides=[]) == (True, True)
    assert check_user_override(column_names=["a"], constraint_kind="single_column", user_overrides=None) == (True, True)


@pytest.mark.parametrize("overrides,error,text", [
    ({"columns": ["a"]}, TypeError, "must be a list"),
    (["a"], TypeError, "user_overrides[0] must be a map"),
    ([{"columns": "a"}], ValueError, "list of one or two column names"),
    ([{"columns": ["a", "b", "c"]}], ValueError, "list of one or two column names"),
    ([{"columns": ["a"], "learn_range": False}], ValueError, "unknown keys ['learn_range']"),
    ([{"columns": ["a"], "learn_range_constraint": "no"}], ValueError, "must be true or false"),
    ([{"columns": ["a"], "constraint_kind": "pair"}], ValueError, "'constraint_kind'] must be one of"),
])
def test_check_user_override_refuses_malformed_entries(overrides, error, text):
    with pytest.raises(error) as e:
        check_user_override(column_names=["a"], constraint_kind="single_column", user_overrides=overrides)
    assert text in str(e.value)


@pytest.mark.parametrize("modifier,counts,expected", [
    (1.0, {"x": 500}, 10),
    (2, {"x": 500}, 20),
    ({"x": 0.5, "y": 3}, {"x": 500}, 5),
    ({"y": 3}, {"x": 500}, 10),  # a column missing from the map is not scaled
    (None, {"x": 500}, 10),
    (0.01, {"x": 500}, 2),  # never fewer than two buckets
    (5, {"x": 30}, 30),  # no more buckets than distinct values
    (1, {}, 10),
])
def test_get_max_bins_for_column(modifier, counts, expected):
    assert get_max_bins_for_column("x", counts, modifier) == expected


@pytest.mark.parametrize("modifier", [0, -1, float("nan"), "2", True, {"x": 0}])
def test_get_max_bins_refuses_bad_modifier(modifier):
    with pytest.raises(ValueError, match="max_ranges_modifier must be a positive number"):
        get_max_bins_for_column("x", {"x": 100}, modifier)


@pytest.mark.parametrize("threshold,expected", [
    (0.01, ["1%", "99%"]),
    (0.05, ["5%", "95%"]),
    (0.005, ["0.5%", "99.5%"]),
    (0.07, ["7%", "93%"]),
    (0, []),
])
def test_get_tail_thresholds(threshold, expected):
    assert get_tail_thresholds(threshold) == expected


@pytest.mark.parametrize("threshold", [-0.01, 0.25, 0.5, float("nan")])
def test_get_tail_thresholds_refuses_out_of_range(threshold):
    with pytest.raises(ValueError, match="tail_discard_threshold must be at least 0 and below 0.25"):
        get_tail_thresholds(threshold)


def test_spark_summary_accepts_tail_names(spark):
    df = spark.createDataFrame([(float(i),) for i in range(200)], ["v"])
    names = get_tail_thresholds(0.005) + get_tail_thresholds(0.05)
    got = df.summary(names).toPandas()
    assert got["summary"].tolist() == names
    assert [float(v) for v in got["v"]] == [0.0, 198.0, 9.0, 189.0]


@pytest.mark.parametrize("lo,hi,bins", [(0, 100, 10), (-5.5, 7.25, 3), (3, 3, 4), (1e16, 1e16 + 2, 10), (0, 1e-300, 5)])
def test_equal_width_splits(lo, hi, bins):
    splits = equal_width_splits(lo, hi, bins)
    assert len(splits) >= 3 and all(math.isfinite(s) and type(s) is float for s in splits)
    assert all(a < b for a, b in zip(splits, splits[1:]))
    assert splits[0] <= lo and splits[-1] >= hi


@pytest.fixture(scope="module")
def frame(spark):
    nan = float("nan")
    rows = []
    for i in range(100):
        rows.append((
            float(i) if i < 98 else (None if i == 98 else nan),  # 0..97, a null and a NaN
            i % 4 if i % 10 else None,  # discrete, with nulls
            ["b", "a", "c", "a"][i % 4] if i < 96 else None,
            float(i) if i < 4 else None,  # values in 4 rows of 100: sparse
            "id{}".format(i),
        ))
    return spark.createDataFrame(rows, "x double, d long, c string, s double, id string")


def stats(frame, name, dtype, bins=10, tail=0.01, summary=None, skip=False):
    column = DataColumn(name, dtype)
    column.summary = summary
    column.skip_learning = skip
    column.compute_stats(frame, 100, bins, tail)
    return column


def test_continuous_column_splits_and_counts(frame):
    x = stats(frame, "x", CONT, bins=4)
    assert x.count == 98  # null and NaN are no values
    assert x.splits == [0.0, 24.25, 48.5, 72.75, 97.0]
    assert (x.sparse, x.is_integer, x.is_tails_discarded) == (False, False, False)
    assert x.value_counts.empty


def test_continuous_splits_from_summary_agree_with_spark(frame):
    summary = pd.Series({"count": 50.0, "min": 10.0, "max": 60.0})  # what a summary without NaN gives
    assert stats(frame, "x", CONT, bins=5, summary=summary).splits == [10.0, 20.0, 30.0, 40.0, 50.0, 60.0]
    with_nan = pd.Series({"count": 100.0, "min": 0.0, "max": float("nan")})  # Spark's summary of x
    assert stats(frame, "x", CONT, bins=4, summary=with_nan).splits == [0.0, 24.25, 48.5, 72.75, 97.0]


def test_bucketizer_puts_every_value_in_a_bucket(frame):
    from pyspark.ml.feature import Bucketizer

    x = stats(frame, "x", CONT, bins=4)
    out = Bucketizer(splits=x.splits, inputCol="x", outputCol="b", handleInvalid="keep").transform(frame)
    got = {r["x"]: r["b"] for r in out.select("x", "b").collect() if r["x"] is not None and r["x"] == r["x"]}
    assert got[0.0] == 0.0 and got[24.0] == 0.0 and got[25.0] == 1.0 and got[97.0] == 3.0
    assert set(got.values()) == {0.0, 1.0, 2.0, 3.0}


def test_tails_discarded_when_outer_buckets_hold_tails_only(frame):
    inside = pd.Series({"count": 98.0, "min": 0.0, "max": 97.0, "1%": 30.0, "99%": 70.0})
    assert stats(frame, "x", CONT, bins=4, summary=inside).is_tails_discarded is True
    outside = pd.Series({"count": 98.0, "min": 0.0, "max": 97.0, "1%": 1.0, "99%": 70.0})
    assert stats(frame, "x", CONT, bins=4, summary=outside).is_tails_discarded is False
    assert stats(frame, "x", CONT, bins=4, tail=0, summary=inside).is_tails_discarded is False


@pytest.mark.parametrize("name,dtype,expected,count", [
    ("d", DISC, [(1, 25), (3, 25), (0, 20), (2, 20)], 90),  # most frequent first, ties ascending
    ("c", CAT, [("a", 48), ("b", 24), ("c", 24)], 96),
])
def test_value_counts(frame, name, dtype, expected, count):
    column = stats(frame, name, dtype)
    assert list(column.value_counts.items()) == expected
    assert all(type(k) is type(expected[0][0]) for k in column.value_counts.index)
    assert column.count == count and column.splits is None and column.sparse is False
    assert column.is_integer is (name == "d")


def test_sparse_and_skipped_columns(frame):
    s = stats(frame, "s", CONT)
    assert (s.count, s.sparse) == (4, True)
    skipped = stats(frame, "id", CAT, skip=True)
    assert (skipped.count, skipped.sparse) == (100, False) and skipped.value_counts.empty


def test_infinite_values_are_refused(spark):
    df = spark.createDataFrame([(1.0,), (float("inf"),), (2.0,)], ["v"])
    with pytest.raises(ValueError, match="Column 'v' holds infinite values"):
        stats(df, "v", CONT)


def test_column_with_one_value_still_gets_buckets(spark):
    df = spark.createDataFrame([(7,)] * 5, "v int")
    v = stats(df, "v", CONT, bins=2)
    assert v.splits == [7.0, 7.5, 8.0] and v.is_integer is True


def test_stats_round_trip_through_json(frame):
    for name, dtype in [("x", CONT), ("d", DISC), ("c", CAT)]:
        column = stats(frame, name, dtype)
        text = json.dumps(column.to_json())
        back = DataColumn(name, dtype)
        back.from_json(json.loads(text))
        assert back.to_json() == column.to_json()
        assert list(back.value_counts.items()) == list(column.value_counts.items())


def test_grouped_value_counts_equal_each_columns_own_count(spark):
    from velk_tarpo_utils.drift.batch.constraints.column import grouped_value_counts

    rows = [("t{}".format(i % 5) if i % 9 else None, i % 4 - 1, i % 3 == 0,
             [0.0, -0.0, 2.5, float("nan"), None][i % 5]) for i in range(300)]
    df = spark.createDataFrame(rows, "`s.x` string, i int, b boolean, f double")
    names = ["s.x", "i", "b", "f"]
    grouped = grouped_value_counts(df, names + ["i"])
    assert list(grouped) == names
    for name in names:
        own, batched = DataColumn(name, ColumnType.CATEGORICAL), DataColumn(name, ColumnType.CATEGORICAL)
        own.compute_stats(df, 300, 10, 0.01)
        batched.compute_stats(df, 300, 10, 0.01, grouped=grouped[name])
        assert json.dumps(batched.to_json()) == json.dumps(own.to_json())
        assert own.count > 0
