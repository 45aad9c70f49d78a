"""Error texts of the Python modules quote at most about 200 characters of a value."""
from decimal import Decimal

import pandas as pd
import pytest

from service.core.constraints.column import DataColumn
from service.core.constraints.manager import DataConstraintMgr
from service.core.constraints.pemzarel import NumericDistributionConstraint
from service.core.constraints.util import get_best_distribution, is_distribution_outlier, remove_outliers
from velk_tarpo_utils._quote import brief, short_repr
from velk_tarpo_utils.drift.batch.constraints.column import DataColumn as BatchColumn
from velk_tarpo_utils.drift.batch.util.constants import ColumnType
from velk_tarpo_utils.drift.batch.util.constraint_utils import (
    check_user_override,
    get_max_bins_for_column,
    get_tail_thresholds,
)
from velk_tarpo_utils.fairness.batch.utils.sql_utils import SQLUtils

HUGE = "x" * 10 ** 7
MANY = list(range(10 ** 6))
FIT = {"name": "norm", "parameters": [0.0, 1.0], "interval": [-3.0, 3.0]}
FRAME = pd.DataFrame({"a": [1.0, 2.0, 3.0]})


def overrides(entry):
    return check_user_override(["a"], "single_column", [dict({"columns": ["a"]}, **entry)])


@pytest.mark.parametrize("call, error", [
    (lambda: is_distribution_outlier(HUGE, FIT), TypeError),
    (lambda: is_distribution_outlier(1.0, {"name": "norm", "parameters": MANY}), ValueError),
    (lambda: remove_outliers(FRAME["a"], [HUGE]), ValueError),
    (lambda: get_best_distribution(pd.Series([1.0, HUGE], dtype=object, name="a")), ValueError),
    (lambda: get_best_distribution(pd.Series([True, False], name=HUGE)), ValueError),
    (lambda: NumericDistributionConstraint().learn_constraints(
        DataColumn(pd.Series([1, 2], name=HUGE)), pd.DataFrame({HUGE: [1, HUGE]})), ValueError),
    (lambda: DataConstraintMgr().learn_constraints(FRAME, [HUGE], None, False), ValueError),
    (lambda: DataConstraintMgr().learn_constraints(FRAME, ["a"], None, False,
                                                   categorical_unique_threshold=Decimal("1" * 10 ** 6)), ValueError),
    (lambda: DataConstraintMgr().learn_constraints(FRAME, ["a"], None, False,
                                                   user_overrides=[{"columns": ["a"], HUGE: 1}]), ValueError),
    (lambda: overrides({HUGE: 1}), ValueError),
    (lambda: overrides({"constraint_kind": HUGE}), ValueError),
    (lambda: overrides({"learn_range_constraint": MANY}), ValueError),
    (lambda: get_max_bins_for_column(HUGE, None, {HUGE: HUGE}), ValueError),
    (lambda: get_tail_thresholds(HUGE), ValueError),
    (lambda: SQLUtils.get_cat_filter_query("a", HUGE, []), ValueError),
    (lambda: SQLUtils.get_num_filter_query(HUGE, [MANY]), ValueError),
    (lambda: SQLUtils.get_num_filter_query("a", [HUGE]), ValueError),
], ids=["outlier test value", "description", "percentiles", "fit value", "fit column name", "learned column",
        "missing column", "unique threshold", "manager override key", "override key", "override kind",
        "override flag", "bins modifier", "tail threshold", "filter operator", "filter range", "filter range text"])
def test_errors_quote_values_briefly(call, error):
    with pytest.raises(error) as raised:
        call()
    assert len(str(raised.value)) < 1000


def test_infinite_values_of_a_long_named_column(spark):
    name = "v" * 5000
    df = spark.createDataFrame([(1.0,), (float("inf"),)], "`{}` double".format(name))
    with pytest.raises(ValueError, match="holds infinite values") as raised:
        BatchColumn(name, ColumnType.NUMERIC_CONTINUOUS).compute_stats(df, 2, 10, 0.01)
    assert len(str(raised.value)) < 1000


class Unprintable:
    def __init__(self, error):
        self.error = error

    def __repr__(self):
        raise self.error

    __str__ = __repr__


def test_value_whose_repr_raises_keeps_the_intended_error():
    with pytest.raises(TypeError, match="got <unprintable Unprintable object>"):
        is_distribution_outlier(Unprintable(RuntimeError("no text")), FIT)
    with pytest.raises(ValueError, match="got <unprintable Unprintable object> for column 'a'"):
        get_max_bins_for_column("a", None, Unprintable(ValueError()))
    assert brief(Unprintable(MemoryError()), as_repr=True) == "<unprintable Unprintable object>"
    with pytest.raises(KeyboardInterrupt):
        short_repr(Unprintable(KeyboardInterrupt()))


@pytest.mark.parametrize("value, expected", [
    ("a" * 200, "a" * 200),
    ("a" * 201, "a" * 200 + "..."),
    (list(range(10 ** 6)), repr(list(range(10 ** 6)))[:200] + "..."),
    (tuple(range(3)), "(0, 1, 2)"),
])
def test_brief(value, expected):
    assert brief(value) == expected
