"""Each payload check against a plain pandas computation of the same rule, on
generated frames: mixed object values, missing values, -0.0, nullable and narrow
dtypes, dates, duplicate index labels."""
import math
import re

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from velk_tarpo_utils.drift.batch.constraints.duvrasko import CatCatDistributionConstraint
from velk_tarpo_utils.drift.batch.constraints.halvrin import Range, merge_ranges
from velk_tarpo_utils.drift.batch.constraints.sarvenko import CategoricalNumericRangeConstraint
from velk_tarpo_utils.drift.batch.constraints.trelvane import NumericRangeConstraint
from velk_tarpo_utils.drift.batch.constraints.vistarel import CategoricalDistributionConstraint
from velk_tarpo_utils.drift.batch.util.constraint_utils import get_limits_with_buffer

SETTINGS = settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
NAN = float("nan")

FLOATS = [0.0, -0.0, 1.0, 2.0, 7.0, -3.0, 2.5, 0.1, 55.0, NAN, math.inf, -math.inf, 1e20]
TEXTS = ["a", "b", "1", "7", "2.0", "nan", "-0.0", "True", "None", "2020-01-01", "<NA>"]
OBJECTS = st.one_of(st.integers(-3, 60), st.sampled_from(FLOATS), st.sampled_from(TEXTS), st.booleans(),
                    st.sampled_from([None, pd.NA, b"a", np.int16(7), np.float32(2.5)]))
DATES = ["2020-01-01", "2020-01-01 05:00", "2021-03-04", None]
DURATIONS = ["1 days", "36h", "0s", None]

# dtype -> values of that dtype (None marks a missing value where the dtype has one)
KINDS = {
    "int8": st.integers(-100, 100), "int16": st.integers(-3, 60), "int32": st.integers(-3, 60),
    "int64": st.integers(-3, 60), "uint8": st.integers(0, 60),
    "float16": st.sampled_from(FLOATS[:-1]), "float32": st.sampled_from(FLOATS), "float64": st.sampled_from(FLOATS),
    "Int64": st.one_of(st.none(), st.integers(-3, 60)), "Int8": st.one_of(st.none(), st.integers(-3, 60)),
    "Float64": st.one_of(st.none(), st.sampled_from(FLOATS)),
    "bool": st.booleans(), "boolean": st.one_of(st.none(), st.booleans()),
    "object": OBJECTS, "string": st.one_of(st.none(), st.sampled_from(TEXTS)),
    "category": st.one_of(st.none(), st.sampled_from(TEXTS)),
    "datetime64[ns]": st.sampled_from(DATES), "timedelta64[ns]": st.sampled_from(DURATIONS),
}
NUMBER_KINDS = [k for k in KINDS if k not in ("datetime64[ns]", "timedelta64[ns]")]


def series(dtype, values, index):
    if dtype == "datetime64[ns]":
        return pd.Series(pd.to_datetime(values, format="mixed"), index=index)
    if dtype == "timedelta64[ns]":
        return pd.Series(pd.to_timedelta(values), index=index)
    if dtype == "object":
        s = pd.Series(index=index, dtype=object)
        for i, v in enumerate(values):  # as given: no inference
            s.iloc[i] = v
        return s
    return pd.Series(values, index=index, dtype=dtype)


@st.composite
def frames(draw, columns, kinds=tuple(KINDS)):
    n = draw(st.integers(0, 12))
    index = draw(st.lists(st.integers(0, 3), min_size=n, max_size=n))  # duplicate labels
    data = {}
    for name in columns:
        dtype = draw(st.sampled_from(kinds))
        data[name] = series(dtype, draw(st.lists(KINDS[dtype], min_size=n, max_size=n)), index)
    return pd.DataFrame(data, index=index)


INTEGER_TEXT = re.compile(r"-?[0-9]+")


def texts(column, keys):
    """pandas' texts of the values; when every key is an integer text, a whole
    float value reads as its integer text (7.0 as "7")."""
    out = column.astype(str)
    if keys and all(INTEGER_TEXT.fullmatch(k) for k in keys):
        whole = [isinstance(v, (float, np.floating)) and math.isfinite(v) and v == int(v) and abs(v) < 9e18
                 for v in column.astype(object)]
        ints = [str(int(v)) if w else t for v, w, t in zip(column.astype(object), whole, out)]
        out = pd.Series(ints, index=column.index, dtype=object)
    return out


def between(column, lo, hi):
    return column.between(lo, hi).fillna(False).astype(bool)


def refused(column):
    """Text and category columns never compare with numbers; the native check
    refuses them by dtype, where pandas fails only once it meets a present value."""
    return column.dtype in ("string", "category")


def outcome(fn):
    try:
        return fn()
    except TypeError:
        return TypeError


