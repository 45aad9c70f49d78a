"""Malformed payloads, maps and rows: clear errors, never a crash or a wrong answer."""
import copy
import json

import numpy as np
import pandas as pd
import pytest

from velk_tarpo_utils.drift.batch.constraints.column import DataColumn
from velk_tarpo_utils.drift.batch.constraints.duvrasko import CatCatDistributionConstraint
from velk_tarpo_utils.drift.batch.constraints.entity import DataConstraintSet
from velk_tarpo_utils.drift.batch.constraints.morvane import UnifiedConstraintLearner
from velk_tarpo_utils.drift.batch.constraints.sarvenko import CategoricalNumericRangeConstraint
from velk_tarpo_utils.drift.batch.constraints.trelvane import NumericRangeConstraint
from velk_tarpo_utils.drift.batch.constraints.vistarel import CategoricalDistributionConstraint
from velk_tarpo_utils.drift.batch.util.constants import ColumnType

RANGE = {"min": 0, "max": 10, "count": 5}


def maps():
    """One good map of each kind, keyed by kind."""
    return {
        "trelvane": {"name": "numeric_range_constraint", "id": "t", "kind": "single_column", "columns": ["x"],
                     "content": {"ranges": {"0": 5, "10": 3}}},
        "vistarel": {"name": "categorical_distribution_constraint", "id": "v", "kind": "single_column",
                     "columns": ["c"], "content": {"frequency_distribution": {"a": 4, "b": 2}}},
        "sarvenko": {"name": "catnum_range_constraint", "id": "s", "kind": "two_column", "columns": ["c", "x"],
                     "content": {"source_column": "c", "target_column": "x", "ranges": {"a": [RANGE]}}},
        "duvrasko": {"name": "catcat_distribution_constraint", "id": "d", "kind": "two_column",
                     "columns": ["c", "e"],
                     "content": {"source_column": "c", "target_column": "e",
                                 "rare_combinations": [{"source_value": "a", "target_values": ["y"]}]}},
    }


KINDS = {"trelvane": NumericRangeConstraint, "vistarel": CategoricalDistributionConstraint,
         "sarvenko": CategoricalNumericRangeConstraint, "duvrasko": CatCatDistributionConstraint}


def loaded(kind, m=None):
    ctr = KINDS[kind]()
    ctr.from_json(maps()[kind] if m is None else m)
    return ctr


def changed(kind, path, value):
    """The kind's good map with the entry at `path` (keys joined by dots) replaced or, for DEL, removed."""
    m = maps()[kind]
    *outer, last = path.split(".")
    at = m
    for key in outer:
        at = at[int(key)] if isinstance(at, list) else at[key]
    if value is DEL:
        del at[last]
    else:
        at[int(last) if isinstance(at, list) else last] = value
    return m


DEL = object()
PAYLOAD = pd.DataFrame({"c": ["a", "b", "a"], "x": [5.0, 50.0, 50.0], "e": ["y", "y", "z"]})


# ---------------------------------------------------------------- load-time validation

