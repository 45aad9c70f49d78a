import json

import numpy as np
import pandas as pd
import pytest

from service.runtime.indirect_bias.utils import pollimar
from service.runtime.indirect_bias.utils.pollimar import MappingUtil as M
from service.runtime.utils import general_utils


@pytest.fixture
def frame():
    return pd.DataFrame({
        "sex": ["m", "f", "m", "m", None, "f", "m"],
        "age": [18, 30, 45, 60, 33, 25, 61],
        "job": ["a", "b", "a", None, "a", "b", "c"],
        "inc": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0],
    })


def weights(entry, feature):
    (corr,) = [c for c in entry["correlations"] if c["feature"] == feature]
    return [(v["feature_value"], v["relative_weight"]) for v in corr["values"]]


def test_categorical_entry(frame):
    majority, minority = M.get_indirect_majority_minority_for_categorical_attr(frame, "sex", ["job", "inc"], ["m"], ["f", "x"])
    assert majority[0]["feature_value"] == "m" and [e["feature_value"] for e in minority] == ["f", "x"]
    # four rows of m: job a, a, missing, c -> weights over all four rows, missing never listed
    assert weights(majority[0], "job") == [("a", 0.5), ("c", 0.25)]
    assert weights(majority[0], "inc") == [([v, v], 0.25) for v in (1.0, 3.0, 4.0, 7.0)]  # the group's own bins
    # two rows of f: fewer than 4, so no numeric values
    assert weights(minority[0], "job") == [("b", 1.0)] and weights(minority[0], "inc") == []
    assert minority[1]["correlations"] == [{"feature": "job", "values": []}, {"feature": "inc", "values": []}]
    json.dumps([majority, minority])


def test_numerical_entry_keeps_group_objects_and_inclusive_bounds(frame):
    group = [18, 45]
    majority, minority = M.get_indirect_majority_minority_for_numerical_attr(frame, "age", ["job"], [group], [])
    assert majority[0]["feature_value"] is group and minority == []
    assert weights(majority[0], "job") == [("a", 0.6), ("b", 0.4)]  # 18, 30, 45, 33, 25


def test_top_ten_and_rounding_to_zero():
    df = pd.DataFrame({"v": ["c{:02d}".format(i) for i in range(12)] * 2 + ["big"] * 30000})
    values = M.get_mapping_for_co_related_attributes(df, ["v"])[0]["values"]
    assert len(values) == 10 and values[0] == {"feature_value": "big", "relative_weight": 0.9992}
    assert {v["feature_value"] for v in values[1:]} < {"c{:02d}".format(i) for i in range(12)}
    assert {v["relative_weight"] for v in values[1:]} == {0.0001}
    tiny = pd.DataFrame({"v": ["a"] * 100000 + ["b"]})
    assert M.get_mapping_for_co_related_attributes(tiny, ["v"])[0]["values"] == [{"feature_value": "a", "relative_weight": 1.0}]


@pytest.mark.parametrize("dtype, bounds, weights_", [
    ("int64", [[17, 30], [30, 45]], [0.5, 0.5]),
    ("float64", [[17.6, 30.2], [30.2, 45.0]], [0.75, 0.5]),
])
def test_bins_mapping(dtype, bounds, weights_):
    df = pd.DataFrame({"v": np.array([18, 25, 30.2 if dtype == "float64" else 31, 40], dtype=dtype)})
    out = M.get_bins_mapping(df, "v", bins=[[17.6, 30.2], [30.2, 45.0], [50, 60]])
    assert [v["feature_value"] for v in out] == bounds
    assert [v["relative_weight"] for v in out] == weights_
    assert all(type(b) is (int if dtype == "int64" else float) for v in out for b in v["feature_value"])


def test_bins_mapping_asks_runtime_for_enough_rows(monkeypatch):
    asked = []
    monkeypatch.setattr(pollimar.general_utils, "get_numerical_bins", lambda d, a: asked.append(len(d)) or [[0, 9]])
    df = pd.DataFrame({"v": [1, 2, 3, np.nan, 5.0]})
    assert M.get_bins_mapping(df.head(3), "v") == [] and asked == []
    assert M.get_bins_mapping(df, "v") == [{"feature_value": [0.0, 9.0], "relative_weight": 0.8}] and asked == [5]
    mapped = M.get_mapping_for_co_related_attributes(df, ["v"], {"v": [[2, 3]]})
    assert mapped == [{"feature": "v", "values": [{"feature_value": [2.0, 3.0], "relative_weight": 0.4}]}] and asked == [5]


