import logging
import math
from decimal import Decimal
from fractions import Fraction
import subprocess
import sys
import textwrap

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

from velk_tarpo_utils.fairness.batch.utils.indirect_bias.yantrell import CorrelatedAttrDistributionUtils as D

LOGGER = "velk_tarpo_utils.fairness.batch.utils.indirect_bias.yantrell"


def stored(feature, values):
    return {"feature": feature, "values": [{"feature_value": v, "relative_weight": 0.1} for v in values]}


@pytest.fixture(scope="module")
def group(spark):
    """74 rows: city a (30), b (13), c (18), d (12), null (1); every third row favourable."""
    cities = ["a"] * 30 + ["b"] * 13 + ["c"] * 18 + ["d"] * 12 + [None]
    rows = [(c, i % 3 == 0, i % 2 == 0) for i, c in enumerate(cities)]
    df = spark.createDataFrame(rows, "city string, fav boolean, flag boolean")
    return df, df.filter("fav")


def test_categorical_counts(group, caplog):
    df, fav = group
    with caplog.at_level(logging.INFO, logger=LOGGER):
        out = D.get_correlated_attr_group_counts(
            "g1", [stored("city", ["b", "a", "zz", None, "c", "d"]), stored("flag", [True])], df, fav, 74, 25)
    assert list(out) == ["city", "flag"]
    city = out["city"]
    # stored order; "zz" does not occur in the group; a stored null matches the null rows
    assert [r["feature_value"] for r in city] == ["b", "a", None, "c", "d"]
    assert [r["row_percent"] for r in city] == [17.57, 40.54, 1.35, 24.32, 16.22]
    assert [r["total_count"] for r in city] == [13, 30, 1, 18, 12]
    expected_fav = {v: sum(1 for i, c in enumerate(["a"] * 30 + ["b"] * 13 + ["c"] * 18 + ["d"] * 12 + [None])
                           if c == v and i % 3 == 0) for v in ["a", "b", "c", "d", None]}
    assert [r["fav_count"] for r in city] == [expected_fav[v] for v in ["b", "a", None, "c", "d"]]
    assert list(city[0]) == ["feature_value", "fav_count", "total_count", "row_percent"]
    assert out["flag"] == [{"feature_value": True, "fav_count": 13, "total_count": 37, "row_percent": 50.0}]
    assert caplog.messages[0] == "Calculating correlated attributes group counts for the protected attribute group g1"
    assert caplog.messages[-1].startswith(
        "Time taken to calculate correlated attributes group counts for the protected attribute group g1 is ")


def test_counts_without_favourable_rows_or_group_size(group):
    df, fav = group
    out = D.get_correlated_attr_group_counts("g", [stored("city", ["a"])], df, fav, 0, 0)
    assert out == {"city": [{"feature_value": "a", "fav_count": 0, "total_count": 30, "row_percent": 0}]}
    assert type(out["city"][0]["row_percent"]) is int
    assert D.get_correlated_attr_group_counts("g", [], df, fav, 74, 25) == {}


@pytest.fixture(scope="module")
def ages(spark):
    values = [17.0, 18.0, 30.0, 30.5, 31.0, 45.0, 46.0, 59.9, 60.0, 75.0, None, float("nan")]
    rows = [(v, i % 2 == 0) for i, v in enumerate(values)]
    df = spark.createDataFrame(rows, "age double, fav boolean")
    return df, df.filter("fav")


