"""The native row selection and one-pass counts against plain pandas: on
generated data, and on a table of column dtypes and values."""
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pandas as pd
import pytest
from hypothesis import assume, given, settings
from hypothesis import strategies as st
from pandas.api.types import is_list_like

from service.runtime.indirect_bias.utils.felgrim import IndirectBiasUtil
from service.runtime.indirect_bias.utils.pollimar import MappingUtil

small_float = st.one_of(st.integers(-5, 5).map(float), st.floats(-5, 5, allow_nan=False), st.just(np.nan))
# integral floats too: on an int64 column a float bound compares as a double, an int as an int
number = st.one_of(st.integers(-6, 6), st.integers(-6, 6).map(float), st.floats(-6, 6, allow_nan=False))
# numbers compared by their exact value: decimals and fractions, also ones no double holds (0.1, 1/3)
exact = st.one_of(st.decimals(-6, 6, allow_nan=False, allow_infinity=False, places=1),
                  st.fractions(-6, 6, max_denominator=6))
bound = st.one_of(number, number, exact)
selector = st.one_of(bound, st.none(), st.tuples(st.one_of(bound, st.none()), st.one_of(bound, st.none())).map(list))


def pandas_rows(df, column, value):
    col = df[column]
    if str(col.dtype) in ("int64", "float64") and type(value) is list:
        # pandas compares a decimal with a NaN row by raising; a missing row is never selected
        present = col.notna().to_numpy()
        mask = np.zeros(len(col), dtype=bool)
        mask[present] = ((col[present] >= value[0]) & (col[present] <= value[1])).to_numpy(dtype=bool)
        return df[mask]
    if is_list_like(value):
        return df.iloc[0:0]
    return df[(col == value).fillna(False).astype(bool)]  # pd.NA selects nothing


def pandas_distribution(group, attribute, values, labels, n_favourable):
    records = []
    for value in values:
        rows = pandas_rows(group, attribute, value)
        if len(rows) == 0:
            continue
        percent = round(len(rows) / len(group), 2) * 100
        for i, label in enumerate(labels):
            count = len(pandas_rows(rows, "y", label) if type(label) is list else rows[rows["y"] == label])
            if count:
                records.append({"correlated_feature_value": value, "count": count, "label": label,
                                "total_rows_percent": percent, "is_favourable": i < n_favourable})
    return records


def disjoint_bins(points):
    """Sorted, non-overlapping bins from distinct cut points (pairs in order)."""
    points = sorted(set(points))
    return [[points[i], points[i + 1]] for i in range(0, len(points) - 1, 2)]


numeric_values = st.one_of(st.lists(selector, min_size=1, max_size=6),
                          st.lists(bound, min_size=8, max_size=24).map(disjoint_bins))


@st.composite
def frames(draw):
    n = draw(st.integers(1, 40))
    kind = draw(st.sampled_from(["int64", "float64", "object", "float32", "Int64", "category"]))
    if kind == "int64":
        column = draw(st.lists(st.integers(-5, 5), min_size=n, max_size=n))
        values = draw(numeric_values)
    elif kind == "float64":
        column = draw(st.lists(small_float, min_size=n, max_size=n))
        values = draw(numeric_values)
    elif kind in ("float32", "Int64"):
        # pandas' own comparisons; no stored values: the group's distinct values
        if kind == "float32":
            column = draw(st.lists(st.one_of(small_float, st.just(0.1)), min_size=n, max_size=n))
        else:
            column = draw(st.lists(st.one_of(st.integers(-5, 5), st.none()), min_size=n, max_size=n))
        values = draw(st.one_of(st.just([]), st.lists(st.one_of(selector, st.just(0.1)), min_size=1, max_size=5)))
    elif kind == "category":
        pool = st.sampled_from(["a", "b", "c", None, 1, 2.0])
        column = draw(st.lists(pool, min_size=n, max_size=n))
        values = draw(st.one_of(st.just([]), st.lists(st.one_of(pool, st.just("z"), st.just(True), st.just([1, 2])),
                                                      min_size=1, max_size=5)))
    else:
        pool = st.sampled_from(["a", "b", "c", None, 1, 2.0, Decimal(1), Fraction(4, 2), Decimal("NaN"), True])
        column = draw(st.lists(pool, min_size=n, max_size=n))
        values = draw(st.lists(st.one_of(pool, st.just([1, 2])), min_size=1, max_size=5))
    labels_col = draw(st.lists(st.integers(0, 3), min_size=n, max_size=n))
    labels = draw(st.lists(st.one_of(st.integers(0, 3), st.tuples(st.integers(0, 3), st.integers(0, 3)).map(list)),
                           min_size=1, max_size=4))
    df = pd.DataFrame({"g": ["x"] * n, "v": pd.Series(column, dtype=kind), "y": labels_col})
    return df, values, labels


