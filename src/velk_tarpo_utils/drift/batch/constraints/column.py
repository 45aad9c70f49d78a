"""Column description of the batch constraint foundations."""
import math

import numpy as np
import pandas as pd

from velk_tarpo_utils._quote import brief
from velk_tarpo_utils.drift.batch.util.constants import ColumnType
from velk_tarpo_utils.drift.batch.util.constraint_utils import get_tail_thresholds

# A column with values in fewer than this share of the rows is sparse (so is one without values).
SPARSE_SHARE = 0.05

# Working column names of the statistics queries; no feature name can clash with them.
_VALUE = "__vt_stats_value__"
_ROWS = "__vt_stats_rows__"
_LO = "__vt_stats_min__"
_HI = "__vt_stats_max__"
_BRANCH = "__vt_stats_column__"
_GROUPED_BATCH = 60  # columns per grouping-sets query (its grouping id has 64 bits)


def _plain(value):
    return value.item() if isinstance(value, np.generic) else value


def _category(value):
    """A category as a JSON-ready value: numbers, texts and truth values as they
    are, anything else (decimals, dates, bytes) by its text."""
    value = _plain(value)
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    return str(value)


def _finite(value):
    try:
        return value is not None and math.isfinite(float(value))
    except (TypeError, ValueError):
        return False


def equal_width_splits(lo, hi, bins):
    """Bucket bounds from lo to hi in `bins` equal steps (at least 2): finite,
    strictly increasing, first lo, last hi. A single value lo = hi gets the span
    [lo, lo + 1] (wider for large values)."""
    bins = max(int(bins), 2)
    lo, hi = float(lo), float(hi)
    if hi <= lo:
        hi = lo + max(1.0, abs(lo) * 1e-9)
    splits = np.unique(np.linspace(lo, hi, bins + 1))
    if len(splits) < 3:  # a span finer than the float grid
        splits = np.array([lo, hi, hi + max(1.0, abs(hi))])
    return [float(s) for s in splits]


def _present_values(training_data, name):
    """The column's Spark type, the column by its exact name (dots and all) and
    the condition of a present value (not null, not NaN)."""
    from pyspark.sql import functions as F
    from pyspark.sql.types import DoubleType, FloatType

    data_type = training_data.schema[name].dataType
    col = F.col("`{}`".format(name.replace("`", "``")))
    present = col.isNotNull()
    if isinstance(data_type, (FloatType, DoubleType)):
        present = present & ~F.isnan(col)
    return data_type, col, present


def plain_typed(training_data, name):
    """Whether the column holds texts, numbers or truth values."""
    from pyspark.sql.types import BooleanType, DoubleType, FloatType, IntegralType, StringType

    return isinstance(training_data.schema[name].dataType,
                      (StringType, BooleanType, IntegralType, FloatType, DoubleType))


def grouped_value_counts(training_data, names):
    """Rows per present value of each column of `names` (columns of texts,
    numbers or truth values, see `plain_typed`), in one Spark job per 60 columns:
    one grouping-sets query, the frame read once. Returns {name: [(value, rows), ...]}."""
    import uuid

    from pyspark.sql.types import DoubleType, FloatType

    names = list(dict.fromkeys(names))
    out = {name: [] for name in names}
    floats = {name for name in names if isinstance(training_data.schema[name].dataType, (FloatType, DoubleType))}
    spark = training_data.sparkSession
    view = "__vt_stats_frame_{}".format(uuid.uuid4().hex)
    training_data.createOrReplaceTempView(view)
    try:
        for start in range(0, len(names), _GROUPED_BATCH):
            batch = names[start:start + _GROUPED_BATCH]
            quoted = ["`{}`".format(name.replace("`", "``")) for name in batch]
            query = "SELECT {}, grouping_id() AS {}, count(1) AS {} FROM `{}` GROUP BY GROUPING SETS ({})".format(
                ", ".join("{} AS {}{}".format(q, _VALUE, i) for i, q in enumerate(quoted)), _BRANCH, _ROWS, view,
                ", ".join("({})".format(q) for q in quoted))
            n = len(batch)
            which = {(2 ** n - 1) ^ (1 << (n - 1 - i)): i for i in range(n)}
            for row in spark.sql(query).collect():
                i = which[row[n]]
                value = row[i]
                if value is None or (batch[i] in floats and math.isnan(value)):
                    continue  # no present value
                out[batch[i]].append((value, row[n + 1]))
    finally:
        spark.catalog.dropTempView(view)
    return out


