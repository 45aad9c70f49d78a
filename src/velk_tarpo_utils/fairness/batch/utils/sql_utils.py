"""Row conditions for Spark data frames.

The conditions are Spark column expressions, never SQL text, so column names and
values reach Spark as they are and cannot change the query.
"""
from functools import reduce


class SQLUtils:
    @staticmethod
    def get_cat_filter_query(column, operator, values):
        """Rows whose `column` equals one of `values`; a None value matches missing values.

        Only the operator "==" is supported.
        """
        from pyspark.sql import functions as F

        if operator != "==":
            raise ValueError("Unsupported operator {!r}: only '==' is supported".format(operator))
        values = list(values)
        if not values:
            return F.lit(False)
        col = F.col(column)
        return reduce(lambda a, b: a | b, [col.eqNullSafe(v) for v in values])

    @staticmethod
    def get_num_filter_query(column, ranges):
        """Rows whose `column` lies in one of `ranges`, each [low, high] with both ends included."""
        from pyspark.sql import functions as F

        conditions = []
        for bounds in ranges:
            bounds = list(bounds)
            if len(bounds) != 2:
                raise ValueError("A range must be [low, high], got {!r}".format(bounds))
            low, high = bounds
            col = F.col(column)
            conditions.append((col >= F.lit(low)) & (col <= F.lit(high)))
        if not conditions:
            return F.lit(False)
        return reduce(lambda a, b: a | b, conditions)