@settings(max_examples=150, deadline=None)
@given(frames(), st.integers(0, 4))
def test_distribution_matches_pandas(case, split):
    df, values, labels = case
    numeric = str(df["v"].dtype) in ("int64", "float64")
    assume(values or not numeric)  # no stored values means the runtime's bins, covered elsewhere
    split = min(split, len(labels))
    inputs = {"class_label": "y", "favourable_class": labels[:split], "unfavourable_class": labels[split:]}
    config = {"parameters": {"features": [{"feature": "g", "correlated_minority": [
        {"feature_value": "x", "correlations": [{"feature": "v", "values": [{"feature_value": v} for v in values]}]}]}]}}
    result = IndirectBiasUtil.compute_correlated_attr_distribution(df, config, inputs, "g", "x")
    if not values:
        values = [v.item() if isinstance(v, np.generic) else v for v in df["v"].unique()]
    expected = pandas_distribution(df, "v", values, labels, split)
    assert result == {"v": expected}
    if numeric:  # one selector on the column alone, counted by a loop over it
        got = IndirectBiasUtil.get_attr_value_disribution(df, "a", values[0], "v", True, 50)
        count = len(pandas_rows(df, "v", values[0]))
        assert (got and got["count"]) == (count or None)


bins_lists = st.one_of(
    st.lists(st.tuples(bound, bound).map(list), max_size=6),
    st.lists(exact, min_size=8, max_size=24).map(disjoint_bins),
    st.lists(bound, min_size=8, max_size=24).map(disjoint_bins),
)


@settings(max_examples=200, deadline=None)
@given(st.lists(small_float, min_size=0, max_size=40), bins_lists, st.booleans())
def test_bins_mapping_matches_pandas(column, bins, integral):
    if integral:
        column = [0 if np.isnan(v) else int(v) for v in column]
    df = pd.DataFrame({"v": pd.Series(column, dtype="int64" if integral else "float64")})
    result = MappingUtil.get_bins_mapping(df, "v", bins=bins, bins_count=1)
    expected = []
    for low, high in bins:
        rows = pandas_rows(df, "v", [low, high])
        weight = round(len(rows) / len(df), 4) if len(df) else 0
        if weight > 0:
            bounds = [int(low), int(high)] if integral else [round(float(low), 2), round(float(high), 2)]
            expected.append({"feature_value": bounds, "relative_weight": weight})
    assert result == expected
    # the rows of each bin as a group (seven ids: the mapping lists up to ten)
    df["id"] = [f"r{i % 7}" for i in range(len(df))]
    entries, _ = MappingUtil.get_indirect_majority_minority_for_numerical_attr(df, "v", ["id"], bins[:3], [])
    assert [listed_ids(e) for e in entries] == [set(pandas_rows(df, "v", b)["id"]) for b in bins[:3]]


# ---- one column of each dtype: the rows pandas' `==` selects ----

