import copy
import json
import weakref

import numpy as np
import pandas as pd
import pytest

from service.runtime.indirect_bias.utils import felgrim
from service.runtime.indirect_bias.utils.felgrim import IndirectBiasUtil as U


def subscription(*fields):
    return {"entity": {"asset_properties": {"output_data_schema": {"fields": list(fields)}}}}


def meta(name):
    return {"name": name, "metadata": {"modeling_role": "meta-field"}}


def valid_entry(name="A", corr=True):
    entry = {"feature": name, "majority": ["G1", "G2"], "minority": ["G3"]}
    if corr:
        cols = [{"feature": "x", "correlation_value": 0.6}, {"feature": "y", "correlation_value": 0.4}]
        groups = lambda gs: [{"feature_value": g, "correlations": [{"feature": "y"}, {"feature": "x"}]} for g in gs]
        entry.update(correlated_attributes=cols, correlated_majority=groups(["G2", "G1"]),
                     correlated_minority=groups(["G3"]))
    return entry


# ---- protected attributes and the decision ----

@pytest.mark.parametrize("flag, forced", [
    ("true", True), ("TRUE", True), (True, True), (" true", False), ("yes", False), (1, False), (False, False),
])
def test_process_flag(flag, forced):
    config = {"parameters": {"process_indirect_bias": flag, "features": [{"feature": "A"}]}}
    sub = subscription({"name": "A", "metadata": {"modeling_role": "feature"}})
    before = copy.deepcopy(config)
    assert U.process_indirect_bias(config, sub) is forced
    assert config == before  # nothing written either way (no protected attribute when not forced)


def test_forced_decision_reads_nothing_else():
    assert U.process_indirect_bias({"parameters": {"process_indirect_bias": "True"}}, {}) is True


def test_protected_attributes_follow_feature_order_and_first_field():
    params = {"features": [{"feature": "X"}, {"feature": "Y"}, {"feature": "Z"}, {"feature": "A"},
                           {"feature": "B"}, {"feature": "C"}]}
    sub = subscription(meta("Z"), {"name": "Y"}, meta("X"), {"name": "A"}, meta("A"),
                       {"name": "B", "metadata": {}}, {"name": "C", "metadata": {"modeling_role": "target"}})
    assert U.get_protected_attributes(params, sub) == ["X", "Z"]


def test_decision_marks_up_to_first_invalid():
    config = {"parameters": {"features": [valid_entry("A", corr=False), valid_entry("B")]}}
    sub = subscription(meta("A"), meta("B"))
    assert U.process_indirect_bias(config, sub) is True
    params = config["parameters"]
    assert params["protected_attributes"] == ["A", "B"]
    assert params["features"][0]["is_protected_attribute"] is True
    assert "is_protected_attribute" not in params["features"][1]
    assert U.is_protected_attribute(config, "B") and not U.is_protected_attribute(config, "C")


def test_decision_false_when_all_valid_and_keeps_old_list_without_protected():
    config = {"parameters": {"features": [valid_entry("A"), dict(valid_entry("B", corr=False), correlated_attributes=[])]}}
    assert U.process_indirect_bias(config, subscription(meta("A"), meta("B"))) is False
    assert all(e["is_protected_attribute"] for e in config["parameters"]["features"])
    config["parameters"]["protected_attributes"] = ["old"]
    assert U.process_indirect_bias(config, subscription({"name": "A"})) is False
    assert config["parameters"]["protected_attributes"] == ["old"]


def test_missing_parameters_raise_key_error():
    with pytest.raises(KeyError):
        U.process_indirect_bias({}, {})
    with pytest.raises(KeyError):
        U.process_indirect_bias({"parameters": {"features": []}}, {"entity": {}})


# ---- validity ----

def _mutate(path, value):
    entry = valid_entry()
    if path == "drop":
        del entry[value]
        return entry
    target = entry
    for key in path[:-1]:
        target = target[key]
    target[path[-1]] = value
    return entry


@pytest.mark.parametrize("entry, valid", [
    (valid_entry(), True),
    (valid_entry(corr=False), False),
    (dict(valid_entry(), correlated_attributes=None), False),
    (dict(valid_entry(corr=False), correlated_attributes=[]), True),
    (_mutate(("correlated_attributes", 0, "correlation_value"), None), False),
    (_mutate(("correlated_attributes", 0, "correlation_value"), 0), True),
    (_mutate("drop", "correlated_minority"), False),
    (_mutate(("correlated_majority",), [{"feature_value": "G1", "correlations": [{"feature": "x"}, {"feature": "y"}]}]), False),
    (_mutate(("correlated_majority", 0, "feature_value"), "G9"), False),
    (_mutate(("correlated_majority", 0, "correlations"), [{"feature": "x"}, {"feature": "x"}]), False),
    (_mutate(("correlated_majority", 0, "correlations"), [{"feature": "x"}, {"feature": "y"}, {"feature": "z"}]), False),
    (_mutate(("correlated_attributes", 0), "x"), False),
])
def test_validity(entry, valid):
    assert U.does_correlation_information_exist(entry) is valid


