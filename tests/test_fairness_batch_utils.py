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
])
def test_row_filters(frame, condition, expected):
    assert [tuple(r) for r in frame.filter(condition()).collect()] == expected


def test_row_filter_errors():
    with pytest.raises(ValueError):
        SQLUtils.get_cat_filter_query("g", "<", ["a"])
    with pytest.raises(ValueError):
        SQLUtils.get_num_filter_query("age", [[1, 2, 3]])