COLUMNS = {
    "float32": pd.Series([0.1, 0.5, np.nan, 0.1], dtype="float32"),
    "int32": pd.Series([1, 2, 3, 1], dtype="int32"),
    "uint64": pd.Series([2 ** 64 - 1, 2 ** 63, 1, 0], dtype="uint64"),
    "Int64": pd.Series([1, None, 3, 1], dtype="Int64"),
    "Float64": pd.Series([0.1, None, 3.0, 0.5], dtype="Float64"),
    "boolean": pd.Series([True, None, False, True], dtype="boolean"),
    "bool": pd.Series([True, False, True, False]),
    "category": pd.Series(["a", "b", None, "a"], dtype="category"),
    "category of numbers": pd.Series([1, 5, None, 1], dtype="category"),
    "ordered category": pd.Series(pd.Categorical(["b", "a", None, "b"], categories=["b", "a"], ordered=True)),
    "datetime64[ns]": pd.Series(pd.to_datetime(["2020-01-01", "2020-01-02", None, "2020-01-01"])),
    "datetime64[ns, UTC]": pd.Series(pd.to_datetime(["2020-01-01", "2020-01-02", None, "2020-01-01"], utc=True)),
    "string": pd.Series(["a", None, "b", "a"], dtype="string"),
    "int64": pd.Series([2 ** 63 - 1, -2 ** 63, 0, 1], dtype="int64"),
}

DTYPE_VALUES = [
    ("float32", 0.1), ("float32", 0.5), ("float32", Decimal("0.5")), ("float32", "a"), ("float32", None),
    ("int32", 1), ("int32", 1.0), ("int32", True), ("int32", 2 ** 40), ("int32", "1"),
    ("uint64", 2 ** 64 - 1), ("uint64", np.uint64(2 ** 64 - 1)), ("uint64", -1), ("uint64", 2 ** 64),
    ("Int64", 1), ("Int64", 0.1), ("Int64", pd.NA), ("Int64", "a"),
    ("Float64", 0.1), ("Float64", 3),
    ("boolean", True), ("boolean", 1), ("boolean", "True"),
    ("bool", False), ("bool", 0),
    ("category", "a"), ("category", "z"), ("category", 1),
    ("category of numbers", 1), ("category of numbers", 1.0), ("category of numbers", 3), ("category of numbers", "1"),
    ("ordered category", "a"), ("ordered category", "b"),
    ("datetime64[ns]", "2020-01-01"), ("datetime64[ns]", pd.Timestamp("2020-01-02")), ("datetime64[ns]", "a"),
    ("datetime64[ns]", 1),
    ("datetime64[ns, UTC]", "2020-01-01"), ("datetime64[ns, UTC]", pd.Timestamp("2020-01-01")),
    ("string", "a"), ("string", 1), ("string", None),
    ("int64", 2 ** 63), ("int64", -2 ** 63 - 1), ("int64", np.uint64(2 ** 64 - 1)), ("int64", 2 ** 63 - 1),
    ("int64", np.uint64(2 ** 63 - 1)),
    ("int32", [1, 2]), ("category", ("a",)),  # a row holds one value, never a collection
]


def dtype_frame(dtype):
    column = COLUMNS[dtype]
    return pd.DataFrame({"p": column, "id": [f"r{i}" for i in range(len(column))], "g": "x", "y": 1})


def listed_ids(entry):
    return {v["feature_value"] for v in entry["correlations"][0]["values"]}


def distribution_counts(df, values, inputs=None):
    inputs = inputs or {"class_label": "y", "favourable_class": [1], "unfavourable_class": []}
    config = {"parameters": {"features": [{"feature": "g", "correlated_minority": [
        {"feature_value": "x", "correlations": [{"feature": "p", "values": [{"feature_value": v} for v in values]}]}]}]}}
    return [r["count"] for r in IndirectBiasUtil.compute_correlated_attr_distribution(df, config, inputs, "g", "x")["p"]]


