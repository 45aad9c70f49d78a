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


# ---- the Jenks computation is never handed an input that kills the process ----

import os
import subprocess
import sys
import textwrap

# Each case runs in a child process with the real jenkspy: had the check let the
# input through, the child would die (SIGSEGV inside jenkspy) and the test fail,
# instead of the whole test run.
GUARDED = textwrap.dedent("""
    import json, sys
    import numpy as np, pandas as pd
    from service.runtime.indirect_bias.utils.pollimar import MappingUtil
    values, dtype, classes = json.loads(sys.argv[1])
    df = pd.DataFrame({"a": pd.Series(values, dtype=dtype), "x": pd.Series(values, dtype=dtype)})
    args = (df, ["a", "x"]) if classes is None else (df, ["a", "x"], classes)
    try:
        print(json.dumps(["bins", MappingUtil.get_numerical_bins(*args)]))
    except Exception as e:
        print(json.dumps([type(e).__name__, str(e)]))
""")

RAW = "import json, sys, jenkspy; v, k = json.loads(sys.argv[1]); jenkspy.jenks_breaks(v, nb_class=k); print('returned')"


def run_child(code, arg, **env):
    environment = dict(os.environ, **env)
    return subprocess.run([sys.executable, "-c", code, json.dumps(arg)], capture_output=True, text=True,
                          timeout=120, env=environment)


# (values, dtype, classes (None: the default 10), distinct values)
FEW_DISTINCT = [
    (list(range(6)) * 3, "int64", None, 6),
    ([0.0, 1.0] * 20, "float64", None, 2),
    ([7] * 12, "int64", 3, 1),
    ([2.5, 2.5, 3.5, 3.5, 4.5, 4.5, 4.5], "float64", 4, 3),  # one class too many: jenkspy may live, bins degenerate
]
# more distinct values than classes, but too close together for jenkspy's arithmetic
TOO_CLOSE = [
    ([1e15 + i for i in range(30)], "float64", None),
    ([i * 1e-10 for i in range(30)], "float64", None),
    ([0.0] * 5 + [i * 1e-9 for i in range(1, 20)] + [1e6], "float64", None),
]


@pytest.mark.parametrize("values, dtype, classes, distinct", FEW_DISTINCT)
def test_jenks_fewer_distinct_values_than_classes_is_refused(values, dtype, classes, distinct):
    result = run_child(GUARDED, [values, dtype, classes])
    assert result.returncode == 0, result.stderr[-2000:]
    kind, message = json.loads(result.stdout)
    assert kind == "ValueError"
    assert message == ("MappingUtil.get_numerical_bins: attribute 'a' has {} distinct values, fewer than the {} "
                       "classes asked of the Jenks computation".format(distinct, classes or 10))


@pytest.mark.parametrize("values, dtype, classes", TOO_CLOSE)
def test_jenks_values_too_close_for_its_arithmetic_are_refused(values, dtype, classes):
    result = run_child(GUARDED, [values, dtype, classes])
    assert result.returncode == 0, result.stderr[-2000:]
    kind, message = json.loads(result.stdout)
    assert kind == "ValueError"
    assert message.startswith("MappingUtil.get_numerical_bins: the values of attribute 'a' (")
    assert "split them into {} classes".format(classes or 10) in message


@pytest.mark.parametrize("values, classes", [(v, c or 10) for v, _, c, _ in FEW_DISTINCT[:3]] + [(v, c or 10) for v, _, c in TOO_CLOSE])
def test_the_refused_inputs_do_kill_jenkspy(values, classes):
    # the guard is what keeps the process alive: the bare call dies on each input
    # (or, were the stray read to land in mapped memory, returns breaks that are
    # not values of the column). No sanitizer report from this child: it is not
    # our code, and ASan's own SEGV handler is off for it.
    asan = os.environ.get("ASAN_OPTIONS")
    env = {"ASAN_OPTIONS": "detect_leaks=0:handle_segv=0:handle_abort=0"} if asan is not None else {}
    result = run_child(RAW, [[float(v) for v in values], classes], **env)
    assert result.returncode != 0 or "returned" not in result.stdout


@pytest.mark.parametrize("values, dtype, classes", [
    (list(range(11)), "int64", None),  # as many distinct values as classes, and one row more
    ([1.3, 7.1, 7.3, 2.3, 3.9, 4.1, 7.8, 1.2, 4.3, 7.3, 5.0, 4.3], "float64", 3),
    ([1, 1, 2, 2, 3, 3], "int64", 3),
    ([1e9 + i for i in range(40)], "float64", 5),
])
def test_jenks_sound_inputs_still_reach_jenkspy(values, dtype, classes):
    import jenkspy

    result = run_child(GUARDED, [values, dtype, classes])
    assert result.returncode == 0, result.stderr[-2000:]
    kind, bins = json.loads(result.stdout)
    breaks = jenkspy.jenks_breaks(pd.Series(values, dtype=dtype), nb_class=classes or 10)
    expected = [[breaks[i] + 1, breaks[i + 1]] for i in range(len(breaks) - 1)]
    assert kind == "bins" and bins == {"a": expected, "x": expected}