def native(ctr, payload):
    return outcome(lambda: ctr.check_violations(payload)[ctr.id].tolist())


def loaded(cls, columns, content):
    ctr = cls()
    ctr.from_json({"name": "n", "id": "c1", "kind": "k", "columns": columns, "content": content})
    return ctr


KEY_TEXTS = st.sampled_from(["0", "1", "-1", "7", "2", "55", "0.0", "-0.0", "2.5", "nan", "inf", "a", "b",
                             "True", "False", "None", "<NA>", "NaT", "2020-01-01", "1 days"])
INT_KEY_TEXTS = st.sampled_from(["0", "1", "-1", "7", "2", "55", "-3"])
CATEGORY_KEYS = st.one_of(st.lists(KEY_TEXTS, max_size=6, unique=True),
                          st.lists(INT_KEY_TEXTS, min_size=1, max_size=4, unique=True))


# ---------------------------------------------------------------- numeric range

@st.composite
def numeric_ranges(draw):
    lows = draw(st.lists(st.integers(-20, 80), min_size=1, max_size=6, unique=True).map(sorted))
    scale = draw(st.sampled_from([1, 0.5]))
    keys = [k * scale for k in lows]
    counts = draw(st.lists(st.integers(1, 40), min_size=len(keys), max_size=len(keys)))
    as_text = draw(st.booleans())
    return {(str(k) if as_text else k): c for k, c in zip(keys, counts)}


def pandas_numeric(ranges, column):
    keys = [(float(k), c) for k, c in ranges.items()]
    if len(keys) == 1:
        rebuilt = [Range(bounds=(keys[0][0], keys[0][0]), count=keys[0][1])]
    else:
        step = min(b[0] - a[0] for a, b in zip(keys, keys[1:]))
        rebuilt = [Range(bounds=(k, k + step), count=c) for k, c in keys]
    inside = pd.Series(False, index=column.index)
    for r in merge_ranges(rebuilt, discard=True):
        lo, hi = get_limits_with_buffer(r.min, r.max)
        inside |= between(column, lo, hi)
    return (~inside).tolist()


@SETTINGS
@given(ranges=numeric_ranges(), payload=frames(["x"]))
def test_numeric_range_check_matches_pandas(ranges, payload):
    ctr = loaded(NumericRangeConstraint, ["x"], {"ranges": ranges})
    expected = outcome(lambda: pandas_numeric(ranges, payload["x"]))
    if refused(payload["x"]):
        expected = TypeError
    got = native(ctr, payload)
    # an empty column of a type that does not compare may fail on either side or none
    assert got == expected or (len(payload) == 0 and TypeError in (got, expected))


# ---------------------------------------------------------------- categorical

@SETTINGS
@given(keys=CATEGORY_KEYS, payload=frames(["c"]))
def test_categorical_check_matches_pandas(keys, payload):
    ctr = loaded(CategoricalDistributionConstraint, ["c"], {"frequency_distribution": {k: 1 for k in keys}})
    expected = (~texts(payload["c"], keys).isin(keys)).tolist()
    assert native(ctr, payload) == expected


# ---------------------------------------------------------------- categorical-numeric

@st.composite
def catnum_ranges(draw):
    keys = draw(CATEGORY_KEYS)
    out = {}
    for k in keys:
        lows = draw(st.lists(st.integers(-10, 60), max_size=3, unique=True).map(sorted))
        out[k] = [{"min": lo, "max": lo + draw(st.integers(0, 10)), "count": 1} for lo in lows]
    return out


def pandas_catnum(ranges, source, target):
    src = texts(source, list(ranges))
    flags = pd.Series(False, index=source.index)
    for key, maps in ranges.items():
        cond = src == key
        for m in maps:
            cond &= ~between(target, *get_limits_with_buffer(m["min"], m["max"]))
        flags |= cond
    return flags.tolist()


@SETTINGS
@given(ranges=catnum_ranges(), payload=frames(["c", "x"]))
def test_categorical_numeric_check_matches_pandas(ranges, payload):
    ctr = loaded(CategoricalNumericRangeConstraint, ["c", "x"],
                 {"source_column": "c", "target_column": "x", "ranges": ranges})
    expected = outcome(lambda: pandas_catnum(ranges, payload["c"], payload["x"]))
    if refused(payload["x"]) and any(ranges.values()):
        expected = TypeError
    got = native(ctr, payload)
    assert got == expected or (len(payload) == 0 and TypeError in (got, expected))


# ---------------------------------------------------------------- categorical-categorical

LABELS = st.one_of(st.integers(-3, 8), st.sampled_from([0.0, -0.0, 2.0, 2.5, NAN]), st.sampled_from(TEXTS),
                   st.booleans(), st.none())