def test_repeated_groups_find_the_first_entry_and_ranges_match_by_value():
    entry = valid_entry()
    entry["majority"] = ["G1", "G1"]
    entry["correlated_majority"][0]["feature_value"] = "G9"
    assert U.does_correlation_information_exist(entry) is True
    mapping = [{"feature_value": [18, 60], "correlations": ["first"]}, {"feature_value": [18, 60], "correlations": ["second"]}]
    assert U.get_correlations_for_maj_min_group(mapping, [18, 60]) == ["first"]
    assert U.get_correlations_for_maj_min_group(mapping, "18-60") is None
    assert U.get_correlations_for_maj_min_group(None, "G1") is None


# ---- change test and carry-over ----

def params(*entries, protected=None):
    p = {"features": list(entries)}
    if protected is not None:
        p["protected_attributes"] = protected
    return p


@pytest.mark.parametrize("stored, new, changed", [
    (["A", "B"], ["B", "A"], False),
    (["A", "A"], ["A", "B"], True),
    (["A", "A", "B"], ["A", "B", "B"], False),
    (["A"], ["A", "B"], True),
])
def test_change_by_names(stored, new, changed):
    existing = params(valid_entry("A"), valid_entry("B"), protected=stored)
    fresh = params(valid_entry("A", corr=False), valid_entry("B", corr=False))
    assert U.is_protected_attr_config_modified(existing, fresh, new) is changed


def test_no_change_carries_stored_keys_over_without_overwriting():
    existing = params(dict(valid_entry("A"), is_protected_attribute=True), protected=["A"])
    new_entry = dict(valid_entry("A", corr=False), correlated_attributes=["kept"])
    assert U.is_protected_attr_config_modified(existing, params(new_entry), ["A"]) is False
    assert new_entry["correlated_attributes"] == ["kept"]
    assert new_entry["correlated_majority"] is existing["features"][0]["correlated_majority"]
    assert new_entry["is_protected_attribute"] is True


def test_group_order_change_and_partial_carry_over():
    existing = params(valid_entry("A"), valid_entry("B"), protected=["A", "B"])
    new_a, new_b = valid_entry("A", corr=False), valid_entry("B", corr=False)
    new_b["minority"] = ["G4"]
    assert U.is_protected_attr_config_modified(existing, params(new_a, new_b), ["A", "B"]) is True
    assert "correlated_attributes" in new_a and "correlated_attributes" not in new_b
    swapped = valid_entry("A", corr=False)
    swapped["majority"] = ["G2", "G1"]
    assert U.is_protected_attr_config_modified(params(valid_entry("A"), protected=["A"]), params(swapped), ["A"])


def test_attribute_missing_from_one_configuration_is_a_change():
    existing = params(valid_entry("A"), protected=["A"])
    assert U.is_protected_attr_config_modified(existing, params(valid_entry("B")), ["A"]) is True
    assert U.is_protected_attr_config_modified(params(valid_entry("B"), protected=["A"]), params(valid_entry("A")), ["A"]) is True


@pytest.mark.parametrize("protected", [None, []])
def test_no_protected_attribute_removes_stored_list(protected):
    existing, new = params(protected=["A"]), params(protected=["A"])
    assert U.is_protected_attr_config_modified(existing, new, protected) is False
    assert "protected_attributes" not in existing and new["protected_attributes"] == ["A"]


# ---- perturbation test ----

@pytest.mark.parametrize("entry, protected, skip", [
    ({"feature": "A", "correlated_attributes": []}, True, True),
    ({"feature": "A"}, True, True),
    (None, True, True),
    ({"feature": "A", "correlated_attributes": [{"feature": "x"}]}, True, False),
    ({"feature": "A"}, False, False),
])
def test_skip_perturbation(entry, protected, skip):
    config = {"parameters": {"features": [entry] if entry else [], "protected_attributes": ["A"] if protected else []}}
    assert U.skip_perturbation(config, "A") is skip
    assert U.skip_perturbation(config, "A", feature_details={}) is skip  # an empty map counts as not given


# ---- range text ----

@pytest.mark.parametrize("pair, text", [
    ([18, 25], "18-25"), ([18.0, 25.5], "18.0-25.5"), ([0.00001, 2], "1e-05-2"), ([-5, 3], "-5-3"),
    ([-7.5, -0.25], "-7.5--0.25"), ([1e-07, 1e+20], "1e-07-1e+20"), ((2, 9, 99), "2-9"),
])
def test_range_text_round_trip(pair, text):
    assert U.get_formatted_range(pair) == text
    back = U.get_numerical_range(text)
    assert back == list(pair[:2]) and type(back) is list