@pytest.mark.parametrize("values, classes, error, text", [
    ([1.0, float("nan"), 2.0, 3.0, 4.0], 2, ValueError, "All values have to be finite"),
    ([1, 2, 3], 3, ValueError, "Number of class have to be an integer greater than 1"),
    ([1, 2, 3, 4], 2.5, TypeError, "Number of class have to be a positive integer"),
    ([2 ** 60, 1, 2, 3], 2, ValueError, "overflow C double"),
])
def test_jenks_own_errors_reach_the_caller_unchanged(values, classes, error, text):
    df = pd.DataFrame({"x": values})
    with pytest.raises(error, match=text):
        M.get_numerical_bins(df, ["x"], classes)


def test_jenks_refusal_returns_no_partial_map():
    code = textwrap.dedent("""
        import numpy as np, pandas as pd
        from service.runtime.indirect_bias.utils.pollimar import MappingUtil
        df = pd.DataFrame({"a": np.arange(20, dtype="int64"), "b": np.zeros(20)})
        try:
            print(MappingUtil.get_numerical_bins(df, ["a", "b"]))
        except ValueError as e:
            print("refused:", e)
        print(len(MappingUtil.get_numerical_bins(df, ["a"])["a"]))
    """)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.splitlines() == [
        "refused: MappingUtil.get_numerical_bins: attribute 'b' has 1 distinct values, fewer than the 10 classes "
        "asked of the Jenks computation", "10"]


# ---- the numeric bins stand-in computes on exact integers ----

NS = 1_700_000_000_000_000_000  # a nanosecond time stamp, far beyond 2**53


@pytest.mark.parametrize("values, dtype, expected", [
    ([NS + i for i in (1, 2, 3, 5, 8)], "int64",
     [[NS + 1, NS + 2], [NS + 3, NS + 3], [NS + 5, NS + 5], [NS + 8, NS + 8]]),
    ([2 ** 53 + 1, 2 ** 53, 2 ** 53 + 2, 2 ** 53 + 3], "int64",
     [[2 ** 53, 2 ** 53], [2 ** 53 + 1, 2 ** 53 + 1], [2 ** 53 + 2, 2 ** 53 + 2], [2 ** 53 + 3, 2 ** 53 + 3]]),
    ([-2 ** 63, 0, 2 ** 63 - 1], "int64", [[-2 ** 63, -2 ** 63], [0, 0], [2 ** 63 - 1, 2 ** 63 - 1]]),
    ([2 ** 64 - 1, 2 ** 63, 5], "uint64", [[5, 5], [2 ** 63, 2 ** 63], [2 ** 64 - 1, 2 ** 64 - 1]]),
    ([NS + 1, None, NS + 3], "Int64", [[NS + 1, NS + 1], [NS + 3, NS + 3]]),
])
def test_runtime_bins_are_exact_on_large_integers(values, dtype, expected):
    df = pd.DataFrame({"t": pd.Series(values, dtype=dtype)})
    bins = general_utils.get_numerical_bins(df, "t")
    assert bins == expected and all(type(b) is int for pair in bins for b in pair)
    assert all(sum(lo <= v <= hi for lo, hi in bins) == 1 for v in df["t"].dropna().tolist())


def test_time_stamp_group_keeps_every_row():
    # nanosecond time stamps as int64: each row counted once, the shares add up
    stamps = pd.Series(np.array(["2024-01-01T00:00:00.000000001", "2024-01-01T00:00:00.000000002",
                                 "2024-01-01T00:00:00.000000003", "2024-01-02", "2024-01-03", "2024-01-04"],
                                dtype="datetime64[ns]").astype("int64"))
    df = pd.DataFrame({"g": ["m"] * 6, "t": stamps})
    (values,) = [c["values"] for c in M.get_mapping_for_co_related_attributes(df, ["t"])]
    assert values and sum(v["relative_weight"] for v in values) == pytest.approx(1.0)
    assert all(type(b) is int and b > 2 ** 53 for v in values for b in v["feature_value"])


# ---- values compared by value, any column name ----

from decimal import Decimal
from fractions import Fraction


