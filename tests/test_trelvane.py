import json
import math
import pickle

import numpy as np
import pandas as pd
import pytest

from velk_tarpo_utils.drift.batch.constraints import trelvane
from velk_tarpo_utils.drift.batch.constraints.column import DataColumn
from velk_tarpo_utils.drift.batch.constraints.ombrelo import DataConstraint
from velk_tarpo_utils.drift.batch.constraints.trelvane import NumericRangeConstraint
from velk_tarpo_utils.drift.batch.util.constants import ColumnType, ConstraintKind, ConstraintName
from velk_tarpo_utils.drift.batch.util.constraint_utils import get_constraint_id

SPLITS = [0.0, 10.0, 20.0, 30.0, 40.0]
NAN = float("nan")


def bucketed(spark, values, splits=SPLITS):
    from pyspark.ml.feature import Bucketizer

    frame = spark.createDataFrame([(v,) for v in values], "x double")
    return Bucketizer(splits=splits, inputCol="x", outputCol="x_buckets", handleInvalid="keep").transform(frame)


def column(splits=SPLITS):
    col = DataColumn("x", ColumnType.NUMERIC_CONTINUOUS)
    col.splits = splits
    return col


def stored(ranges, column_name="x"):
    c = NumericRangeConstraint()
    c.from_json({"name": "n", "id": "c1", "kind": "k", "columns": [column_name], "content": {"ranges": ranges}})
    return c


def flags(constraint, values, **frame_kwargs):
    payload = pd.DataFrame({"x": pd.Series(values, **frame_kwargs)})
    return constraint.check_violations(payload)[constraint.id].tolist()


@pytest.fixture(scope="module")
def learned(spark):
    # bucket 0: five values, bucket 1: none, bucket 2: two, bucket 3: two; two
    # missing values and one value that is not a number (its own extra bucket)
    values = [1.0, 2.0, 3.0, 4.0, 5.0, 20.0, 25.0, 30.0, 35.0, None, None, NAN]
    c = NumericRangeConstraint()
    c.learn_constraints(column(np.array(SPLITS)), bucketed(spark, values))
    return c


def test_new_constraint():
    c = NumericRangeConstraint()
    assert isinstance(c, DataConstraint)
    assert type(c).__module__ == trelvane.__name__ and type(c).__qualname__ == "NumericRangeConstraint"
    assert c.name is ConstraintName.TRELVANE and c.kind is ConstraintKind.SINGLE_COLUMN
    assert c.content == {} and c.constraint_learned is False


def test_learning_counts_rows_per_bucket(learned):
    assert learned.columns == ["x"]
    assert learned.id == get_constraint_id(constraint_name=ConstraintName.TRELVANE, columns=["x"])
    assert learned.constraint_learned is True
    # missing and not-a-number values count nowhere; keys are plain numbers in order
    ranges = learned.content["ranges"]
    assert list(ranges.items()) == [(0.0, 5), (20.0, 2), (30.0, 2)]
    assert all(type(k) is float and type(v) is int for k, v in ranges.items())
    assert list(learned.content) == ["ranges"]


@pytest.mark.parametrize("values", [[None, None], [NAN, None, NAN]])
def test_learning_without_any_bucketed_value_stays_unlearned(spark, values):
    c = NumericRangeConstraint()
    c.learn_constraints(column=column(), training_data=bucketed(spark, values))
    assert c.columns == ["x"] and c.id is not None
    assert c.constraint_learned is False and c.content == {}


def test_learning_without_bucket_column_fails(spark):
    frame = spark.createDataFrame([(1.0,)], "x double")
    c = NumericRangeConstraint()
    with pytest.raises(Exception, match="x_buckets"):
        c.learn_constraints(column(), frame)
    assert c.constraint_learned is False


# Limits: a merged range [lo, hi] is widened by 5 % of its width on each side.
@pytest.mark.parametrize("ranges,values,expected", [
    # integer texts, width 10: [0, 30] -> [-1.5, 31.5]
    ({"0": 5, "10": 3, "20": 4}, [-1.5, -1.6, 31.5, 31.6, 15, NAN], [False, True, False, True, False, True]),
    # "0.0" is no integer text: decimal keys, width 12.5: [0, 37.5] -> [-1.875, 39.375]
    ({"0.0": 1, "12.5": 1, "25.0": 1}, [39.375, 39.4, -1.875, -1.9], [False, True, False, True]),
    # integer reading fails at "12.5": both read as decimals, [0, 25] -> [-1.25, 26.25]
    ({"0": 1, "12.5": 1}, [26.25, 26.3], [False, True]),
    # decimal keys held in memory, width 0.5: [0.5, 2.0] -> [0.425, 2.075]
    ({0.5: 1, 1.0: 1, 1.5: 1}, [0.425, 0.42, 2.075, 2.08], [False, True, False, True]),
    # whole decimals read as integers: [10, 30] -> [9, 31]
    ({10.0: 1, 20.0: 1}, [9, 8.9, 31, 31.1], [False, True, False, True]),
    # an empty bucket between keys: width 10, [0, 20] -> [-1, 21] and [30, 40] -> [29.5, 40.5]
    ({0: 5, 10: 3, 30: 2}, [21, 25, 29.5, 40.5, 41], [False, True, False, False, True]),
    # [0, 20] and [50, 60] stay apart: [-1, 21] and [49.5, 60.5]
    ({0: 5, 10: 3, 50: 4}, [21, 30, 49.5, 60.5, 61], [False, True, False, False, True]),
    # a merged range holding at most 0.5 % of the rows is dropped
    ({0: 1000, 10: 1000, 500: 1}, [5, 505], [False, True]),
    # no range survives: every row is flagged
    ({0: 0, 10: 0}, [5, NAN], [True, True]),
    ({}, [5], [True]),
    # a single key is the range [k, k]
    ({"7": 3}, [7, 7.0001, 6.9], [False, True, True]),
    ({7.5: 3}, [7.5, 7.6], [False, True]),
])
def test_check(ranges, values, expected):
    assert flags(stored(ranges), values) == expected


