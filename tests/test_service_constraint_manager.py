import json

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
    assert remove_outliers(pd.Series([1, 2, 3, 4, 100]), [2, 3, 4]).tolist() == [1, 2, 3, 4]
    fitted = get_best_distribution(values)
    assert fitted == get_best_distribution(values)
    assert json.loads(json.dumps(fitted)) == fitted
    assert fitted["name"] == "norm"
    low, high = fitted["interval"]
    assert 33 < low < 37 and 63 < high < 67
    assert [is_distribution_outlier(v, fitted) for v in (20, 50, 80)] == [True, False, True]
    assert {type(is_distribution_outlier(v, fitted)) for v in (np.float32(50), np.float64(80), 50, 1.5)} == {bool}
    assert get_best_distribution(pd.Series([4.0, 4.0, None])) is None
    assert not is_distribution_outlier(1e9, None)
    with pytest.raises(TypeError):
        is_distribution_outlier("a", fitted)
