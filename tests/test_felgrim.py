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


# ---- group texts the literal parser must not see ----

import os
import subprocess
import sys
import textwrap
from decimal import Decimal
from fractions import Fraction

AGE = pd.DataFrame({"age": [20, 30, 40], "job": ["a", "b", "a"], "y": [1, 0, 1]})


@pytest.mark.parametrize("text, why", [
    ("+0" * 600, "too long (1200 characters; at most 1000)"),
    ("-" * 5000 + "1", "too long (5001 characters; at most 1000)"),
    ("[" + "1, " * 400 + "2]", "too long (1203 characters; at most 1000)"),
    ("[" * 40 + "]" * 40, "too deeply nested (40 brackets deep; at most 32)"),
    ("(" * 33 + "1" + ")" * 33, "too deeply nested (33 brackets deep; at most 32)"),
])
def test_group_text_too_long_or_deep_is_refused(text, why):
    with pytest.raises(ValueError) as info:
        U.compute_correlated_attr_distribution(AGE, {}, INPUTS, "age", text, True)
    message = str(info.value)
    assert message.startswith("group {!r}".format(text[:40])) and message.endswith(
        " of 'age' is {} to be a group value".format(why))


def test_long_group_text_does_not_kill_the_process():
    # the literal parser's recursion overflowed the C stack on this text: run it
    # where a crash ends only a child process
    code = textwrap.dedent("""
        import pandas as pd
        from service.runtime.indirect_bias.utils.felgrim import IndirectBiasUtil as U
        df = pd.DataFrame({"age": [20, 30], "y": [1, 0]})
        inputs = {"class_label": "y", "favourable_class": [1], "unfavourable_class": [0]}
        for text in ["+0" * 200000, "-" * 200000 + "1", "not " * 100000 + "1", "(a:=" * 120 + "1" + ")" * 120]:
            try:
                U.compute_correlated_attr_distribution(df, {}, inputs, "age", text, True)
            except ValueError as e:
                print(str(e).split(" is ")[-1])
    """)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr[-2000:]
    assert [line.split(" (")[0] for line in result.stdout.splitlines()] == ["too long"] * 3 + ["too deeply nested"]


@pytest.mark.parametrize("text, error", [
    ("__import__('os').getcwd()", ValueError), ("1 + 1", ValueError), ("a b", SyntaxError),
    ("[18, 60", SyntaxError), ("-" * 900 + "1", ValueError),
])
def test_code_texts_stay_refused(text, error):
    with pytest.raises(error):
        U.compute_correlated_attr_distribution(AGE, {}, INPUTS, "age", text, True)


@pytest.mark.parametrize("text", ["[18, 60]", "[ 18 , 60.5 ]", "(18, 60)", "[-1e3, 1e+3]", "[[18], 60]"])
def test_group_texts_within_limits_are_read_as_before(text):
    import ast

    group = ast.literal_eval(text)
    config = dist_config("age", "correlated_minority", group, [{"feature": "job", "values": [{"feature_value": "a"}]}])
    if isinstance(group[0], list):
        with pytest.raises(TypeError):
            U.compute_correlated_attr_distribution(AGE, config, INPUTS, "age", text)
        return
    result = U.compute_correlated_attr_distribution(AGE, config, INPUTS, "age", text)
    assert result == U.compute_correlated_attr_distribution(AGE, config, INPUTS, "age", group)
    assert result["job"][0]["count"] >= 1


# ---- numbers compared by value ----

def rec(value, count, label, percent):
    return {"correlated_feature_value": value, "count": count, "label": label, "total_rows_percent": percent,
            "is_favourable": label == 1}


@pytest.mark.parametrize("group, inc, n, expected", [
    # ages 20 and 30; inc 1 holds the first row, n in [1.5, 9] the second
    ([Decimal(18), Decimal("35.5")], Decimal(1), [Fraction(3, 2), Decimal(9)],
     {"inc": [rec(Decimal(1), 1, 1, 50.0)], "n": [rec([Fraction(3, 2), Decimal(9)], 1, 0, 50.0)]}),
    # ages 30 and 40; inc 2 holds the first; a None bound selects no row
    ([Fraction(30), Decimal("Infinity")], Fraction(6, 3), [Decimal("-Infinity"), None],
     {"inc": [rec(Fraction(2), 1, 0, 50.0)], "n": []}),
    ([Decimal("40.5"), 99], 3, [0, 9], {}),  # no row: empty
    ([None, 60], 1, [0, 9], {}),
])
def test_decimal_and_fraction_group_values_and_bounds(group, inc, n, expected):
    df = pd.DataFrame({"age": [20, 30, 40], "inc": [1, 2, 3], "n": [1.0, 2.0, 2.5], "y": [1, 0, 1]})
    config = dist_config("age", "correlated_minority", group, [{"feature": "inc", "values": [{"feature_value": inc}]},
                                                              {"feature": "n", "values": [{"feature_value": n}]}])
    assert U.compute_correlated_attr_distribution(df, config, INPUTS, "age", group) == expected