@pytest.mark.parametrize("kind,path,value,error,match", [
    ("trelvane", "content", [1, 2], TypeError, '"content" must be a map, got list'),
    ("trelvane", "content", "ranges", TypeError, '"content" must be a map, got str'),
    ("trelvane", "content", None, TypeError, '"content" must be a map, got NoneType'),
    ("trelvane", "content.ranges", [0, 10], TypeError, '"content.ranges" must be a map, got list'),
    ("trelvane", "content.ranges", DEL, KeyError, "content.ranges"),
    ("trelvane", "content.ranges.0", "5", TypeError, "row count"),
    ("trelvane", "content.ranges.0", -1, ValueError, "at least 0"),
    ("trelvane", "content.ranges.0", float("nan"), TypeError, "row count"),
    ("trelvane", "content.ranges.inf", 1, ValueError, "'inf', which is not a finite number"),
    ("trelvane", "content.ranges.nan", 1, ValueError, "'nan', which is not a finite number"),
    ("trelvane", "content.ranges.ten", 1, ValueError, "'ten', which is not a number"),
    ("trelvane", "content.ranges.1\ud800", 1, ValueError, "cannot be encoded"),
    ("trelvane", "columns", "age", TypeError, '"columns" must be a list of 1'),
    ("trelvane", "columns", ["x", "y"], TypeError, '"columns" must be a list of 1'),
    ("trelvane", "columns", [True], TypeError, '"columns" must hold texts'),
    ("trelvane", "id", None, TypeError, '"id" must be a text'),
    ("trelvane", "id", DEL, KeyError, '"id" is missing'),
    ("vistarel", "content", [], TypeError, '"content" must be a map'),
    ("vistarel", "content.frequency_distribution", DEL, KeyError, "frequency_distribution"),
    ("vistarel", "content.frequency_distribution", ["a"], TypeError, "must be a map, got list"),
    ("vistarel", "content.frequency_distribution.a", "4", TypeError, "row count"),
    ("vistarel", "content.frequency_distribution.\ud800", 1, ValueError, "cannot be encoded"),
    ("sarvenko", "columns", [True, False], TypeError, '"columns" must hold texts'),
    ("sarvenko", "columns", "ab", TypeError, '"columns" must be a list of 2'),
    ("sarvenko", "content.source_column", DEL, KeyError, "content.source_column"),
    ("sarvenko", "content.target_column", DEL, KeyError, "content.target_column"),
    ("sarvenko", "content.target_column", 3, TypeError, "content.target_column"),
    ("sarvenko", "content.ranges", [], TypeError, '"content.ranges" must be a map'),
    ("sarvenko", "content.ranges.a", RANGE, TypeError, "must be a list, got dict"),
    ("sarvenko", "content.ranges.a", [{"max": 3, "count": 1}], KeyError, "without .min"),
    ("sarvenko", "content.ranges.a", [dict(RANGE, min="0")], TypeError, "must be a number"),
    ("sarvenko", "content.ranges.a", [dict(RANGE, max=float("inf"))], ValueError, "finite"),
    ("sarvenko", "content.ranges.a", [dict(RANGE, count=-2)], ValueError, "at least 0"),
    ("duvrasko", "columns", [["c"], ["e"]], TypeError, '"columns" must hold texts'),
    ("duvrasko", "content.source_column", [True], TypeError, "content.source_column"),
    ("duvrasko", "content.target_column", DEL, KeyError, "content.target_column"),
    ("duvrasko", "content.rare_combinations", {"a": ["y"]}, TypeError, "must be a list"),
    ("duvrasko", "content.rare_combinations.0.target_values", "yz", TypeError,
     "target_values\" must be a list, got str"),
    ("duvrasko", "content.rare_combinations.0.source_value", ["a"], TypeError, "must hold texts, numbers"),
    ("duvrasko", "content.rare_combinations.0.target_values", DEL, KeyError, "target_values"),
])
def test_bad_map_fails_at_load(kind, path, value, error, match):
    ctr = loaded(kind)
    before = copy.deepcopy(vars(ctr))
    with pytest.raises(error, match=match) as raised:
        ctr.from_json(changed(kind, path, value))
    assert vars(ctr) == before
    if path != "id":
        assert repr(maps()[kind]["id"]) in raised.value.args[0]  # the constraint is named


@pytest.mark.parametrize("kind", sorted(KINDS))
def test_bad_entry_fails_the_whole_set_load(kind):
    s = DataConstraintSet()
    s.from_json({"version": "0.02_batch", "constraints": list(maps().values())})
    before = json.dumps(s.to_json())
    bad = dict(maps(), **{kind: changed(kind, "content", [])})
    with pytest.raises(TypeError, match=repr(maps()[kind]["id"])):
        s.from_json({"version": "0.02_batch", "id": "other", "constraints": list(bad.values())})
    assert json.dumps(s.to_json()) == before