def test_check_sorts_keys_numerically():
    original = {5: 1, 10: 1, 20: 1}  # width 5: [5, 15] -> [4.5, 15.5], [20, 25] -> [19.75, 25.25]
    text_sorted = dict(sorted(json.loads(json.dumps(original)).items()))
    assert list(text_sorted) == ["10", "20", "5"]
    probes = [4.5, 4.4, 15.5, 17, 19.75, 25.25, 25.3]
    expected = [False, True, False, True, False, False, True]
    assert flags(stored(original), probes) == flags(stored(text_sorted), probes) == expected


@pytest.mark.parametrize("series", [
    pd.Series([-5, 5, 100], dtype="int64"),
    pd.Series([-5, 5, 100, None], dtype="float64"),
    pd.Series([-5, 5, 100, None], dtype="Int64"),
    pd.Series([-5, 5.0, 100, None], dtype=object),
    pd.Series(np.array([-5.0, 0.0, 5.0, 0.0, 100.0, 0.0])[::2]),  # strided values
])
def test_check_payload_types(series):
    c = stored({0: 1, 10: 1})  # [0, 20] -> [-1, 21]
    result = c.check_violations(pd.DataFrame({"x": series}))
    assert result[c.id].tolist() == [True, False, True, True][:len(series)]


def test_check_matches_rows_by_label_and_negates():
    c = stored({0: 1, 10: 1})
    payload = pd.DataFrame({"x": [5.0, 50.0]}, index=[11, 10])
    result = pd.DataFrame({"c1": [False, False, False, True]}, index=[10, 11, 12, 13])
    c._check_violations(payload, result)
    # each row ends NOT(entry OR in range); rows without a payload row are negated too
    assert result["c1"].to_dict() == {10: True, 11: False, 12: True, 13: False}


@pytest.mark.parametrize("dtype", [bool, object])
def test_check_negates_entries_on_the_payload_index(dtype):
    c = stored({0: 1, 10: 1})
    payload = pd.DataFrame({"x": [5.0, 50.0, NAN, 5.0]})
    result = pd.DataFrame({"c1": pd.Series([True, True, False, False], dtype=dtype)})
    c._check_violations(payload, result)
    assert result["c1"].tolist() == [False, False, True, False]


def edited(constraint, ranges):
    constraint.content["ranges"] = ranges
    return constraint


@pytest.mark.parametrize("constraint,error", [
    (stored({0: 1, 10: 1}, column_name="other"), KeyError),
    (stored({}, column_name="other"), KeyError),
    (edited(stored({"0": 1}), {"0": 1, "ten": 1}), ValueError),  # changed after loading
])
def test_check_errors_leave_result_untouched(constraint, error):
    payload = pd.DataFrame({"x": [5.0]})
    result = pd.DataFrame({constraint.id: [False]})
    with pytest.raises(error):
        constraint._check_violations(payload, result)
    assert result[constraint.id].tolist() == [False]


def test_check_without_ranges_entry():
    c = NumericRangeConstraint()
    with pytest.raises(KeyError, match="ranges"):  # refused when loaded
        c.from_json({"name": "n", "id": "c1", "kind": "k", "columns": ["x"], "content": {}})
    c = edited(stored({"0": 1}), None)
    del c.content["ranges"]
    with pytest.raises(KeyError):
        c.check_violations(pd.DataFrame({"x": [1.0]}))


def test_json_round_trip(learned):
    j = learned.to_json()
    assert list(j) == ["name", "id", "kind", "columns", "content"]
    assert j["name"] == ConstraintName.TRELVANE.value and j["kind"] == ConstraintKind.SINGLE_COLUMN.value
    assert j["columns"] is learned.columns and j["content"] is learned.content

    back = NumericRangeConstraint()
    back.from_json(json.loads(json.dumps(j)))
    assert back.constraint_learned is True and back.id == learned.id
    assert back.content == {"ranges": {"0.0": 5, "20.0": 2, "30.0": 2}}  # keys became texts
    assert back.to_json() == json.loads(json.dumps(j))

    # width 10: [0, 10] -> [-0.5, 10.5] and [20, 40] -> [19, 41]
    probes = [-0.6, -0.5, 5, 10.5, 15, 19, 41, 41.1, NAN, math.inf]
    expected = [True, False, False, False, True, False, False, True, True, True]
    assert flags(back, probes) == flags(learned, probes) == expected


def test_pickles_by_reference(learned):
    copy = pickle.loads(pickle.dumps(learned))
    assert type(copy) is NumericRangeConstraint
    assert vars(copy) == vars(learned)
    assert flags(copy, [5, 45]) == [False, True]
