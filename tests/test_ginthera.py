import decimal
import json
import re

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings, strategies as st

import service.core.constraints.ginthera as ginthera
from service.core.constraints.column import DataColumn
from service.core.constraints.constants import ConstraintKind, ConstraintName
from service.core.constraints.ginthera import CategoricalNumericDistributionConstraint
from service.core.constraints.util import is_distribution_outlier

CODE_TEXT = "For the {} feature the value of {} feature falls outside of the training data distribution."


def restored(json_map):
    c = CategoricalNumericDistributionConstraint()
    c.from_json(json.loads(json.dumps(json_map)))
    return c


def stored(distribution, source="cat", target="num"):
    """A constraint read back from a map whose categories hold the given intervals."""
    return restored({"name": "catnum_distribution_constraint", "id": "c-1", "kind": "two_column",
                     "columns": [source, target],
                     "content": {"source_column": source, "target_column": target,
                                 "distribution": {k: {"interval": v} for k, v in distribution.items()}}})


def marks(result):
    return result["c-1"].fillna(0).astype(int).tolist() if "c-1" in result else [0] * len(result)


def test_learns_from_real_data_and_round_trips(german):
    c = CategoricalNumericDistributionConstraint()
    c.learn_constraints(DataColumn(german["housing"]), DataColumn(german["credit_amount"]), german)
    assert c.constraint_learned
    assert (c.name, c.kind) == (ConstraintName.CAT_NUM_DISTRIBUTION_CONSTRAINT, ConstraintKind.TWO_COLUMN)
    assert c.columns == ["housing", "credit_amount"]
    assert list(c.content) == ["source_column", "target_column", "distribution"]
    assert list(c.content["distribution"]) == german["housing"].value_counts().index.tolist()
    json_map = c.to_json()
    assert json_map["columns"] == ["housing", "credit_amount"]
    back = restored(json_map)
    assert back.to_json() == json.loads(json.dumps(json_map))
    assert (back.source_column, back.target_column, back.name) == ("housing", "credit_amount", c.name)

    pay = german.head(4).copy()
    pay["scoring_id"] = ["p0", "p1", "p2", "p3"]
    pay.loc[1, "credit_amount"] = 10 ** 6
    result = pay[["scoring_id"]].copy()
    info = back.check_violations(pay, result)
    assert info[c.id]["message"] == CODE_TEXT.format("housing", "credit_amount")
    assert info[c.id]["code"] == "ZEVDD9004E" and info[c.id]["parameters"] == ["housing", "credit_amount"]
    assert result[c.id].fillna(0).tolist() == [0, 1, 0, 0]


def test_frequent_categories():
    # 1000 rows: the threshold is 20.0 rows; "rare" has 19, "gone" has only null targets
    cats = ["big"] * 900 + ["edge"] * 20 + ["rare"] * 19 + ["gone"] * 30 + [None] * 31
    nums = list(np.linspace(0, 100, 900)) + list(np.linspace(0, 10, 20)) + [1.0] * 19 + [None] * 30 + [5.0] * 31
    frame = pd.DataFrame({"cat": cats, "num": nums})
    c = CategoricalNumericDistributionConstraint()
    c.learn_constraints(DataColumn(frame["cat"]), DataColumn(frame["num"]), frame)
    assert list(c.content["distribution"]) == ["big", "edge"]
    assert c.constraint_learned


@pytest.mark.parametrize("fit", [None, {}])
def test_categories_without_a_fit_get_no_entry(monkeypatch, fit):
    monkeypatch.setattr(ginthera, "get_best_distribution", lambda values: fit)
    frame = pd.DataFrame({"cat": ["a", "b"] * 10, "num": range(20)})
    c = CategoricalNumericDistributionConstraint()
    c.learn_constraints(DataColumn(frame["cat"]), DataColumn(frame["num"]), frame)
    assert c.content == {"source_column": "cat", "target_column": "num", "distribution": {}}
    assert not c.constraint_learned


def test_relearning_replaces_the_distribution_and_stays_learned(monkeypatch):
    frame = pd.DataFrame({"cat": ["a", "b"] * 10, "num": range(20)})
    c = CategoricalNumericDistributionConstraint()
    c.learn_constraints(DataColumn(frame["cat"]), DataColumn(frame["num"]), frame)
    assert list(c.content["distribution"]) == ["a", "b"]
    monkeypatch.setattr(ginthera, "get_best_distribution", lambda values: None)
    c.learn_constraints(DataColumn(frame["cat"]), DataColumn(frame["num"]), frame)
    assert c.content["distribution"] == {} and c.constraint_learned