@pytest.mark.parametrize("ranges, expected", [
    # a value counts for the range with the greatest low end at or below it; the
    # largest high end still counts in the last range
    ([[18, 30], [31, 45], [46, 60]], [([18, 30], 3), ([31, 45], 2), ([46, 60], 3)]),   # 30.5, 45, 59.9, 60
    ([[46, 60], [18, 30]], [([46, 60], 3), ([18, 30], 5)]),       # stored order; 30.5 .. 45 in [18, 30]
    ([[18, 30], [60, 60]], [([18, 30], 7), ([60, 60], 1)]),       # 45 in [18, 30]; end 60.1
    ([[18, 40], [30, 35]], [([18, 40], 1), ([30, 35], 3)]),       # 30 .. 40 count for [30, 35]
    ([[30.5, 30.5], [100, 200]], [([30.5, 30.5], 7)]),            # a range without rows gets no record
    ([[17.5, 17.5]], []),                                         # 17.5 .. 17.6: none
    ([[-math.inf, math.inf]], [([-math.inf, math.inf], 10)]),
])
def test_numeric_ranges_from_their_low_end(ages, ranges, expected):
    df, fav = ages
    out = D.get_correlated_attr_group_counts("g", [stored("age", ranges)], df, fav, 12, 6)
    assert [(r["feature_value"], r["total_count"]) for r in out["age"]] == expected
    assert all(r["feature_value"] is v for r, v in zip(out["age"], [r for r in ranges if r != [100, 200]]))


@pytest.mark.parametrize("ranges", [[[18, 30], [18, 40]], [[18, 30], [18.0, 18.0]], [[0, 1], [-0.0, 2]]])
def test_equal_low_ends_are_refused(ages, ranges):
    df, fav = ages
    with pytest.raises(ValueError, match="Stored ranges of 'age' share their low end"):
        D.get_correlated_attr_group_counts("g", [stored("age", ranges)], df, fav, 12, 6)


def test_group_counted_on_its_own_mapping_adds_up(spark):
    # a continuous attribute mapped to quantile ranges [min, max], with gaps between
    # them; counted on the group's rows and on a later draw of the group within the span
    import random

    from velk_tarpo_utils.fairness.batch.utils.indirect_bias.brantis import MappingUtils

    rnd = random.Random(7)
    training = spark.createDataFrame([("a", rnd.lognormvariate(3, 1)) for i in range(2000)], "g string, x double")
    majority, _ = MappingUtils.find_correlated_maj_min(training, {"feature": "g", "majority": ["a"], "minority": []},
                                                       ["x"])
    correlations = majority[0]["correlations"]
    ranges = [v["feature_value"] for v in correlations[0]["values"]]
    low, high = min(r[0] for r in ranges), max(r[1] for r in ranges)
    later = [v for v in (rnd.lognormvariate(3, 1) for _ in range(3000)) if low <= v <= high]
    for rows in (training, spark.createDataFrame([(v,) for v in later], "x double")):
        n = rows.count()
        out = D.get_correlated_attr_group_counts("a", correlations, rows, rows, n, 0)
        assert len(out["x"]) == len(ranges) > 5
        assert sum(r["total_count"] for r in out["x"]) == n
        assert math.isclose(sum(r["row_percent"] for r in out["x"]), 100, abs_tol=0.05)


@pytest.mark.parametrize("column_type, values", [
    ("double", [-0.0, 0.0, 0.0, -0.0]),                       # one range [0.0, 0.0], not two
    ("double", [-0.0, 0.0, -0.0, -1.5, 2.0, 0.0, 3.0, -0.0]),
    ("float", [-0.0, 0.0, 1.0]),
    ("double", [math.inf, 3.0]),
    ("double", [math.inf, math.inf, -math.inf, -0.0, 5.0, 0.0, float("nan"), None]),
    ("double", [math.inf, math.inf, None]),                   # no quantiles: one range [inf, inf]
    ("double", [-math.inf, math.inf, -math.inf]),
])
def test_mapping_is_read_by_its_own_group_counts(spark, column_type, values):
    from velk_tarpo_utils.fairness.batch.utils.indirect_bias.brantis import MappingUtils

    df = spark.createDataFrame([("a", v) for v in values], "g string, x {}".format(column_type))
    majority, _ = MappingUtils.find_correlated_maj_min(df, {"feature": "g", "majority": ["a"], "minority": []},
                                                       ["x"])
    correlations = majority[0]["correlations"]
    weights = correlations[0]["values"]
    assert all(math.copysign(1, b) > 0 for w in weights for b in w["feature_value"] if b == 0)
    n = sum(1 for v in values if v is not None and not math.isnan(v))
    out = D.get_correlated_attr_group_counts("a", correlations, df, df, n, n)["x"]
    # every range holds the rows it was weighed on, favourable ones included
    assert [r["feature_value"] for r in out] == [w["feature_value"] for w in weights]
    assert [round(r["total_count"] / n, 4) for r in out] == [w["relative_weight"] for w in weights]
    assert [r["fav_count"] for r in out] == [r["total_count"] for r in out]
    assert math.isclose(sum(r["row_percent"] for r in out), 100, abs_tol=0.05)


