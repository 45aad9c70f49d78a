import json

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings, strategies as st

import service.core.constraints.pemzarel as pemzarel
from service.core.constraints.column import DataColumn
from service.core.constraints.constants import ConstraintKind, ConstraintName
from service.core.constraints.pemzarel import NumericDistributionConstraint
from service.core.constraints.util import is_distribution_outlier


@pytest.fixture(scope="module")
def learned(german):
    c = NumericDistributionConstraint()
    c.learn_constraints(DataColumn(german["age"]), german)
    return c


def restored(constraint):
    c = NumericDistributionConstraint()
    c.from_json(json.loads(json.dumps(constraint.to_json())))
    return c


def payload(ages, ids=None, index=None):
    ids = list(range(len(ages))) if ids is None else ids
    return pd.DataFrame({"scoring_id": ids, "age": ages}, index=index)


def test_learns_from_real_data_and_round_trips(learned):
    assert learned.constraint_learned
    assert (learned.name, learned.kind, learned.columns) == (ConstraintName.PEMZAREL, ConstraintKind.SINGLE_COLUMN,
                                                            ["age"])
    assert learned.content == {"distribution": learned.distribution}
    low, high = learned.distribution["interval"]
    assert 10 < low < 25 and 65 < high < 100
    json_map = learned.to_json()
    assert list(json_map) == ["name", "id", "kind", "columns", "content"]
    back = restored(learned)
    assert back.to_json() == json.loads(json.dumps(json_map))
    assert (back.id, back.distribution, back.constraint_learned) == (learned.id, learned.distribution, True)


def test_marks_outliers_by_scoring_id(learned):
    pay = payload([35, 150, None, 30, 5], ids=["a", "b", "c", "d", "e"])
    result = pd.DataFrame({"scoring_id": ["b", "x", "b", "e", "a"], "keep": 1})
    info = restored(learned).check_violations(pay, result)
    assert info == {learned.id: {
        "name": "numeric_distribution_constraint", "code": "ZEVDD9002E", "parameters": ["age"],
        "columns": ["age"], "message": "The age feature value falls outside of the training data distribution."}}
    assert result[learned.id].fillna(0).tolist() == [1, 0, 1, 1, 0]
    assert result["keep"].tolist() == [1] * 5
    assert pay["age"].tolist()[:2] == [35, 150]


def test_duplicate_index_labels_lose_no_outlier(learned):
    # both rows carry label 7; only the second is an outlier
    pay = payload([35.0, 150.0], ids=[1, 2], index=[7, 7])
    result = pd.DataFrame({"scoring_id": [1, 2]})
    assert learned.check_violations(pay, result)
    assert result[learned.id].fillna(0).tolist() == [0, 1]


def test_no_outlier_leaves_the_result_alone(learned):
    result = pd.DataFrame({"scoring_id": [0, 1]})
    assert learned.check_violations(payload([30, 40]), result) == {}
    assert list(result.columns) == ["scoring_id"]
    assert learned.check_violations(payload([None, None]), result) == {}


def test_restored_constraint_checks_with_the_stored_description(learned):
    c = restored(learned)
    c.distribution = {"name": "norm", "parameters": [0, 1], "interval": [-1, 1]}
    assert c.check_violations(payload([40]), pd.DataFrame({"scoring_id": [0]})) == {}
    other = NumericDistributionConstraint()
    other.content = {"distribution": {"interval": [0, 1]}}
    other.columns = ["age"]
    c.from_json(other.to_json())
    assert (c.id, c.distribution) == (other.id, {"interval": [0, 1]})
    assert c.check_violations(payload([40]), pd.DataFrame({"scoring_id": [0]}))


def test_all_missing_column_learns_nothing():
    c = NumericDistributionConstraint()
    frame = pd.DataFrame({"v": [None, None]}, dtype="float64")
    c.learn_constraints(DataColumn(frame["v"]), frame)
    assert (c.columns, c.content, c.distribution, c.constraint_learned) == (["v"], {}, {}, False)
    assert c.to_json()["content"] == {}


@pytest.mark.parametrize("fit, learned_flag, content", [
    (None, False, {}),
    ({}, True, {"distribution": {}}),
])
def test_only_none_means_nothing_fits(monkeypatch, german, fit, learned_flag, content):
    monkeypatch.setattr(pemzarel, "get_best_distribution", lambda values: fit)
    c = NumericDistributionConstraint()
    c.learn_constraints(DataColumn(german["age"]), german)
    assert (c.distribution, c.constraint_learned, c.content) == (fit, learned_flag, content)