class DataColumn:
    """A feature column: its type, whether it is learned, and its statistics
    (row count, category counts, bucket splits)."""

    def __init__(self, name, column_type):
        self.name = name
        self.dtype = column_type
        self.skip_learning = False
        self.skip_learning_reason = None
        self.sparse = False
        self.summary = None
        self.approx_count_distinct = None
        self.count = 0
        self.value_counts = pd.Series(dtype="int64")
        self.splits = None
        self.is_integer = False
        self.is_tails_discarded = False

    def compute_stats(self, training_data, total_rows, max_bins, tail_discard_threshold, grouped=None):
        """Computes the column's statistics on the Spark frame `training_data`.

        - `count`: rows holding a value (not null, and not NaN in a float column);
        - `value_counts` (categorical and discrete columns learned from): rows per
          category, most frequent first, ties by ascending category; empty for
          continuous columns and for columns excluded from learning;
        - `splits` (continuous columns with values): `max_bins` equal-width buckets
          from the smallest to the largest value;
        - `is_tails_discarded`: the outer two buckets each hold less than the
          `tail_discard_threshold` share of the values (by the tail percentiles of
          `summary`), so learners may leave them out as tails;
        - `is_integer`: the Spark column type is integral;
        - `sparse`: values in fewer than SPARSE_SHARE of `total_rows` rows.
        Minimum, maximum and count come from `summary` when it holds them, and from
        one Spark aggregation otherwise. A continuous column with infinite values
        raises ValueError (its buckets need finite bounds). `grouped`, when given,
        holds the column's (value, rows) pairs as `grouped_value_counts` counted
        them on the same frame, in place of the column's own grouped count.
        """
        from pyspark.sql import functions as F
        from pyspark.sql.types import IntegralType

        data_type, col, present = _present_values(training_data, self.name)

        self.is_integer = isinstance(data_type, IntegralType)
        self.splits = None
        self.is_tails_discarded = False
        self.value_counts = pd.Series(dtype="int64")

        if self.dtype == ColumnType.NUMERIC_CONTINUOUS:
            count, lo, hi = self._extent(training_data, present, col)
            self.count = count
            if count > 0:
                self.splits = equal_width_splits(lo, hi, max_bins)
                self.is_tails_discarded = self._tails_outside_inner_buckets(tail_discard_threshold)
        elif self.skip_learning:
            self.count = int(training_data.where(present).count())
        else:
            if grouped is None:
                counted = (
                    training_data.where(present)
                    .groupBy(col.alias(_VALUE))
                    .agg(F.count(F.lit(1)).alias(_ROWS))
                    .toPandas()
                )
                grouped = zip(counted[_VALUE], counted[_ROWS])
            # one row per category: ordered on the driver, not by a distributed sort
            pairs = sorted(grouped, key=lambda p: (-p[1], p[0]))
            categories = [_category(v) for v, _ in pairs]
            counts = [int(n) for _, n in pairs]
            self.value_counts = pd.Series(counts, index=pd.Index(categories, dtype=object), dtype="int64")
            self.count = int(sum(counts))

        self.sparse = self.count == 0 or self.count < SPARSE_SHARE * total_rows

    def _extent(self, training_data, present, col):
        """(count, min, max) of the present values."""
        from pyspark.sql import functions as F

        s = self.summary
        if s is not None and all(_finite(s.get(k)) for k in ("count", "min", "max")):
            # a finite maximum means no NaN (Spark orders NaN above every number)
            return int(s["count"]), float(s["min"]), float(s["max"])
        row = (
            training_data.where(present)
            .agg(F.count(F.lit(1)).alias(_ROWS), F.min(col).alias(_LO), F.max(col).alias(_HI))
            .first()
        )
        count = int(row[_ROWS])
        if count == 0:
            return 0, None, None
        if not (_finite(row[_LO]) and _finite(row[_HI])):
            raise ValueError(
                "Column '{}' holds infinite values; a continuous column needs finite values "
                "to be bucketed".format(brief(self.name)))
        return count, float(row[_LO]), float(row[_HI])

    def _tails_outside_inner_buckets(self, tail_discard_threshold):
        names = get_tail_thresholds(tail_discard_threshold)
        if not names or self.summary is None or len(self.splits) < 4:
            return False
        low, high = self.summary.get(names[0]), self.summary.get(names[1])
        if not (_finite(low) and _finite(high)):
            return False
        return bool(float(low) >= self.splits[1] and float(high) <= self.splits[-2])

    def to_json(self):
        return {
            "name": self.name,
            "dtype": self.dtype.value,
            "count": _plain(self.count),
            "sparse": bool(self.sparse),
            "skip_learning": bool(self.skip_learning),
            "skip_learning_reason": self.skip_learning_reason,
            "approx_count_distinct": _plain(self.approx_count_distinct),
            "is_integer": bool(self.is_integer),
            "is_tails_discarded": bool(self.is_tails_discarded),
            "splits": None if self.splits is None else [_plain(s) for s in self.splits],
            # pairs keep the categories' own types through JSON
            "value_counts": [[_plain(k), _plain(v)] for k, v in self.value_counts.items()],
        }

    def from_json(self, json_obj):
        if not isinstance(json_obj, dict):
            raise TypeError("A column map must be a dict, got {}".format(type(json_obj).__name__))
        value_counts = json_obj.get("value_counts", [])
        categories = [pair[0] for pair in value_counts]
        counts = [pair[1] for pair in value_counts]
        series = pd.Series(counts, index=pd.Index(categories, dtype=object), dtype="int64")
        self.name = json_obj.get("name", self.name)
        self.dtype = ColumnType(json_obj["dtype"]) if "dtype" in json_obj else self.dtype
        self.count = json_obj.get("count", 0)
        self.sparse = json_obj.get("sparse", False)
        self.skip_learning = json_obj.get("skip_learning", False)
        self.skip_learning_reason = json_obj.get("skip_learning_reason")
        self.approx_count_distinct = json_obj.get("approx_count_distinct")
        self.is_integer = json_obj.get("is_integer", False)
        self.is_tails_discarded = json_obj.get("is_tails_discarded", False)
        self.splits = json_obj.get("splits")
        self.value_counts = series




