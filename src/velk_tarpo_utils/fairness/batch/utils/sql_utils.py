"""Row conditions for Spark data frames.

The conditions are Spark column expressions, never SQL text, so column names and
values reach Spark as they are and cannot change the query.
"""
import math
from collections.abc import Iterable
from fractions import Fraction
from functools import reduce

from velk_tarpo_utils._quote import brief, short_repr


class SQLUtils:
    @staticmethod
    def get_cat_filter_query(column, operator, values):
        """Rows whose `column` equals one of `values`; a None value matches missing values.

        Only the operator "==" is supported.
        """
        from pyspark.sql import functions as F

        if operator != "==":
            raise ValueError("Unsupported operator {}: only '==' is supported".format(short_repr(operator)))
        values = list(values)
        if not values:
            return F.lit(False)
        col = F.col(column)
        return reduce(lambda a, b: a | b, [_equal_to(col, v) for v in values])

    @staticmethod
    def get_num_filter_query(column, ranges):
        """Rows whose `column` lies in one of `ranges`, each [low, high] with both ends included.

        A range is a pair of bounds; a single value (not a pair) is refused with ValueError.
        A None bound selects no row.
        """
        from pyspark.sql import functions as F

        conditions = []
        for bounds in ranges:
            if isinstance(bounds, (str, bytes, dict)) or not isinstance(bounds, Iterable):
                raise ValueError("A range of '{}' must be [low, high], got {}".format(brief(column), short_repr(bounds)))
            bounds = list(bounds)
            if len(bounds) != 2:
                raise ValueError("A range of '{}' must be [low, high], got {}".format(brief(column), short_repr(bounds)))
            low, high = _bound_literal(bounds[0], up=True), _bound_literal(bounds[1], up=False)
            col = F.col(column)
            conditions.append((col >= F.lit(low)) & (col <= F.lit(high)))
        if not conditions:
            return F.lit(False)
        return reduce(lambda a, b: a | b, conditions)


def _equal_to(col, value):
    """Null-safe equality; a Fraction equals only the number it is."""
    from pyspark.sql import functions as F

    if isinstance(value, Fraction):
        if value.denominator == 1:
            value = int(value)
        elif float(value) == value:
            value = float(value)
        else:
            return F.lit(False)
    return col.eqNullSafe(value)


def _bound_literal(bound, up):
    """A bound Spark can take as a literal: a Fraction becomes its integer, or else the
    double nearest it on the side of the range (the smallest double at or above a low
    end, the largest at or below a high end), so it compares as the number it is."""
    if not isinstance(bound, Fraction):
        return bound
    if bound.denominator == 1:
        return int(bound)
    near = float(bound)
    if up and near < bound:
        return math.nextafter(near, math.inf)
    if not up and near > bound:
        return math.nextafter(near, -math.inf)
    return near