@pytest.mark.parametrize("dtype, value", DTYPE_VALUES, ids=[f"{d}-{v!r}" for d, v in DTYPE_VALUES])
def test_equality_selects_what_pandas_selects(dtype, value):
    df = dtype_frame(dtype)
    expected = set(pandas_rows(df, "p", value)["id"]) if not (dtype == "int64" and is_list_like(value)) else set()
    (entry,), _ = MappingUtil.get_indirect_majority_minority_for_categorical_attr(df, "p", ["id"], [value], [])
    assert listed_ids(entry) == expected
    assert distribution_counts(df, [value]) == ([len(expected)] if expected else [])


@pytest.mark.parametrize("dtype, value", [c for c in DTYPE_VALUES if not is_list_like(c[1])],
                         ids=[f"{d}-{v!r}" for d, v in DTYPE_VALUES if not is_list_like(v)])
def test_range_of_one_value_selects_what_pandas_selects(dtype, value):
    df = dtype_frame(dtype)
    group = [value, value]
    present = df["p"].notna()
    values = df["p"][present]
    if isinstance(values.dtype, pd.CategoricalDtype) and not values.dtype.ordered:
        values = values.astype(values.dtype.categories.dtype)  # no order of its own: compared by value
    try:
        mask = (values >= value) & (values <= value)
    except Exception as error:  # pandas refuses the bounds: so does the selection
        with pytest.raises(type(error)):
            MappingUtil.get_indirect_majority_minority_for_numerical_attr(df, "p", ["id"], [group], [])
        return
    expected = set(df["id"][present][mask.fillna(False).astype(bool)])
    if pd.isna(value):
        expected = set()  # a missing bound selects nothing
    (entry,), _ = MappingUtil.get_indirect_majority_minority_for_numerical_attr(df, "p", ["id"], [group], [])
    assert listed_ids(entry) == expected
    assert expected == set(pandas_rows(df, "p", value)["id"])  # consistent with equality
    # the same column as labels, the range as a label
    labels = {"class_label": "p", "favourable_class": [group], "unfavourable_class": []}
    df["v"] = "same"
    config = {"parameters": {"features": [{"feature": "g", "correlated_minority": [
        {"feature_value": "x", "correlations": [{"feature": "v", "values": [{"feature_value": "same"}]}]}]}]}}
    records = IndirectBiasUtil.compute_correlated_attr_distribution(df, config, labels, "g", "x")["v"]
    assert [r["count"] for r in records] == ([len(expected)] if expected else [])


@pytest.mark.parametrize("dtype, low, high, rows", [
    ("int64", 2 ** 63, 2 ** 64, set()),
    ("int64", np.uint64(2 ** 63), np.uint64(2 ** 64 - 1), set()),
    ("int64", -2 ** 64, -2 ** 63 - 1, set()),
    ("int64", 2 ** 63 - 1, 2 ** 64, {"r0"}),
    ("int64", -2 ** 64, 2 ** 63, {"r0", "r1", "r2", "r3"}),
    ("int64", -2 ** 63, -2 ** 63, {"r1"}),
    # on float64 too the integer keeps its exact value: the double 2**63 lies below 2**63 + 1
    ("float64", 2 ** 63 + 1, 2 ** 64 - 1, set()),
    ("float64", 2 ** 63 + 1, 2 ** 63 + 1, set()),
    ("float64", 2 ** 64, 2 ** 64 + 1, {"r1"}),
    ("float64", 2 ** 64 + 1, 2 ** 70, set()),
    ("float64", -2 ** 70, -2 ** 63 - 1, set()),
])
def test_integers_beyond_int64_compare_exactly(dtype, low, high, rows):
    values = [2 ** 63 - 1, -2 ** 63, 0, 1] if dtype == "int64" else [2.0 ** 63, 2.0 ** 64, -2.0 ** 63, np.nan]
    df = pd.DataFrame({"p": pd.Series(values, dtype=dtype), "id": ["r0", "r1", "r2", "r3"], "g": "x", "y": 1})
    (entry,), _ = MappingUtil.get_indirect_majority_minority_for_numerical_attr(df, "p", ["id"], [[low, high]], [])
    assert listed_ids(entry) == rows
    assert distribution_counts(df, [[low, high]]) == ([len(rows)] if rows else [])
    if low == high:
        (entry,), _ = MappingUtil.get_indirect_majority_minority_for_categorical_attr(df, "p", ["id"], [low], [])
        assert listed_ids(entry) == rows
        assert distribution_counts(df, [low]) == ([len(rows)] if rows else [])