@pytest.fixture(scope="module")
def extremes(spark):
    values = [-math.inf, -1.0, 0.0, 3.0, 7.0, sys.float_info.max, math.inf, float("nan"), None]
    df = spark.createDataFrame([(v,) for v in values], "x double")
    return df, df.filter("x > 0")      # favourable: 3, 7, max, inf and NaN (Spark puts NaN above all)


INF = math.inf


@pytest.mark.parametrize("bounds, expected", [
    # (total, favourable) per range: a value counts for the range with the greatest low
    # end at or below it, the top range up to its largest high end and its own low end
    ([[0, 5], [INF, INF]], [(4, 3), (1, 1)]),                 # inf only for the range from inf
    ([[INF, INF]], [(1, 1)]),
    ([[-INF, -INF], [0, 5]], [(2, 0), (2, 1)]),               # -inf and -1; 0 and 3
    ([[-INF, -INF]], [(1, 0)]),
    ([[-INF, 0], [1, INF]], [(3, 0), (4, 4)]),
    ([[0, INF]], [(5, 4)]),                                   # -inf below, NaN never
    ([[0, sys.float_info.max]], [(4, 3)]),                    # inf beyond the largest high end
])
def test_infinite_bounds(extremes, bounds, expected):
    df, fav = extremes
    out = D.get_correlated_attr_group_counts("g", [stored("x", bounds)], df, fav, 8, 5)["x"]
    assert [r["feature_value"] for r in out] == bounds
    assert [(r["total_count"], r["fav_count"]) for r in out] == expected


@pytest.mark.parametrize("bounds, expected", [
    ([[0, 1]], [3]),                      # -0.0, 0.0 and 1.0
    ([[-0.0, 1]], [3]),
    ([[-1, -0.5], [0, 1]], [2, 3]),       # -1e-300 below zero, -0.0 from zero on
    ([[-1, -0.0]], [4]),                  # the largest high end: both zeros
])
def test_negative_zero_counts_as_zero(spark, bounds, expected):
    df = spark.createDataFrame([(-0.0,), (0.0,), (-1.0,), (1.0,), (-1e-300,)], "x double")
    out = D.get_correlated_attr_group_counts("g", [stored("x", bounds)], df, df, 5, 0)
    assert [r["total_count"] for r in out["x"]] == expected


BY_VALUE_COLUMNS = {
    "double": [0.1, 0.2, 0.3],
    "decimal(10,2)": [Decimal("0.10"), Decimal("0.20"), Decimal("0.30")],
    "long": [1, 2, 2 ** 53 + 1],
}


@pytest.mark.parametrize("column_type, bounds, expected", [
    ("double", [[0, 0.1]], 1),
    ("double", [[0, Decimal("0.1")]], 0),              # the double 0.1 lies just above one tenth
    ("double", [[0, Fraction(1, 10)]], 0),
    ("double", [[Fraction(3, 10), 1]], 0),             # the double 0.3 lies just below three tenths
    ("double", [[Decimal("0.1"), Decimal("0.3")]], 3),
    ("decimal(10,2)", [[Decimal("0.10"), Decimal("0.20")]], 2),
    ("decimal(10,2)", [[Fraction(1, 10), Fraction(1, 5)]], 2),
    ("long", [[Fraction(3, 2), Decimal("2.5")]], 1),
    ("long", [[2 ** 53 + 1, 2 ** 53 + 1]], 1),         # as Spark reads the column
])
def test_bounds_compare_by_value(spark, column_type, bounds, expected):
    df = spark.createDataFrame([(v,) for v in BY_VALUE_COLUMNS[column_type]], "x {}".format(column_type))
    out = D.get_correlated_attr_group_counts("g", [stored("x", bounds)], df, df, 3, 0)
    assert sum(r["total_count"] for r in out["x"]) == expected