# Learned target labels are never missing (value counts leave missing values out).
PRESENT_LABELS = LABELS.filter(lambda v: v is not None and v == v)


@st.composite
def combinations(draw):
    sources = draw(st.lists(LABELS, max_size=5))
    return [{"source_value": s, "target_values": draw(st.lists(PRESENT_LABELS, max_size=4))} for s in sources]


def pandas_catcat(combos, source, target):
    flags = pd.Series(False, index=source.index)
    for c in combos:
        s = c["source_value"]
        if s is None or (isinstance(s, float) and math.isnan(s)):
            continue  # a missing label equals no payload value
        same = (source == s).fillna(False).astype(bool)
        flags |= same & target.isin(c["target_values"]).fillna(False).astype(bool)
    return flags.tolist()


CATCAT_KINDS = tuple(k for k in KINDS if k not in ("datetime64[ns]", "timedelta64[ns]", "float16"))


@SETTINGS
@given(combos=combinations(), payload=frames(["s", "t"], CATCAT_KINDS))
def test_categorical_categorical_check_matches_pandas(combos, payload):
    ctr = loaded(CatCatDistributionConstraint, ["s", "t"],
                 {"source_column": "s", "target_column": "t", "rare_combinations": combos})
    assert native(ctr, payload) == pandas_catcat(combos, payload["s"], payload["t"])


NUMBER_COLUMN_KINDS = ("int8", "int64", "uint8", "float64", "Int64", "Int8", "Float64")
BIG_LABELS = st.sampled_from([2 ** 53, 2 ** 53 + 1, float(2 ** 53), 2 ** 63, -2 ** 63, 1e20, True])


@SETTINGS
@given(combos=combinations(), payload=frames(["s", "t"], NUMBER_COLUMN_KINDS))
def test_categorical_categorical_check_on_number_columns_matches_pandas(combos, payload):
    ctr = loaded(CatCatDistributionConstraint, ["s", "t"],
                 {"source_column": "s", "target_column": "t", "rare_combinations": combos})
    assert native(ctr, payload) == pandas_catcat(combos, payload["s"], payload["t"])


@pytest.mark.parametrize("source,target", [
    (pd.Series([2 ** 53 + 1, 2 ** 53, 1, -2 ** 63], dtype="int64"), pd.Series([1.0, 2.0, 1.0, 1.0])),
    (pd.Series([float(2 ** 53), 1e20, 1.0, -0.0]), pd.Series([1, 2, 1, 0], dtype="Int64")),
])
@given(sources=st.lists(BIG_LABELS, min_size=1, max_size=4), targets=st.lists(PRESENT_LABELS, max_size=4))
@SETTINGS
def test_categorical_categorical_number_columns_compare_as_their_objects(source, target, sources, targets):
    # number columns are read as numbers; they meet the labels as their Python
    # objects do (exactly, beyond the float grid too)
    combos = [{"source_value": s, "target_values": targets + [1, 0.0, 2.0]} for s in sources]
    ctr = loaded(CatCatDistributionConstraint, ["s", "t"],
                 {"source_column": "s", "target_column": "t", "rare_combinations": combos})
    payload = pd.DataFrame({"s": source, "t": target})
    assert native(ctr, payload) == native(ctr, payload.astype(object))


@pytest.mark.parametrize("dtype,values", [
    ("datetime64[ns]", DATES), ("timedelta64[ns]", DURATIONS), ("complex128", [1 + 2j, 3.0]),
    ("object", ["1.5", 2.0]), ("object", [np.datetime64("2020-01-01"), 2.0]),
])
@pytest.mark.parametrize("kind", ["trelvane", "sarvenko"])
def test_range_checks_refuse_values_that_are_not_numbers(dtype, values, kind):
    payload = pd.DataFrame({"c": "a", "x": series(dtype, values, range(len(values)))})
    if kind == "trelvane":
        ctr = loaded(NumericRangeConstraint, ["x"], {"ranges": {"0": 1, "10": 1}})
    else:
        ctr = loaded(CategoricalNumericRangeConstraint, ["c", "x"],
                     {"source_column": "c", "target_column": "x", "ranges": {"a": [{"min": 0, "max": 1, "count": 1}]}})
    with pytest.raises(TypeError, match="Column 'x' holds"):
        ctr.check_violations(payload)


@pytest.mark.parametrize("values,keys,expected", [
    (["2020-01-01", None], ["2020-01-01"], [False, True]),
    (["2020-01-01 05:00", "2020-01-02"], ["2020-01-01 05:00:00"], [False, True]),
])
def test_dates_match_keys_by_pandas_text(values, keys, expected):
    ctr = loaded(CategoricalDistributionConstraint, ["c"], {"frequency_distribution": {k: 1 for k in keys}})
    payload = pd.DataFrame({"c": pd.to_datetime(values, format="mixed")})
    assert ctr.check_violations(payload)["c1"].tolist() == expected