@pytest.mark.parametrize("text, pair", [
    ("18.0-25", [18, 25]), ("2.5-7.75", [2.5, 7.75]), ("18 - 25", [18, 25]), (" -5 - -3 ", [-5, -3]),
])
def test_range_text_reads(text, pair):
    result = U.get_numerical_range(text)
    assert result == pair and [type(v) for v in result] == [type(v) for v in pair]


@pytest.mark.parametrize("text, error", [("18", IndexError), ("a-b", ValueError), ("-5", ValueError), ("1-", ValueError)])
def test_range_text_errors(text, error):
    with pytest.raises(error):
        U.get_numerical_range(text)


@pytest.mark.parametrize("value, expected", [("3.0", 3), ("2.50", 2.5), (7.0, 7), (" 1e3 ", 1000), ("inf", float("inf"))])
def test_numeric_value(value, expected):
    result = U.get_numeric_value(value)
    assert result == expected and type(result) is type(expected)


# ---- distribution ----

INPUTS = {"class_label": "y", "favourable_class": [1], "unfavourable_class": [0]}


def dist_config(attribute, groups_key, group, correlations):
    return {"parameters": {"features": [{"feature": attribute, groups_key: [{"feature_value": group, "correlations": correlations}]}]}}


@pytest.fixture
def frame():
    return pd.DataFrame({
        "age": [20, 30, 40, 50, 70, 25, 35],
        "sex": ["m", "f", "m", "m", "f", "m", "f"],
        "flag": [True, False, True, True, False, True, False],
        "job": ["a", "b", "a", "b", "a", "c", "a"],
        "inc": [1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5],
        "y": [1, 0, 1, 1, 0, 0, 1],
    })


def test_numeric_group_from_literal_text(frame):
    config = dist_config("age", "correlated_minority", [18, 60],
                         [{"feature": "job", "values": [{"feature_value": "a"}, {"feature_value": "b"}, {"feature_value": "z"}]},
                          {"feature": "inc", "values": [{"feature_value": [1, 4]}, {"feature_value": [20, 30]}]}])
    result = U.compute_correlated_attr_distribution(frame, config, INPUTS, "age", "[18, 60]")
    # six rows in the group; "z" and [20, 30] hold none of them
    assert result == {
        "job": [
            {"correlated_feature_value": "a", "count": 3, "label": 1, "total_rows_percent": 50.0, "is_favourable": True},
            {"correlated_feature_value": "b", "count": 1, "label": 1, "total_rows_percent": 33.0, "is_favourable": True},
            {"correlated_feature_value": "b", "count": 1, "label": 0, "total_rows_percent": 33.0, "is_favourable": False},
        ],
        "inc": [
            {"correlated_feature_value": [1, 4], "count": 2, "label": 1, "total_rows_percent": 50.0, "is_favourable": True},
            {"correlated_feature_value": [1, 4], "count": 1, "label": 0, "total_rows_percent": 50.0, "is_favourable": False},
        ],
    }
    assert list(result["job"][0]) == ["correlated_feature_value", "count", "label", "total_rows_percent", "is_favourable"]


@pytest.mark.parametrize("attribute, group, lookup", [
    ("flag", "False", False), ("flag", False, False), ("sex", "f", "f"),
])
def test_group_value_conversion(frame, attribute, group, lookup):
    config = dist_config(attribute, "correlated_majority", lookup, [{"feature": "job", "values": [{"feature_value": "a"}]}])
    result = U.compute_correlated_attr_distribution(frame, config, INPUTS, attribute, group, is_majority=True)
    assert result == {"job": [
        {"correlated_feature_value": "a", "count": 1, "label": 1, "total_rows_percent": 67.0, "is_favourable": True},
        {"correlated_feature_value": "a", "count": 1, "label": 0, "total_rows_percent": 67.0, "is_favourable": False}]}
    # the minority mapping is used by default: here there is none
    assert U.compute_correlated_attr_distribution(frame, config, INPUTS, attribute, group) == {}


def test_object_group_compares_text(frame):
    frame["code"] = ["1", "2", "1", "2", "1", "2", "1"]
    config = dist_config("code", "correlated_minority", "1", [{"feature": "job", "values": [{"feature_value": [20, 30]}]}])
    assert U.compute_correlated_attr_distribution(frame, config, INPUTS, "code", 1) == {"job": []}


def test_empty_group_reads_no_configuration(frame):
    assert U.compute_correlated_attr_distribution(frame, {}, INPUTS, "sex", "x") == {}
    with pytest.raises(KeyError):
        U.compute_correlated_attr_distribution(frame, {}, {"class_label": "y"}, "sex", "m")


