import copy
import json
import uuid

import pandas as pd
import pytest

from velk_tarpo_utils.drift.batch.constraints import entity
from velk_tarpo_utils.drift.batch.constraints.column import DataColumn
from velk_tarpo_utils.drift.batch.constraints.duvrasko import CatCatDistributionConstraint
from velk_tarpo_utils.drift.batch.constraints.entity import DataConstraintSet
from velk_tarpo_utils.drift.batch.constraints.sarvenko import CategoricalNumericRangeConstraint
from velk_tarpo_utils.drift.batch.constraints.trelvane import NumericRangeConstraint
from velk_tarpo_utils.drift.batch.constraints.vistarel import CategoricalDistributionConstraint
from velk_tarpo_utils.drift.batch.util.constants import ColumnType, ConstraintKind, ConstraintName

KEYS = ["id", "version", "columns", "constraints", "user_inputs"]
IDS = ["t-age", "v-city", "s-city-income", "d-city-segment"]


def column_map(name, dtype):
    return DataColumn(name, dtype).to_json()


def trelvane_map(id_="t-age", column="Age"):
    return {"name": "numeric_range_constraint", "id": id_, "kind": "single_column",
            "columns": [column], "content": {"ranges": {"0": 5, "10": 3}}}


def set_map(**changes):
    """A set map with one constraint of each kind over four columns, as JSON text gives it."""
    m = {
        "id": "5b0d3f5e-1c2a-4f7e-9a0b-2d3c4e5f6a7b",
        "version": "0.02_batch",
        "columns": [
            column_map("Age", ColumnType.NUMERIC_CONTINUOUS),
            column_map("City", ColumnType.CATEGORICAL),
            column_map("Income", ColumnType.NUMERIC_CONTINUOUS),
            column_map("Segment", ColumnType.CATEGORICAL),
        ],
        "constraints": [
            trelvane_map(),
            {"name": "categorical_distribution_constraint", "id": "v-city", "kind": "single_column",
             "columns": ["City"], "content": {"frequency_distribution": {"Oslo": 4, "Rome": 2}}},
            {"name": "catnum_range_constraint", "id": "s-city-income", "kind": "two_column",
             "columns": ["City", "Income"],
             "content": {"source_column": "City", "target_column": "Income",
                         "ranges": {"Oslo": [{"min": 0, "max": 20, "count": 8}]}}},
            {"name": "catcat_distribution_constraint", "id": "d-city-segment", "kind": "two_column",
             "columns": ["City", "Segment"],
             "content": {"source_column": "City", "target_column": "Segment",
                         "rare_combinations": [{"source_value": "Oslo", "target_values": ["b"]}]}},
        ],
        "user_inputs": {"enable_two_col_learner": True, "categorical_unique_threshold": 0.8,
                        "max_distinct_categories": 100000, "max_ranges_modifier": 0.01,
                        "tail_discard_threshold": 0.01, "user_overrides": []},
    }
    m.update(changes)
    return m


@pytest.fixture
def loaded():
    s = DataConstraintSet()
    s.from_json(set_map())
    return s


def learned_vistarel(name="Colour"):
    col = DataColumn(name, ColumnType.CATEGORICAL)
    col.value_counts = pd.Series([3, 1], index=["red", "blue"])
    ct = CategoricalDistributionConstraint()
    ct.learn_constraints(col, None)
    return ct


def test_new_set():
    s = DataConstraintSet()
    assert type(s).__module__ == entity.__name__ and type(s).__bases__ == (object,)
    assert list(vars(s)) == ["id", "version", "columns", "constraints", "summary_stats", "user_inputs"]
    assert isinstance(s.id, uuid.UUID) and s.id.version == 4
    assert (s.version, s.summary_stats, s.user_inputs) == ("0.02_batch", None, {})
    s.summary_stats = pd.DataFrame({"Age": [1.0]}, index=["count"])
    j = s.to_json()
    assert list(j) == KEYS
    assert j == {"id": str(s.id), "version": "0.02_batch", "columns": [], "constraints": [], "user_inputs": {}}
    assert len(j["id"]) == 36 and uuid.UUID(j["id"]) == s.id
    assert s.to_json()["id"] == j["id"] != DataConstraintSet().to_json()["id"]


