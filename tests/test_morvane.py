import copy
import json
import logging
import math
import pickle

import pandas as pd
import pytest
from pyspark import cloudpickle

from velk_tarpo_utils.drift.batch.constraints import morvane
from velk_tarpo_utils.drift.batch.constraints.column import DataColumn
from velk_tarpo_utils.drift.batch.constraints.morvane import UnifiedConstraintLearner
from velk_tarpo_utils.drift.batch.util.constants import ColumnType

LOGGER = morvane.__name__
BOUNDS = [(0.0, 10.0), (10.0, 20.0), (20.0, 30.0)]
COLUMNS = ["c", "d", "x", "x_buckets"]


def num(name):
    return DataColumn(name, ColumnType.NUMERIC_CONTINUOUS)


def learner(columns=COLUMNS, bucket_columns=("x_buckets",), buckets=None, cat=("c",), kept=None,
            nums=("x",), pairs=(("c", "d"),)):
    return UnifiedConstraintLearner(
        columns=list(columns), bucket_columns=list(bucket_columns),
        buckets={"x": BOUNDS} if buckets is None else buckets, categorical_columns=list(cat),
        categorical_categories={"c": ["a", "b"]} if kept is None else kept,
        numerical_range_columns=[num(n) for n in nums], catcat_distribution_columns=list(pairs))


def kinds(partials):
    return [next(iter(p)) for p in partials]


def of_kind(partials, kind):
    return [p[kind] for p in partials if kind in p]


def pandas_trelvane(rows, columns, bucket_column):
    df = pd.DataFrame(rows, columns=columns)
    return df.groupby(bucket_column).size().reset_index(name="counts").to_json(orient="records")


# ---------------------------------------------------------------- the class

def test_constructor_stores_arguments_unchanged():
    args = [["c", "x_buckets"], ["x_buckets"], {"x": BOUNDS}, ["c"], {"c": ["a"]}, [num("x")], [("c", "c")]]
    for lrn in (UnifiedConstraintLearner(*args), UnifiedConstraintLearner(
            columns=args[0], bucket_columns=args[1], buckets=args[2], categorical_columns=args[3],
            categorical_categories=args[4], numerical_range_columns=args[5], catcat_distribution_columns=args[6])):
        attrs = ["columns", "bucket_columns", "buckets", "cat_columns", "categorical_categories",
                 "num_range_columns", "catcat_distribution_columns"]
        assert list(vars(lrn)) == attrs
        assert all(getattr(lrn, a) is v for a, v in zip(attrs, args))
    assert type(lrn).__module__ == LOGGER and type(lrn).__bases__ == (object,)


@pytest.mark.parametrize("args", [6, 8])
def test_constructor_wants_seven_arguments(args):
    with pytest.raises(TypeError):
        UnifiedConstraintLearner(*range(args))


@pytest.mark.parametrize("dumps,loads", [(pickle.dumps, pickle.loads), (cloudpickle.dumps, pickle.loads)])
def test_pickles_by_reference(dumps, loads):
    lrn = learner()
    blob = dumps(lrn)
    assert LOGGER.encode() in blob and b"UnifiedConstraintLearner" in blob
    copied = loads(blob)
    assert type(copied) is UnifiedConstraintLearner
    rows = [("a", 1, 5.0, 0.0), ("b", 2, 25.0, 2.0)]
    assert copied(rows) == lrn(rows)


# ---------------------------------------------------------------- partials

def test_partials_of_one_chunk():
    rows = [
        ("b", 1, 15.0, 1.0),
        ("a", 2, 5.0, 0.0),
        ("z", 1, 25.0, 2.0),
        ("a", None, 7.0, 0.0),
        (None, 1, 12.0, 1.0),
        ("a", 2, None, None),
        ("b", 2, 21.0, 2.0),
    ]
    got = learner()(rows)
    assert got == [
        {"trelvane": '[{"x_buckets":0.0,"counts":2},{"x_buckets":1.0,"counts":2},{"x_buckets":2.0,"counts":2}]'},
        {"sarvenko": {
            "source_column": "c",
            "ranges": {"b": [{"min": 10.0, "max": 20.0, "count": 1}, {"min": 20.0, "max": 30.0, "count": 1}],
                       "a": [{"min": 0.0, "max": 10.0, "count": 2}]},
            "target_column": "x",
            "is_integer": False}},
        {"duvrasko": {
            "source_column": "c", "target_column": "d",
            "src_unique_counts": {"a": 3, "b": 2, "z": 1},
            "trgt_unique_counts": {1: 3, 2: 3},
            "actual_joint_counts": {"a": {2: 2}, "b": {1: 1, 2: 1}, "z": {1: 1}},
            "row_count": 7}},
    ]
    assert got[0]["trelvane"] == pandas_trelvane(rows, COLUMNS, "x_buckets")
    s = got[1]["sarvenko"]
    assert list(s) == ["source_column", "ranges", "target_column", "is_integer"]
    assert list(s["ranges"]) == ["b", "a"]  # first occurrence in the chunk
    d = got[2]["duvrasko"]
    assert list(d) == ["source_column", "target_column", "src_unique_counts", "trgt_unique_counts",
                       "actual_joint_counts", "row_count"]