def test_decimal_labels_count_by_value():
    df = pd.DataFrame({"g": ["a"] * 4, "v": ["x"] * 4, "y": [0, 1, 1, 2]})
    inputs = {"class_label": "y", "favourable_class": [Decimal(1)], "unfavourable_class": [[Fraction(3, 2), Decimal(2)], None]}
    config = dist_config("g", "correlated_minority", "a", [{"feature": "v", "values": [{"feature_value": "x"}]}])
    records = U.compute_correlated_attr_distribution(df, config, inputs, "g", "a")["v"]
    assert [(r["label"], r["count"]) for r in records] == [(Decimal(1), 2), ([Fraction(3, 2), Decimal(2)], 1)]
    assert U.get_attr_value_disribution(df, "x", Decimal(1), "y", True, 100.0)["count"] == 2
    assert U.get_attr_value_disribution(df, "x", [None, 2], "y", True, 100.0) is None


# ---- names and texts of any kind; clear errors ----

ODD = b"caf\xe9".decode("utf-8", "surrogateescape")  # a lone surrogate


def test_column_names_with_lone_surrogates_work_like_any_other():
    pa, attr, num, label = "p" + ODD, "c" + ODD, "n" + ODD, "y" + ODD
    df = pd.DataFrame({pa: [20, 30, 40, 50, 60], attr: list("abaab"), num: [1.0, 2.0, 3.0, 4.0, 5.0],
                       label: [1, 0, 1, 1, 0]})
    inputs = {"class_label": label, "favourable_class": [1], "unfavourable_class": [0]}
    config = dist_config(pa, "correlated_minority", [18, 60], [{"feature": attr, "values": [{"feature_value": "a"}]},
                                                              {"feature": num, "values": []}])
    result = U.compute_correlated_attr_distribution(df, config, inputs, pa, "[18, 60]")
    assert list(result) == [attr, num]
    assert result[attr] == [rec("a", 3, 1, 60.0)]
    assert sum(r["count"] for r in result[num]) == 5
    assert [v["feature_value"] for v in U.get_distinct_attribute_values(df, attr)] == ["a", "b"]
    with pytest.raises(TypeError, match=r"data\[ccaf\\udce9\] must be one column"):
        U.compute_correlated_attr_distribution(df.assign(**{"x": 0}).rename(columns={"x": attr}), config, inputs, pa,
                                               [18, 60])


@pytest.mark.parametrize("text", [
    "1-2" + ODD, ODD + "-2", "1" + ODD + "-2", "1-" + ODD, "-" + ODD + "-" + ODD, ODD * 3 + "-" * 10,
])
def test_range_text_with_lone_surrogates_gives_the_conversion_error(text):
    with pytest.raises(ValueError, match="could not convert string to float"):
        U.get_numerical_range(text)


def test_range_text_of_any_text_form():
    assert U.get_formatted_range([ODD, 2]) == ODD + "-2"
    with pytest.raises(ValueError, match="could not convert string to float"):
        U.get_numerical_range(U.get_formatted_range([ODD, 2]))


def test_duplicated_protected_column_is_refused_by_name():
    df = pd.DataFrame([[20, 25, 1], [30, 35, 0]], columns=["age", "age", "y"])
    with pytest.raises(ValueError, match=r"^data: column 'age' appears 2 times; it must name one column$"):
        U.compute_correlated_attr_distribution(df, {}, INPUTS, "age", "[18, 60]")
    with pytest.raises(ValueError, match=r"^df: column 'age' appears 2 times; it must name one column$"):
        U.get_distinct_attribute_values(df, "age")


# ---- row matching is Python's ==, errors included ----

class EqualsAll:
    __hash__ = object.__hash__

    def __eq__(self, other):
        return True


class HashOfA:
    """Hashes as the text "a" but equals nothing (itself aside, by identity)."""

    def __eq__(self, other):
        return False

    def __hash__(self):
        return hash("a")


class EqualsAWithoutHash:
    def __eq__(self, other):
        return other == "a"

    def __hash__(self):
        raise KeyboardInterrupt("hashed")  # never asked: a row is compared, not looked up


class Interrupting:
    __hash__ = None

    def __eq__(self, other):
        raise KeyboardInterrupt("compared")


class Failing:
    def __eq__(self, other):
        raise ZeroDivisionError("compared")

    def __hash__(self):
        raise ZeroDivisionError("hashed")


