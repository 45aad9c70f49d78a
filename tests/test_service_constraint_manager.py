import datetime
import json
import logging
from decimal import Decimal

import dalex
import numpy as np
import pandas as pd
import pytest

from service.core.constraints.column import DataColumn
from service.core.constraints.constants import ColumnType
from service.core.constraints.manager import DataConstraintMgr
from service.core.constraints.util import get_best_distribution, is_distribution_outlier, remove_outliers

CATEGORICAL = ["sex", "job", "housing", "saving_accounts", "checking_account", "purpose"]


@pytest.fixture(scope="module")
def german():
    return dalex.datasets.load_german()


def learn(frame, *args, **kwargs):
    features = [c for c in frame.columns if c != "risk"]
    return DataConstraintMgr().learn_constraints(frame, features, CATEGORICAL, False, *args, **kwargs)


def summary(constraints):
    return [(c["name"], c["columns"]) for c in constraints.to_json()["constraints"]]


def test_learns_both_kinds_from_real_data(german):
    constraints = learn(german)
    assert constraints
    json_map = json.loads(json.dumps(constraints.to_json()))
    numeric = ["credit_amount", "duration", "age"]
    assert summary(constraints)[:3] == [("numeric_distribution_constraint", [n]) for n in numeric]
    assert summary(constraints)[3:] == [("catnum_distribution_constraint", [s, n]) for s in CATEGORICAL
                                        for n in numeric]
    assert json_map["columns"][1] == {"name": "job", "column_type": "categorical"}
    # job is integer-coded: its categories stay numbers until written as JSON text
    job = [c for c in constraints.constraints if c.columns == ["job", "age"]][0]
    assert sorted(job.content["distribution"]) == [0, 1, 2, 3]


def test_options(german):
    assert summary(learn(german, enable_two_col_learner=False)) == [
        ("numeric_distribution_constraint", [n]) for n in ["credit_amount", "duration", "age"]]
    # purpose has 8 categories in 1000 rows; 0.005 keeps only the columns with at most 5
    kept = {tuple(cols)[0] for name, cols in summary(learn(german, categorical_unique_threshold=0.005))
            if len(cols) == 2}
    assert kept == {"sex", "job", "housing", "saving_accounts", "checking_account"}
    overrides = [{"columns": ["age"], "learn_distribution_constraint": False},
                 {"columns": ["age", "sex"], "constraint_kind": "two_column", "learn_distribution_constraint": False}]
    learned = summary(learn(german, user_overrides=overrides))
    assert ("numeric_distribution_constraint", ["age"]) not in learned
    assert ("catnum_distribution_constraint", ["sex", "age"]) not in learned
    assert ("catnum_distribution_constraint", ["housing", "age"]) in learned


def test_time_columns_are_no_categories(german):
    frame = german.assign(when=pd.Timestamp("2024-01-01") + pd.to_timedelta(german["job"], unit="D"))
    constraints = DataConstraintMgr().learn_constraints(frame, ["when", "age"], None, False)
    assert summary(constraints) == [("numeric_distribution_constraint", ["age"])]
    json.dumps(constraints.to_json())


HALF = 40


def halves(a, b, dtype=None):
    return pd.Series([a] * HALF + [b] * HALF, dtype=dtype)


# a category column whose keys make no JSON map, or whose keys read back from JSON
# select other rows than their own, is no category
CATEGORY_COLUMNS = {
    "date objects": (halves(datetime.date(2020, 1, 1), datetime.date(2020, 1, 2)), False),
    "decimals": (halves(Decimal("1.5"), Decimal("2.5")), False),
    "bytes": (halves(b"a", b"b"), False),
    "periods": (halves(pd.Period("2020-01"), pd.Period("2020-02")), False),
    "intervals": (halves(pd.Interval(0, 1), pd.Interval(1, 2)), False),
    "tuples": (halves((1, 2), (3, 4)), False),
    "time stamp categories": (halves(pd.Timestamp("2020-01-01"), pd.Timestamp("2021-01-01"), "category"), False),
    "'1' and 1": (halves("1", 1), False),
    "'true' and True": (halves("true", True), False),
    "'1.0' and 1.0": (halves("1.0", 1.0), False),
    "True and 2": (halves(True, 2), False),
    "texts": (halves("a", "b"), True),
    "ints": (halves(1, 2), True),
    "ints as objects": (halves(1, 2, object), True),
    "NumPy ints as objects": (halves(np.int64(1), np.int64(2), object), True),
    "floats": (halves(1.5, 2.5), True),
    "bools": (halves(True, False), True),
    "bools with a missing value": (pd.Series([True] * HALF + [False] * (HALF - 1) + [None]), True),
    "number categories": (halves(1, 2, "category"), True),
    "text and a number it does not spell": (halves("1", 2), True),
}