_PROFILE_ACD = "__vt_profile_acd_{}__"
_PROFILE_ROWS = "__vt_profile_rows__"


def start_counts(training_data, features):
    """Starts one Spark query for the approximate distinct count of every column
    of `features` and the row count, on a thread of its own, so that it runs
    alongside the summary query. Returns a function that waits for it and gives
    ({name: count}, rows), or None when the query failed (the caller then asks
    for them as before, and sees its errors there)."""
    from pyspark import InheritableThread  # carries the caller's job group, pool and other local properties
    from pyspark.sql import functions as F

    def quoted(name):
        return F.col("`{}`".format(str(name).replace("`", "``")))

    features = list(features)
    done = {}

    def count():
        try:
            exprs = [F.approx_count_distinct(quoted(n)).alias(_PROFILE_ACD.format(i)) for i, n in enumerate(features)]
            exprs.append(F.count(F.lit(1)).alias(_PROFILE_ROWS))
            row = training_data.select(exprs).collect()[0]
            done["result"] = ({n: int(row[_PROFILE_ACD.format(i)]) for i, n in enumerate(features)},
                              int(row[_PROFILE_ROWS]))
        except Exception:  # noqa: BLE001 - reported by the caller's own queries
            done["result"] = None

    worker = InheritableThread(target=count, name="vt-learner-counts", daemon=True)
    worker.start()

    def wait():
        worker.join()
        return done.get("result")

    return wait