def test_distinct_values_of_another_dtype_still_compare_as_pandas(monkeypatch):
    # should pandas' factorize give the distinct values another dtype, each row is
    # compared on its own, still by pandas
    factorize = pd.factorize

    def objects(values, *args, **kwargs):
        codes, uniques = factorize(values, *args, **kwargs)
        return codes, pd.Index([str(u) for u in uniques], dtype=object)  # texts, not times

    monkeypatch.setattr(pd, "factorize", objects)
    df = dtype_frame("datetime64[ns]")
    (entry,), _ = MappingUtil.get_indirect_majority_minority_for_categorical_attr(df, "p", ["id"], ["2020-01-01"], [])
    assert listed_ids(entry) == {"r0", "r3"}
    (entry,), _ = MappingUtil.get_indirect_majority_minority_for_numerical_attr(
        df, "p", ["id"], [["2020-01-02", "2021-01-01"]], [])
    assert listed_ids(entry) == {"r1"}


# ---- a range bound that is no single value ----

# two distinct values in three rows: a two-element bound lines up with the
# distinct values, a three-element one with the rows; pandas would compare either
# element by element, so the rows selected would follow the row order
TWO_VALUED = {
    "bool": ([True, False, True], "bool"),
    "boolean": ([True, False, True], "boolean"),
    "uint8": ([1, 0, 1], "uint8"),
    "Sparse": ([1, 0, 1], "Sparse[int64]"),
    "category of numbers": ([1, 0, 1], "category"),
    "float32": ([1.0, 0.0, 1.0], "float32"),
}
LIST_LIKE_BOUNDS = [[False, [0, 5]], [[0, 5], True], [0, (0, 1, 2)], [np.array([0, 1]), 1]]


def two_valued_frames(dtype):
    """The column in both row orders, as the label column "y" of a frame."""
    values, kind = TWO_VALUED[dtype]
    for rows in (values, values[::-1]):
        yield pd.DataFrame({"y": pd.Series(rows, dtype=kind), "id": ["r0", "r1", "r2"], "g": "x", "v": "same"})


def range_entry_points(df, bound):
    """Every entry that selects rows of "y" by an inclusive range."""
    labels = {"class_label": "y", "favourable_class": [bound], "unfavourable_class": []}
    config = {"parameters": {"features": [{"feature": "g", "correlated_minority": [
        {"feature_value": "x", "correlations": [{"feature": "v", "values": [{"feature_value": "same"}]}]}]}]}}
    yield lambda: IndirectBiasUtil.get_attr_value_disribution(df, "same", bound, "y", True, 100)
    yield lambda: IndirectBiasUtil.compute_correlated_attr_distribution(df, config, labels, "g", "x")
    yield lambda: MappingUtil.get_indirect_majority_minority_for_numerical_attr(df, "y", ["id"], [bound], [])
    yield lambda: MappingUtil.get_bins_mapping(df, "y", bins=[bound], bins_count=1)


@pytest.mark.parametrize("dtype", TWO_VALUED)
@pytest.mark.parametrize("bound", LIST_LIKE_BOUNDS, ids=repr)
def test_list_like_range_bound_is_refused_naming_the_column(dtype, bound):
    for df in two_valued_frames(dtype):
        for call in range_entry_points(df, bound):
            with pytest.raises(TypeError, match=r"range bound .* on (label column 'y'|dataset\[y\]) is no single value"):
                call()