def test_numeric_favourable_counts_and_empty_values(ages):
    df, fav = ages
    out = D.get_correlated_attr_group_counts("g", [stored("age", [[18, 45]]), stored("x", [])], df, fav, 12, 6)
    # favourable rows: 17, 30, 31, 46, 60, None; of them 30 and 31 lie in [18, 45]
    assert out == {"age": [{"feature_value": [18, 45], "fav_count": 2, "total_count": 5, "row_percent": 41.67}],
                   "x": []}


@pytest.mark.parametrize("value", [[1], [1, 2, 3], ["1", "2"], [float("nan"), 1], "12", 5])
def test_numeric_ranges_must_be_pairs_of_numbers(ages, value):
    df, fav = ages
    with pytest.raises(ValueError, match="A stored range of 'age' must be a pair of numbers"):
        D.get_correlated_attr_group_counts("g", [stored("age", [value])], df, fav, 12, 6)


def counted_range(value, pairs):
    """The pair a value counts for: greatest low end at or below it, up to the largest high end."""
    lows = sorted(p[0] for p in pairs)
    end = max(p[1] for p in pairs)
    inside = value <= end if end > lows[-1] else value < lows[-1] + 0.1
    below = [low for low in lows if low <= value]
    return next(p for p in pairs if p[0] == below[-1]) if below and inside else None