def test_good_maps_still_load_and_round_trip():
    for kind in KINDS:
        text = json.dumps(loaded(kind).to_json())
        assert json.dumps(loaded(kind, json.loads(text)).to_json()) == text


# ---------------------------------------------------------------- crashes at check time

@pytest.mark.parametrize("kind", ["sarvenko", "duvrasko"])
def test_two_column_check_refuses_a_mapping_of_unequal_columns(kind):
    ctr = loaded(kind)
    payload = {"c": pd.Series(["a"] * 1000), "x": pd.Series([1.0]), "e": pd.Series(["y"])}
    result = pd.DataFrame({ctr.id: [False] * 1000})
    with pytest.raises(TypeError, match="payload must be a pandas DataFrame, got dict"):
        ctr._check_violations(payload, result)
    with pytest.raises(TypeError, match="payload must be a pandas DataFrame, got dict"):
        ctr.check_violations(payload)


@pytest.mark.parametrize("kind,attr", [
    ("trelvane", "columns"), ("vistarel", "columns"), ("sarvenko", "columns"),
    ("duvrasko", "source_column"), ("duvrasko", "target_column"),
])
@pytest.mark.parametrize("names", [[True, False], [False, False]])
def test_check_refuses_column_names_that_are_not_texts(kind, attr, names):
    ctr = loaded(kind)
    setattr(ctr, attr, names if attr == "columns" and kind == "sarvenko" else
            (names[:1] if attr == "columns" else names))
    with pytest.raises(TypeError, match="must be texts"):
        ctr.check_violations(PAYLOAD)


@pytest.mark.parametrize("kind,columns", [
    ("trelvane", "x"), ("trelvane", ["x", "c"]), ("vistarel", "c"), ("vistarel", []), ("sarvenko", "cx"),
    ("sarvenko", ("c", "x")), ("sarvenko", ["c"]),
])
def test_check_refuses_columns_that_are_no_list_of_names(kind, columns):
    ctr = loaded(kind)
    ctr.columns = columns  # changed after loading
    with pytest.raises(TypeError, match="must name its columns in a list of"):
        ctr.check_violations(PAYLOAD)


@pytest.mark.parametrize("kind", sorted(KINDS))
@pytest.mark.parametrize("payload,result,match", [
    (True, None, "payload must be a pandas DataFrame, got bool"),
    (PAYLOAD["c"], None, "payload must be a pandas DataFrame, got Series"),
    (PAYLOAD, True, "result_df must be a pandas DataFrame, got bool"),
    (PAYLOAD, [False] * 3, "result_df must be a pandas DataFrame, got list"),
])
def test_frames_of_the_wrong_type(kind, payload, result, match):
    ctr = loaded(kind)
    with pytest.raises(TypeError, match=match):
        ctr.check_violations(payload, result)
    with pytest.raises(TypeError, match=match):
        ctr._check_violations(payload, pd.DataFrame({ctr.id: [False] * 3}) if result is None else result)


@pytest.mark.parametrize("kind", sorted(KINDS))
@pytest.mark.parametrize("payload,match", [
    (pd.DataFrame([["a", 5.0, "y", "b", 1.0, "y"]], columns=["c", "x", "e", "c", "x", "e"]), "more than once"),
    (pd.DataFrame([["a", 5.0, "y"]], columns=pd.MultiIndex.from_tuples([("c", "1"), ("x", "1"), ("e", "1")])),
     "MultiIndex"),
])
def test_duplicated_or_multiindex_columns(kind, payload, match):
    with pytest.raises(ValueError, match=match):
        loaded(kind).check_violations(payload)


@pytest.mark.parametrize("kind,entry", [
    ("vistarel", "frequency_distribution"), ("trelvane", "ranges"), ("sarvenko", "ranges")])
def test_key_that_cannot_be_encoded_after_loading(kind, entry):
    ctr = loaded(kind)
    ctr.content[entry]["1\udcff"] = [] if kind == "sarvenko" else 1
    with pytest.raises(ValueError, match="cannot be encoded as UTF-8"):
        ctr.check_violations(PAYLOAD)