@pytest.mark.parametrize("values", [
    [3.0, 1.0, None, 1.0, float("nan"), 0.0],  # floats; None and NaN drop out
    [2, 0, 2, 1],                              # ints only: written as integers
    [2, None, 0],                              # ints with a missing value: decimal numbers
    [2, 1.0, 2],                               # mixed int and float
    [None, None],                              # no index at all: empty array
    [float("nan")],
    [4.0, 3.0, 1e17, 123456789012.0],         # indices without bounds are still reported
])
def test_trelvane_text_is_the_records_export(values):
    rows = [("a", 1, 1.0, v) for v in values]
    got = learner(kept={}, pairs=())(rows)
    assert got == [{"trelvane": pandas_trelvane(rows, COLUMNS, "x_buckets")}]


def test_trelvane_key_escaped_like_the_export():
    cols = ["é/x", "é/x_buckets"]
    rows = [(1.0, 0.0), (2.0, 0.0)]
    lrn = learner(columns=cols, bucket_columns=["é/x_buckets"], buckets={"é/x": BOUNDS}, cat=(), kept={},
                  nums=(), pairs=())
    assert lrn(rows) == [{"trelvane": pandas_trelvane(rows, cols, "é/x_buckets")}]


@pytest.mark.parametrize("n_rows,sizes", [(10000, [10000]), (10001, [10000, 1]), (25000, [10000, 10000, 5000])])
def test_chunks_of_ten_thousand_rows(n_rows, sizes, caplog):
    rows = (("a" if i % 2 else "b", i % 3, float(i % 30), float(i % 3)) for i in range(n_rows))
    with caplog.at_level(logging.INFO, logger=LOGGER):
        got = learner()(rows)
    assert kinds(got) == ["trelvane", "sarvenko", "duvrasko"] * len(sizes)
    assert [d["row_count"] for d in of_kind(got, "duvrasko")] == sizes
    counts = [sum(r["counts"] for r in json.loads(t)) for t in of_kind(got, "trelvane")]
    assert counts == sizes
    assert [r.getMessage() for r in caplog.records if r.getMessage().isdigit()] == [str(s) for s in sizes]


def test_empty_partition(caplog):
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        assert learner()(iter([])) == []
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [
        ("INFO", "We are in partition function"), ("DEBUG", "Columns: ['c', 'd', 'x', 'x_buckets']")]


def test_log_lines_of_a_chunk(caplog):
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        learner(nums=("x", "y"))([("a", 1, 1.0, 0.0)])
    lines = [(r.levelname, r.getMessage().rsplit(", 20", 1)[0]) for r in caplog.records]
    assert lines == [
        ("INFO", "We are in partition function"),
        ("DEBUG", "Columns: ['c', 'd', 'x', 'x_buckets']"),
        ("INFO", "1"),
        ("INFO", "Numeric Range Constraints: Start"),
        ("INFO", "Numeric Range Constraints: Complete"),
        ("INFO", "Categorical-Numeric Range Constraints: Start"),
        ("DEBUG", "y_buckets not found in ['x_buckets']"),
        ("INFO", "Categorical-Numeric Range Constraints: Complete"),
        ("INFO", "Categorical-Categorical Distribution Constraints: Start"),
        ("INFO", "Categorical-Categorical Distribution Constraints: Complete"),
    ]
    stamp = caplog.records[3].getMessage().split(", ", 1)[1]
    assert stamp.endswith(".") and "T" in stamp and "+" not in stamp


def test_no_log_message_built_when_disabled(caplog):
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        learner()([("a", 1, 1.0, 0.0)])
    assert caplog.records == []


@pytest.mark.parametrize("kept", [{}, {"c": []}, {"other": ["a"]}])
def test_without_kept_categories_only_bucket_counts(kept):
    got = learner(kept=kept, pairs=())([("a", 1, 1.0, 0.0)] * 3)
    assert kinds(got) == ["trelvane"]