@settings(max_examples=15, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(values=st.lists(st.one_of(st.integers(-5, 25), st.none()), min_size=1, max_size=30),
       ranges=st.lists(st.tuples(st.integers(-5, 25), st.integers(-2, 8)), min_size=1, max_size=4,
                       unique_by=lambda r: r[0]))
def test_numeric_counts_match_python(spark, values, ranges):
    pairs = [[low, low + width] for low, width in ranges]
    df = spark.createDataFrame([(v,) for v in values], "v long")
    out = D.get_correlated_attr_group_counts("g", [stored("v", pairs)], df, df, len(values), 0)
    counted = [counted_range(v, pairs) for v in values if v is not None]
    expected = [(p, counted.count(p)) for p in pairs]
    assert [(r["feature_value"], r["total_count"]) for r in out["v"]] == [e for e in expected if e[1] > 0]


@pytest.mark.parametrize("entry", ["city", None, ["city", []], ("feature", "city")])
def test_correlation_entries_must_be_maps(group, entry):
    df, fav = group
    with pytest.raises(TypeError, match="Argument 'group_correlations' must hold maps"):
        D.get_correlated_attr_group_counts("g", [stored("city", ["a"]), entry], df, fav, 74, 25)


def test_distribution_values():
    counts = {
        "city": [{"feature_value": "a", "fav_count": 2, "total_count": 12, "row_percent": 16.22},
                 {"fav_count": 5, "total_count": 3}],
        "age": [],
        "score": [{"feature_value": [1, 2], "fav_count": 1, "total_count": 4, "row_percent": 5.41}],
    }
    assert D.get_correlated_attr_dist_values("sex", "female", counts, "monitored") == [
        ["sex", "female", "city", "a", 2, 10, 16.22, "monitored"],
        ["sex", "female", "city", None, 5, -2, None, "monitored"],
        ["sex", "female", "score", [1, 2], 1, 3, 5.41, "monitored"],
    ]


class SubStr(str):
    pass


@pytest.mark.parametrize("call, name, expected, given", [
    (lambda v: D.get_correlated_attr_group_counts("g", v, None, None, 1, 1), "group_correlations", "list", ()),
    (lambda v: D._get_group_counts_for_cat_correlated_attr(v, None, None, 1, 1), "correlated_attr_details", "dict",
     [1]),
    (lambda v: D._get_group_counts_for_num_correlated_attr(v, None, None, 1, 1), "correlated_attr_details", "dict",
     "a"),
    (lambda v: D.get_correlated_attr_dist_values(v, "g", {}, "t"), "protected_attr", "str", SubStr("p")),
    (lambda v: D.get_correlated_attr_dist_values("p", "g", v, "t"), "correlated_attr_counts", "dict", [("a", [])]),
    (lambda v: D.get_correlated_attr_dist_values("p", "g", {}, v), "protected_attr_group_type", "str", 1),
])
def test_argument_kinds(call, name, expected, given):
    with pytest.raises(TypeError) as err:
        call(given)
    assert str(err.value) == "Argument '{}' has incorrect type (expected {}, got {})".format(
        name, expected, type(given).__name__)


def test_modules_load_without_spark():
    script = textwrap.dedent("""
        import sys

        class NoSpark:
            def find_spec(self, name, path=None, target=None):
                if name == "pyspark" or name.startswith("pyspark."):
                    raise ImportError("no Spark here")

        sys.meta_path.insert(0, NoSpark())
        from velk_tarpo_utils.fairness.batch.utils.indirect_bias import brantis, yantrell
        assert not hasattr(brantis, "Pipeline") and not hasattr(yantrell, "Bucketizer")
        D = yantrell.CorrelatedAttrDistributionUtils
        print(D.get_correlated_attr_dist_values("p", "g", {"a": [{"fav_count": 1, "total_count": 3}]}, "t"))
        try:
            D._get_group_counts_for_num_correlated_attr(
                {"feature": "a", "values": [{"feature_value": [1, 2]}]}, None, None, 1, 0)
        except NameError as e:
            print(e)
        try:
            brantis.CorrelationUtils.build_correlation_identification_model(None, [], ["c"], "p")
        except NameError as e:
            print(e)
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True).stdout
    assert out.splitlines() == ["[['p', 'g', 'a', None, 1, 2, None, 't']]",
                                "name 'Bucketizer' is not defined",
                                "name 'StringIndexer' is not defined"]


SURROGATE = b"caf\xe9".decode("utf-8", "surrogateescape")


@pytest.mark.parametrize("values, error, message", [
    ([[1, "x"]], ValueError, "A stored range of '{}' must be a pair of numbers".format(SURROGATE)),
    ([[1, 2], [1, 3]], ValueError, "Stored ranges of '{}' share their low end".format(SURROGATE)),
])
def test_texts_with_lone_surrogates_in_errors(ages, values, error, message):
    df, fav = ages
    with pytest.raises(error) as err:
        D.get_correlated_attr_group_counts("g", [stored(SURROGATE, values)], df, fav, 12, 6)
    assert str(err.value).startswith(message)


def test_texts_with_lone_surrogates_pass_through(ages, caplog):
    from py4j.protocol import Py4JError

    df, fav = ages
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert D.get_correlated_attr_group_counts(SURROGATE, [], df, fav, 12, 6) == {}
    assert caplog.messages[0].endswith("group " + SURROGATE)
    counts = {SURROGATE: [{"feature_value": SURROGATE, "fav_count": 1, "total_count": 2, "row_percent": 5.0}]}
    assert D.get_correlated_attr_dist_values(SURROGATE, SURROGATE, counts, SURROGATE) == [
        [SURROGATE, SURROGATE, SURROGATE, SURROGATE, 1, 1, 5.0, SURROGATE]]
    # Spark itself takes no such name: its own error, as for a direct call
    with pytest.raises(Py4JError):
        D.get_correlated_attr_group_counts("g", [stored(SURROGATE, [[1, 2]])], df, fav, 12, 0)