# ---------------------------------------------------------------- result frames and payload buffers

RESULT_ENTRIES = {"bool": st.booleans(), "object": st.one_of(st.booleans(), st.none()),
                  "float64": st.sampled_from([0.0, 1.0, NAN])}


def result_frame(data, payload):
    """A view of a frame the caller keeps, over the payload's own index object, an
    equal copy of it, a shuffle of it or other labels; its result column of some
    dtype beside another column."""
    how = data.draw(st.sampled_from(["same", "equal", "shuffled", "other"]))
    labels = list(payload.index)
    if how == "shuffled":
        labels = data.draw(st.permutations(labels))
    elif how == "other":
        labels = data.draw(st.lists(st.integers(0, 5), max_size=12))
    index = payload.index if how == "same" else pd.Index(labels, dtype="int64")
    dtype = data.draw(st.sampled_from(sorted(RESULT_ENTRIES)))
    entries = data.draw(st.lists(RESULT_ENTRIES[dtype], min_size=len(index), max_size=len(index)))
    source = pd.DataFrame({"c1": pd.Series(entries, index=index, dtype=dtype), "other": 7}, index=index)
    return source, source[:]


def outcomes(fn):
    try:
        return fn()
    except (TypeError, ValueError) as e:
        return type(e)


@SETTINGS
@given(keys=CATEGORY_KEYS, payload=frames(["c"]), data=st.data())
def test_categorical_check_sets_any_result_frame_as_pandas(keys, payload, data):
    source, result = result_frame(data, payload)
    kept, expected = source.copy(), source.copy()
    ctr = loaded(CategoricalDistributionConstraint, ["c"], {"frequency_distribution": {k: 1 for k in keys}})

    def pandas_check():
        flags = pd.Series((~texts(payload["c"], keys).isin(keys)).to_numpy(), index=payload.index)
        if not payload.index.equals(expected.index):  # matched by label; no rows added
            flags = flags.reindex(expected.index)
        expected["c1"] = flags
        return [True if pd.isna(v) else v for v in expected["c1"].tolist()]  # missing entries become true

    got = outcomes(lambda: ctr._check_violations(payload, result) or result["c1"].tolist())
    assert got == outcomes(pandas_check)
    assert source.equals(kept)  # the frame the result viewed is not written
    assert result["other"].tolist() == [7] * len(result)


@SETTINGS
@given(combos=combinations(), payload=frames(["s", "t"], NUMBER_COLUMN_KINDS + ("object",)), data=st.data())
def test_categorical_categorical_check_ors_into_any_result_frame_as_pandas(combos, payload, data):
    source, result = result_frame(data, payload)
    kept = source.copy()
    ctr = loaded(CatCatDistributionConstraint, ["s", "t"],
                 {"source_column": "s", "target_column": "t", "rare_combinations": combos})

    def pandas_check():
        flags = pd.Series(pandas_catcat(combos, payload["s"], payload["t"]), index=payload.index, dtype=bool)
        if not payload.index.equals(source.index):
            flags = flags.reindex(source.index, fill_value=False)
        return (kept["c1"] | flags).tolist()

    got = outcomes(lambda: ctr._check_violations(payload, result) or result["c1"].tolist())
    assert got == outcomes(pandas_check)
    assert source.equals(kept)


@pytest.mark.parametrize("dtype", ["int64", "float64", "Int64", "object"])
@pytest.mark.parametrize("cls,columns,content", [
    (NumericRangeConstraint, ["x"], {"ranges": {"0": 1, "1": 1}}),
    (CategoricalDistributionConstraint, ["c"], {"frequency_distribution": {"0": 1, "4": 1, "8": 1}}),
    (CategoricalNumericRangeConstraint, ["c", "x"],
     {"source_column": "c", "target_column": "x", "ranges": {"4": [{"min": 0, "max": 1, "count": 1}]}}),
    (CatCatDistributionConstraint, ["c", "x"],
     {"source_column": "c", "target_column": "x", "rare_combinations": [{"source_value": 4, "target_values": [4]}]}),
])
def test_sliced_payload_checks_as_its_copy(dtype, cls, columns, content):
    # every other row of a frame: strided buffers, read by their strides
    big = pd.DataFrame({"c": np.arange(20) % 10, "x": np.arange(20) % 10}).astype(dtype)
    payload = big.iloc[::2]
    ctr = loaded(cls, columns, content)
    expected = ctr.check_violations(payload.copy())["c1"].tolist()
    assert ctr.check_violations(payload)["c1"].tolist() == expected
    assert any(expected) and not all(expected)