def test_kept_categories_absent_or_without_index():
    lrn = learner(kept={"c": ["a", "b"]})
    got = of_kind(lrn([("z", 1, 1.0, 0.0), ("y", 2, 2.0, 0.0)]), "sarvenko")
    assert got == [{"source_column": "c", "ranges": {}, "target_column": "x"}]  # no "is_integer"
    got = of_kind(lrn([("a", 1, None, None), ("z", 1, 1.0, 0.0)]), "sarvenko")
    assert got[0]["ranges"] == {"a": []}


def test_partial_order_across_columns():
    cols = ["c", "e", "x", "y", "x_buckets", "y_buckets"]
    lrn = UnifiedConstraintLearner(
        columns=cols, bucket_columns=["y_buckets", "x_buckets"], buckets={"x": BOUNDS, "y": BOUNDS},
        categorical_columns=["e", "c"], categorical_categories={"c": ["a"], "e": ["k"]},
        numerical_range_columns=[num("x"), num("y")], catcat_distribution_columns=[("e", "c"), ("c", "e")])
    got = lrn([("a", "k", 1.0, 2.0, 0.0, 0.0)])
    summary = [(k, v if k == "trelvane" else (v["source_column"], v["target_column"])) for p in got
               for k, v in p.items()]
    assert summary == [
        ("trelvane", '[{"y_buckets":0.0,"counts":1}]'), ("trelvane", '[{"x_buckets":0.0,"counts":1}]'),
        ("sarvenko", ("e", "x")), ("sarvenko", ("e", "y")), ("sarvenko", ("c", "x")), ("sarvenko", ("c", "y")),
        ("duvrasko", ("e", "c")), ("duvrasko", ("c", "e")),
    ]


def test_missing_values_are_counted_nowhere_but_in_row_count():
    rows = [("a", None, 1.0, 0.0), (None, 1, 1.0, float("nan")), (float("nan"), 2, None, None), ("a", 1, 1.0, 0.0)]
    got = learner()(rows)
    assert json.loads(got[0]["trelvane"]) == [{"x_buckets": 0.0, "counts": 2}]
    assert got[1]["sarvenko"]["ranges"] == {"a": [{"min": 0.0, "max": 10.0, "count": 2}]}
    assert got[2]["duvrasko"] == {
        "source_column": "c", "target_column": "d", "src_unique_counts": {"a": 2},
        "trgt_unique_counts": {1: 2, 2: 1}, "actual_joint_counts": {"a": {1: 1}}, "row_count": 4}


def test_source_value_without_target_has_an_empty_map():
    d = learner()([("a", None, 1.0, 0.0), ("b", 1, 1.0, 0.0)])[2]["duvrasko"]
    assert d["actual_joint_counts"] == {"a": {}, "b": {1: 1}}


def test_value_counts_ascending_and_joint_counts_highest_first():
    rows = [("b", "y", 1.0, 0.0), ("b", "x", 1.0, 0.0), ("b", "x", 1.0, 0.0), ("a", "z", 1.0, 0.0),
            ("a", "y", 1.0, 0.0), ("a", "x", 1.0, 0.0), ("a", "y", 1.0, 0.0)]
    d = learner()(rows)[2]["duvrasko"]
    assert list(d["src_unique_counts"].items()) == [("a", 4), ("b", 3)]
    assert list(d["trgt_unique_counts"].items()) == [("x", 3), ("y", 3), ("z", 1)]
    assert [list(v.items()) for v in d["actual_joint_counts"].values()] == [
        [("y", 2), ("z", 1), ("x", 1)], [("x", 2), ("y", 1)]]  # ties keep their first occurrence


def test_categories_meet_by_python_equality():
    rows = [(1, True, 1.0, 0.0), (1.0, 1, 1.0, 1.0), (True, 2.0, 1.0, 0.0), (2, 2, 1.0, 0.0)]
    got = learner(kept={"c": [1.0]})(rows)
    assert got[1]["sarvenko"]["ranges"] == {"1": [{"min": 0.0, "max": 10.0, "count": 2},
                                                  {"min": 10.0, "max": 20.0, "count": 1}]}
    d = got[2]["duvrasko"]
    assert d["src_unique_counts"] == {1: 3, 2: 1} and type(next(iter(d["src_unique_counts"]))) is int
    assert d["trgt_unique_counts"] == {True: 2, 2.0: 2}
    assert d["actual_joint_counts"] == {1: {True: 2, 2.0: 1}, 2: {2: 1}}


# ---------------------------------------------------------------- mended faults