def test_all_four_kinds_round_trip_through_json_text(loaded):
    kinds = [NumericRangeConstraint, CategoricalDistributionConstraint,
             CategoricalNumericRangeConstraint, CatCatDistributionConstraint]
    assert list(loaded.constraints) == IDS
    assert [type(c) for c in loaded.constraints.values()] == kinds
    assert all(c.constraint_learned for c in loaded.constraints.values())
    assert list(loaded.columns) == ["Age", "City", "Income", "Segment"]
    assert all(type(c) is DataColumn for c in loaded.columns.values())
    assert loaded.columns["City"].dtype is ColumnType.CATEGORICAL

    j = loaded.to_json()
    assert list(j) == KEYS and j == set_map()
    again = DataConstraintSet()
    again.summary_stats = "kept"
    again.from_json(json.loads(json.dumps(j)))
    assert again.to_json() == j
    assert again.id == set_map()["id"] and list(again.constraints) == IDS
    assert again.summary_stats == "kept"


def test_learned_constraint_is_stored_only_once_marked_learned():
    s = DataConstraintSet()
    ct = CategoricalDistributionConstraint()
    s.add_ctr(ct)
    assert s.constraints == {} and s.to_json()["constraints"] == []
    ct = learned_vistarel()
    s.add_ctr(ct)
    assert s.constraints[ct.id] is ct
    assert s.to_json()["constraints"] == [ct.to_json()]
    j = json.loads(json.dumps(s.to_json()))
    back = DataConstraintSet()
    back.from_json(j)
    assert back.to_json() == j and list(back.constraints) == [ct.id]


def test_replace_keeps_position_and_readd_goes_last(loaded):
    other = CategoricalDistributionConstraint()
    other.from_json(dict(set_map()["constraints"][1], content={"frequency_distribution": {}}))
    loaded.add_ctr(other)
    assert list(loaded.constraints) == IDS and loaded.constraints["v-city"] is other

    col = DataColumn("City", ColumnType.NUMERIC_DISCRETE)
    loaded.add_cl(col)
    assert list(loaded.columns) == ["Age", "City", "Income", "Segment"] and loaded.columns["City"] is col

    first = loaded.constraints["t-age"]
    loaded.del_ctr("t-age")
    loaded.add_ctr(first)
    order = IDS[1:] + IDS[:1]
    assert list(loaded.constraints) == order
    assert [c["id"] for c in loaded.to_json()["constraints"]] == order
    assert list(loaded.single_column_constraints()) == ["v-city", "t-age"]
    assert list(loaded.get_constraints_for_column("age")) == ["t-age"]

    loaded.del_cl("Age")
    loaded.add_cl(DataColumn("Age", ColumnType.NUMERIC_CONTINUOUS))
    assert list(loaded.columns) == ["City", "Income", "Segment", "Age"]


def test_key_is_read_when_stored(loaded):
    ct = loaded.constraints["t-age"]
    ct.id = "renamed"
    col = loaded.columns["Age"]
    col.name = "renamed"
    assert list(loaded.constraints) == IDS and loaded.constraints["t-age"] is ct
    assert list(loaded.columns)[0] == "Age" and loaded.columns["Age"] is col


@pytest.mark.parametrize("op,key", [("del_ctr", "nope"), ("del_cl", "nope"), ("del_cl", "age")])
def test_delete_missing_key(loaded, op, key):
    before = json.dumps(loaded.to_json())
    with pytest.raises(KeyError) as e:
        getattr(loaded, op)(key)
    assert e.value.args == (key,)
    assert json.dumps(loaded.to_json()) == before


