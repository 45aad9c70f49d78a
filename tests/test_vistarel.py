import copy
import json
import pickle

import numpy as np
import pandas as pd
import pytest

from velk_tarpo_utils.drift.batch.constraints import vistarel
from velk_tarpo_utils.drift.batch.constraints.column import DataColumn
from velk_tarpo_utils.drift.batch.constraints.ombrelo import DataConstraint
from velk_tarpo_utils.drift.batch.constraints.vistarel import CategoricalDistributionConstraint
from velk_tarpo_utils.drift.batch.util.constants import ColumnType, ConstraintKind, ConstraintName
from velk_tarpo_utils.drift.batch.util.constraint_utils import get_constraint_id


def column(name, categories, counts):
    col = DataColumn(name, ColumnType.CATEGORICAL)
    col.value_counts = pd.Series(counts, index=pd.Index(categories, dtype=object), dtype="int64")
    return col


def learned(keys, name="c"):
    ctr = CategoricalDistributionConstraint()
    ctr.learn_constraints(column(name, keys, list(range(len(keys), 0, -1))), None)
    return ctr


def flags(ctr, payload, result_df=None):
    return ctr.check_violations(payload, result_df)[ctr.id].tolist()


class Unprintable:
    def __str__(self):
        raise RuntimeError("no text form")


def test_new_constraint_is_an_unlearned_data_constraint():
    ctr = CategoricalDistributionConstraint()
    assert isinstance(ctr, DataConstraint)
    assert type(ctr).__module__ == vistarel.__name__
    assert ctr.name is ConstraintName.VISTAREL and ctr.kind is ConstraintKind.SINGLE_COLUMN
    assert (ctr.id, ctr.columns, ctr.content, ctr.constraint_learned) == (None, [], {}, False)


@pytest.mark.parametrize("training_data", [None, "not read", pd.DataFrame({"x": [1]})])
def test_learn_from_value_counts_alone(training_data):
    ctr = CategoricalDistributionConstraint()
    ctr.learn_constraints(column("colour", ["red", "blue"], [5, 2]), training_data)
    assert ctr.columns == ["colour"]
    assert ctr.id == get_constraint_id(constraint_name=ConstraintName.VISTAREL, columns=["colour"])
    assert ctr.content == {"frequency_distribution": {"red": 5, "blue": 2}}
    assert ctr.constraint_learned is True


def test_learn_keys_are_text_forms_in_value_counts_order():
    ctr = CategoricalDistributionConstraint()
    ctr.learn_constraints(column("c", [7, 1.5, "a", True, 2.0], [9, 4, 3, 2, 1]))
    freq = ctr.content["frequency_distribution"]
    assert list(freq.items()) == [("7", 9), ("1.5", 4), ("a", 3), ("True", 2), ("2.0", 1)]
    assert all(type(v) is int for v in freq.values())


def test_equal_keys_keep_first_place_and_later_count():
    ctr = CategoricalDistributionConstraint()
    ctr.learn_constraints(column("c", ["1", "x", 1], [5, 4, 3]))
    assert list(ctr.content["frequency_distribution"].items()) == [("1", 3), ("x", 4)]


def test_learning_again_replaces_columns_and_map_and_keeps_other_content():
    ctr = learned(["a", "b"], name="first")
    ctr.content["extra"] = 1
    ctr.learn_constraints(column("second", ["z"], [1]))
    assert ctr.columns == ["second"]
    assert ctr.id == get_constraint_id(constraint_name=ConstraintName.VISTAREL, columns=["second"])
    assert ctr.content == {"frequency_distribution": {"z": 1}, "extra": 1}


def test_empty_value_counts_is_learned_and_flags_every_row():
    ctr = CategoricalDistributionConstraint()
    ctr.learn_constraints(column("c", [], []))
    assert ctr.constraint_learned is True and ctr.content == {"frequency_distribution": {}}
    assert flags(ctr, pd.DataFrame({"c": ["a", "b"]})) == [True, True]


def test_failed_learning_leaves_the_constraint_unlearned():
    ctr = CategoricalDistributionConstraint()
    with pytest.raises(RuntimeError, match="no text form"):
        ctr.learn_constraints(column("c", ["a", Unprintable()], [2, 1]))
    assert ctr.constraint_learned is False and ctr.content == {}
    assert ctr.columns == ["c"]


def test_failed_relearning_does_not_pass_off_the_old_map_as_learned():
    ctr = learned(["a"])
    with pytest.raises(RuntimeError):
        ctr.learn_constraints(column("d", [Unprintable()], [1]))
    assert ctr.constraint_learned is False
    assert ctr.content == {"frequency_distribution": {"a": 1}}  # left as it was