def test_new_constraint_json():
    c = CategoricalNumericDistributionConstraint()
    assert c.to_json() == {"name": "catnum_distribution_constraint", "id": c.id, "kind": "two_column",
                           "columns": [None, None], "content": {}}


# Keys stored as JSON texts "3" and "7" (and "7.0" for a float source column).
@pytest.mark.parametrize("source, expected", [
    (pd.Series([3, 7, 7, 5], dtype="int64"), [1, 1, 0, 0]),
    (pd.Series([3, 7, 7, 5], dtype="Int64"), [1, 1, 0, 0]),
    (pd.Series([3.0, 7.0, 7.5, 5.0], dtype="float64"), [1, 1, 0, 0]),
    (pd.Series([3.0, 7.0, 7.0, 5.0], dtype="float32"), [1, 1, 0, 0]),
    (pd.Series(["3", "7", "7", "5"]), [1, 1, 0, 0]),
    (pd.Series([3, 7, 7, 5], dtype="category"), [1, 1, 0, 0]),
    (pd.Series(["3", "7", "7", "5"], dtype="string"), [1, 1, 0, 0]),
])
def test_text_keys_meet_the_payload_column_type(source, expected):
    # every target value 100 lies outside both categories' intervals
    c = stored({"3": [0, 1], "7": [0, 1]})
    pay = pd.DataFrame({"scoring_id": range(4), "cat": source, "num": 100.0})
    pay.loc[2, "num"] = 0.5
    result = pd.DataFrame({"scoring_id": range(4)})
    info = c.check_violations(pay, result)
    assert bool(info) == any(expected)
    assert marks(result) == expected


@pytest.mark.parametrize("keys", [["true", "false"], ["True", "False"], [True, False]])
@pytest.mark.parametrize("dtype", ["bool", "boolean", "object"])
def test_boolean_source_meets_true_false_keys(keys, dtype):
    c = CategoricalNumericDistributionConstraint()
    c.from_json({"id": "c-1", "kind": "two_column", "columns": ["cat", "num"],
                 "content": {"source_column": "cat", "target_column": "num",
                             "distribution": {keys[0]: {"interval": [0, 1]}, keys[1]: {"interval": [10, 20]}}}})
    pay = pd.DataFrame({"scoring_id": range(4), "cat": pd.Series([True, True, False, False], dtype=dtype),
                        "num": [0.5, 15.0, 0.5, 15.0]})
    result = pd.DataFrame({"scoring_id": range(4)})
    assert c.check_violations(pay, result)
    assert marks(result) == [0, 1, 1, 0]


def test_duplicate_index_labels_lose_no_outlier():
    c = stored({"a": [0, 1]})
    pay = pd.DataFrame({"scoring_id": [1, 2], "cat": ["a", "a"], "num": [0.5, 9.0]}, index=[4, 4])
    result = pd.DataFrame({"scoring_id": [2, 1, 2]})
    assert c.check_violations(pay, result)
    assert marks(result) == [1, 0, 1]


def test_categories_without_entry_or_rows():
    c = stored({"a": [0, 1], "z": [0, 1]})
    pay = pd.DataFrame({"scoring_id": [1, 2], "cat": ["a", "b"], "num": [0.5, 9.0]})
    result = pd.DataFrame({"scoring_id": [1, 2]})
    assert c.check_violations(pay, result) == {}
    assert list(result.columns) == ["scoring_id"]


def test_key_that_cannot_be_converted_raises_after_the_keys_before_it():
    c = stored({"1": [5, 6], "one": [0, 1], "2": [0, 1]})
    pay = pd.DataFrame({"scoring_id": [1, 2], "cat": [1.0, 2.0], "num": [0.5, 9.0]})
    result = pd.DataFrame({"scoring_id": [1, 2]})
    with pytest.raises(ValueError, match="'one'"):
        c.check_violations(pay, result)
    assert marks(result) == [1, 0]


SURROGATE = b"caf\xe9".decode("utf-8", "surrogateescape")