@pytest.mark.parametrize("query,expected", [
    ("single_column_constraints", ["t-age", "v-city"]),
    ("two_column_constraints", ["s-city-income", "d-city-segment"]),
    ("get_trelvanes", ["t-age"]),
    ("get_vistarels", ["v-city"]),
    ("get_sarvenkos", ["s-city-income"]),
    ("get_duvraskos", ["d-city-segment"]),
])
def test_filter_queries(loaded, query, expected):
    result = getattr(loaded, query)()
    assert list(result) == expected
    assert all(result[k] is loaded.constraints[k] for k in expected)
    result.clear()  # a new map: the set keeps its entries
    assert list(loaded.constraints) == IDS
    assert getattr(DataConstraintSet(), query)() == {}


def test_filters_test_identity_not_value(loaded):
    loaded.constraints["t-age"].name = ConstraintName.TRELVANE.value
    loaded.constraints["v-city"].kind = ConstraintKind.SINGLE_COLUMN.value
    assert list(loaded.get_trelvanes()) == []
    assert list(loaded.single_column_constraints()) == ["t-age"]


def test_constraint_without_map_stays_in_set_and_queries(loaded):
    ct = loaded.constraints["s-city-income"]
    ct.to_json = lambda: None
    assert [c["id"] for c in loaded.to_json()["constraints"]] == ["t-age", "v-city", "d-city-segment"]
    assert loaded.get_sarvenkos() == {"s-city-income": ct}


@pytest.mark.parametrize("column,expected", [
    ("age", ["t-age"]),
    ("AGE", ["t-age"]),
    ("city", ["v-city", "s-city-income", "d-city-segment"]),
    ("income", ["s-city-income"]),
    ("SEGMENT", ["d-city-segment"]),
    ("ag", []),
    ("ages", []),
    ("", []),
])
def test_constraints_for_column(loaded, column, expected):
    assert list(loaded.get_constraints_for_column(column)) == expected


def test_constraints_for_column_edges(loaded):
    assert DataConstraintSet().get_constraints_for_column("Age") == {}
    loaded.constraints["t-age"].columns = ["ÅGE", 7]
    assert list(loaded.get_constraints_for_column("åge")) == ["t-age"]
    with pytest.raises(TypeError, match="column must be a str, got int"):
        loaded.get_constraints_for_column(7)


@pytest.mark.parametrize("member,query", [
    (ConstraintName.TRELVANE, "get_trelvanes"),
    (ConstraintName.VISTAREL, "get_vistarels"),
    (ConstraintName.CAT_NUM_RANGE_CONSTRAINT, "get_sarvenkos"),
    (ConstraintName.CAT_CAT_DISTRIBUTION_CONSTRAINT, "get_duvraskos"),
])
def test_constraints_for_name(loaded, member, query):
    result = loaded.get_constraints_for_name(member)
    assert result == getattr(loaded, query)() and list(result) == list(getattr(loaded, query)())


@pytest.mark.parametrize("name", ["numeric_range_constraint", "TRELVANE", None, ConstraintKind.SINGLE_COLUMN])
def test_constraints_for_unknown_name_is_none(loaded, name):
    assert loaded.get_constraints_for_name(name) is None


@pytest.mark.parametrize("version", ["0.02_batch", "batch", "0.03 batch", "xbatch"])
def test_accepted_versions(version):
    s = DataConstraintSet()
    s.from_json(set_map(version=version))
    assert s.version == version and s.to_json()["version"] == version


@pytest.mark.parametrize("version,text", [
    ("0.02_BATCH", "0.02_BATCH"),
    ("0.02_Batch", "0.02_Batch"),
    ("0.02_batch ", "0.02_batch "),
    ("0.02_batch2", "0.02_batch2"),
    ("", ""),
    (None, "None"),
    (2, "2"),
    (["batch"], "['batch']"),
])
def test_rejected_versions(version, text):
    s = DataConstraintSet()
    with pytest.raises(Exception) as e:
        s.from_json(set_map(version=version))
    assert type(e.value) is Exception
    assert str(e.value) == "This version of constraints json - {} - is not supported.".format(text)


def test_missing_version_is_rejected():
    m = set_map()
    del m["version"]
    with pytest.raises(Exception, match=r"^This version of constraints json -  - is not supported\.$"):
        DataConstraintSet().from_json(m)


