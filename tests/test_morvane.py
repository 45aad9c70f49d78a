import copy
import json
import logging
import math
import pickle

import pandas as pd
import pytest
from pyspark import cloudpickle

from velk_tarpo_utils.drift.batch.constraints import morvane
from velk_tarpo_utils.drift.batch.constraints.duvrasko import CatCatDistributionConstraint
from velk_tarpo_utils.drift.batch.constraints.sarvenko import CategoricalNumericRangeConstraint
from velk_tarpo_utils.drift.batch.constraints.trelvane import NumericRangeConstraint
from velk_tarpo_utils.drift.batch.constraints.vistarel import CategoricalDistributionConstraint
from velk_tarpo_utils.drift.batch.constraints.column import DataColumn
from velk_tarpo_utils.drift.batch.constraints.morvane import UnifiedConstraintLearner
from velk_tarpo_utils.drift.batch.util.constants import ColumnType, ConstraintName
from velk_tarpo_utils.drift.batch.util.constraint_utils import get_constraint_id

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
    ([None, None], None),  # no present value: the chunk reports no flag
])
def test_is_integer_of_present_values(values, expected):
    rows = [("a", 1, v, 0.0) for v in values]
    assert learner()(rows)[1]["sarvenko"].get("is_integer") is expected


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

    # "a" only ever meets odd values of d: (a, 0) and (a, 2) are rare combinations
    data = [("a" if i % 2 else "b", i % 4 if i % 5 else None,
             None if i % 11 == 0 else (float(i % 30) if i % 7 else float("nan"))) for i in range(400)]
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



# ---------------------------------------------------------------- combined partitions