# Text keys against an integer column: a whole number's text meets the integers
# equal to it, any other text meets none and aborts nothing (the key "1" still
# flags its row).
@pytest.mark.parametrize("key, expected", [
    ("2", [0, 1, 0]),
    ("2.0", [0, 1, 0]),
    ("3e1", [0, 0, 1]),
    ("300E-1", [0, 0, 1]),
    ("-2", [0, 0, 0]),
    ("2.5", [0, 0, 0]),
    ("one", [0, 0, 0]),
    ("nan", [0, 0, 0]),
    ("Infinity", [0, 0, 0]),
    ("18446744073709551616", [0, 0, 0]),
    ("1e400", [0, 0, 0]),
    ("2.0000000000000000001", [0, 0, 0]),
    (SURROGATE, [0, 0, 0]),
])
@pytest.mark.parametrize("dtype", ["int64", "uint64", "category"])
def test_text_keys_of_an_integer_column(key, expected, dtype):
    c = stored({key: [0, 1], "1": [5, 6]})
    pay = pd.DataFrame({"scoring_id": [1, 2, 3], "cat": pd.Series([1, 2, 30]).astype(dtype),
                        "num": [0.5, 9.0, 9.0]})
    result = pd.DataFrame({"scoring_id": [1, 2, 3]})
    assert c.check_violations(pay, result)
    assert marks(result) == [1, *expected[1:]]


# Text keys against an object column: a number's text meets the numeric cells
# equal to it (never truth values) and the equal text, as before.
@pytest.mark.parametrize("key, cells, expected", [
    ("3", [3, 3.0, np.int64(3), np.float32(3), "3", "3.0", 4, True], [1, 1, 1, 1, 1, 0, 0, 0]),
    ("1", [1, True, np.bool_(True), "1", 1.0], [1, 0, 0, 1, 1]),
    ("0.5", [0.5, "0.5", 1, "x"], [1, 1, 0, 0]),
    ("-2e3", [-2000, -2000.0, "-2e3", "-2000"], [1, 1, 1, 0]),
    ("Infinity", [float("inf"), "Infinity", 1e308], [1, 1, 0]),
    ("NaN", [1, "NaN"], [0, 1]),
    ("x3", [3, "x3"], [0, 1]),
    (SURROGATE, [3, SURROGATE, "caf"], [0, 1, 0]),
])
def test_text_keys_of_an_object_column(key, cells, expected):
    c = stored({key: [0, 1]})
    n = len(cells)
    pay = pd.DataFrame({"scoring_id": range(n), "cat": pd.Series(cells, dtype=object), "num": 9.0})
    result = pd.DataFrame({"scoring_id": range(n)})
    assert bool(c.check_violations(pay, result)) == any(expected)
    assert marks(result) == expected


def test_number_and_text_keys_of_one_value_each_test_their_rows():
    # the key 3 (as learned) and the text "3" both meet the number 3; only "3" meets the text
    c = stored({})
    c.content["distribution"] = {3: {"interval": [0, 10]}, "3": {"interval": [0, 1]}}
    pay = pd.DataFrame({"scoring_id": [1, 2, 3], "cat": pd.Series([3, "3", 3.0], dtype=object),
                        "num": [5.0, 5.0, 0.5]})
    result = pd.DataFrame({"scoring_id": [1, 2, 3]})
    assert c.check_violations(pay, result)
    assert marks(result) == [1, 1, 0]