@pytest.mark.parametrize("dtype", TWO_VALUED)
@pytest.mark.parametrize("value", [(False, True), (0, 1, 0), np.array([True, False])], ids=repr)
def test_list_like_value_selects_nothing_in_any_row_order(dtype, value):
    for df in two_valued_frames(dtype):
        assert len(df[(df["y"] == 1).to_numpy(dtype=bool)]) == 2  # the column does hold the values
        (entry,), _ = MappingUtil.get_indirect_majority_minority_for_categorical_attr(df, "y", ["id"], [value], [])
        assert listed_ids(entry) == set()
        assert IndirectBiasUtil.get_attr_value_disribution(df, "same", value, "y", True, 100) is None


# ---- columns pandas compares: a few selectors and many select alike ----

DAYS = [pd.Timestamp("2020-01-01"), pd.Timestamp("2020-01-02"), pd.Timestamp("2020-01-03")]
OTHER_POOLS = {
    "float32": [0.1, 0.5, 1.0, 2.0, np.nan],
    "Int64": [1, 2, 3, None],
    "boolean": [True, False, None],
    "uint8": [0, 1, 200],
    "category": ["a", "b", 1, None],
    "ordered category": ["a", "b", "c", None],
    "datetime64[ns]": DAYS + [None],
    "Sparse[float64]": [0.0, 1.0, 2.5, np.nan],
}
OTHER_SELECTORS = {
    "float32": [0.1, 0.5, 1, 2.0, "a", None, Decimal("0.5")],
    "Int64": [1, 2.0, 2.5, "1", pd.NA, True],
    "boolean": [True, False, 1, "True"],
    "uint8": [0, 1, 200, 2 ** 64, -1, 1.5],
    "category": ["a", "b", "z", 1, 1.0, ("a",)],
    "ordered category": ["a", "b", "c"],
    "datetime64[ns]": DAYS + ["2020-01-02", 1, DAYS[0].to_datetime64()],
    "Sparse[float64]": [0.0, 1, 2.5, "x"],
}


def other_column(values, kind):
    if kind == "ordered category":
        return pd.Series(pd.Categorical(values, categories=["c", "a", "b"], ordered=True))
    return pd.Series(values, dtype=kind)


def pandas_selected(column, selector):
    """Flags of the rows that `selector` selects, by plain pandas on the column's present values."""
    present = column.notna().to_numpy(dtype=bool)
    values = column[present]
    rows = np.zeros(len(column), dtype=bool)
    if type(selector) is list:
        low, high = selector
        if pd.isna(low) or pd.isna(high):
            return rows
        if isinstance(values.dtype, pd.CategoricalDtype) and not values.dtype.ordered:
            values = values.astype(values.dtype.categories.dtype)
        mask = (values >= low) & (values <= high)  # its errors propagate
    elif is_list_like(selector) or pd.isna(selector):
        return rows
    else:
        try:
            mask = values == selector
        except TypeError:
            return rows
    rows[present] = mask.to_numpy(dtype=bool, na_value=False)
    return rows


@st.composite
def other_cases(draw):
    kind = draw(st.sampled_from(sorted(OTHER_POOLS)))
    # repeated: rows beyond 64 are held a bit per row, or as positions when few
    column = draw(st.lists(st.sampled_from(OTHER_POOLS[kind]), min_size=1, max_size=30)) * draw(st.sampled_from([1, 7]))
    scalar = st.sampled_from(OTHER_POOLS[kind] + OTHER_SELECTORS[kind])
    pair = st.tuples(scalar.filter(lambda v: not is_list_like(v)), scalar.filter(lambda v: not is_list_like(v)))
    selectors = draw(st.lists(st.one_of(scalar, pair.map(list)), min_size=1, max_size=5))
    return other_column(column, kind), selectors


