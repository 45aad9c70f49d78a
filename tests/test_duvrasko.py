import copy
import json
import pickle

import numpy as np
import pandas as pd
import pytest

from velk_tarpo_utils.drift.batch.constraints import duvrasko
from velk_tarpo_utils.drift.batch.constraints.column import DataColumn
from velk_tarpo_utils.drift.batch.constraints.duvrasko import CatCatDistributionConstraint
from velk_tarpo_utils.drift.batch.constraints.ombrelo import DataConstraint
from velk_tarpo_utils.drift.batch.util.constants import ColumnType, ConstraintKind, ConstraintName
from velk_tarpo_utils.drift.batch.util.constraint_utils import get_constraint_id


def rows_of(cells):
    return [pair for pair, n in cells.items() for _ in range(n)]


def learn(spark, cells, schema="s string, t string"):
    """Learns from a Spark frame holding `cells` (pair -> row count); the column
    descriptions' value counts are those of the same rows."""
    rows = rows_of(cells)
    frame = spark.createDataFrame(rows, schema)
    source, target = DataColumn("s", ColumnType.CATEGORICAL), DataColumn("t", ColumnType.CATEGORICAL)
    source.value_counts = pd.Series([s for s, _ in rows], dtype=object).value_counts()
    target.value_counts = pd.Series([t for _, t in rows], dtype=object).value_counts()
    ctr = CatCatDistributionConstraint()
    ctr.learn_constraints(source_column=source, target_column=target, training_data=frame,
                          total_rows=frame.count())
    return ctr


def loaded(combinations, columns=("s", "t")):
    ctr = CatCatDistributionConstraint()
    ctr.from_json({"name": ConstraintName.CAT_CAT_DISTRIBUTION_CONSTRAINT.value, "id": "cc",
                   "kind": ConstraintKind.TWO_COLUMN.value, "columns": list(columns),
                   "content": {"source_column": columns[0], "target_column": columns[1],
                               "rare_combinations": combinations}})
    return ctr


def flags(ctr, payload, result_df=None):
    return ctr.check_violations(payload, result_df)[ctr.id].tolist()


def test_new_constraint():
    ctr = CatCatDistributionConstraint()
    assert isinstance(ctr, DataConstraint) and type(ctr).__module__ == duvrasko.__name__
    assert ctr.name is ConstraintName.CAT_CAT_DISTRIBUTION_CONSTRAINT and ctr.kind is ConstraintKind.TWO_COLUMN
    assert (ctr.source_column, ctr.target_column, ctr.rare_combinations) == (None, None, None)
    assert (ctr.content, ctr.constraint_learned) == ({}, False)


# 2000 rows. Expected counts (source x target, 0.02 x 2000 = 40):
#        t3  t2  t1
#   c    50  30  10
#   b    30  18   6
#   a    10   6   2
MAIN = {
    ("a", "t1"): 0, ("a", "t2"): 6, ("a", "t3"): 9, ("a", None): 185,
    ("b", "t2"): 17, ("b", "t3"): 583,
    ("c", "t1"): 150, ("c", "t2"): 500, ("c", "t3"): 350,
    (None, "t1"): 50, (None, "t2"): 77, (None, "t3"): 58, (None, None): 15,
}


def test_learn_rare_combinations(spark):
    ctr = learn(spark, MAIN)
    # b: t2 seen 17 < 18, t1 never seen (6); a: t3 seen 9 < 10, t2 seen as often
    # as expected (6), t1 expected exactly 2 (no candidate); c: t3 expected 50 > 40
    rare = [{"source_value": "b", "target_values": ["t2", "t1"]},
            {"source_value": "a", "target_values": ["t3"]}]
    assert ctr.constraint_learned is True
    assert ctr.content == {"source_column": "s", "target_column": "t", "rare_combinations": rare}
    assert list(ctr.content) == ["source_column", "target_column", "rare_combinations"]
    assert (ctr.source_column, ctr.target_column, ctr.columns) == ("s", "t", ["s", "t"])
    assert ctr.id == get_constraint_id(constraint_name=ConstraintName.CAT_CAT_DISTRIBUTION_CONSTRAINT,
                                       columns=["s", "t"])
    assert ctr.rare_combinations is None  # only loading fills it

    payload = pd.DataFrame({"s": ["b", "b", "b", "a", "a", "c", None],
                            "t": ["t1", "t2", "t3", "t3", "t2", "t1", "t1"]})
    assert flags(ctr, payload) == [True, True, False, True, False, False, False]