def test_narrow_dtypes_are_categorical():
    df = pd.DataFrame({"v": np.array([1, 1, 2, 2, 2], dtype="int32"), "b": [True, False, True, True, True]})
    out = M.get_mapping_for_co_related_attributes(df, ["v", "b"])
    assert out[0]["values"] == [{"feature_value": 2, "relative_weight": 0.6}, {"feature_value": 1, "relative_weight": 0.4}]
    assert out[1]["values"][0] == {"feature_value": True, "relative_weight": 0.8}
    assert type(out[0]["values"][0]["feature_value"]) is int


def test_errors(frame):
    with pytest.raises(TypeError):
        M.get_indirect_majority_minority_for_categorical_attr(frame, "sex", ("job",), ["m"], [])
    with pytest.raises(KeyError):
        M.get_indirect_majority_minority_for_categorical_attr(frame, "sex", ["nope"], ["m"], [])
    with pytest.raises(TypeError, match="not a number"):
        M.get_indirect_majority_minority_for_numerical_attr(frame, "age", ["job"], [["a", "z"]], [])
    twice = pd.DataFrame([[1, 2, 3]] * 5, columns=["a", "b", "b"])
    with pytest.raises(TypeError, match="one column"):
        M.get_bins_mapping(twice, "b", bins=[[0, 1]])
    with pytest.raises(ZeroDivisionError, match="float division"):
        M.get_bins_mapping(frame.head(0), "inc", bins=[[0, 1]], bins_count=0)


def test_jenks_bins(monkeypatch):
    df = pd.DataFrame({"i": [1, 2, 3], "f": [0.5, 1.0, 7.0], "s": ["a", "b", "c"],
                       "n": np.array([1, 2, 3], dtype="int32")})
    monkeypatch.setattr(pollimar.jenkspy, "jenks_breaks", lambda values, nb_class: [18, 25, 40, 60] if values.name == "i" else [0.5, 2.25, 7.0])
    assert M.get_numerical_bins(df, ["s", "f", "n", "i"], 3) == {"f": [[1.5, 2.25], [3.25, 7.0]], "i": [[19, 25], [26, 40], [41, 60]]}
    assert M.get_numerical_bins(df, []) == {}


def test_outside_modules_are_looked_up_at_call_time(monkeypatch):
    class Jenks:
        @staticmethod
        def jenks_breaks(values, nb_class):
            return [0, 5, 9]

    class Runtime:
        @staticmethod
        def get_numerical_bins(df, attribute):
            return [[0, 9]]

    monkeypatch.setattr(pollimar, "jenkspy", Jenks)
    monkeypatch.setattr(pollimar, "general_utils", Runtime)
    df = pd.DataFrame({"x": np.arange(5, dtype="int64")})
    assert M.get_numerical_bins(df, ["x"], 2) == {"x": [[1, 5], [6, 9]]}
    assert M.get_bins_mapping(df, "x") == [{"feature_value": [0, 9], "relative_weight": 1.0}]


def test_jenks_default_gives_ten_bins():
    df = pd.DataFrame({"x": np.arange(100, dtype="int64") ** 2})
    bins = M.get_numerical_bins(df, ["x"])["x"]
    assert len(bins) == 10 and bins[0][0] == 1 and bins[-1][1] == 99 ** 2


@pytest.mark.parametrize("values, expected", [
    ([5, 1, 9, 3, 7, 2, 8, 4, 6, 10], [[1, 3], [4, 5], [6, 7], [8, 10]]),
    ([2.5, 2.5, 2.5], [[2.5, 2.5]]),
    ([np.nan, np.nan], []),
])
def test_runtime_bins_stand_in(values, expected):
    df = pd.DataFrame({"x": values})
    if all(isinstance(v, int) for v in values):
        df["x"] = df["x"].astype("int64")
    bins = general_utils.get_numerical_bins(df, "x")
    assert bins == expected
    present = df["x"].dropna()
    # every present value lies in exactly one bin
    assert all(sum(lo <= v <= hi for lo, hi in bins) == 1 for v in present)
