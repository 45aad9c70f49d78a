import json
import pickle

import numpy as np
import pandas as pd
import pytest

from velk_tarpo_utils.drift.batch.constraints import sarvenko
from velk_tarpo_utils.drift.batch.constraints.column import DataColumn
from velk_tarpo_utils.drift.batch.constraints.ombrelo import DataConstraint
from velk_tarpo_utils.drift.batch.constraints.sarvenko import CategoricalNumericRangeConstraint
from velk_tarpo_utils.drift.batch.util.constants import ColumnType, ConstraintKind, ConstraintName
from velk_tarpo_utils.drift.batch.util.constraint_utils import get_constraint_id

SPLITS = [0.0, 10.0, 20.0, 30.0, 40.0]
NAN = float("nan")


def bucketed(spark, rows, splits=SPLITS, schema="c string, x double"):
    from pyspark.ml.feature import Bucketizer

    frame = spark.createDataFrame(rows, schema)
    return Bucketizer(splits=splits, inputCol="x", outputCol="x_buckets", handleInvalid="keep").transform(frame)


def source(value_counts, count):
    col = DataColumn("c", ColumnType.CATEGORICAL)
    col.value_counts = pd.Series(value_counts)
    col.count = count
    return col


def target(splits=SPLITS, is_integer=False, is_tails_discarded=False):
    col = DataColumn("x", ColumnType.NUMERIC_CONTINUOUS)
    col.splits = splits
    col.is_integer = is_integer
    col.is_tails_discarded = is_tails_discarded
    return col


def rows(category, *values):
    return [(category, v) for v in values]


def spans(constraint):
    return {k: [(r["min"], r["max"], r["count"]) for r in v] for k, v in constraint.content["ranges"].items()}


def stored(ranges, columns=("c", "x")):
    c = CategoricalNumericRangeConstraint()
    c.from_json({"name": "n", "id": "c1", "kind": "k", "columns": list(columns),
                 "content": {"source_column": columns[0], "target_column": columns[1], "ranges": ranges}})
    return c


def r(lo, hi, n=1):
    return {"min": lo, "max": hi, "count": n}


@pytest.fixture(scope="module")
def learned(spark):
    data = (
        rows("a", 1.0, 2.0, 3.0, 4.0, 5.0, 11.0, 12.0, 13.0, 31.0, 32.0)  # buckets 0, 1, 3
        + rows("b", 25.0, 25.0)
        + rows("c", 15.0, NAN)  # the NaN row counts in no range
        + rows("n", NAN, None)  # no value in a real bucket: no key
        + rows("z", 5.0)  # infrequent
        + rows(None, 5.0)
    )
    # 0.02 x 100 = 2.0 rows make a category frequent; value_counts order is not key order
    src = source({"b": 2, "a": 10, "c": 2, "n": 2, "z": 1}, count=100)
    c = CategoricalNumericRangeConstraint()
    c.learn_constraints(source_column=src, target_column=target(), training_data=bucketed(spark, data), total_rows=None)
    return c


def test_new_constraint():
    c = CategoricalNumericRangeConstraint()
    assert isinstance(c, DataConstraint)
    assert type(c).__module__ == sarvenko.__name__
    assert type(c).__qualname__ == "CategoricalNumericRangeConstraint"
    assert c.name is ConstraintName.CAT_NUM_RANGE_CONSTRAINT and c.kind is ConstraintKind.TWO_COLUMN
    assert (c.source_column, c.target_column, c.content, c.constraint_learned) == (None, None, {}, False)


def test_learning(learned):
    assert (learned.source_column, learned.target_column, learned.columns) == ("c", "x", ["c", "x"])
    assert learned.id == get_constraint_id(constraint_name=ConstraintName.CAT_NUM_RANGE_CONSTRAINT, columns=["c", "x"])
    assert learned.constraint_learned is True
    assert list(learned.content) == ["source_column", "target_column", "ranges"]
    assert list(learned.content["ranges"]) == ["a", "b", "c"]
    assert spans(learned) == {
        "a": [(0.0, 20.0, 8), (30.0, 40.0, 2)],
        "b": [(20.0, 30.0, 2)],
        "c": [(10.0, 20.0, 1)],
    }