def test_literal_text_is_never_evaluated(frame):
    with pytest.raises(ValueError):
        U.compute_correlated_attr_distribution(frame, {}, INPUTS, "age", "__import__('os').getcwd()")


def test_label_ranges_and_plain_values():
    df = pd.DataFrame({"g": ["a"] * 6, "v": np.array([1, 1, 2, 2, 3, 3], dtype="int32"), "y": [0.2, 0.5, 0.7, 1.0, 0.9, 0.1]})
    inputs = {"class_label": "y", "favourable_class": [[0.5, 1]], "unfavourable_class": [[0, 0.49]]}
    config = dist_config("g", "correlated_minority", "a", [{"feature": "v", "values": []}])
    result = U.compute_correlated_attr_distribution(df, config, inputs, "g", "a")
    assert result["v"][0] == {"correlated_feature_value": 1, "count": 1, "label": [0.5, 1],
                              "total_rows_percent": 33.0, "is_favourable": True}
    assert [(r["correlated_feature_value"], r["count"], r["is_favourable"]) for r in result["v"]] == [
        (1, 1, True), (1, 1, False), (2, 2, True), (3, 1, True), (3, 1, False)]
    json.dumps(result)  # plain Python values only
    assert type(result["v"][0]["correlated_feature_value"]) is int


@pytest.mark.parametrize("rows, uses_bins", [(4, False), (5, True)])
def test_distinct_values_or_bins(monkeypatch, rows, uses_bins):
    df = pd.DataFrame({"x": np.arange(rows, dtype="float64")})
    monkeypatch.setattr(felgrim.general_utils, "get_numerical_bins", lambda d, a: [[0.0, 1.0], [2.0, 9.0]])
    values = [v["feature_value"] for v in U.get_distinct_attribute_values(df, "x")]
    assert values == ([[0.0, 1.0], [2.0, 9.0]] if uses_bins else [0.0, 1.0, 2.0, 3.0])


def test_outside_module_is_looked_up_at_call_time(monkeypatch):
    class Runtime:
        @staticmethod
        def get_numerical_bins(df, attribute):
            return [[0.0, 9.0]]

    monkeypatch.setattr(felgrim, "general_utils", Runtime)
    df = pd.DataFrame({"x": np.arange(5, dtype="float64")})
    assert U.get_distinct_attribute_values(df, "x") == [{"feature_value": [0.0, 9.0]}]


def test_distinct_values_keep_missing_once():
    df = pd.DataFrame({"c": ["b", None, "a", None, "b"]})
    assert [v["feature_value"] for v in U.get_distinct_attribute_values(df, "c")] == ["b", None, "a"]


def test_replaced_record_operation_is_used(frame):
    calls = []

    class Custom(U):
        @classmethod
        def get_attr_value_disribution(cls, df, attr_value, label, label_column, is_favourable, total_rows_percent):
            calls.append((attr_value, label, len(df), total_rows_percent))
            return {"value": attr_value, "label": label}

    config = dist_config("sex", "correlated_minority", "f", [{"feature": "job", "values": [{"feature_value": "a"}, {"feature_value": "c"}]}])
    result = Custom.compute_correlated_attr_distribution(frame, config, INPUTS, "sex", "f")
    assert calls == [("a", 1, 2, 67.0), ("a", 0, 2, 67.0)]
    assert result == {"job": [{"value": "a", "label": 1}, {"value": "a", "label": 0}]}


def test_percentage_rule():
    df = pd.DataFrame({"g": ["a"] * 100, "v": ["x"] * 29 + ["z"] * 71, "y": [1] * 100})
    config = dist_config("g", "correlated_minority", "a", [{"feature": "v", "values": [{"feature_value": "x"}]}])
    (rec,) = U.compute_correlated_attr_distribution(df, config, INPUTS, "g", "a")["v"]
    assert rec["total_rows_percent"] == round(29 / 100, 2) * 100 == 28.999999999999996


def test_row_value_stays_alive_while_compared():
    # a value whose comparison drops the frame's reference to it is not used after being freed
    log = []

    class Cell:
        def __eq__(self, other):
            log.append("eq")
            df["v"].values[0] = "gone"
            return False

        __hash__ = None

    df = pd.DataFrame({"g": ["a"], "v": pd.Series([Cell()], dtype=object), "y": [1]})
    weakref.finalize(df["v"].values[0], log.append, "freed")
    config = dist_config("g", "correlated_minority", "a",
                         [{"feature": "v", "values": [{"feature_value": [1]}, {"feature_value": [2]}]}])
    assert U.compute_correlated_attr_distribution(df, config, INPUTS, "g", "a") == {"v": []}
    assert log == ["eq", "eq", "freed"]