@pytest.mark.parametrize("dtype, group, rows", [
    ("int64", Decimal(2), [1, 2]),
    ("int64", Decimal("2.0"), [1, 2]),
    ("int64", Fraction(4, 2), [1, 2]),
    ("int64", Decimal("2.5"), []),
    ("float64", Decimal("2.5"), [3]),
    ("float64", Fraction(5, 2), [3]),
    ("float64", Decimal("0.1"), []),  # 0.1 is no double: the row holding the double 0.1 is not equal to it
    ("float64", None, []),
])
def test_categorical_entry_compares_numbers_by_value(dtype, group, rows):
    values = [1, 2, 2, 2.5, 0.1] if dtype == "float64" else [1, 2, 2, 3, 4]
    df = pd.DataFrame({"p": pd.Series(values, dtype=dtype), "id": ["r0", "r1", "r2", "r3", "r4"]})
    (entry,), _ = M.get_indirect_majority_minority_for_categorical_attr(df, "p", ["id"], [group], [])
    assert entry["feature_value"] is group
    assert sorted(int(v["feature_value"][1]) for v in entry["correlations"][0]["values"]) == rows
    assert sorted(int(i[1]) for i in df["id"][df["p"] == group]) == rows  # as pandas compares


@pytest.mark.parametrize("dtype, low, high, rows", [
    ("int64", Decimal(2), Decimal(3), [1, 2, 3]),
    ("int64", Decimal("1.5"), Fraction(7, 2), [1, 2, 3]),
    ("int64", Decimal("-Infinity"), Decimal("2.5"), [0, 1, 2]),
    ("int64", Decimal(10) ** 400, 5, []),
    ("int64", None, 3, []),
    ("int64", 1, None, []),
    ("float64", Decimal("0.1"), Decimal("2"), [1, 2]),  # the double 0.1 lies above the decimal 0.1
    ("float64", Fraction(1, 10), Fraction(1, 10), []),
    ("float64", Decimal("2.5"), Decimal("Infinity"), [3]),
    ("float64", Decimal("NaN"), 3, []),
])
def test_numerical_entry_compares_bounds_by_value(dtype, low, high, rows):
    values = [1, 2, 2, 3, 4] if dtype == "int64" else [0.05, 0.1, 2.0, 2.5, float("nan")]
    df = pd.DataFrame({"p": pd.Series(values, dtype=dtype), "id": ["r0", "r1", "r2", "r3", "r4"]})
    group = [low, high]
    (entry,), _ = M.get_indirect_majority_minority_for_numerical_attr(df, "p", ["id"], [group], [])
    assert entry["feature_value"] is group
    assert sorted(int(v["feature_value"][1]) for v in entry["correlations"][0]["values"]) == rows


def test_bins_with_decimal_bounds_count_by_value():
    df = pd.DataFrame({"v": [1.0, 2.0, 2.5, 3.0]})
    out = M.get_bins_mapping(df, "v", bins=[[Decimal("1.0"), Decimal("2.5")], [Fraction(5, 2), 3]])
    assert out == [{"feature_value": [1.0, 2.5], "relative_weight": 0.75},
                   {"feature_value": [2.5, 3.0], "relative_weight": 0.5}]


def test_names_with_lone_surrogates():
    odd = b"caf\xe9".decode("utf-8", "surrogateescape")
    df = pd.DataFrame({"p" + odd: [1, 2, 3, 4, 5, 6], "c" + odd: list("ababab"), "n" + odd: np.arange(6.0)})
    majority, minority = M.get_indirect_majority_minority_for_numerical_attr(
        df, "p" + odd, ["c" + odd, "n" + odd], [[1, 4]], [[5, 6]])
    assert majority[0]["correlations"][0] == {"feature": "c" + odd, "values": [
        {"feature_value": "a", "relative_weight": 0.5}, {"feature_value": "b", "relative_weight": 0.5}]}
    assert len(majority[0]["correlations"][1]["values"]) == 4
    assert M.get_indirect_majority_minority_for_categorical_attr(df, "c" + odd, ["p" + odd], ["a"], [])[0][0][
        "correlations"][0]["feature"] == "p" + odd
    assert M.get_numerical_bins(df, ["n" + odd, "c" + odd], 2) == {"n" + odd: [[1.0, 2.0], [3.0, 5.0]]}
    with pytest.raises(ValueError, match="attribute 'ncaf\\\\udce9' has 1 distinct values"):
        M.get_numerical_bins(df.assign(**{"n" + odd: 1.0}), ["n" + odd], 2)
    with pytest.raises(TypeError, match="range bound 'caf\\\\udce9' is not a number"):
        M.get_indirect_majority_minority_for_numerical_attr(df, "p" + odd, ["c" + odd], [[odd, 3]], [])


# A co-related attribute named twice in the frame is refused by name, never
# counted as row tuples or skipped.
@pytest.mark.parametrize("call", [
    lambda df: M.get_mapping_for_co_related_attributes(df, ["job"]),
    lambda df: M.get_mapping_for_co_related_attributes(df, ["inc"]),
    lambda df: M.get_indirect_majority_minority_for_categorical_attr(df, "sex", ["job"], ["m"], ["f"]),
    lambda df: M.get_numerical_bins(df, ["inc"], 2),
])
def test_co_related_attribute_named_twice_is_refused(frame, call):
    twice = pd.concat([frame, frame[["job", "inc"]]], axis=1)
    with pytest.raises(ValueError, match=r"appears 2 times"):
        call(twice)