def flagged(constraint, payload):
    result = pd.DataFrame({"scoring_id": payload["scoring_id"]})
    constraint.check_violations(payload, result)
    marks = result.get(constraint.id, pd.Series(0, index=result.index))
    return set(result["scoring_id"][marks == 1])


@pytest.mark.parametrize("column, learned", CATEGORY_COLUMNS.values(), ids=list(CATEGORY_COLUMNS))
def test_categories_are_learned_only_when_they_survive_their_json(column, learned, caplog):
    target = np.random.default_rng(5).normal(size=2 * HALF) + np.repeat([0.0, 100.0], HALF)
    frame = pd.DataFrame({"c": column, "x": target, "scoring_id": range(2 * HALF)})
    shifted = frame.assign(x=target[::-1])
    with caplog.at_level(logging.WARNING, logger="service.core.constraints.manager"):
        constraints = DataConstraintMgr().learn_constraints(frame, ["c", "x"], ["c"], False)
    pairs = [c for c in constraints.constraints if c.columns == ["c", "x"]]
    assert bool(pairs) == learned
    warned = [r.getMessage() for r in caplog.records if "'c'" in r.getMessage()]
    assert len(warned) == (0 if learned else 1)
    stored = json.loads(json.dumps(constraints.to_json()))["constraints"]
    for original, doc in zip(constraints.constraints, stored):
        restored = type(original)()
        restored.from_json(doc)
        for c in (original, restored):
            assert flagged(c, frame) == set()
        assert flagged(restored, shifted) == flagged(original, shifted)
    if learned:
        # each category's own distribution: every shifted row is an outlier
        assert len(flagged(pairs[0], shifted)) >= 2 * HALF - 1


def test_nothing_learned_is_false():
    frame = pd.DataFrame({"x": [1.0] * 10, "c": ["a"] * 10})
    constraints = DataConstraintMgr().learn_constraints(frame, ["x", "c"], ["c"], False)
    assert not constraints
    assert constraints.to_json()["constraints"] == []


@pytest.mark.parametrize("kwargs, error", [
    ({"user_overrides": {"columns": ["age"]}}, TypeError),
    ({"user_overrides": [{"columns": "age"}]}, ValueError),
    ({"user_overrides": [{"columns": ["age"], "constraint_kind": "three"}]}, ValueError),
    ({"categorical_unique_threshold": 2}, ValueError),
])
def test_bad_options(german, kwargs, error):
    with pytest.raises(error):
        learn(german, **kwargs)
    with pytest.raises(ValueError, match="nope"):
        DataConstraintMgr().learn_constraints(german, ["nope"], None, False)


def test_data_column(german):
    col = DataColumn(german["age"])
    assert (col.name, col.column_type) == ("age", ColumnType.NUMERIC)
    assert col.percentiles == [float(np.percentile(german["age"], q)) for q in (25, 50, 75)]
    housing = DataColumn(german["housing"])
    assert housing.percentiles is None and housing.value_counts.to_dict() == german["housing"].value_counts().to_dict()


def test_distribution_helpers():
    values = pd.Series(np.random.default_rng(3).normal(50, 5, 3000))
    fitted = get_best_distribution(values)
    assert fitted == get_best_distribution(values)
    assert json.loads(json.dumps(fitted)) == fitted
    assert fitted["name"] == "norm" and abs(fitted["parameters"][0] - 50) < 0.5
    assert [is_distribution_outlier(v, fitted) for v in (0, 50, 100)] == [True, False, True]
    assert {type(is_distribution_outlier(v, fitted)) for v in (np.float32(50), np.float64(80), 50, 1.5)} == {bool}
    assert get_best_distribution(pd.Series([4.0, 4.0, None])) is None
    assert not is_distribution_outlier(1e9, None)
    for value in ("a", True, np.complex128(50)):
        with pytest.raises(TypeError):
            is_distribution_outlier(value, fitted)
    # a description stored before the accepted interval was widened still reads
    assert is_distribution_outlier(9.0, {"name": "norm", "parameters": [0, 1], "interval": [-3, 3]})


