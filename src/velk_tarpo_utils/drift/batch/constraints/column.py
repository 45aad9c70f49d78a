"""Column description of the batch constraint foundations."""
import numpy as np
import pandas as pd

from velk_tarpo_utils.drift.batch.util.constants import ColumnType


def _plain(value):
    return value.item() if isinstance(value, np.generic) else value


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