def test_missing_keys_read_as_empty():
    s = DataConstraintSet()
    s.from_json({"version": "0.02_batch"})
    assert (s.id, s.columns, s.constraints, s.user_inputs) == (None, {}, {}, {})
    assert s.to_json() == {"id": None, "version": "0.02_batch", "columns": [], "constraints": [], "user_inputs": {}}


def test_loading_into_a_filled_set_merges(loaded):
    kept = loaded.constraints["v-city"]
    ct = learned_vistarel()
    loaded.add_ctr(ct)
    m = set_map(id="other", columns=[column_map("Zip", ColumnType.CATEGORICAL),
                                     column_map("Age", ColumnType.NUMERIC_DISCRETE)],
                constraints=[trelvane_map("new", "Zip"), trelvane_map()])
    del m["user_inputs"]
    loaded.from_json(m)
    assert loaded.id == "other" and loaded.user_inputs == {}
    assert list(loaded.columns) == ["Age", "City", "Income", "Segment", "Zip"]
    assert loaded.columns["Age"].dtype is ColumnType.NUMERIC_DISCRETE
    assert list(loaded.constraints) == IDS + [ct.id, "new"]
    assert loaded.constraints["v-city"] is kept and loaded.constraints[ct.id] is ct


def bad_constraints(*bad):
    return dict(constraints=set_map()["constraints"] + [trelvane_map("new", "Zip")] + list(bad))


def bad_columns(*bad):
    return dict(columns=[column_map("Zip", ColumnType.CATEGORICAL), column_map("Age", ColumnType.CATEGORICAL)]
                + list(bad))


@pytest.mark.parametrize("changes,error,match", [
    (bad_constraints(dict(trelvane_map("x"), name="nope")), ValueError, "'nope' is not a valid ConstraintName"),
    (bad_constraints({k: v for k, v in trelvane_map("x").items() if k != "name"}), ValueError,
     "None is not a valid ConstraintName"),
    (bad_constraints("t-age"), TypeError, "A constraint map must be a dict, got str"),
    (bad_constraints(None), TypeError, "A constraint map must be a dict, got NoneType"),
    (bad_constraints({k: v for k, v in trelvane_map("x").items() if k != "content"}), KeyError, "content"),
    (bad_columns({"name": "Zap", "dtype": "text"}), ValueError, "'text' is not a valid ColumnType"),
    (bad_columns({"name": "Zap"}), ValueError, "None is not a valid ColumnType"),
    (bad_columns({"dtype": "categorical"}), KeyError, "name"),
    (bad_columns(["Zap", "categorical"]), TypeError, "A column map must be a dict, got list"),
    (dict(columns={"Zap": column_map("Zap", ColumnType.CATEGORICAL)}), TypeError,
     '"columns" must be a list, got dict'),
    (dict(constraints=None), TypeError, '"constraints" must be a list, got NoneType'),
    (dict(version="1.0"), Exception, r"^This version of constraints json - 1\.0 - is not supported\.$"),
])
def test_failed_load_leaves_set_unchanged(loaded, changes, error, match):
    loaded.add_ctr(learned_vistarel())
    m = set_map(**{"id": "other", "version": "9_batch", "user_inputs": {"changed": True}, **changes})
    before = json.dumps(loaded.to_json())
    attrs = copy.copy(vars(loaded))
    entries = list(loaded.columns.items()), list(loaded.constraints.items())
    with pytest.raises(error, match=match):
        loaded.from_json(m)
    assert json.dumps(loaded.to_json()) == before
    assert all(getattr(loaded, k) is v for k, v in attrs.items())
    assert (list(loaded.columns.items()), list(loaded.constraints.items())) == entries


@pytest.mark.parametrize("bad", [[set_map()], "{}", None])
def test_set_map_must_be_a_map(bad):
    s = DataConstraintSet()
    before = s.to_json()
    with pytest.raises(TypeError, match="A constraint set map must be a dict"):
        s.from_json(bad)
    assert s.to_json() == before