def test_remove_outliers_keeps_every_finite_value():
    series = pd.Series([1, 2, 3, 4, 100, None, np.inf, -np.inf])
    assert remove_outliers(series, [2, 3, 4]).tolist() == [1, 2, 3, 4, 100]
    with pytest.raises(ValueError, match="percentiles"):
        remove_outliers(series, [2])


def far_values(values):
    """Five spreads (the interquartile range, or the range when it is 0) beyond the training range."""
    q1, q3 = np.percentile(values, [25, 75])
    spread = q3 - q1 or values.max() - values.min()
    return [values.max() + 5 * spread, values.min() - 5 * spread]


rng = np.random.default_rng(11)


# Every value a description was learned from passes its outlier test, and values
# far beyond them do not, whatever the fit.
@pytest.mark.parametrize("values", [
    rng.normal(50, 5, 3000),
    rng.lognormal(8, 1, 1000),                              # long right tail
    np.repeat([0, 1, 2, 3, 4], [500, 250, 120, 60, 70]),    # discrete 0..4, a poor fit
    np.repeat([0, 1, 2, 5], [900, 60, 30, 10]),             # mostly 0: interquartile range 0
    np.r_[np.arange(1, 101), 1e6],                          # one extreme training value
    np.array([3.0, 7.0]),
], ids=["normal", "lognormal", "discrete", "zero-inflated", "extreme", "two-values"])
def test_training_values_pass_and_far_values_are_outliers(values):
    column = pd.Series(values, name="v")
    kept = remove_outliers(column, DataColumn(column).percentiles)
    fitted = get_best_distribution(kept)
    assert fitted == get_best_distribution(kept) and json.loads(json.dumps(fitted)) == fitted
    assert not any(is_distribution_outlier(v, fitted) for v in np.unique(values))
    assert all(is_distribution_outlier(v, fitted) for v in far_values(values))


def test_constraints_pass_their_own_training_rows(german):
    constraints = learn(german)
    frame = german.assign(scoring_id=range(len(german)))
    for c in constraints.constraints:
        result = frame[["scoring_id"]].copy()
        assert c.check_violations(frame, result) == {}, c.columns
        if len(c.columns) == 1:
            name = c.columns[0]
            for value in far_values(german[name].to_numpy(dtype=float)):
                payload = frame.head(1).assign(**{name: value})
                assert c.check_violations(payload, payload[["scoring_id"]].copy()), (name, value)


def test_texts_with_lone_surrogates_learn_and_check():
    from service.core.constraints.ginthera import CategoricalNumericDistributionConstraint
    from service.core.constraints.pemzarel import NumericDistributionConstraint

    odd = b"caf\xe9".decode("utf-8", "surrogateescape")
    frame = pd.DataFrame({odd: [odd, "b"] * 50, "n" + odd: np.arange(100.0)})
    constraints = DataConstraintMgr().learn_constraints(frame, [odd, "n" + odd], [odd], False)
    maps = json.loads(json.dumps(constraints.to_json()))["constraints"]
    kinds = [NumericDistributionConstraint(), CategoricalNumericDistributionConstraint()]
    payload = pd.DataFrame({"scoring_id": [odd, "x"], odd: [odd, "b"], "n" + odd: [1e6, 5.0]})
    for c, json_map in zip(kinds, maps):
        c.from_json(json_map)
        result = payload[["scoring_id"]].copy()
        assert c.check_violations(payload, result)[c.id]["columns"][-1] == "n" + odd
        assert result[c.id].fillna(0).tolist() == [1, 0]