# ---------------------------------------------------------------- partition function

class Mutator:
    """A category whose hash empties the row it came in (a list), once."""

    def __init__(self, row):
        self.row = row

    def __hash__(self):
        if self.row:
            self.row.clear()
            self.row.extend([None] * 50)
            self.row = None
        return 7

    def __eq__(self, other):
        return isinstance(other, Mutator)

    def __lt__(self, other):
        return False

    def __gt__(self, other):
        return True

    def __str__(self):
        return "m"


class Chaos:
    """Categories whose order answers at random."""

    rng = np.random.default_rng(5)

    def __init__(self, i):
        self.i = i

    def __lt__(self, other):
        return bool(self.rng.integers(2))

    def __gt__(self, other):
        return bool(self.rng.integers(2))

    def __hash__(self):
        return self.i

    def __eq__(self, other):
        return isinstance(other, Chaos) and other.i == self.i

    def __str__(self):
        return "c{}".format(self.i)


def catcat_learner():
    return UnifiedConstraintLearner(
        columns=["c", "d"], bucket_columns=[], buckets={}, categorical_columns=["c", "d"],
        categorical_categories={}, numerical_range_columns=[], catcat_distribution_columns=[("c", "d")])


def test_row_that_changes_while_read_is_read_as_it_was():
    rows = [["a", "y"] for _ in range(3)]
    row = ["a", "y"]
    row[0] = Mutator(row)
    (partial,) = catcat_learner()(rows + [row])
    counts = partial["duvrasko"]["trgt_unique_counts"]
    assert counts == {"y": 4}
    assert sorted(map(str, partial["duvrasko"]["src_unique_counts"])) == ["a", "m"]


def test_categories_that_compare_inconsistently():
    rows = [(Chaos(i % 300), Chaos(i % 7)) for i in range(3000)]
    (partial,) = catcat_learner()(rows)
    counts = partial["duvrasko"]["src_unique_counts"]
    assert sorted(counts) == sorted("c{}".format(i) for i in range(300)) and set(counts.values()) == {10}
    joint = partial["duvrasko"]["actual_joint_counts"]
    assert sum(sum(t.values()) for t in joint.values()) == 3000


@pytest.mark.parametrize("row", ["ab", 5, {"c": 1, "d": 2}])
def test_row_that_is_no_sequence(row):
    with pytest.raises(TypeError, match="A row must be a sequence"):
        catcat_learner()([row])


# ---------------------------------------------------------------- silent wrong results

@pytest.mark.parametrize("values", [[-0.0, 0.0, 0.0], [0.0, -0.0, 0.0], [0.0, 0.0, -0.0]])
@pytest.mark.parametrize("keys,expected", [
    (["-0.0", "0.0"], [False, False, False]),
    (["0.0"], "the -0.0 rows"),
    (["-0.0"], "the 0.0 rows"),
])
def test_negative_zero_is_its_own_category_whatever_comes_first(values, keys, expected):
    ctr = loaded("vistarel", changed("vistarel", "content.frequency_distribution", {k: 1 for k in keys}))
    payload = pd.DataFrame({"c": values})
    if expected == "the -0.0 rows":
        expected = [str(v) == "-0.0" for v in values]
    elif expected == "the 0.0 rows":
        expected = [str(v) == "0.0" for v in values]
    assert ctr.check_violations(payload)["v"].tolist() == expected


def test_merge_of_ranges_whose_bounds_do_not_order():
    from velk_tarpo_utils.drift.batch.constraints.halvrin import Range, merge_ranges

    ranges = [Range((v, 3.0), 1) for v in [float("nan"), 1.0, 5.0, float("nan"), 2.0] * 40]
    assert sum(r.count for r in merge_ranges(ranges)) == 200  # every range lands somewhere
    assert [r.min for r in ranges[:3]][1:] == [1.0, 5.0]  # the input is not reordered