def mixed_partition(seed, n_rows):
    """Rows of (c, d, f, x, n, x_buckets, n_buckets) over several chunks: an integer
    category column that misses values in some chunks only, 0.0 and -0.0 as one
    float category, bucket indices without bounds or without value, and an
    integer numeric column that is missing in a whole chunk."""
    import random

    rnd = random.Random(seed)
    rows = []
    for i in range(n_rows):
        c = rnd.choice(["a", "b", "b", "c", "z", None])
        d = rnd.choice([0, 1, 2, 3]) if c != "a" else rnd.choice([1, 3])
        if (i // 10000) % 2 and rnd.random() < 0.05:
            d = None
        f = rnd.choice([0.0, -0.0, 1.5, 2.5, float("nan")])
        x = rnd.uniform(0, 30)
        x_buckets = rnd.choice([float(int(x // 10)), float(int(x // 10)), 3.0, None, float("nan")])
        n = None if (seed + i // 10000) % 3 == 0 else rnd.randint(0, 29)
        n_buckets = None if n is None else n // 10
        rows.append((c, d, f, x, n, x_buckets, n_buckets))
    return rows


def combined_learner():
    return UnifiedConstraintLearner(
        columns=["c", "d", "f", "x", "n", "x_buckets", "n_buckets"], bucket_columns=["x_buckets", "n_buckets"],
        buckets={"x": BOUNDS, "n": BOUNDS}, categorical_columns=["c", "d", "f"],
        categorical_categories={"c": ["a", "b", "c"], "d": [0, 1, 2, 3], "f": [0.0, 1.5]},
        numerical_range_columns=[num("x"), num("n")],
        catcat_distribution_columns=[("c", "d"), ("d", "c"), ("c", "f"), ("f", "d")])


def merged(lrn, result):
    out = (lrn.get_trelvanes(result=result, buckets=lrn.buckets) + lrn.get_sarvenkos(result=result)
           + lrn.get_duvraskos(result=result))
    return [json.dumps(c.to_json()) for c in out]


@pytest.mark.parametrize("seed,sizes", [(1, [25000, 12000]), (2, [30001]), (3, [9000, 20000, 0, 10000])])
def test_combined_partitions_give_the_same_constraints(seed, sizes):
    lrn = combined_learner()
    partitions = [mixed_partition(seed * 10 + i, n) for i, n in enumerate(sizes)]
    per_chunk = [p for rows in partitions for p in lrn(rows)]
    combined = [p for rows in partitions for p in morvane.PartitionCombiner(lrn)(iter(rows))]
    # one set of partials per non-empty partition
    assert len(combined) == len(lrn(partitions[0][:1])) * sum(1 for rows in partitions if rows)
    constraints = merged(lrn, per_chunk)
    assert constraints == merged(lrn, combined)
    assert any('"rare_combinations"' in c for c in constraints)


def test_combiner_pickles_and_logs_like_the_partition_function(caplog):
    lrn = learner()
    combiner = cloudpickle.loads(cloudpickle.dumps(morvane.PartitionCombiner(lrn)))
    assert type(combiner) is morvane.PartitionCombiner and combiner.learner.columns == lrn.columns
    rows = [("a", 1, 5.0, 0.0), ("b", 2, 25.0, 2.0)]
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        partials = combiner(iter(rows))
        combined_log = [r.getMessage() for r in caplog.records]
        caplog.clear()
        assert partials == lrn(rows)
    assert [m[:40] for m in combined_log] == [r.getMessage()[:40] for r in caplog.records]
    assert combiner(iter([])) == []


# ---------------------------------------------------------------- driver-side merges

MERGER = UnifiedConstraintLearner(*[None] * 7)


def messages(caplog):
    return [r.getMessage().rsplit(", 20", 1)[0] for r in caplog.records if r.name == LOGGER]


def check_learned(ctr, cls, name, columns):
    assert type(ctr) is cls and ctr.name is name and ctr.constraint_learned is True
    assert ctr.columns == columns
    assert ctr.id == get_constraint_id(constraint_name=name, columns=columns)
    json.dumps(ctr.to_json())


def trelvane(column, *records):
    return {"trelvane": json.dumps([{column: index, "counts": n} for index, n in records])}


def test_get_trelvanes_sums_chunks(caplog):
    buckets = {"x": list(BOUNDS), "y": [(0, 5)], "z": [(0, 5)]}
    result = [
        trelvane("x_buckets", (0.0, 5), (2.0, 3)),
        {"sarvenko": {"source_column": "c", "ranges": {}, "target_column": "x"}},
        trelvane("x_buckets", (1.0, 1), (2.0, 4), (3.0, 8)),  # index 3: values that are not numbers
        trelvane("w_buckets", (0.0, 2)),
        trelvane("z_buckets", (1.0, 2), (-1.0, 2)),  # only indices without bounds
        {"trelvane": "[]"},
        {"trelvane": ""},
    ]
    with caplog.at_level(logging.INFO, logger=LOGGER):
        got = MERGER.get_trelvanes(result=result, buckets=buckets)
    assert len(got) == 1  # y and z have no counted bucket
    check_learned(got[0], NumericRangeConstraint, ConstraintName.TRELVANE, ["x"])
    assert list(got[0].content["ranges"].items()) == [(0.0, 5), (10.0, 1), (20.0, 7)]
    assert messages(caplog) == ["Processing results for numeric range constraints: Start",
                                "Processing constraint for column: x",
                                "Processing results for numeric range constraints: Complete"]


def test_get_trelvanes_keeps_bounds_as_given_and_buckets_order():
    buckets = {"y": [(0, 5), (5, 10)], "x": list(BOUNDS)}
    got = MERGER.get_trelvanes([trelvane("x_buckets", (2.0, 1)), trelvane("y_buckets", (1, 3))], buckets)
    assert [c.columns for c in got] == [["y"], ["x"]]
    assert [list(c.content["ranges"].items()) for c in got] == [[(5, 3)], [(20.0, 1)]]
    assert type(next(iter(got[0].content["ranges"]))) is int


def test_get_trelvanes_without_buckets(caplog):
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert MERGER.get_trelvanes([trelvane("x_buckets", (0.0, 1))], {}) == []
    assert len(messages(caplog)) == 2


def test_get_vistarel(caplog):
    a, b, e = DataColumn("a", ColumnType.CATEGORICAL), DataColumn("b", ColumnType.NUMERIC_DISCRETE), \
        DataColumn("e", ColumnType.CATEGORICAL)
    a.value_counts = pd.Series([5, 3, 2], index=pd.Index(["y", "x", 1], dtype=object))
    b.value_counts = pd.Series([4, 1], index=pd.Index([1, "1"], dtype=object))
    with caplog.at_level(logging.INFO, logger=LOGGER):
        got = MERGER.get_vistarel(categorical_columns=[a, b, e, a])
    for ctr, name in zip(got, "abea"):
        check_learned(ctr, CategoricalDistributionConstraint, ConstraintName.VISTAREL, [name])
    assert [list(c.content["frequency_distribution"].items()) for c in got] == [
        [("y", 5), ("x", 3), ("1", 2)], [("1", 1)], [], [("y", 5), ("x", 3), ("1", 2)]]
    assert messages(caplog)[0] == "Adding categorical distribution constraints: Start"
    assert messages(caplog)[1:-1] == ["Processing constraint for column: {}".format(n) for n in "abea"]
    assert MERGER.get_vistarel([]) == []


def test_get_vistarel_matches_the_kinds_own_learning():
    # 1, 1.0 and True are one category of the counts taken as a map
    col = DataColumn("c", ColumnType.CATEGORICAL)
    col.value_counts = pd.Series([6, 4, 3, 2], index=pd.Index([1, 1.0, True, "a"], dtype=object))
    own = CategoricalDistributionConstraint()
    own.learn_constraints(col, None)
    merged = MERGER.get_vistarel([col])[0]
    assert list(merged.content["frequency_distribution"].items()) == [("1", 3), ("a", 2)]
    assert own.content == merged.content


def sarvenko(ranges, source="c", target="x", **flag):
    return {"sarvenko": dict({"source_column": source, "ranges": ranges, "target_column": target}, **flag)}


def spans(maps):
    return [(m["min"], m["max"], m["count"]) for m in maps]


@pytest.mark.parametrize("ranges,is_integer,expected", [
    ([(0, 10, 5), (12, 20, 5), (50, 60, 1000)], False, [(0, 20, 10), (50, 60, 1000)]),
    ([(50, 60, 1), (0, 30, 1), (5, 6, 1), (33, 40, 1)], False, [(0, 40, 3), (50, 60, 1)]),
    ([(0, 10, 1), (13, 23, 1)], True, [(0, 23, 2)]),
    ([(0, 10, 1), (13, 23, 1)], False, [(0, 10, 1), (13, 23, 1)]),
    ([(0, 1, 1), (2, 3, 1)], True, [(0, 3, 2)]),
    ([(1, 5, 10), (6, 10, 10)], True, [(1, 10, 20)]),
    ([(1, 5, 10), (6, 10, 10)], False, [(1, 5, 10), (6, 10, 10)]),
    ([(0, 10, 995), (100, 110, 5)], False, [(0, 10, 995)]),
    ([(0, 10, 994), (100, 110, 6)], False, [(0, 10, 994), (100, 110, 6)]),
    ([(0, 10, 398), (100, 110, 2)], False, [(0, 10, 398)]),
    ([(0, 10, 397), (100, 110, 3)], False, [(0, 10, 397), (100, 110, 3)]),
    ([(0, 10, 0)], False, []),
    ([], True, []),
    ([(0.0, 10.0, 1), (0, 10.0, 2), (20.0, 30.0, 3)], False, [(0.0, 10.0, 3), (20.0, 30.0, 3)]),
])
def test_get_sarvenkos_merges_each_category(ranges, is_integer, expected):
    maps = [{"min": lo, "max": hi, "count": n} for lo, hi, n in ranges]
    got = MERGER.get_sarvenkos(result=[sarvenko({"k": maps}, is_integer=is_integer)])
    assert spans(got[0].content["ranges"]["k"]) == expected


def test_get_sarvenkos_groups_pools_and_builds(caplog):
    first = {"min": 0.0, "max": 10.0, "count": 400, "extra": 1}
    result = [
        sarvenko({}, target="y"),  # chunk without kept category: no flag yet
        sarvenko({"b": [first]}, is_integer=True),
        {"duvrasko": {}},
        {"sarvenko": None},
        {"sarvenko": {}},
        sarvenko({"a": [{"min": 20.0, "max": 30.0, "count": 10}]}, target="y", is_integer=True),
        sarvenko({"a": [{"min": 500.0, "max": 510.0, "count": 1}],
                  "b": [{"min": 0.0, "max": 10.0, "count": 600}, {"min": 50.0, "max": 60.0, "count": 5}]},
                 is_integer=False),
        sarvenko({"c": []}, source="x", target="c", is_integer=True),
    ]
    before = copy.deepcopy(result)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        got = MERGER.get_sarvenkos(result)
    assert result == before
    assert [(c.source_column, c.target_column) for c in got] == [("c", "y"), ("c", "x"), ("x", "c")]
    for ctr in got:
        check_learned(ctr, CategoricalNumericRangeConstraint, ConstraintName.CAT_NUM_RANGE_CONSTRAINT,
                      [ctr.source_column, ctr.target_column])
        assert list(ctr.content) == ["source_column", "target_column", "ranges"]
    assert got[0].content["ranges"] == {"a": [{"min": 20.0, "max": 30.0, "count": 10}]}
    # [0, 10] pooled to 400 + 600; [50, 60] holds 5 of 1005 rows, not above 5.025: dropped
    ranges = got[1].content["ranges"]
    assert list(ranges) == ["b", "a"]
    assert ranges["b"] == [{"min": 0.0, "max": 10.0, "count": 1000}]
    assert list(ranges["b"][0]) == ["min", "max", "count"] and ranges["b"][0] is not first
    assert ranges["a"] == [{"min": 500.0, "max": 510.0, "count": 1}]
    assert got[2].content["ranges"] == {"c": []}
    assert messages(caplog) == [
        "Processing results for categorical-numeric range constraints: Start",
        "Processing constraint for columns: c, y",
        "Processing constraint for columns: c, x",
        "Processing constraint for columns: x, c",
        "Processing results for categorical-numeric range constraints: Complete"]


def test_get_sarvenkos_takes_the_first_flag():
    wide = [{"min": 0, "max": 10, "count": 5}, {"min": 12, "max": 20, "count": 5}]  # threshold 2 or 2.0
    narrow = [{"min": 0, "max": 10, "count": 5}, {"min": 13, "max": 20.5, "count": 5}]  # 2.05 -> 3 if integer
    for flags, merged in [((True, False), 1), ((False, True), 2)]:
        result = [sarvenko({}), sarvenko({"k": narrow}, is_integer=flags[0]), sarvenko({}, is_integer=flags[1])]
        assert len(MERGER.get_sarvenkos(result)[0].content["ranges"]["k"]) == merged
    assert len(MERGER.get_sarvenkos([sarvenko({"k": wide}, is_integer=False)])[0].content["ranges"]["k"]) == 1


@pytest.mark.parametrize("result", [[], [trelvane("x_buckets", (0.0, 1))], [{"sarvenko": {}}]])
def test_get_sarvenkos_without_partials(result, caplog):
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert MERGER.get_sarvenkos(result=result) == []
    assert len(messages(caplog)) == 2


@pytest.mark.parametrize("result,error", [
    ([sarvenko({"k": [{"min": 0, "max": 1}]})], KeyError),
    ([{"sarvenko": {"source_column": "c", "target_column": "x"}}], KeyError),
    ([sarvenko([("k", [])])], AttributeError),
    ([5], AttributeError),
])
def test_get_sarvenkos_bad_partials(result, error):
    with pytest.raises(error):
        MERGER.get_sarvenkos(result)


def duvrasko(src, trgt, joint, rows, source="s", target="t"):
    return {"duvrasko": {"source_column": source, "target_column": target, "src_unique_counts": src,
                         "trgt_unique_counts": trgt, "actual_joint_counts": joint, "row_count": rows}}


def pair_with(rows, n_source, n_target, observed):
    """A source value "a" and a target value "x" counted n_source and n_target times
    in `rows` rows, seen together `observed` times."""
    return duvrasko({"a": n_source, "b": rows - n_source}, {"x": n_target, "y": rows - n_target},
                    {"a": {"x": observed} if observed else {}, "b": {"y": 1}}, rows)


def rare(constraints):
    return [[(r["source_value"], r["target_values"]) for r in c.content["rare_combinations"]] for c in constraints]


@pytest.mark.parametrize("rows,n_source,n_target,observed,expected", [
    (200, 80, 80, 0, [[("a", ["x"])]]),
    (200, 80, 80, 2, [[("a", ["x"])]]),
    (200, 80, 80, 3, []),           # expected count 3, not rare when seen 3 times
    (199, 80, 80, 0, []),           # upper threshold 3
    (490, 140, 140, 3, []),         # 3.9999999999999996 truncates to 3
    (490, 140, 140, 2, [[("a", ["x"])]]),
    (260, 100, 130, 0, []),         # expected 5 is not below the upper threshold 5
    (260, 100, 104, 0, [[("a", ["x"])]]),
])
def test_get_duvraskos_thresholds(rows, n_source, n_target, observed, expected):
    assert rare(MERGER.get_duvraskos(result=[pair_with(rows, n_source, n_target, observed)])) == expected


def test_get_duvraskos_merges_pairs(caplog):
    result = [
        duvrasko({"a": 60}, {"x": 80}, {"a": {}}, 100),
        duvrasko({"a": 60}, {"x": 80}, {"a": {"x": 60}}, 100, source="t", target="s"),  # reverse pair
        {"trelvane": "[]"},
        {"duvrasko": {}},
        duvrasko({"b": 140, "a": 20}, {"y": 100, "x": 0}, {"b": {"y": 100}, "a": {"x": 2}}, 160),
        duvrasko({}, {}, {}, 40, source="u", target="v"),
    ]
    with caplog.at_level(logging.INFO, logger=LOGGER):
        got = MERGER.get_duvraskos(result)
    # merged: N 260, a 80, b 140, x 80, y 100; E(a, x) = 2, E(a, y) = 3, E(b, x) = 4, E(b, y) = 5
    # upper 5; a never meets y, b never meets x
    assert len(got) == 1
    ctr = got[0]
    check_learned(ctr, CatCatDistributionConstraint, ConstraintName.CAT_CAT_DISTRIBUTION_CONSTRAINT, ["s", "t"])
    assert (ctr.source_column, ctr.target_column) == ("s", "t")
    assert list(ctr.content) == ["source_column", "target_column", "rare_combinations"]
    assert sorted(rare(got)[0]) == [("a", ["y"]), ("b", ["x"])]
    assert messages(caplog) == [
        "Processing results for categorical-categorical distribution constraints: Start",
        "Processing constraint for columns: s, t",
        "Processing results for categorical-categorical distribution constraints: Complete"]


def test_get_duvraskos_orders_constraints_and_targets():
    def part(source, target):
        return duvrasko({"a": 200, "b": 800}, {10: 200, 9: 200, 1: 600}, {"a": {1: 200}, "b": {10: 200}}, 1000,
                        source=source, target=target)
    got = MERGER.get_duvraskos([part("q", "r"), pair_with(200, 80, 80, 3), part("p", "o")])
    assert [c.columns for c in got] == [["q", "r"], ["p", "o"]]
    assert rare(got)[0] == [("a", [9, 10]), ("b", [9])]


def test_get_duvraskos_without_partials(caplog):
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert MERGER.get_duvraskos([{"duvrasko": None}, trelvane("x_buckets", (0.0, 1))]) == []
    assert len(messages(caplog)) == 2


@pytest.mark.parametrize("result,error", [
    ([{"duvrasko": {"source_column": "s"}}], KeyError),
    ([duvrasko({"a": 1}, {"x": 1}, {"c": {}}, 1)], KeyError),
    ([duvrasko({"a": 1}, {"x": 1}, {}, 0)], ZeroDivisionError),
    ([duvrasko([("a", 1)], {"x": 1}, {}, 1)], TypeError),
    ([pair_with(200, 80, 80, 0), duvrasko({"a": 1}, [], {}, 1)], TypeError),
    ([duvrasko({"a": 200, "b": 800}, {"x": 200, 9: 200, 1: 600}, {"a": {1: 200}}, 1000)], TypeError),
])
def test_get_duvraskos_bad_partials(result, error):
    with pytest.raises(error):
        MERGER.get_duvraskos(result)


def test_spark_partials_become_working_constraints(spark_run):
    lrn, collected, _ = spark_run
    c = DataColumn("c", ColumnType.CATEGORICAL)
    c.value_counts = pd.Series([200, 200], index=["a", "b"])
    constraints = (lrn.get_vistarel(categorical_columns=[c])
                   + lrn.get_trelvanes(result=collected, buckets=lrn.buckets)
                   + lrn.get_sarvenkos(result=collected) + lrn.get_duvraskos(result=collected))
    assert [type(k) for k in constraints] == [
        CategoricalDistributionConstraint, NumericRangeConstraint, CategoricalNumericRangeConstraint,
        CategoricalNumericRangeConstraint, CatCatDistributionConstraint]
    assert list(constraints[1].content["ranges"]) == [0.0, 10.0, 20.0]
    assert set(constraints[3].content["ranges"]) == {"0", "1", "2", "3"}
    assert sorted(rare(constraints[4:])[0]) == [("a", [0, 2]), ("b", [1, 3])]
    payload = pd.DataFrame({"c": ["a", "a", "b", "z"], "d": [1, 0, 2, 1], "x": [5.0, 15.0, 25.0, 500.0]})
    flagged = {}
    for k in constraints:
        json.dumps(k.to_json())
        flagged[type(k).__name__ + str(k.columns)] = k.check_violations(payload)[k.id].tolist()
    assert flagged["CategoricalDistributionConstraint['c']"] == [False, False, False, True]
    assert flagged["NumericRangeConstraint['x']"] == [False, False, False, True]
    assert flagged["CatCatDistributionConstraint['c', 'd']"] == [False, True, False, False]


def test_catnum_flag_does_not_depend_on_partition_order():
    # integer target: the threshold 2.05 rounds up to 3 and joins 0-10 with 13-20.5
    lrn = learner(buckets={"x": [(0, 10), (13, 20.5)]}, kept={"c": ["a"]})
    without_values = [("a", 1, None, None)] * 3
    with_values = [("a", 1, 5, 0.0), ("a", 1, 15, 1.0)]
    merged = []
    for partitions in ([without_values, with_values], [with_values, without_values],
                       [with_values[:1], without_values, with_values[1:]]):
        result = [p for rows in partitions for p in lrn(rows)]
        merged.append(spans(MERGER.get_sarvenkos(result)[0].content["ranges"]["a"]))
    assert merged == [[(0, 20.5, 2)]] * 3
