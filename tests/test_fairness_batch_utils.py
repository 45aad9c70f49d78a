from decimal import Decimal
from fractions import Fraction

import pytest

from velk_tarpo_utils.fairness.batch.utils.sql_utils import SQLUtils


@pytest.fixture(scope="module")
def frame(spark):
    return spark.createDataFrame([("a", 18), ("b", 25), (None, 26), ("a", None), ("it's", 40)], "g string, age int")


@pytest.mark.parametrize("condition, expected", [
    (lambda: SQLUtils.get_cat_filter_query("g", "==", ["a"]), [("a", 18), ("a", None)]),
    (lambda: SQLUtils.get_cat_filter_query("g", "==", [None]), [(None, 26)]),
    (lambda: SQLUtils.get_cat_filter_query("g", "==", ["it's", "b"]), [("b", 25), ("it's", 40)]),
    (lambda: SQLUtils.get_num_filter_query("age", [[18, 25]]), [("a", 18), ("b", 25)]),
    (lambda: SQLUtils.get_num_filter_query("age", [[19, 24], [26, 40]]), [(None, 26), ("it's", 40)]),
    (lambda: SQLUtils.get_num_filter_query("age", []), []),
    # bounds compare as the numbers they are; a None bound selects no row
    (lambda: SQLUtils.get_num_filter_query("age", [[Decimal("18"), Decimal("25.0")]]), [("a", 18), ("b", 25)]),
    (lambda: SQLUtils.get_num_filter_query("age", [[Fraction(35, 2), Fraction(51, 2)]]), [("a", 18), ("b", 25)]),
    (lambda: SQLUtils.get_num_filter_query("age", [[Fraction(36, 2), Fraction(50, 2)]]), [("a", 18), ("b", 25)]),
    (lambda: SQLUtils.get_num_filter_query("age", [[Fraction(37, 2), Fraction(49, 2)]]), []),
    (lambda: SQLUtils.get_num_filter_query("age", [[None, 40]]), []),
    (lambda: SQLUtils.get_num_filter_query("age", [(18, None), (40, 40)]), [("it's", 40)]),
    (lambda: SQLUtils.get_cat_filter_query("age", "==", [Fraction(50, 2), Fraction(1, 3)]), [("b", 25)]),
])
def test_row_filters(frame, condition, expected):
    assert [tuple(r) for r in frame.filter(condition()).collect()] == expected


def test_row_filter_errors():
    with pytest.raises(ValueError):
        SQLUtils.get_cat_filter_query("g", "<", ["a"])
    with pytest.raises(ValueError):
        SQLUtils.get_num_filter_query("age", [[1, 2, 3]])


@pytest.mark.parametrize("group", [1, 2.5, "12", None, {"a": 1, "b": 2}])
def test_numeric_filter_refuses_what_is_no_range(group):
    with pytest.raises(ValueError) as err:
        SQLUtils.get_num_filter_query("age", [group])
    assert str(err.value) == "A range of 'age' must be [low, high], got {!r}".format(group)