# 40: categories and booleans factorized, numbers and times compared whole; 100:
# times factorized too; 200: all factorized, then a table of the values
@settings(max_examples=200, deadline=None)
@given(other_cases(), st.sampled_from([0, 40, 100, 200]))
def test_few_and_many_selectors_select_what_pandas_selects(case, many):
    column, selectors = case
    if many:
        selectors = (selectors * many)[:many]
    # rows of the group (g) and of each value (c, k) vary, so the rows selected count, not only their number
    index = np.arange(len(column))
    in_group = index % 5 != 4
    df = pd.DataFrame({"y": column, "g": np.where(in_group, "x", "w"), "c": np.array(["p", "q", "r"])[index % 3],
                       "k": index % 2})

    def config(feature, values):
        return {"parameters": {"features": [{"feature": "g", "correlated_minority": [
            {"feature_value": "x", "correlations": [{"feature": feature, "values": [{"feature_value": v} for v in values]}]}]}]}}

    def pairs(values, value_rows, labels, label_rows):
        """(value, label, count) as the distribution lists them: values with rows in the group, pairs with rows."""
        out = []
        for value, rows in zip(values, value_rows):
            if (rows & in_group).any():
                out += [(value, label, int((rows & in_group & other).sum())) for label, other in zip(labels, label_rows)]
        return [p for p in out if p[2]]

    def listed(records):
        return [(r["correlated_feature_value"], r["label"], r["count"]) for r in records]

    # the column as labels
    inputs = {"class_label": "y", "favourable_class": selectors, "unfavourable_class": []}
    try:
        selected = [pandas_selected(column, s) for s in selectors]
    except Exception as error:  # pandas refuses a range: so does the selection
        with pytest.raises(type(error)):
            IndirectBiasUtil.compute_correlated_attr_distribution(df, config("c", ["same"]), inputs, "g", "x")
        return
    records = IndirectBiasUtil.compute_correlated_attr_distribution(df, config("c", "pqr"), inputs, "g", "x")["c"]
    assert listed(records) == pairs("pqr", [df["c"].to_numpy() == c for c in "pqr"], selectors, selected)
    # the column as the values of the group, a pair being one value (list-like: no row)
    inputs = {"class_label": "k", "favourable_class": [0, 1], "unfavourable_class": []}
    records = IndirectBiasUtil.compute_correlated_attr_distribution(df, config("y", selectors), inputs, "g", "x")["y"]
    value_rows = [np.zeros(len(column), dtype=bool) if type(s) is list else rows for s, rows in zip(selectors, selected)]
    assert listed(records) == pairs(selectors, value_rows, [0, 1], [df["k"].to_numpy() == k for k in (0, 1)])
    if not many:
        value = selectors[0]
        got = IndirectBiasUtil.get_attr_value_disribution(df, "same", value, "y", True, 100)
        assert (got and got["count"]) == (int(selected[0].sum()) or None)


class EqualsAll:
    def __eq__(self, other):
        return True

    __hash__ = None


@pytest.mark.parametrize("kind", ["float32", "category"])
@pytest.mark.parametrize("copies", [1, 40, 200])
def test_missing_rows_stay_unselected_whatever_eq_says(kind, copies):
    column = other_column([OTHER_POOLS[kind][0], None, OTHER_POOLS[kind][0]], kind)
    assert (column == EqualsAll()).all()  # pandas' `==` on the whole column holds on the missing row too
    df = pd.DataFrame({"y": column, "g": "x", "c": "same"})
    inputs = {"class_label": "y", "favourable_class": [EqualsAll()] * copies, "unfavourable_class": []}
    config = {"parameters": {"features": [{"feature": "g", "correlated_minority": [
        {"feature_value": "x", "correlations": [{"feature": "c", "values": [{"feature_value": "same"}]}]}]}]}}
    records = IndirectBiasUtil.compute_correlated_attr_distribution(df, config, inputs, "g", "x")["c"]
    assert [r["count"] for r in records] == [2] * copies