HASH_A = HashOfA()
ROWS = ["a", EqualsAll(), HASH_A, HashOfA(), EqualsAWithoutHash(), Decimal("NaN"), Decimal(1), Fraction(1), 1, 1.0,
        True, "b", None, np.float64(1.0), float(2 ** 53), 2 ** 53 + 1, (1, 2), [1, 2], pd.NaT, np.datetime64("NaT")]


@pytest.mark.parametrize("value", ["a", 1, 2 ** 53, 2 ** 53 + 1, Decimal(1), Fraction(2, 2), HASH_A, EqualsAll(), "b",
                                   Decimal("NaN"), None, float("nan"), True, 1.0])
def test_object_rows_match_as_pandas_compares(value):
    df = pd.DataFrame({"g": ["x"] * len(ROWS), "v": pd.Series(ROWS, dtype=object), "y": [1] * len(ROWS)})
    config = dist_config("g", "correlated_minority", "x", [{"feature": "v", "values": [{"feature_value": value}]}])
    inputs = {"class_label": "y", "favourable_class": [1], "unfavourable_class": []}
    records = U.compute_correlated_attr_distribution(df, config, inputs, "g", "x")["v"]
    expected = int((df["v"] == value).sum())
    assert [r["count"] for r in records] == ([expected] if expected else [])


@pytest.mark.parametrize("row, value, error", [
    (Interrupting(), "a", KeyboardInterrupt),
    (Failing(), "a", ZeroDivisionError),
    ("a", Failing(), ZeroDivisionError),
    (Failing(), [1, 2], ZeroDivisionError),
    ("a", Interrupting(), KeyboardInterrupt),
])
def test_errors_of_eq_propagate(row, value, error):
    df = pd.DataFrame({"g": ["x", "x"], "v": pd.Series(["b", row], dtype=object), "y": [1, 1]})
    config = dist_config("g", "correlated_minority", "x", [{"feature": "v", "values": [{"feature_value": value}]}])
    with pytest.raises(error, match="compared"):
        U.compute_correlated_attr_distribution(df, config, INPUTS, "g", "x")
    with pytest.raises(error, match="compared"):
        (df["v"] == value).sum()  # as pandas does


def test_group_selection_errors_propagate():
    df = pd.DataFrame({"g": pd.Series(["x", Interrupting()], dtype=object), "y": [1, 1]})
    with pytest.raises(KeyboardInterrupt, match="compared"):
        U.compute_correlated_attr_distribution(df, {}, INPUTS, "g", "x")


# ---- the range text is read in linear time ----

def old_numerical_range(text):
    """The reading before: every hyphen tried in turn (quadratic)."""
    def reads(part):
        try:
            float(part)
            return True
        except ValueError:
            return False

    hyphens = [i for i, c in enumerate(text) if c == "-"]
    if not hyphens:
        raise IndexError("list index out of range")
    for i in hyphens:
        low, high = text[:i].strip(), text[i + 1:].strip()
        if reads(low) and reads(high):
            return [U.get_numeric_value(low), U.get_numeric_value(high)]
    return [U.get_numeric_value(text[:hyphens[0]].strip()), U.get_numeric_value(text[hyphens[0] + 1:].strip())]


RANGE_TEXTS = [
    "1-2", "-1-2", "-1--2", "1e-05-2", "-1e-05--2e-07", "-1e-05--2e-07-", "--1-2", "1---2", "-inf--nan",
    " -5 - -3 ", "1-2-3", "-1e-5-1e-5-1", "- 1 - 2", "1_000-2", "1e-5-", "-", "--", "-----", "1-" * 20,
    "1" + "-" * 2000 + "2", "-" * 3000 + "1-2", "1-2" + "-" * 3000, "1-" + "2" * 3000, "12",
    "\u0661-\u0662", "1\u2212 2", "1\u00a0-\u00a02",
]


@pytest.mark.parametrize("text", RANGE_TEXTS, ids=range(len(RANGE_TEXTS)))
def test_range_text_reads_as_every_hyphen_tried(text):
    try:
        expected = old_numerical_range(text)
    except (ValueError, IndexError) as e:
        with pytest.raises(type(e)) as info:
            U.get_numerical_range(text)
        assert str(info.value) == str(e)
    else:
        assert repr(U.get_numerical_range(text)) == repr(expected)


def test_long_range_texts_are_read():
    # 160 kB texts (every hyphen tried took 14-18 s): the answers, nothing timed
    with pytest.raises(ValueError, match="could not convert string to float: '-+2'"):
        U.get_numerical_range("1" + "-" * 160000 + "2")
    with pytest.raises(ValueError, match="could not convert string to float: ''"):
        U.get_numerical_range("-" * 160000 + "1-2")
    assert U.get_numerical_range("1" * 80000 + "-" + "2" * 80000) == [float("inf")] * 2
    assert U.get_numerical_range(" " * 80000 + "-1--2" + " " * 80000) == [-1, -2]