def test_learn_with_missing_values_and_upper_bound(spark):
    # 2000 rows, 0.02 x 2000 = 40. Source 1 never has a target, target "w" never
    # has a source. Expected: (1, x) = 40 (no candidate), (1, w) = 10, (2, x) = 16, (2, w) = 4.
    # Integer sources with missing values come back from Spark as floats (2.0),
    # which still count for the labels 2 of the value counts: (2, x) is not rare.
    ctr = learn(spark, {(1, None): 1000, (2, "x"): 400, (None, "x"): 400, (None, "w"): 200},
                schema="s long, t string")
    rare = [{"source_value": 1, "target_values": ["w"]}, {"source_value": 2, "target_values": ["w"]}]
    assert ctr.content["rare_combinations"] == rare
    assert type(ctr.content["rare_combinations"][0]["source_value"]) is int
    payload = pd.DataFrame({"s": [1.0, 2.0, np.nan, 1.0], "t": ["w", "w", "w", "x"]})
    assert flags(ctr, payload) == [True, True, False, False]


def test_learn_on_150_rows_finds_nothing(spark):
    # (a, x) is seen 2 times, expected 2.4 -> 2: no candidate, as every cell of a frame this small
    ctr = learn(spark, {("a", "x"): 2, ("a", "y"): 58, ("b", "x"): 58, ("b", "y"): 32})
    assert ctr.constraint_learned is False
    assert ctr.content == {"source_column": "s", "target_column": "t"}
    assert ctr.columns == ["s", "t"] and ctr.id is not None
    assert "rare_combinations" not in ctr.to_json()["content"]
    result = pd.DataFrame({ctr.id: [True, False]})
    ctr._check_violations(pd.DataFrame({"s": ["a", "a"], "t": ["x", "y"]}), result)
    assert result[ctr.id].tolist() == [True, False]  # no row marked, none cleared


COMBOS = [{"source_value": "a", "target_values": ["x", "y"]},
          {"source_value": 1, "target_values": [10, "ten"]}]


@pytest.mark.parametrize("s,t,flagged", [
    ("a", "x", True),
    ("a", "y", True),
    ("a", "z", False),   # source of a combination, target outside it
    ("b", "x", False),
    ("A", "x", False),
    (1, 10, True),
    (1.0, 10.0, True),   # Python equality, not text: 1.0 == 1
    (True, "ten", True),  # True == 1
    ("1", 10, False),
    (1, "10", False),
    (None, "x", False),
    (np.nan, 10, False),
    ("a", None, False),
])
def test_check_matches_stored_labels_as_they_are(s, t, flagged):
    payload = pd.DataFrame({"s": pd.Series([s], dtype=object), "t": pd.Series([t], dtype=object)})
    assert flags(loaded(COMBOS), payload) == [flagged]


@pytest.mark.parametrize("s,t,combos,expected", [
    ([1, 2, 1], [5, 5, 6], [{"source_value": 1, "target_values": [5]}], [True, False, False]),
    ([1.5, 2.5], ["u", "v"], [{"source_value": 2.5, "target_values": ["v"]}], [False, True]),
    ([True, False], [1, 1], [{"source_value": False, "target_values": [1]}], [False, True]),
    # one source value in two combinations: either list counts
    (["a", "a", "a"], ["x", "y", "z"], [{"source_value": "a", "target_values": ["x"]},
                                        {"source_value": "a", "target_values": ["y"]}], [True, True, False]),
    # a stored missing target matches a missing payload value, as isin does
    (["a", "a"], [np.nan, 1.0], [{"source_value": "a", "target_values": [float("nan")]}], [True, False]),
    # a missing stored source equals no payload value
    ([None, None], ["x", "x"], [{"source_value": None, "target_values": ["x"]}], [False, False]),
])
def test_check_typed_columns(s, t, combos, expected):
    assert flags(loaded(combos), pd.DataFrame({"s": s, "t": t})) == expected