@pytest.mark.parametrize("keys,values,expected", [
    (["a", "b"], ["a", "b", "z"], [False, False, True]),
    (["a"], ["A", " a", "a "], [True, True, True]),  # exact text comparison
    (["1", "2"], [1, 2, 3], [False, False, True]),
    (["True"], [True, False], [False, True]),
    (["a"], ["a", None], [False, True]),
    (["a", "None"], ["a", None], [False, False]),
    (["1.5", "nan"], [1.5, np.nan, 2.5], [False, False, True]),
    (["1.5"], [1.5, np.nan], [False, True]),
    (["1.0"], [1.0, 2.0], [False, True]),
    (["1", "a"], [1.0, 1.5], [True, True]),  # not all keys integer texts: 1.0 stays "1.0"
    (["1", "1.5"], [1.0, 1.5], [True, False]),
    # an integer column holding a missing value arrives as floats: 7.0 matches "7"
    (["7", "3"], [7.0, np.nan, 3.0, 4.0], [False, True, False, True]),
    (["7", "-2"], [7.0, -2.0, 7.5], [False, False, True]),
    # an object column mixing texts, numbers and missing values
    (["7", "3"], ["7", 7.0, 3, None, "x", 3.5, np.str_("3"), "7.0"], [False, False, False, True, True, True, False, True]),
])
def test_check_compares_text_forms(keys, values, expected):
    assert flags(learned(keys), pd.DataFrame({"c": values})) == expected


@pytest.mark.parametrize("values,expected", [
    (pd.array([7, None, 3], dtype="Int64"), [False, True, False]),
    (pd.array(["7", None, "x"], dtype="string"), [False, True, True]),
    (pd.Categorical(["3", "x", "7"]), [False, True, False]),
    (pd.array([True, None], dtype="boolean"), [True, True]),
])
def test_check_nullable_and_categorical_columns(values, expected):
    assert flags(learned(["7", "3"]), pd.DataFrame({"c": values})) == expected


@pytest.mark.parametrize("keys,expected", [(["7", "3"], [False, True, True]), (["0.1", "7.0"], [False, False, True])])
def test_check_narrow_floats_use_their_own_text(keys, expected):
    payload = pd.DataFrame({"c": np.array([7.0, 0.1, 3.5], dtype="float32")})
    assert flags(learned(keys), payload) == expected


def test_check_under_copy_on_write():
    with pd.option_context("mode.copy_on_write", True):
        assert flags(learned(["a"]), pd.DataFrame({"c": ["a", None, "b"]})) == [False, True, True]


def test_integer_keys_rule_survives_json():
    ctr = CategoricalDistributionConstraint()
    ctr.from_json(json.loads(json.dumps(learned([7, 3]).to_json())))
    assert flags(ctr, pd.DataFrame({"c": [3.0, np.nan]})) == [False, True]


def test_check_replaces_the_result_column_by_row_label():
    ctr = learned(["a", "b"])
    payload = pd.DataFrame({"c": ["b", "z", "a", "a"]}, index=[10, 11, 12, 99])
    result = pd.DataFrame({ctr.id: [True, True, True, False], "other": 1}, index=[12, 10, 11, 13])
    ctr._check_violations(payload, result)
    # 12 and 10 were true and are replaced; 13 has no payload row; label 99 is ignored
    assert result[ctr.id].tolist() == [False, False, True, True]
    assert result[ctr.id].dtype == bool and result["other"].tolist() == [1] * 4
    assert list(result.index) == [12, 10, 11, 13]


@pytest.mark.parametrize("breakage,payload", [
    ("no frequencies", pd.DataFrame({"c": ["a"]})),
    (None, pd.DataFrame({"other": ["a"]})),
])
def test_check_errors_leave_the_result_untouched(breakage, payload):
    ctr = learned(["a"])
    if breakage:
        ctr.content.clear()
    result = pd.DataFrame({ctr.id: [True]})
    before = result.copy()
    with pytest.raises(KeyError):
        ctr._check_violations(payload, result)
    pd.testing.assert_frame_equal(result, before)


def test_to_json_map_and_round_trip():
    ctr = learned(["a", "b", 5])
    out = ctr.to_json()
    assert list(out) == ["name", "id", "kind", "columns", "content"]
    assert out["name"] == ConstraintName.VISTAREL.value and out["kind"] == ConstraintKind.SINGLE_COLUMN.value
    assert out["columns"] == ["c"] and out["columns"] is ctr.columns and out["content"] is ctr.content

    text = json.dumps(out)
    loaded = CategoricalDistributionConstraint()
    loaded.from_json(json.loads(text))
    assert loaded.constraint_learned is True
    assert json.dumps(loaded.to_json()) == text
    payload = pd.DataFrame({"c": ["a", "x", 5, None]})
    assert flags(loaded, payload) == flags(ctr, payload) == [False, True, False, True]


def test_from_json_takes_the_map_as_it_is():
    ctr = CategoricalDistributionConstraint()
    content = {"frequency_distribution": {"a": 1}, "x": 1}
    ctr.from_json({"name": "anything", "id": "i", "kind": "k", "columns": ["c"], "content": content})
    assert (ctr.id, ctr.columns, ctr.content, ctr.constraint_learned) == ("i", ["c"], content, True)
    assert ctr.name is ConstraintName.VISTAREL


@pytest.mark.parametrize("bad", [None, [], "text"])
def test_from_json_rejects_a_non_map(bad):
    ctr = learned(["a"])
    before = copy.deepcopy(vars(ctr))
    with pytest.raises(TypeError):
        ctr.from_json(bad)
    assert vars(ctr) == before


def test_pickles_by_reference():
    ctr = learned(["a", "b"])
    for copied in (pickle.loads(pickle.dumps(ctr)), copy.deepcopy(ctr)):
        assert type(copied) is CategoricalDistributionConstraint
        assert copied.to_json() == ctr.to_json() and copied.constraint_learned
        assert flags(copied, pd.DataFrame({"c": ["b", "q"]})) == [False, True]