# One column per kind of values, 60 rows. The second entry tells whether a
# distribution is learned from the column (real numbers only).
_n = 60
_normal = np.random.default_rng(5).normal(10, 2, _n)
COLUMN_KINDS = {
    "int64": (np.arange(_n) % 7, True),
    # beyond 2**53 the fit reads rounded floats, and so must the outlier test
    "int64 beyond 2**53": (2**55 + np.resize([845471, 845472, 845475, 845480, 845483, 845486, 845489, 845490,
                                               845491, 845493, 845500, 845522], _n), True),
    "uint8": (np.arange(_n, dtype="uint8") % 9, True),
    "float64": (_normal, True),
    "float32": (_normal.astype("float32"), True),
    "float64 with NaN": (np.r_[_normal[:-6], [np.nan] * 6], True),
    "Int64": (pd.array([*(np.arange(_n - 6) % 6), *[None] * 6], dtype="Int64"), True),
    "Float64": (pd.array([*_normal[:-6], *[None] * 6], dtype="Float64"), True),
    "object of numbers": (pd.array([1, 2.5, np.float32(4), None, 7, 3] * 10, dtype=object), True),
    "category of numbers": (pd.Categorical(np.arange(_n) % 5), True),
    "bool": (np.arange(_n) % 2 == 0, False),
    "boolean": (pd.array([True, False, None] * 20, dtype="boolean"), False),
    "complex": (_normal + 1j, False),
    "object of number texts": (pd.array([1, "2", 3] * 20, dtype=object), False),
    "object of mixed values": (pd.array([1, "a", 2.5] * 20, dtype=object), False),
    "string": (pd.array(["x", "y", "z"] * 20, dtype="string"), False),
    "datetime64": (pd.Timestamp("2024-01-01") + pd.to_timedelta(np.arange(_n) % 5, unit="D"), False),
    "timedelta64": (pd.to_timedelta(np.arange(_n) % 5, unit="h"), False),
}


@pytest.fixture(scope="module")
def kinds_frame():
    frame = pd.DataFrame({name: values for name, (values, _) in COLUMN_KINDS.items()})
    return frame.assign(source=np.arange(_n) % 3, scoring_id=range(_n))


def assert_passes_training_rows(constraint, frame):
    result = frame[["scoring_id"]].copy()
    assert constraint.check_violations(frame, result) == {}, constraint.columns
    assert list(result.columns) == ["scoring_id"]


@pytest.mark.filterwarnings("ignore::numpy.ComplexWarning")
def test_every_constraint_learned_on_any_column_kind_passes_its_training_rows(kinds_frame):
    constraints = DataConstraintMgr().learn_constraints(kinds_frame, list(COLUMN_KINDS), None, False)
    single = [c.columns[0] for c in constraints.constraints if len(c.columns) == 1]
    assert single == [name for name, (_, real) in COLUMN_KINDS.items() if real and kinds_frame[name].dtype != object
                      and kinds_frame[name].dtype != "category"]
    assert any(len(c.columns) == 2 for c in constraints.constraints)
    json.dumps(constraints.to_json())
    for c in constraints.constraints:
        assert_passes_training_rows(c, kinds_frame)


@pytest.mark.filterwarnings("ignore::numpy.ComplexWarning")
@pytest.mark.parametrize("name", list(COLUMN_KINDS))
def test_kinds_learn_only_what_their_check_can_test(kinds_frame, name):
    from service.core.constraints.ginthera import CategoricalNumericDistributionConstraint
    from service.core.constraints.pemzarel import NumericDistributionConstraint

    real = COLUMN_KINDS[name][1]
    single, pair = NumericDistributionConstraint(), CategoricalNumericDistributionConstraint()
    learn_single = lambda: single.learn_constraints(DataColumn(kinds_frame[name]), kinds_frame)
    learn_pair = lambda: pair.learn_constraints(DataColumn(kinds_frame["source"]), DataColumn(kinds_frame[name]),
                                                kinds_frame)
    if not real:
        for learn in (learn_single, learn_pair):
            with pytest.raises(ValueError, match="Column '{}'".format(name)):
                learn()
        return
    learn_single()
    learn_pair()
    assert single.constraint_learned and pair.constraint_learned
    assert_passes_training_rows(single, kinds_frame)
    assert_passes_training_rows(pair, kinds_frame)