def training(kind):
    """200 rows: categories 1 and 2 (or their equivalents) with targets 0..99 and
    100..199, and nulls in both columns."""
    n = 200
    cats = [1 + i % 2 for i in range(n)]
    frame = pd.DataFrame({"cat": cats, "num": [float(i % 2 * 100 + i // 2) for i in range(n)]})
    frame.loc[::17, "num"] = np.nan
    source = {
        "int64": frame["cat"],
        "float64 with nulls": frame["cat"].astype(float).mask(frame.index % 13 == 0),
        "object of numbers": pd.Series([c if i % 3 else float(c) for i, c in enumerate(cats)], dtype=object),
        "boolean": frame["cat"] == 1,
        "category": frame["cat"].astype("category"),
        "text category": frame["cat"].map({1: "low", 2: "high"}).astype("category"),
    }[kind]
    return frame.assign(cat=source)


PAYLOAD_TARGETS = [50.0, 150.0, 150.0, 50.0, 1e6, -1e6, 75.0, 175.0]


# Learning, writing the map as JSON text and reading it back flags the same rows.
@pytest.mark.parametrize("kind, payload_source", [
    ("int64", pd.Series([1, 1, 2, 2, 1, 2, 1, 2], dtype="int64")),
    ("float64 with nulls", pd.Series([1, 1, 2, 2, 1, 2, 1, 2], dtype="int64")),
    ("float64 with nulls", pd.Series([1.0, 1.0, 2.0, 2.0, 1.0, 2.0, None, 2.0])),
    ("object of numbers", pd.Series([1, 1.0, 2, np.int64(2), 1, 2.0, "1", 2], dtype=object)),
    ("int64", pd.Series([1, 1.0, 2, np.int64(2), 1, 2.0, "1", 2], dtype=object)),
    ("boolean", pd.Series([True, True, False, False, True, False, True, False])),
    ("boolean", pd.Series([True, True, False, False, True, False, None, False], dtype=object)),
    ("category", pd.Series([1, 1, 2, 2, 1, 2, 1, 2], dtype="category")),
    ("text category", pd.Series(["low", "low", "high", "high", "low", "high", "low", "x"], dtype="category")),
])
def test_round_trip_through_json_text_flags_the_same_rows(kind, payload_source):
    frame = training(kind)
    learned = CategoricalNumericDistributionConstraint()
    learned.learn_constraints(DataColumn(frame["cat"]), DataColumn(frame["num"]), frame)
    assert len(learned.content["distribution"]) == 2
    back = restored(learned.to_json())
    pay = pd.DataFrame({"scoring_id": range(8), "cat": payload_source, "num": PAYLOAD_TARGETS})
    flags = []
    for c in (learned, back):
        result = pd.DataFrame({"scoring_id": range(8)})
        info = c.check_violations(pay, result)
        flags.append((bool(info), result[c.id].fillna(0).astype(int).tolist() if c.id in result else None))
    assert flags[0] == flags[1]
    # the far targets are flagged (a second-category target in the first one too)
    assert flags[0][0] and flags[0][1][4:6] == [1, 1]


def test_failing_outlier_test_keeps_the_marks_of_earlier_keys(monkeypatch):
    def test(value, description):
        if description == "broken":
            raise RuntimeError("no test")
        return value > 1

    monkeypatch.setattr(ginthera, "is_distribution_outlier", test)
    c = stored({})
    c.content["distribution"] = {"a": "fine", "b": "broken", "c": "fine"}
    pay = pd.DataFrame({"scoring_id": [1, 2, 3], "cat": ["a", "b", "c"], "num": [9.0, 9.0, 9.0]})
    result = pd.DataFrame({"scoring_id": [1, 2, 3]})
    with pytest.raises(RuntimeError, match="no test"):
        c.check_violations(pay, result)
    assert marks(result) == [1, 0, 0]


@pytest.mark.parametrize("change, key", [
    ({"content": {"distribution": [1]}}, "distribution"),
    ({"content": None}, "content"),
    ({"kind": "sideways"}, "kind"),
])
def test_from_json_refuses_malformed_maps(change, key):
    c = stored({"a": [0, 1]})
    before = dict(vars(c))
    json_map = {**c.to_json(), **change}
    with pytest.raises(ValueError, match=key):
        c.from_json(json_map)
    assert vars(c) == before
    c.from_json(c.to_json(), {"ignored": 1})
    assert vars(c) == before


def test_payload_without_scoring_id_raises():
    c = stored({"a": [0, 1]})
    pay = pd.DataFrame({"cat": ["a"], "num": [9.0]})
    with pytest.raises(KeyError):
        c.check_violations(pay, pd.DataFrame({"scoring_id": [1]}))


NUMBER_TEXT = re.compile(r"-?[0-9]+(\.[0-9]+)?([eE][+-]?[0-9]+)?")


def key_rows(column, key):
    """Rows of a payload column that a stored key selects, written plainly."""
    kind = column.dtype.kind
    if kind in "iu":
        try:
            whole = int(key)
        except ValueError:
            exact = decimal.Decimal(key) if NUMBER_TEXT.fullmatch(key) else None
            if exact is None or exact != exact.to_integral_value():
                return column == object()  # matches nothing
            whole = int(exact)
        return column == whole
    if kind == "f":
        return column == float(key)
    number = None
    if NUMBER_TEXT.fullmatch(key):
        number = int(key) if key.lstrip("-").isdigit() else float(key)
    is_number = column.map(lambda v: isinstance(v, (int, float)) and not isinstance(v, bool))
    return (column == key) | (is_number & (column == number))


def pandas_twin(c, payload, result):
    """The check written the plain pandas way: each stored key selects its rows,
    isin on the ids."""
    prepared = payload.dropna(subset=c.columns)
    ids = []
    for key, description in c.content["distribution"].items():
        rows = prepared[key_rows(prepared[c.source_column], key).to_numpy(dtype=bool)]
        flags = [is_distribution_outlier(v, description) for v in rows[c.target_column]]
        ids.extend(rows["scoring_id"][np.array(flags, dtype=bool)])
    if ids:
        if len(result):
            result.loc[result["scoring_id"].isin(ids), c.id] = 1
        else:
            result[c.id] = pd.Series(dtype="float64")
        return c.get_violation_info("ZEVDD9004E", c.columns)
    return {}


# A row's source value in an object column: the category as an int, a float, a
# float half above it or a text.
CELL = {"int": int, "float": float, "half": lambda c: c + 0.5, "text": str}


@settings(max_examples=200, deadline=None)
@given(
    rows=st.lists(st.tuples(st.integers(0, 5), st.one_of(st.none(), st.floats(-5, 15)), st.integers(0, 12),
                            st.sampled_from(sorted(CELL))),
                  max_size=40),
    result_ids=st.lists(st.integers(0, 14), max_size=30),
    stored_keys=st.dictionaries(st.tuples(st.integers(0, 6), st.sampled_from(["{}", "{}.0", "{}.5", "{}e0"])),
                                st.tuples(st.floats(-2, 5), st.floats(5, 12)), max_size=5),
    dtype=st.sampled_from(["int64", "float64", "str", "object"]),
    shuffled_index=st.booleans(),
)
def test_matches_the_pandas_twin(rows, result_ids, stored_keys, dtype, shuffled_index):
    c = stored({form.format(k): list(v) for (k, form), v in stored_keys.items()})
    if dtype == "object":
        cats = pd.Series([CELL[r[3]](r[0]) for r in rows], dtype=object)
    else:
        cats = pd.Series([r[0] for r in rows], dtype="int64").astype(dtype if dtype != "str" else str)
    pay = pd.DataFrame({"scoring_id": [r[2] for r in rows], "cat": cats, "num": [r[1] for r in rows]},
                       dtype=object).astype({"scoring_id": "int64", "num": "float64"})
    pay["cat"] = cats.to_numpy()
    if shuffled_index:
        pay.index = [i % 3 for i in range(len(pay))]
    native, twin = pd.DataFrame({"scoring_id": result_ids}), pd.DataFrame({"scoring_id": result_ids})
    assert c.check_violations(pay, native) == pandas_twin(c, pay, twin)
    pd.testing.assert_frame_equal(native, twin)


@pytest.mark.parametrize("source, keys", [
    (pd.Series(pd.to_datetime(["2024-01-01", "2024-01-02"])), ["2024-01-01 00:00:00", "never"]),
    (pd.Series(pd.to_timedelta([1, 2], unit="h")), ["0 days 01:00:00", "never"]),
])
def test_time_columns_meet_their_text_keys(source, keys):
    c = stored({keys[0]: [0, 1], keys[1]: [0, 1]})
    pay = pd.DataFrame({"scoring_id": [1, 2], "cat": source, "num": [9.0, 9.0]})
    result = pd.DataFrame({"scoring_id": [1, 2]})
    assert c.check_violations(pay, result)
    assert marks(result) == [1, 0]


# Lone surrogates (undecodable bytes kept by "surrogateescape") in column names,
# stored keys and payload texts behave as any other text: the key meets the
# equal text, no truth value and no number.
@pytest.mark.parametrize("source, expected", [
    (pd.Series([SURROGATE, "caf", SURROGATE]), [1, 0, 1]),
    # (no category column: pandas' own text hash table reads freed memory on such texts)
    (pd.Series([SURROGATE, "caf", SURROGATE], dtype="string"), [1, 0, 1]),
    (pd.Series([True, False, True]), [1, 0, 1]),  # through the key "true"
    (pd.Series([True, False, None], dtype=object), [1, 0, 0]),
    (pd.Series([1, 2, 1]), [0, 0, 0]),
])
def test_texts_with_lone_surrogates(source, expected):
    name, target = "s" + SURROGATE, "n" + SURROGATE
    c = stored({SURROGATE: [0, 1], "true": [0, 1]}, source=name, target=target)
    pay = pd.DataFrame({"scoring_id": [SURROGATE, "b", "c"], name: source, target: 9.0})
    result = pd.DataFrame({"scoring_id": [SURROGATE, "b", "c"]})
    info = c.check_violations(pay, result)
    assert marks(result) == expected
    assert bool(info) == any(expected)
    if info:
        assert info["c-1"]["columns"] == [name, target]
    # a float column reads keys as numbers: this text is none, as "caf" would be none
    with pytest.raises(ValueError, match="caf"):
        c.check_violations(pay.assign(**{name: [1.0, 2.0, 1.0]}), result)


def test_distribution_whose_values_do_not_match_its_keys_is_refused():
    class Uneven(dict):
        def values(self):
            return []

    c = stored({})
    c.content["distribution"] = Uneven({"a": {"interval": [0, 1]}})
    pay = pd.DataFrame({"scoring_id": [1], "cat": ["a"], "num": [9.0]})
    with pytest.raises(ValueError, match="number of keys"):
        c.check_violations(pay, pd.DataFrame({"scoring_id": [1]}))
