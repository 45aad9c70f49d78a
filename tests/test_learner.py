import contextlib
import json
import logging
import math
import re

import pandas as pd
import pytest

from velk_tarpo_utils.drift.batch.constraints import learner
from velk_tarpo_utils.drift.batch.constraints.column import DataColumn
from velk_tarpo_utils.drift.batch.constraints.entity import DataConstraintSet
from velk_tarpo_utils.drift.batch.constraints.learner import (
    ColStatsComputer,
    ConstraintLearner,
    DataConstraintLearner,
    SingleColCtrLearner,
    TwoColCtrLearner,
)
from velk_tarpo_utils.drift.batch.util.constants import ColumnType, ConstraintName

LOGGER = "velk_tarpo_utils.drift.batch.constraints.learner"
CONT, DISC, CAT = ColumnType.NUMERIC_CONTINUOUS, ColumnType.NUMERIC_DISCRETE, ColumnType.CATEGORICAL
VISTAREL = ConstraintName.VISTAREL.value
TRELVANE = ConstraintName.TRELVANE.value
CATNUM = ConstraintName.CAT_NUM_RANGE_CONSTRAINT.value
CATCAT = ConstraintName.CAT_CAT_DISTRIBUTION_CONSTRAINT.value
STAMP = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?"


class Callback:
    """Status callback that records its calls: positional texts as ("arg", text)."""

    def __init__(self):
        self.calls = []

    def __call__(self, *args, **kwargs):
        assert (len(args), list(kwargs)) in [(1, []), (0, ["status"])]
        self.calls.append(("arg", args[0]) if args else ("status", kwargs["status"]))