def test_no_frequent_category_stays_unlearned(spark):
    c = CategoricalNumericRangeConstraint()
    c.learn_constraints(source({"a": 19, "b": 19}, count=1000), target(), bucketed(spark, rows("a", 1.0)), 5)
    assert c.columns == ["c", "x"] and c.id is not None
    assert c.content == {"source_column": "c", "target_column": "x"}
    assert c.constraint_learned is False


@pytest.mark.parametrize("data,tgt,expected", [
    # rows in buckets 0, 1 and 3; with integer bounds the gap of 3 is within ceil(2.5)
    (rows("a", 1.0, 15.0, 24.0), target([0.0, 10.0, 20.0, 23.0, 25.0], is_integer=True), {"a": [(0.0, 25.0, 3)]}),
    (rows("a", 1.0, 15.0, 24.0), target([0.0, 10.0, 20.0, 23.0, 25.0]), {"a": [(0.0, 20.0, 2), (23.0, 25.0, 1)]}),
    # tails: the lowest and highest occurring indices go, across categories
    (rows("a", 15.0) + rows("b", 5.0, 15.0, 25.0, 35.0), target(is_tails_discarded=True),
     {"a": [(10.0, 20.0, 1)], "b": [(10.0, 30.0, 2)]}),
    (rows("a", 15.0, 25.0, 35.0), target(is_tails_discarded=True), {"a": [(20.0, 30.0, 1)]}),
    (rows("a", 15.0, 16.0) + rows("b", 12.0), target(is_tails_discarded=True), {}),
    # tails with a NaN: its extra index is the highest one; the last real
    # bucket then has no bounds left and counts in no range
    (rows("a", 5.0, 15.0, 35.0, NAN) + rows("b", 35.0), target(is_tails_discarded=True), {"a": [(10.0, 20.0, 1)]}),
])
def test_learning_cases(spark, data, tgt, expected):
    counts = pd.Series([row[0] for row in data]).value_counts().sort_index()
    c = CategoricalNumericRangeConstraint()
    c.learn_constraints(source(counts, len(data)), tgt, bucketed(spark, data, splits=tgt.splits), None)
    assert c.constraint_learned is True
    assert spans(c) == expected


def test_learning_integer_categories(spark):
    data = [(i % 3, float(i)) for i in range(30)]
    src = source(pd.Series([10, 10, 10], index=np.array([2, 0, 1])), 30)
    c = CategoricalNumericRangeConstraint()
    c.learn_constraints(src, target(), bucketed(spark, data, schema="c long, x double"), None)
    assert spans(c) == {"0": [(0.0, 30.0, 10)], "1": [(0.0, 30.0, 10)], "2": [(0.0, 30.0, 10)]}


# Limits: [0, 20] -> [-1, 21], [30, 40] -> [29.5, 40.5].
RANGES = {"a": [r(0, 20), r(30, 40)], "b": [], "7": [r(0, 20)]}


@pytest.mark.parametrize("src,tgt,flagged", [
    ("a", 10.0, False),
    ("a", -1.0, False),
    ("a", 21.0, False),
    ("a", 21.1, True),
    ("a", 25.0, True),
    ("a", 29.5, False),
    ("a", NAN, True),
    ("b", 5.0, True),  # a key without ranges flags every row of its category
    ("z", 1000.0, False),  # no stored key: never flagged
    (None, 1000.0, False),
    ("A", 25.0, False),
    (7, 25.0, True),  # compared by text: 7 -> "7"
    ("7.0", 25.0, False),
])
def test_check(src, tgt, flagged):
    c = stored(RANGES)
    payload = pd.DataFrame({"c": pd.Series([src], dtype=object), "x": [tgt]})
    assert c.check_violations(payload)[c.id].tolist() == [flagged]


@pytest.mark.parametrize("keys,source_values,expected", [
    # integer keys: a whole float (an integer column with a missing value) matches
    (["3", "7"], pd.Series([3, 7, 4]), [True, True, False]),
    (["3", "7"], pd.Series([3.0, 7.0, np.nan]), [True, True, False]),
    (["3", "7"], pd.Series([3.5, -0.0, 7.0]), [False, False, True]),
    # keys that are not all integer texts: plain text comparison
    (["3", "x"], pd.Series([3.0, 3], dtype=object), [False, True]),
    (["3.0", "nan"], pd.Series([3.0, np.nan]), [True, True]),
    (["True"], pd.Series([True, False]), [True, False]),
])
def test_check_key_matching(keys, source_values, expected):
    c = stored({k: [r(100, 100)] for k in keys})
    payload = pd.DataFrame({"c": source_values, "x": 0.0})
    assert c.check_violations(payload)[c.id].tolist() == expected