@pytest.mark.parametrize("index", [3.0, 7.0, -1.0])
def test_index_without_bounds_counted_in_no_range(index):
    rows = [("a", 1, float("nan"), index), ("a", 1, 1.0, 0.0), ("b", 1, float("nan"), index)]
    got = learner()(rows)
    assert got[0]["trelvane"] == pandas_trelvane(rows, COLUMNS, "x_buckets")  # still reported
    assert got[1]["sarvenko"]["ranges"] == {"a": [{"min": 0.0, "max": 10.0, "count": 1}], "b": []}


def test_keys_and_is_integer_do_not_depend_on_chunking():
    # the second chunk holds a missing value in both integer columns
    cols = ["c", "d", "n", "n_buckets"]
    lrn = learner(columns=cols, bucket_columns=["n_buckets"], buckets={"n": BOUNDS}, kept={"c": [7]},
                  nums=("n",))
    rows = [(7, 1, 5, 0.0)] * 10000 + [(7, 1, 5, 0.0), (None, 1, None, None)]
    ranges = of_kind(lrn(rows), "sarvenko")
    assert [list(r["ranges"]) for r in ranges] == [["7"], ["7"]]
    assert [r["is_integer"] for r in ranges] == [True, True]


@pytest.mark.parametrize("values,expected", [
    ([5, 7, None, float("nan")], True),
    ([5, 7.0], False),
    ([5.0, 7.0], False),
    ([True, 1], False),
    ([None, None], False),  # no present value: not an integer column
])
def test_is_integer_of_present_values(values, expected):
    rows = [("a", 1, v, 0.0) for v in values]
    assert learner()(rows)[1]["sarvenko"]["is_integer"] is expected


# ---------------------------------------------------------------- bad input

@pytest.mark.parametrize("lrn,rows,error", [
    (learner(), [("a", 1, 1.0)], ValueError),
    (learner(), [("a", 1, 1.0, 0.0, 9)], ValueError),
    (learner(), [("a", 1, 1.0, "0")], TypeError),
    (learner(), [("a", 1, 1.0, True)], TypeError),
    (learner(columns=["c", "d", "x"]), [("a", 1, 1.0)], KeyError),
    (learner(pairs=[("c", "d", "x")]), [("a", 1, 1.0, 0.0)], ValueError),
    (learner(buckets={}), [("a", 1, 1.0, 0.0)], KeyError),
    (learner(), [("a", 1, 1.0, 0.0), 5], TypeError),
])
def test_bad_input_fails_clearly(lrn, rows, error):
    with pytest.raises(error):
        lrn(rows)


def test_object_unchanged_by_calls():
    lrn = learner(kept={"c": ["a", "b"]})
    before = copy.deepcopy({k: v for k, v in vars(lrn).items() if k != "num_range_columns"})
    for _ in range(2):
        lrn([("a", 1, 1.0, 0.0), ("b", None, 15.0, 1.0)])
    assert {k: v for k, v in vars(lrn).items() if k != "num_range_columns"} == before


# ---------------------------------------------------------------- through Spark

@pytest.fixture(scope="module")
def spark_run(spark):
    from pyspark.ml.feature import Bucketizer

    data = [("a" if i % 3 else "b", i % 4 if i % 5 else None,
             None if i % 11 == 0 else (float(i % 30) if i % 7 else float("nan"))) for i in range(60)]
    df = spark.createDataFrame(data, "c string, d long, x double")
    df = Bucketizer(splits=[0.0, 10.0, 20.0, 30.0], inputCol="x", outputCol="x_buckets",
                    handleInvalid="keep").transform(df)
    lrn = UnifiedConstraintLearner(
        columns=COLUMNS, bucket_columns=["x_buckets"], buckets={"x": BOUNDS}, categorical_columns=["c", "d"],
        categorical_categories={"c": ["a", "b"], "d": [0, 1, 2, 3]}, numerical_range_columns=[num("x")],
        catcat_distribution_columns=[("c", "d")])
    selected = df.select(lrn.columns)
    collected = selected.rdd.mapPartitions(lrn).collect()
    partitions = selected.rdd.glom().collect()
    return lrn, collected, partitions


def test_spark_partials_equal_direct_calls(spark_run):
    lrn, collected, partitions = spark_run
    assert len(partitions) == 2 and all(partitions)
    assert collected == [p for rows in partitions for p in lrn(rows)]
    assert len(of_kind(collected, "trelvane")) == 2
    # the not-a-number bucket (index 3.0) is reported, and the integer column keeps integer keys
    assert any(r["x_buckets"] == 3.0 for t in of_kind(collected, "trelvane") for r in json.loads(t))
    d_ranges = [s["ranges"] for s in of_kind(collected, "sarvenko") if s["source_column"] == "d"]
    assert {k for r in d_ranges for k in r} == {"0", "1", "2", "3"}