def test_check_ors_into_the_result_by_row_label():
    ctr = loaded([{"source_value": "a", "target_values": ["x"]}])
    payload = pd.DataFrame({"s": ["a", "b", "a", "a"], "t": ["x", "x", "y", "x"]}, index=[5, 6, 7, 99])
    result = pd.DataFrame({ctr.id: [True, False, False, False]}, index=[6, 7, 5, 8])
    ctr._check_violations(payload, result)
    # 6 stays true though its row is fine; 5 is flagged; 8 has no payload row; 99 is ignored
    assert result[ctr.id].tolist() == [True, False, True, False]
    assert result[ctr.id].dtype == bool and list(result.index) == [6, 7, 5, 8]


def test_check_without_rare_combinations_marks_no_row():
    ctr = loaded([])
    del ctr.content["rare_combinations"]
    result = pd.DataFrame({ctr.id: [False, True]})
    ctr._check_violations(pd.DataFrame({"s": ["a", "a"], "t": ["x", "x"]}), result)
    assert result[ctr.id].tolist() == [False, True]


@pytest.mark.parametrize("missing", ["s", "t"])
def test_payload_without_a_column_fails_and_leaves_the_result(missing):
    ctr = loaded(COMBOS)
    payload = pd.DataFrame({"s": ["a"], "t": ["x"]}).drop(columns=[missing])
    result = pd.DataFrame({ctr.id: [False]})
    with pytest.raises(KeyError):
        ctr._check_violations(payload, result)
    assert result[ctr.id].tolist() == [False]


def test_check_under_copy_on_write():
    with pd.option_context("mode.copy_on_write", True):
        payload = pd.DataFrame({"s": ["a", "b"], "t": ["y", "y"]})
        assert flags(loaded(COMBOS), payload) == [True, False]


def test_to_json_and_json_round_trip(spark):
    ctr = learn(spark, MAIN)
    out = ctr.to_json()
    assert list(out) == ["name", "id", "kind", "columns", "content"]
    assert (out["name"], out["kind"]) == (ConstraintName.CAT_CAT_DISTRIBUTION_CONSTRAINT.value,
                                          ConstraintKind.TWO_COLUMN.value)
    assert out["content"] is ctr.content

    text = json.dumps(out)
    again = CatCatDistributionConstraint()
    again.from_json(json.loads(text))
    assert json.dumps(again.to_json()) == text
    assert again.constraint_learned is True
    assert (again.source_column, again.target_column) == ("s", "t")
    assert again.rare_combinations == ctr.content["rare_combinations"]
    payload = pd.DataFrame({"s": ["b", "a", "c"], "t": ["t1", "t1", "t1"]})
    assert flags(again, payload) == flags(ctr, payload) == [True, False, False]


def test_from_json_without_rare_combinations():
    ctr = CatCatDistributionConstraint()
    ctr.from_json({"name": "n", "id": "i", "kind": "k", "columns": ["s", "t"],
                   "content": {"source_column": "s", "target_column": "t"}})
    assert (ctr.source_column, ctr.target_column, ctr.rare_combinations) == ("s", "t", None)
    assert ctr.constraint_learned is True


@pytest.mark.parametrize("bad,error", [
    (None, TypeError),
    ([("id", "x")], TypeError),
    ("{}", TypeError),
    ({"id": "i", "columns": [], "content": ["not", "a", "map"]}, TypeError),
    ({"id": "i", "columns": []}, KeyError),
])
def test_from_json_rejects_bad_maps_before_any_change(bad, error):
    ctr = loaded(COMBOS)
    before = copy.deepcopy(vars(ctr))
    with pytest.raises(error):
        ctr.from_json(bad)
    assert vars(ctr) == before


def test_pickles_by_reference():
    ctr = loaded(COMBOS)
    for copied in (pickle.loads(pickle.dumps(ctr)), copy.deepcopy(ctr)):
        assert type(copied) is CatCatDistributionConstraint
        assert vars(copied) == vars(ctr)
        assert flags(copied, pd.DataFrame({"s": ["a"], "t": ["y"]})) == [True]