class Records(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append(record)

    def messages(self, level=logging.INFO):
        return [r.getMessage() for r in self.records if r.levelno == level]


@contextlib.contextmanager
def logs(level=logging.INFO):
    handler, log = Records(), logging.getLogger(LOGGER)
    old = log.level
    log.setLevel(level)
    log.addHandler(handler)
    try:
        yield handler
    finally:
        log.removeHandler(handler)
        log.setLevel(old)


def normalised(messages):
    """Time stamps as <ts>, elapsed milliseconds as <ms>, the summary table as <summary>."""
    out = []
    for m in messages:
        m = re.sub(STAMP, "<ts>", m)
        if re.match(r"^\(\d+/\d+\) : ", m):
            m = re.sub(r",[-+.e0-9]+$", ",<ms>", m)
        out.append("<summary>" if m.startswith('{"index"') else m)
    return out


def statuses(*texts):
    return [("status", t) for t in texts]


# --- module and entry object -------------------------------------------------

def test_module_binds_its_names_and_classes():
    for name in ["datetime", "json", "logging", "time", "product", "np", "pd", "CatCatDistributionConstraint",
                 "CategoricalDistributionConstraint", "CategoricalNumericRangeConstraint", "DataColumn",
                 "DataConstraintSet", "NumericRangeConstraint", "UnifiedConstraintLearner", "ColumnType",
                 "ConstraintKind", "check_user_override", "get_max_bins_for_column", "get_tail_thresholds"]:
        assert hasattr(learner, name), name
    assert learner.logger is logging.getLogger(LOGGER)
    assert DataConstraintLearner.__bases__ == (object,) and DataConstraintLearner.__doc__ is None
    docs = {
        ColStatsComputer: "Class to compute column information from training data",
        SingleColCtrLearner: "Class to learn single column constraints from training data",
        TwoColCtrLearner: "Class to learn two column constraints from training data",
        ConstraintLearner: "Class to learn column constraints from training data",
    }
    for cls, doc in docs.items():
        assert cls.__bases__ == (DataConstraintLearner,) and cls.__doc__ == doc
        assert cls.__module__ == learner.__name__
    own = lambda cls: [k for k, v in vars(cls).items() if callable(v)]
    assert own(DataConstraintLearner) == [
        "__init__", "_DataConstraintLearner__compute_summary_df", "learn_constraints", "learn_constraints_v2"]
    assert own(ColStatsComputer) == ["__init__", "compute_stats", "_ColStatsComputer__validate_params"]
    assert own(TwoColCtrLearner) == ["__init__", "_learn_constraints_helper", "learn_constraints"]
    assert own(ConstraintLearner) == ["__init__", "learn_constraints", "_ConstraintLearner__add_constraints_to_set"]


@pytest.mark.parametrize("features,categorical,sorted_features,numerical,line", [
    (["b", "a", "c"], ["c"], ["a", "b", "c"], ["a", "b"], "******** Numerical Columns [2]: ['a', 'b'] ********"),
    (["b", "a"], ["b", "a"], ["a", "b"], [], "******** Numerical Columns [0]: [] ********"),
    (["b", "a"], ["zz"], ["a", "b"], ["a", "b"], "******** Numerical Columns [2]: ['a', 'b'] ********"),
    (["x", "a", "x"], [], ["a", "x", "x"], ["a", "x", "x"], "******** Numerical Columns [3]: ['a', 'x', 'x'] ********"),
    (["Age", "age"], ["AGE", "age"], ["Age", "age"], ["Age"], "******** Numerical Columns [1]: ['Age'] ********"),
])
def test_entry_object_sorts_and_derives_numerical_columns(features, categorical, sorted_features, numerical, line):
    given_f, given_c = list(features), list(categorical)
    callback = Callback()
    with logs() as records:
        lr = DataConstraintLearner("frame", given_f, given_c, callback)
    assert lr.feature_columns == sorted_features and lr.numerical_columns == numerical
    assert lr.categorical_columns == sorted(categorical)
    assert (given_f, given_c) == (features, categorical)  # the caller's lists keep their order
    assert lr.training_data == "frame" and lr.callback is callback and callback.calls == []
    assert records.messages() == [line]


@pytest.mark.parametrize("cls,args", [
    (DataConstraintLearner, ("df", "F", "C", print)),
    (ColStatsComputer, ("set", "df", "summary", "F", "C", print)),
    (SingleColCtrLearner, ("set", "df", "F", "C", print)),
    (TwoColCtrLearner, ("set", "df", "F", "C", print)),
    (ConstraintLearner, ("set", "df", "F", "C", print)),
])
@pytest.mark.parametrize("features,categorical,message", [
    (("a",), [], "Argument 'feature_columns' has incorrect type (expected list, got tuple)"),
    ([], "a", "Argument 'categorical_columns' has incorrect type (expected list, got str)"),
    (type("Names", (list,), {})(["a"]), None, "Argument 'feature_columns' has incorrect type (expected list, got Names)"),
    ({"a"}, ("b",), "Argument 'feature_columns' has incorrect type (expected list, got set)"),
])
def test_name_lists_must_be_lists(cls, args, features, categorical, message):
    args = tuple({"F": features, "C": categorical}.get(a, a) if isinstance(a, str) else a for a in args)
    with pytest.raises(TypeError) as e:
        cls(*args)
    assert str(e.value) == message


def test_constructor_arguments_are_checked():
    with pytest.raises(TypeError):
        DataConstraintLearner("df", [], [])
    with pytest.raises(TypeError):
        DataConstraintLearner("df", [], [], print, feature_columns=[])
    with pytest.raises(TypeError):  # an absent list cannot be sorted
        DataConstraintLearner("df", None, [], print)
    lr = DataConstraintLearner(callback=print, categorical_columns=[], feature_columns=["a"], training_data="df")
    assert lr.numerical_columns == ["a"]


def test_specialised_learners_keep_what_they_get():
    features, categorical, summary = ["b", "a"], ["z", "y"], object()
    with logs() as records:
        stats = ColStatsComputer("set", "df", summary, features, categorical, "not callable")
        two = TwoColCtrLearner(ctrset="set", training_data="df", feature_columns=None, categorical_columns=None,
                               callback=print)
    assert stats.feature_columns is features and stats.categorical_columns is categorical
    assert stats.summary_df is summary and stats.constraint_set == "set" and stats.callback == "not callable"
    assert two.feature_columns is None and not hasattr(two, "summary_df")
    assert not hasattr(stats, "numerical_columns") and records.records == []
    features.append("c")
    assert stats.feature_columns == ["b", "a", "c"]


# --- summary table ------------------------------------------------------------

@pytest.fixture(scope="module")
def summary_run(spark):
    rows = []
    for i in range(1000):
        spread = 0.0 if i == 0 else 100.0 if i == 999 else 20.0 if i < 500 else 60.0
        flat = 5.0 if 0 < i < 999 else float(i % 2 * 10)  # quartiles equal, min and max apart
        rows.append((spread, flat, 3.0, None, float(i)))
    df = spark.createDataFrame(rows, "spread double, flat double, const double, none double, summary double")
    lr = DataConstraintLearner(df, ["spread", "flat", "const", "none", "summary", "cat"], ["cat"], print)
    with logs() as records:
        table = lr._DataConstraintLearner__compute_summary_df()
    return lr, table, records.messages()


def test_summary_table_shape(summary_run):
    lr, table, _ = summary_run
    assert list(table.columns) == ["const", "flat", "none", "spread", "summary"] == lr.numerical_columns
    assert list(table.index) == ["count", "mean", "stddev", "min", "25%", "50%", "75%", "max", "1%", "99%",
                                 "width", "iqr", "bin_width", "bins", "expected"]
    assert table.index.name == "summary" and all(str(t) == "float64" for t in table.dtypes)
    assert table.loc["max", "summary"] == 999.0  # a feature named like Spark's statistics column
    assert not hasattr(lr, "summary_df")


def test_summary_derived_rows(summary_run):
    _, table, _ = summary_run
    spread = table["spread"]
    assert (spread["count"], spread["min"], spread["25%"], spread["75%"], spread["max"]) == (1000, 0, 20, 60, 100)
    assert (spread["width"], spread["iqr"]) == (100.0, 40.0)
    assert spread["bin_width"] == (2 * 40.0 / 1000.0 ** 0.3333333333333333) / 3
    assert spread["bins"] == 100.0 / spread["bin_width"] and spread["expected"] == 3.0
    flat = table["flat"]
    assert (flat["iqr"], flat["bin_width"], flat["bins"], flat["expected"]) == (0.0, 0.0, math.inf, 0.0)
    const = table["const"]
    assert const["width"] == 0.0 and math.isnan(const["bins"]) and math.isnan(const["expected"])
    none = table["none"]
    assert none["count"] == 0.0 and all(math.isnan(none[k]) for k in ["min", "width", "bins", "expected"])


def test_summary_is_logged_as_split_json(summary_run):
    _, table, messages = summary_run
    assert len(messages) == 1
    text = messages[0]
    assert text.startswith('{"index": ["count", "mean", ') and "NaN" in text and "Infinity" in text
    assert "null" not in text
    assert json.loads(text) == json.loads(json.dumps(table.to_dict(orient="split")))
    assert list(json.loads(text)) == ["index", "columns", "data"]


def test_summary_without_numerical_columns(spark):
    lr = DataConstraintLearner(spark.createDataFrame([("a",)], ["c"]), ["c"], ["c"], print)
    with logs() as records:
        table = lr._DataConstraintLearner__compute_summary_df(0.05)
    assert table.empty and list(table.columns) == [] and records.records == []


def test_summary_threshold_must_be_a_number(spark):
    lr = DataConstraintLearner("not a frame", ["x"], [], print)
    with pytest.raises(TypeError):
        lr._DataConstraintLearner__compute_summary_df("0.01")


# --- column statistics and typing --------------------------------------------

@pytest.fixture(scope="module")
def typing_frame(spark):
    rows = [(i % 35, i % 36, None, "v{}".format(i % 80), "w{}".format(i % 81), "u{}".format(i % 79), float(i))
            for i in range(100)]
    return spark.createDataFrame(rows, "d35 long, c36 long, empty double, cat80 string, cat81 string, "
                                       "cat79 string, x double")


@pytest.fixture
def exact_distinct_counts(monkeypatch):
    """Spark's exact distinct count in place of its estimate, so that counts near the limits are known."""
    import pyspark.sql.functions as F

    monkeypatch.setattr(F, "approx_count_distinct", lambda col: F.countDistinct(col))


def run_stats(frame, features, categorical, threshold, mdc, total_rows=100, ctrset=None):
    ctrset = ctrset or DataConstraintSet()
    lr = DataConstraintLearner(frame, features, categorical, print)
    summary = lr._DataConstraintLearner__compute_summary_df(0.01)
    callback = Callback()
    stats = ColStatsComputer(ctrset, frame, summary, lr.feature_columns, lr.categorical_columns, callback)
    with logs() as records:
        result = stats.compute_stats(total_rows, threshold, mdc, 1.0, 0.01)
    assert result is None
    return ctrset, callback.calls, records.messages(), summary


def test_column_typing_and_skip_rules(typing_frame, exact_distinct_counts):
    features = ["x", "d35", "c36", "empty", "cat80", "cat81", "cat79"]
    ctrset, calls, messages, summary = run_stats(typing_frame, features, ["cat79", "cat80", "cat81"], 0.8, 79)
    cols = ctrset.columns
    assert list(cols) == sorted(features)
    assert {n: c.dtype for n, c in cols.items()} == {
        "c36": CONT, "cat79": CAT, "cat80": CAT, "cat81": CAT, "d35": DISC, "empty": DISC, "x": CONT}
    assert cols["empty"].approx_count_distinct == 1 and cols["d35"].approx_count_distinct == 35
    assert cols["cat80"].summary is None and cols["x"].summary.equals(summary["x"])
    ratio = ("The number of unique values[81] is too high for total count [100]. Try to reduce the number of "
             "unique values in the column or increase the categorical_unique_threshold [0.8].")
    count = ("The number of unique values[80] is too high. Try to reduce the number of unique values in the "
             "column or increase the max_distinct_categories [79].")
    assert {n: (c.skip_learning, c.skip_learning_reason) for n, c in cols.items() if c.skip_learning} == {
        "cat80": (True, count), "cat81": (True, ratio)}
    assert messages == [
        "[SPARK-OP] Calculating approx distinct count in feature columns.",
        "[SPARK-OP] Calculated approx distinct count in feature columns. {'c36': 36, 'cat79': 79, 'cat80': 80, "
        "'cat81': 81, 'd35': 35, 'empty': 0, 'x': 100}",
        "cat80: " + count,
        "cat81: " + ratio,
    ]
    assert calls == [("arg", "Computing stats for column: " + n) for n in sorted(features)] + statuses(
        "Data Drift: Column Stats calculated.")
    # excluded columns get their statistics as well
    assert cols["cat81"].count == 100 and cols["empty"].sparse and cols["x"].splits[0] == 0.0


def test_single_feature(typing_frame):
    ctrset, calls, messages, _ = run_stats(typing_frame, ["cat79"], ["cat79"], 0.9, 100)
    assert list(ctrset.columns) == ["cat79"] and not ctrset.columns["cat79"].skip_learning
    assert re.fullmatch(r"\[SPARK-OP\] Calculated approx distinct count in feature columns\. \{'cat79': \d+\}",
                        messages[1])


@pytest.mark.parametrize("threshold,mdc,message", [
    (0.0, 10, "categorical_unique_threshold must be between 0 and 1"),
    (1, 0, "categorical_unique_threshold must be between 0 and 1"),
    (1.5, 10, "categorical_unique_threshold must be between 0 and 1"),
    (0.5, 0, "max_distinct_categories must be greater than 0"),
    (float("nan"), 10, "categorical_unique_threshold must be between 0 and 1"),
    (0.5, float("nan"), "max_distinct_categories must be greater than 0"),
    (0.5, "10", "max_distinct_categories must be greater than 0"),
    (0.5, None, "max_distinct_categories must be greater than 0"),
    (0.5, True, "max_distinct_categories must be greater than 0"),
])
def test_thresholds_are_checked_at_the_first_categorical_column(typing_frame, threshold, mdc, message):
    ctrset = DataConstraintSet()
    with pytest.raises(ValueError) as e:
        run_stats(typing_frame, ["x", "d35"], [], threshold, mdc, ctrset=ctrset)
    assert str(e.value) == message
    assert list(ctrset.columns) == []  # d35 sorts first and fails before it is added
    ctrset, calls, _, _ = run_stats(typing_frame, ["x", "c36"], [], threshold, mdc)
    assert list(ctrset.columns) == ["c36", "x"] and calls[-1] == ("status", "Data Drift: Column Stats calculated.")


@pytest.mark.parametrize("threshold", ["0.5", None, [0.5], True, 1j])
def test_threshold_that_is_no_number_is_refused_as_out_of_range(typing_frame, threshold):
    validate = ColStatsComputer("s", "d", "m", [], [], print)._ColStatsComputer__validate_params
    with pytest.raises(ValueError, match="^categorical_unique_threshold must be between 0 and 1$"):
        validate(threshold, 10)
    with pytest.raises(ValueError, match="^categorical_unique_threshold must be between 0 and 1$"):
        run_stats(typing_frame, ["x", "c36"], [], threshold, 10)


def test_validate_params_directly():
    validate = ColStatsComputer("s", "d", "m", [], [], print)._ColStatsComputer__validate_params
    assert validate(0.5, 1) is None
    with pytest.raises(ValueError, match="^max_distinct_categories must be greater than 0$"):
        validate(categorical_unique_threshold=0.5, max_distinct_categories=-3)


# --- single-column and two-column learners without Spark ----------------------

def described(name, dtype, approx=3, sparse=False, skip=False, values=("a", "b")):
    column = DataColumn(name, dtype)
    column.approx_count_distinct, column.sparse, column.skip_learning = approx, sparse, skip
    column.value_counts = pd.Series([5] * len(values), index=pd.Index(list(values), dtype=object))
    column.count = 5 * len(values)
    return column


def profiled_set(*columns):
    ctrset = DataConstraintSet()
    for c in columns:
        ctrset.add_cl(c)
    return ctrset


def test_single_column_learner_counts_and_overrides():
    names = ["g", "b", "e", "a", "c", "f", "d"]
    ctrset = profiled_set(*[described(n, CAT if n != "d" else DISC) for n in names],
                          described("sp", CAT, sparse=True), described("sk", CAT, skip=True))
    callback = Callback()
    overrides = [{"columns": ["e"], "learn_distribution_constraint": False},
                 {"columns": ["a"], "learn_range_constraint": False}]
    with logs() as records:
        out = SingleColCtrLearner(ctrset, None, [], [], callback).learn_constraints(user_overrides=overrides)
    assert out is None
    assert [c.columns for c in ctrset.constraints.values()] == [[n] for n in names if n != "e"]
    assert callback.calls == statuses(
        "Data Drift: (5/7) CategoricalDistributionConstraint columns processed",
        "Data Drift: (7/7) CategoricalDistributionConstraint columns processed",
        "Data Drift: (0/0) NumericRangeConstraint columns processed")
    header = "(#/total) : Column,Constraint,Time(ms)"
    assert normalised(records.messages()) == [header] + [
        "({}/7) : {},{},<ms>".format(i, n, VISTAREL) for i, n in enumerate(names, 1)] + [header]


def test_single_column_helper():
    ctrset = profiled_set(described("a", CAT))
    helper = SingleColCtrLearner(ctrset, None, [], [], print)._learn_constraints_helper
    skipped = learner.CategoricalDistributionConstraint()
    assert helper(column=ctrset.columns["a"], constraint=skipped, is_learn_constraint=0) is skipped
    assert not skipped.constraint_learned and not ctrset.constraints
    learned = helper(ctrset.columns["a"], learner.CategoricalDistributionConstraint(), True)
    assert learned.constraint_learned and list(ctrset.constraints.values()) == [learned]


def test_override_result_must_be_a_pair(monkeypatch):
    monkeypatch.setattr(learner, "check_user_override", lambda **kw: (True,))
    learn = SingleColCtrLearner(profiled_set(described("a", CAT)), None, [], [], print).learn_constraints
    with pytest.raises(ValueError, match="check_user_override must return two truth values"):
        learn()


OFF = [{"columns": [s, t], "learn_distribution_constraint": False, "learn_range_constraint": False}
       for s in "abcdefgxyz" for t in "abcdefgxyz"]


def test_two_column_learner_pairs_and_limit():
    ctrset = profiled_set(described("x", CONT), described("b", CAT, approx=12), described("a", DISC, approx=20),
                          described("c", CAT, approx=12), described("y", CONT),
                          described("s", CAT, sparse=True), described("k", CAT, skip=True))
    callback = Callback()
    with logs() as records:
        TwoColCtrLearner(ctrset, None, [], [], callback).learn_constraints(
            total_rows=1000, max_distinct_categories=239, user_overrides=OFF)
    pairs = "[('a', 'b'), ('a', 'c'), ('b', 'c')]"
    header = "(#/total) : SourceColumn,TargetColumn,Constraint,Time(ms)"
    catnum = [("a", "x"), ("a", "y"), ("b", "x"), ("b", "y"), ("c", "x"), ("c", "y")]
    assert normalised(records.messages()) == [
        "******** CatNum Range Columns [6]: {} ********".format(str(catnum)),
        header] + ["({}/6) : {},{},{},<ms>".format(i, s, t, CATNUM) for i, (s, t) in enumerate(catnum, 1)] + [
        "******** CatCat Distribution Columns [3]: {} ********".format(pairs),
        "Skipping combination '('a', 'b')' from constraint learning process as it has 240 unique values.",
        "Skipping combination '('a', 'c')' from constraint learning process as it has 240 unique values.",
        "******** CatCat Distribution Columns [1]: [('b', 'c')] ********",
        header,
        "(1/1) : b,c,{},<ms>".format(CATCAT)]
    assert callback.calls == statuses(
        "Data Drift: (5/6) CategoricalNumericRangeConstraint columns processed",
        "Data Drift: (6/6) CategoricalNumericRangeConstraint columns processed",
        "Data Drift: (1/1) CatCatDistributionConstraint columns processed")
    assert not ctrset.constraints


def test_two_column_learner_without_categorical_columns():
    callback = Callback()
    with logs() as records:
        TwoColCtrLearner(profiled_set(described("x", CONT)), None, [], [], callback).learn_constraints(10, 5)
    assert records.messages()[0] == "******** CatNum Range Columns [0]: [] ********"
    assert records.messages().count("******** CatCat Distribution Columns [0]: [] ********") == 2
    assert callback.calls == statuses(
        "Data Drift: (0/0) CategoricalNumericRangeConstraint columns processed",
        "Data Drift: (0/0) CatCatDistributionConstraint columns processed")


def test_two_column_limit_is_inclusive():
    ctrset = profiled_set(described("b", CAT, approx=12), described("a", CAT, approx=20))
    with logs() as records:
        TwoColCtrLearner(ctrset, None, [], [], Callback()).learn_constraints(1000, 240, OFF)
    assert "******** CatCat Distribution Columns [1]: [('a', 'b')] ********" in records.messages()[-3:]
    assert not any(m.startswith("Skipping") for m in records.messages())


# --- whole runs -----------------------------------------------------------------

FEATURES = ["price", "city", "rooms", "plan", "age", "notes", "user_id"]
CATEGORICAL = ["city", "plan", "user_id"]
ARGS = (True, 0.5, 1000, 1.0, 0.01)


def rich_rows():
    rows = []
    for i in range(600):
        city = ["north", "south", "east"][i % 3]
        plan = ["basic", "plus", "gold"][(i // 3) % 3]
        if city == "east" and plan == "gold" and i > 20:
            plan = "basic"  # (east, gold) becomes a rare combination
        price = None if i % 50 == 49 else 100.0 + (i * 37) % 500 + (200.0 if city == "north" else 0.0)
        notes = float(i) if i < 10 else None  # values in 10 of 600 rows: sparse
        rows.append((price, city, i % 5, plan, 18 + (i * 7) % 60, notes, "u{}".format(i)))
    return rows


def learned(spark, mode, features=FEATURES, categorical=CATEGORICAL, args=ARGS, rows=None, schema=None, **kw):
    df = spark.createDataFrame(rows or rich_rows(), schema or "price double, city string, rooms long, plan string, "
                                                              "age int, notes double, user_id string")
    callback = Callback()
    with logs(logging.DEBUG) as records:
        lr = DataConstraintLearner(df, list(features), list(categorical), callback)
        ctrset = getattr(lr, mode)(*args, **kw)
    return {"learner": lr, "set": ctrset, "calls": callback.calls, "logs": records, "frame": df}


@pytest.fixture(scope="module")
def per_constraint(spark):
    return learned(spark, "learn_constraints")


@pytest.fixture(scope="module")
def single_pass(spark):
    return learned(spark, "learn_constraints_v2")


@pytest.fixture(params=["learn_constraints", "learn_constraints_v2"])
def run(request, per_constraint, single_pass):
    return per_constraint if request.param == "learn_constraints" else single_pass


def kinds(ctrset):
    out = {}
    for c in ctrset.constraints.values():
        out.setdefault(c.name.value, []).append(tuple(c.columns))
    return out


def test_run_profiles_every_feature(run):
    ctrset, lr = run["set"], run["learner"]
    assert ctrset is lr.constraint_set and ctrset.summary_stats is lr.summary_df
    assert list(ctrset.columns) == sorted(FEATURES)
    cols = ctrset.columns
    assert {n: c.dtype for n, c in cols.items()} == {
        "age": CONT, "city": CAT, "notes": DISC, "plan": CAT, "price": CONT, "rooms": DISC, "user_id": CAT}
    assert [n for n, c in cols.items() if c.sparse] == ["notes"]
    assert [n for n, c in cols.items() if c.skip_learning] == ["user_id"]
    assert list(lr.summary_df.columns) == ["age", "notes", "price", "rooms"]
    assert lr.training_data.columns == run["frame"].columns + ["age_buckets", "price_buckets"]


def test_run_learns_every_kind(run):
    got = kinds(run["set"])
    assert got[VISTAREL] == [("city",), ("plan",), ("rooms",)]
    assert got[TRELVANE] == [("age",), ("price",)]
    assert got[CATNUM] == [(s, t) for s in ["city", "plan", "rooms"] for t in ["age", "price"]]
    assert ("city", "plan") in got[CATCAT]
    assert list(got) == [VISTAREL, TRELVANE, CATNUM, CATCAT]


def test_run_records_user_inputs(run):
    inputs = run["set"].user_inputs
    assert inputs == {"enable_two_col_learner": True, "categorical_unique_threshold": 0.5,
                      "max_distinct_categories": 1000, "max_ranges_modifier": 1.0, "tail_discard_threshold": 0.01,
                      "user_overrides": []}
    assert list(inputs) == ["enable_two_col_learner", "categorical_unique_threshold", "max_distinct_categories",
                            "max_ranges_modifier", "tail_discard_threshold", "user_overrides"]


def test_bucket_columns_follow_the_splits(run):
    lr = run["learner"]
    price = lr.constraint_set.columns["price"]
    lo, hi = price.splits[0], price.splits[-1]
    step = (hi - lo) / 10
    rows = lr.training_data.select("price", "price_buckets").collect()
    for r in rows:
        if r["price"] is None:
            assert r["price_buckets"] is None
        else:
            assert r["price_buckets"] == min(9.0, float(math.floor((r["price"] - lo) / step)))
    prices = [r[0] for r in rich_rows() if r[0] is not None]
    assert len(price.splits) == 11 and (lo, hi) == (min(prices), max(prices))


def test_run_round_trips_and_checks_payloads(run):
    ctrset = run["set"]
    text = json.dumps(ctrset.to_json())
    back = DataConstraintSet()
    back.from_json(json.loads(text))
    assert json.dumps(back.to_json()) == text
    payload = pd.DataFrame({
        "price": [350.0, 5000.0, 150.0], "city": ["south", "north", "west"], "rooms": [2, 3, 9],
        "plan": ["plus", "basic", "gold"], "age": [40, 41, 200], "notes": [None, None, None],
        "user_id": ["a", "b", "c"]})
    flagged = {}
    for c in back.constraints.values():
        result = c.check_violations(payload)
        for i in result.index[result[c.id]]:
            flagged.setdefault(i, set()).add((c.name.value, tuple(c.columns)))
    assert 0 not in flagged
    assert (TRELVANE, ("price",)) in flagged[1]
    assert {(VISTAREL, ("city",)), (VISTAREL, ("rooms",)), (TRELVANE, ("age",))} <= flagged[2]


def test_modes_agree(per_constraint, single_pass):
    a, b = per_constraint["set"], single_pass["set"]
    assert [c.to_json() for c in a.columns.values()] == [c.to_json() for c in b.columns.values()]
    for name in (VISTAREL, TRELVANE):
        mine = {i: c.to_json() for i, c in a.constraints.items() if c.name.value == name}
        theirs = {i: c.to_json() for i, c in b.constraints.items() if c.name.value == name}
        assert mine == theirs
    assert a.user_inputs == b.user_inputs
    assert a.summary_stats.equals(b.summary_stats)


def expected_prelude(run, extra_start=(), extra_done=()):
    cols = run["set"].columns
    counts = "{" + ", ".join("'{}': {}".format(n, c.approx_count_distinct) for n, c in cols.items()) + "}"
    skip = cols["user_id"]
    return [
        "******** Numerical Columns [4]: ['age', 'notes', 'price', 'rooms'] ********",
        "<summary>",
        "[SPARK-OP] Counting rows in training data.",
        "[SPARK-OP] 600 rows in training data.",
        *extra_start,
        "[SPARK-OP] Calculating approx distinct count in feature columns.",
        "[SPARK-OP] Calculated approx distinct count in feature columns. " + counts,
        "user_id: " + skip.skip_learning_reason,
        *extra_done,
        "Adding bucketed columns to training data",
        " - Added column age buckets transformation.",
        " - Added column price buckets transformation.",
    ]


def test_per_constraint_log_and_status(per_constraint):
    run = per_constraint
    assert run["set"].columns["user_id"].skip_learning_reason.startswith(
        "The number of unique values[") and "for total count [600]." in run["set"].columns["user_id"].skip_learning_reason
    one = "(#/total) : Column,Constraint,Time(ms)"
    two = "(#/total) : SourceColumn,TargetColumn,Constraint,Time(ms)"
    catnum = [(s, t) for s in ["city", "plan", "rooms"] for t in ["age", "price"]]
    catcat = "[('city', 'plan'), ('city', 'rooms'), ('plan', 'rooms')]"
    assert normalised(run["logs"].messages()) == expected_prelude(run) + [
        one, "(1/3) : city,{},<ms>".format(VISTAREL), "(2/3) : plan,{},<ms>".format(VISTAREL),
        "(3/3) : rooms,{},<ms>".format(VISTAREL),
        one, "(1/2) : age,{},<ms>".format(TRELVANE), "(2/2) : price,{},<ms>".format(TRELVANE),
        "******** CatNum Range Columns [6]: {} ********".format(catnum), two,
        *["({}/6) : {},{},{},<ms>".format(i, s, t, CATNUM) for i, (s, t) in enumerate(catnum, 1)],
        "******** CatCat Distribution Columns [3]: {} ********".format(catcat),
        "******** CatCat Distribution Columns [3]: {} ********".format(catcat), two,
        "(1/3) : city,plan,{},<ms>".format(CATCAT), "(2/3) : city,rooms,{},<ms>".format(CATCAT),
        "(3/3) : plan,rooms,{},<ms>".format(CATCAT),
    ]
    assert run["calls"] == statuses("Data Drift: Summary Stats Calculated") + [
        ("arg", "Computing stats for column: " + n) for n in sorted(FEATURES)] + statuses(
        "Data Drift: Column Stats calculated.",
        "Data Drift: (3/3) CategoricalDistributionConstraint columns processed",
        "Data Drift: (2/2) NumericRangeConstraint columns processed",
        "Data Drift: (5/6) CategoricalNumericRangeConstraint columns processed",
        "Data Drift: (6/6) CategoricalNumericRangeConstraint columns processed",
        "Data Drift: (3/3) CatCatDistributionConstraint columns processed")


def test_single_pass_log_and_status(single_pass):
    run = single_pass
    categories = run["learner"].constraint_set.columns
    catcat = "[('city', 'plan'), ('city', 'rooms'), ('plan', 'rooms')]"
    assert normalised(run["logs"].messages()) == expected_prelude(
        run, ["Computing column statistics: Start, <ts>."], ["Computing column statistics: Complete, <ts>."]) + [
        "Bucket Columns: ['age_buckets', 'price_buckets']",
        "Learning constraints: Start, <ts>.",
        "Identifying columns for learning single column constraints",
        "Identification complete.",
        "Categorical Columns identified: ['city', 'plan', 'rooms']",
        "Numerical Columns identified: ['age', 'price']",
        "Identifying columns for learning categorical-numerical range constraint",
        "Identification complete.",
        "Combinations identified: {'city': ['east', 'north', 'south'], 'plan': ['basic', 'gold', 'plus'], "
        "'rooms': [0, 1, 2, 3, 4]}",
        "Identifying columns for learning categorical-categorical distribution constraint",
        "******** CatCat Distribution Columns [3]: {} ********".format(catcat),
        "Identification complete.",
        "Combinations identified: " + catcat,
        "Calling partition function and collecting results: Start, <ts>.",
        "Calling partition function and collecting results: Complete, <ts>.",
        "Complete!!!",
        "Learning constraints: Complete, <ts>.",
    ]
    debug = run["logs"].messages(logging.DEBUG)
    assert len(debug) == 1 and debug[0].startswith("Collected result: [{")
    assert run["calls"] == statuses("Data Drift: Summary Stats Calculated") + [
        ("arg", "Computing stats for column: " + n) for n in sorted(FEATURES)] + statuses(
        "Data Drift: Column Stats calculated.")
    assert not run["logs"].messages(logging.WARNING) and categories


def test_time_stamps_are_local_iso(single_pass):
    stamps = [re.search(STAMP, m).group(0) for m in single_pass["logs"].messages() if re.search(STAMP, m)]
    assert len(stamps) == 6 and stamps == sorted(stamps)


# --- faults and arguments ---------------------------------------------------------

SMALL = [("k{}".format(i % 3), float(i), float((i * 13) % 97)) for i in range(120)]


@pytest.mark.parametrize("mode", ["learn_constraints", "learn_constraints_v2"])
def test_second_run_gives_the_same_set(spark, mode):
    overrides = [{"columns": ["x"], "learn_range_constraint": False}]
    run = learned(spark, mode, ["x", "k", "y"], ["k"], (False, 0.5, 100, 1, 0.01), rows=SMALL,
                  schema="k string, x double, y double", user_overrides=overrides)
    lr, first = run["learner"], run["set"]
    first_json = first.to_json()
    with logs() as records:
        second = getattr(lr, mode)(False, 0.5, 100, 1, 0.01, overrides)
    assert second is not first and second is lr.constraint_set
    assert {k: v for k, v in second.to_json().items() if k != "id"} == {
        k: v for k, v in first_json.items() if k != "id"}
    assert lr.training_data.columns == ["k", "x", "y", "x_buckets", "y_buckets"]
    assert second.user_inputs["user_overrides"] is overrides and second.user_inputs["max_ranges_modifier"] == 1
    ranges = kinds(second)[TRELVANE]
    warnings = records.messages(logging.WARNING)
    if mode == "learn_constraints":  # applied per constraint only
        assert ranges == [("y",)] and warnings == []
    else:
        assert ranges == [("x",), ("y",)] and warnings == [
            "user_overrides are not applied when learning in a single pass; every learned constraint is kept: "
            "[{'columns': ['x'], 'learn_range_constraint': False}]"]
    messages = records.messages()
    assert "Combinations identified: {}" in messages or mode == "learn_constraints"
    assert not any("CatNum" in m or "CatCat" in m for m in messages)


@pytest.mark.parametrize("mode", ["learn_constraints", "learn_constraints_v2"])
def test_empty_frame_is_refused_before_bucketing(spark, mode):
    df = spark.createDataFrame([], "k string, x double")
    callback = Callback()
    lr = DataConstraintLearner(df, ["k", "x"], ["k"], callback)
    with pytest.raises(ValueError, match="^The training data has no rows: constraints cannot be learned"):
        getattr(lr, mode)(True, 0.5, 10, 1.0, 0.01)
    assert lr.training_data is df and callback.calls == statuses("Data Drift: Summary Stats Calculated")
    assert lr.constraint_set.user_inputs == {} and not lr.constraint_set.columns


@pytest.mark.parametrize("mode", ["learn_constraints", "learn_constraints_v2"])
def test_feature_names_like_working_columns(spark, mode):
    rows = [("c{}".format(i % 3), "f{}".format(i % 2), float(i), float(i % 60), float(i * 3 % 100), 1.0)
            for i in range(200)]
    schema = "count string, frequency string, summary double, total_buckets double, x double, summary_buckets double"
    run = learned(spark, mode, ["count", "frequency", "summary", "total_buckets", "x"], ["count", "frequency"],
                  (True, 0.5, 100, 1.0, 0.01), rows=rows, schema=schema)
    got = kinds(run["set"])
    assert got[VISTAREL] == [("count",), ("frequency",)]
    assert got[TRELVANE] == [("summary",), ("total_buckets",), ("x",)]
    assert len(got[CATNUM]) == 6
    assert run["learner"].summary_df.columns.tolist() == ["summary", "total_buckets", "x"]
    # the stray column named like a bucket column is left out of the working frame
    assert run["learner"].training_data.columns == [
        "count", "frequency", "summary", "total_buckets", "x", "summary_buckets", "total_buckets_buckets",
        "x_buckets"]
    assert run["learner"].training_data.select("summary_buckets").distinct().count() == 10


@pytest.mark.parametrize("mode", ["learn_constraints", "learn_constraints_v2"])
@pytest.mark.parametrize("other_type", ["string", "double"])
def test_feature_named_like_a_bucket_column_of_another(spark, mode, other_type):
    rows = [(float(i * 3 % 100), "k{}".format(i % 3) if other_type == "string" else float(i % 7), "c{}".format(i % 2))
            for i in range(300)]
    categorical = ["c"] + (["x_buckets"] if other_type == "string" else [])
    sets = {}
    for other in ("x_buckets", "w"):
        schema = "x double, `{}` {}, c string".format(other, other_type)
        run = learned(spark, mode, ["x", other, "c"], [n if n != "x_buckets" else other for n in categorical],
                      (True, 0.5, 100, 1.0, 0.01), rows=rows, schema=schema)
        text = json.dumps([{k: v for k, v in c.to_json().items() if k != "id"} for c in run["set"].constraints.values()])
        sets[other] = json.loads(text.replace('"w"', '"x_buckets"'))
    assert sets["x_buckets"] == sets["w"]  # learned as under any other name
    assert {tuple(c["columns"]) for c in sets["w"]} >= {("x",), ("x_buckets",), ("c", "x")}


@pytest.mark.parametrize("mode", ["learn_constraints", "learn_constraints_v2"])
@pytest.mark.parametrize("args,kwargs,error", [
    ((True, "0.5", 10, 1.0, 0.01), {}, ValueError),  # as a threshold out of range
    ((True, None, 10, 1.0, 0.01), {}, ValueError),
    ((True, 0.5, 10, 1.0, None), {}, TypeError),
    ((True, 0.5, 10, 1.0), {}, TypeError),
    ((True, 0.5, 10, 1.0, 0.01, [], "extra"), {}, TypeError),
    ((True, 0.5, 10, 1.0, 0.01), {"overrides": []}, TypeError),
])
def test_bad_arguments_are_refused_before_any_work(mode, args, kwargs, error):
    callback = Callback()
    lr = DataConstraintLearner("not a frame", ["x"], [], callback)
    with pytest.raises(error):
        getattr(lr, mode)(*args, **kwargs)
    assert callback.calls == [] and not hasattr(lr, "summary_df")


def test_threshold_as_integer_is_recorded_as_double(spark):
    df = spark.createDataFrame([(float(i),) for i in range(60)], ["x"])
    lr = DataConstraintLearner(df, ["x"], [], Callback())
    ctrset = lr.learn_constraints(0, 1, 10, {"x": 2}, 0)  # nothing categorical: the threshold is not checked
    assert ctrset.user_inputs["categorical_unique_threshold"] == 1.0
    assert type(ctrset.user_inputs["categorical_unique_threshold"]) is float
    assert type(ctrset.user_inputs["tail_discard_threshold"]) is float
    assert ctrset.user_inputs["enable_two_col_learner"] == 0 and ctrset.user_inputs["max_ranges_modifier"] == {"x": 2}
    assert len(ctrset.columns["x"].splits) == 21 and list(lr.summary_df.index)[8] == "width"


def test_run_without_bucketed_columns(spark):
    df = spark.createDataFrame([("a{}".format(i % 4), i % 3) for i in range(80)], "c string, d long")
    callback = Callback()
    lr = DataConstraintLearner(df, ["d", "c"], ["c"], callback)
    with logs() as records:
        ctrset = lr.learn_constraints_v2(True, 0.5, 100, 1.0, 0.01)
    assert lr.training_data is df  # nothing bucketed: the frame stays as given
    messages = normalised(records.messages())
    start = messages.index("Adding bucketed columns to training data")
    assert messages[start + 1:start + 3] == ["Bucket Columns: []", "Learning constraints: Start, <ts>."]
    assert "Numerical Columns identified: []" in messages and "Combinations identified: [('c', 'd')]" in messages
    assert kinds(ctrset)[VISTAREL] == [("c",), ("d",)] and TRELVANE not in kinds(ctrset)


@pytest.mark.parametrize("mode", ["learn_constraints", "learn_constraints_v2"])
def test_default_user_overrides_are_not_shared(spark, mode):
    first = learned(spark, mode, ["x", "k", "y"], ["k"], (False, 0.5, 100, 1, 0.01), rows=SMALL,
                    schema="k string, x double, y double")
    first["set"].user_inputs["user_overrides"].append({"columns": ["x"], "learn_range_constraint": False})
    second = learned(spark, mode, ["x", "k", "y"], ["k"], (False, 0.5, 100, 1, 0.01), rows=SMALL,
                     schema="k string, x double, y double")
    assert second["set"].user_inputs["user_overrides"] == []
    assert kinds(second["set"])[TRELVANE] == [("x",), ("y",)]


# names that Spark would read as a path or a quote
ODD = ["k.a", "c`d", "x.y", "z`"]


@pytest.mark.parametrize("mode", ["learn_constraints", "learn_constraints_v2"])
def test_names_with_dots_and_backticks(spark, mode):
    rows = [("k{}".format(i % 3), "v{}".format(i % 2), float(i), float(i * 7 % 100)) for i in range(200)]
    schema = "`k.a` string, `c``d` string, `x.y` double, `z``` double"
    run = learned(spark, mode, ODD, ["k.a", "c`d"], (True, 0.5, 100, 1.0, 0.01), rows=rows, schema=schema)
    got = kinds(run["set"])
    assert got[VISTAREL] == [("c`d",), ("k.a",)] and got[TRELVANE] == [("x.y",), ("z`",)]
    assert sorted(got[CATNUM]) == [("c`d", "x.y"), ("c`d", "z`"), ("k.a", "x.y"), ("k.a", "z`")]
    payload = pd.DataFrame([r for r in rows[:5]] + [("k9", "v0", 5000.0, -50.0)], columns=ODD)
    flagged = [c.check_violations(payload)[c.id].tolist()[-1] for c in run["set"].constraints.values()]
    assert any(flagged) and run["learner"].training_data.columns[-2:] == ["x.y_buckets", "z`_buckets"]


def test_dates_decimals_and_timestamps_as_categories(spark):
    import datetime
    import decimal

    day, stamp = datetime.date(2020, 1, 1), datetime.datetime(2021, 5, 6, 7, 8, 9)
    rows = []
    for i in range(5000):
        s = day if i < 500 else day + datetime.timedelta(days=1)
        t = decimal.Decimal("1.50") if 500 <= i < 1000 else decimal.Decimal("2.25")  # never beside `day`
        rows.append((s, t, stamp if i % 2 else stamp.replace(year=2022), float(i % 97)))
    schema = "d date, m decimal(5,2), ts timestamp, x double"
    sets = {mode: learned(spark, mode, ["d", "m", "ts", "x"], ["d", "m", "ts"], (True, 0.5, 100, 1.0, 0.01),
                          rows=rows, schema=schema)["set"] for mode in ("learn_constraints", "learn_constraints_v2")}
    rare = {}
    for mode, s in sets.items():
        json.dumps(s.to_json())  # JSON-ready
        rare[mode] = {tuple(c.columns): c.content["rare_combinations"] for c in s.get_duvraskos().values()}
        ranges = {tuple(c.columns): sorted(c.content["ranges"]) for c in s.get_sarvenkos().values()}
        assert ranges[("d", "x")] == ["2020-01-01", "2020-01-02"]
        assert ranges[("ts", "x")] == ["2021-05-06 07:08:09", "2022-05-06 07:08:09"]
    assert rare["learn_constraints"] == {("d", "m"): [{"source_value": "2020-01-01", "target_values": ["1.50"]}]}
    assert rare["learn_constraints_v2"] == rare["learn_constraints"]


def test_frequent_categories_as_the_grouped_count_gives_them(spark):
    # texts, integers, truth values, decimals with 0.0 and -0.0 and not-a-number, dates
    import datetime

    rows = [("t{}".format(i % 7 if i % 40 else 9), i % 6 - 2, i % 3 == 0, [0.0, -0.0, 1.5, float("nan"), None][i % 5],
             datetime.date(2020, 1, 1 + i % 4)) for i in range(500)]
    df = spark.createDataFrame(rows, "s string, i int, b boolean, f double, d date")
    names = ["b", "d", "f", "i", "s"]
    lr = DataConstraintLearner(df, names, names, Callback())
    with logs() as records:
        lr.learn_constraints_v2(True, 0.5, 10 ** 6, 1.0, 0.01)
    expected = {}
    for name in names:
        counts = (df.groupBy(name).count().dropna().sort(name).withColumnRenamed("count", "frequency")
                  .toPandas().set_index(name)["frequency"])
        expected[name] = counts[counts >= 0.02 * int(counts.sum())].index.tolist()
    assert "Combinations identified: {}".format(expected) in records.messages()