@pytest.mark.parametrize("fit, column", [
    (None, "duration"),         # the new column has no fit
    ({"interval": [0, 1]}, "empty"),  # the new column has no value
])
def test_relearning_without_a_fit_leaves_the_constraint_as_it_was(monkeypatch, german, learned, fit, column):
    c = restored(learned)
    before = dict(vars(c))
    monkeypatch.setattr(pemzarel, "get_best_distribution", lambda values: fit)
    frame = german.assign(empty=np.nan)
    c.learn_constraints(DataColumn(frame[column]), frame)
    assert vars(c) == before
    # it still checks the column it was learned from, with that column's fit
    pay = payload([150])
    assert c.check_violations(pay, pd.DataFrame({"scoring_id": [0]}))[c.id]["columns"] == ["age"]


def test_relearning_with_a_fit_moves_to_the_new_column(german, learned):
    c = restored(learned)
    c.learn_constraints(DataColumn(german["duration"]), german)
    assert c.columns == ["duration"] and c.content == {"distribution": c.distribution}
    assert c.distribution != learned.distribution


@pytest.mark.parametrize("ages", [
    pd.Series([30, 150], dtype="Int64"),
    pd.Series([30.0, 150.0], dtype="float32"),
    pd.Series([30, 150], dtype="uint8"),
    pd.Series([30, 150], dtype=object),
])
def test_payload_dtypes(learned, ages):
    result = pd.DataFrame({"scoring_id": [0, 1]})
    assert learned.check_violations(payload(ages), result)
    assert result[learned.id].fillna(0).tolist() == [0, 1]


@pytest.mark.parametrize("ages", [
    pd.Series(["thirty"]),
    pd.Series(pd.to_datetime(["2020-01-01"])),
])
def test_values_that_are_no_numbers_raise(learned, ages):
    result = pd.DataFrame({"scoring_id": [0]})
    with pytest.raises(TypeError, match="number"):
        learned.check_violations(payload(ages), result)
    assert list(result.columns) == ["scoring_id"]


def test_check_errors(learned):
    with pytest.raises(TypeError, match="payload"):
        learned.check_violations({"age": [150], "scoring_id": [0]}, pd.DataFrame({"scoring_id": [0]}))
    with pytest.raises(TypeError, match="result_df"):
        learned.check_violations(payload([150]), {"scoring_id": [0]})
    with pytest.raises(IndexError):
        NumericDistributionConstraint().check_violations(payload([1]), pd.DataFrame({"scoring_id": [0]}))
    with pytest.raises(KeyError):
        learned.check_violations(payload([150]), pd.DataFrame({"id": [0]}))
    doubled = pd.concat([payload([150]), payload([150])], axis=1)
    with pytest.raises(ValueError, match="several columns labelled 'age'"):
        learned.check_violations(doubled, pd.DataFrame({"scoring_id": [0]}))


def test_unhashable_scoring_ids_are_matched(learned):
    pay = payload([150, 30], ids=[[1], "b"])
    result = pd.DataFrame({"scoring_id": pd.Series([[1], "b", [2]], dtype=object)})
    assert learned.check_violations(pay, result)
    assert result[learned.id].fillna(0).tolist() == [1, 0, 0]


def pandas_twin(c, payload, result):
    """The check written the plain pandas way: the test per value, isin on the ids."""
    prepared = payload.dropna(subset=c.columns)
    flags = np.array([is_distribution_outlier(v, c.content["distribution"]) for v in prepared[c.columns[0]]],
                     dtype=bool)
    ids = prepared["scoring_id"][flags]
    if len(ids):
        result.loc[result["scoring_id"].isin(ids), c.id] = 1
        return c.get_violation_info("ZEVDD9002E", c.columns)
    return {}


ID_VALUES = st.one_of(st.integers(0, 6), st.sampled_from(["a", "b", "c"]))


@settings(max_examples=150, deadline=None)
@given(rows=st.lists(st.tuples(st.one_of(st.none(), st.floats(-5, 15)), ID_VALUES), min_size=1, max_size=30),
       result_ids=st.lists(ID_VALUES, min_size=1, max_size=30), text_ids=st.booleans(), labels=st.booleans())
def test_matches_the_pandas_twin(rows, result_ids, text_ids, labels):
    c = NumericDistributionConstraint()
    c.from_json({"id": "n-1", "kind": "single_column", "columns": ["v"], "content": {"distribution": {
        "interval": [0.0, 10.0]}}})
    ids = [str(r[1]) if text_ids else r[1] for r in rows]
    pay = pd.DataFrame({"scoring_id": pd.Series(ids, dtype=object).infer_objects(), "v": [r[0] for r in rows]},
                       index=[i % 2 for i in range(len(rows))] if labels else None)
    native = pd.DataFrame({"scoring_id": pd.Series(result_ids, dtype=object).infer_objects()})
    twin = native.copy()
    assert c.check_violations(pay, native) == pandas_twin(c, pay, twin)
    pd.testing.assert_frame_equal(native, twin)