def test_check_ors_into_result_by_label():
    c = stored({"a": [r(0, 20)]})
    payload = pd.DataFrame({"c": ["a", "a", "b"], "x": [50.0, 5.0, 50.0]}, index=[12, 11, 10])
    result = pd.DataFrame({"c1": [True, False, False, False]}, index=[10, 11, 12, 13])
    c._check_violations(payload, result)
    assert result["c1"].to_dict() == {10: True, 11: False, 12: True, 13: False}


@pytest.mark.parametrize("dtype", [bool, object])
def test_check_keeps_true_entries_on_the_payload_index(dtype):
    c = stored({"a": [r(0, 20)]})
    payload = pd.DataFrame({"c": ["a", "a", "b", "a"], "x": [50.0, 5.0, 50.0, 5.0]})
    result = pd.DataFrame({"c1": pd.Series([False, True, False, False], dtype=dtype)})
    c._check_violations(payload, result)
    assert result["c1"].tolist() == [True, True, False, False]


def test_check_without_keys_marks_nothing():
    c = stored({})
    result = pd.DataFrame({"c1": [False, True]})
    c._check_violations(pd.DataFrame({"c": ["a", "b"], "x": [1.0, 2.0]}), result)
    assert result["c1"].tolist() == [False, True]


@pytest.mark.parametrize("ranges,columns,error", [
    (RANGES, ("other", "x"), KeyError),
    (RANGES, ("c", "other"), KeyError),
    ({}, ("c", "other"), KeyError),
])
def test_check_errors_leave_result_untouched(ranges, columns, error):
    c = stored(ranges, columns)
    result = pd.DataFrame({"c1": [False]})
    with pytest.raises(error):
        c._check_violations(pd.DataFrame({"c": ["a"], "x": [50.0]}), result)
    assert result["c1"].tolist() == [False]


def test_check_without_ranges_entry():
    c = CategoricalNumericRangeConstraint()
    with pytest.raises(KeyError, match="source_column"):  # refused when loaded
        c.from_json({"name": "n", "id": "c1", "kind": "k", "columns": ["c", "x"], "content": {}})
    assert (c.source_column, c.target_column, c.constraint_learned) == (None, None, False)
    c = stored({"a": [r(0, 20)]})
    del c.content["ranges"]
    with pytest.raises(KeyError):
        c.check_violations(pd.DataFrame({"c": ["a"], "x": [1.0]}))


def test_json_round_trip(learned):
    j = learned.to_json()
    assert list(j) == ["name", "id", "kind", "columns", "content"]
    assert j["name"] == ConstraintName.CAT_NUM_RANGE_CONSTRAINT.value
    assert j["kind"] == ConstraintKind.TWO_COLUMN.value
    assert j["content"] is learned.content

    text = json.loads(json.dumps(j))
    back = CategoricalNumericRangeConstraint()
    back.from_json(text)
    assert back.to_json() == j and back.constraint_learned is True

    payload = pd.DataFrame({"c": ["a", "a", "b", "c", "z"], "x": [25.0, 35.0, 5.0, 15.0, 99.0]})
    expected = [True, False, True, False, False]
    assert back.check_violations(payload)[back.id].tolist() == expected
    assert learned.check_violations(payload)[learned.id].tolist() == expected


def test_to_json_takes_columns_from_the_content():
    c = stored({"a": [r(0, 20)]})
    c.from_json({"name": "n", "id": "c1", "kind": "k", "columns": ["p", "q"],
                 "content": {"source_column": "c", "target_column": "x", "ranges": {"a": [r(0, 20)]}}})
    assert c.to_json()["columns"] == ["c", "x"] and c.columns == ["p", "q"]
    with pytest.raises(KeyError):  # the check reads the restored columns
        c.check_violations(pd.DataFrame({"c": ["a"], "x": [1.0]}))


def test_pickles_by_reference(learned):
    copy = pickle.loads(pickle.dumps(learned))
    assert type(copy) is CategoricalNumericRangeConstraint and vars(copy) == vars(learned)
    payload = pd.DataFrame({"c": ["a", "a"], "x": [25.0, 5.0]})
    assert copy.check_violations(payload)[copy.id].tolist() == [True, False]
