"""The native one-pass counts against plain pandas, on generated data."""
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pandas as pd
from hypothesis import assume, given, settings
from hypothesis import strategies as st

from service.runtime.indirect_bias.utils.felgrim import IndirectBiasUtil
from service.runtime.indirect_bias.utils.pollimar import MappingUtil

small_float = st.one_of(st.integers(-5, 5).map(float), st.floats(-5, 5, allow_nan=False), st.just(np.nan))
number = st.one_of(st.integers(-6, 6), st.floats(-6, 6, allow_nan=False))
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
    if type(value) is list:
        return df.iloc[0:0]
    return df[col == value]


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
    kind = draw(st.sampled_from(["int64", "float64", "object"]))
    if kind == "int64":
        column = draw(st.lists(st.integers(-5, 5), min_size=n, max_size=n))
        values = draw(numeric_values)
    elif kind == "float64":
        column = draw(st.lists(small_float, min_size=n, max_size=n))
        values = draw(numeric_values)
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
    assume(values)  # no stored values means the runtime's bins, covered elsewhere
    split = min(split, len(labels))
    inputs = {"class_label": "y", "favourable_class": labels[:split], "unfavourable_class": labels[split:]}
    config = {"parameters": {"features": [{"feature": "g", "correlated_minority": [
        {"feature_value": "x", "correlations": [{"feature": "v", "values": [{"feature_value": v} for v in values]}]}]}]}}
    result = IndirectBiasUtil.compute_correlated_attr_distribution(df, config, inputs, "g", "x")
    expected = pandas_distribution(df, "v", values, labels, split)
    assert result == {"v": expected}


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
