"""Column statistics of the service constraint modules (stand-in of the service's own)."""
import numpy as np
import pandas as pd

from service.core.constraints.constants import ColumnType
from service.core.constraints.util import is_real_dtype


class DataColumn:
    """Statistics of one pandas column.

    `name`: the column's name; `column_type`: a ColumnType; `value_counts`: rows
    per category (a pandas Series, most frequent first, nulls left out);
    `percentiles`: the 25th, 50th and 75th percentiles of the non-null values of a
    numeric column (real numbers: no booleans or complex numbers) as plain floats
    (NumPy's default interpolation), None for other columns or a column without
    values.
    """

    def __init__(self, series, name=None, column_type=None):
        if not isinstance(series, pd.Series):
            raise TypeError("series must be a pandas Series, got {}".format(type(series).__name__))
        self.name = series.name if name is None else name
        numeric = is_real_dtype(series.dtype)
        if column_type is None:
            column_type = ColumnType.NUMERIC if numeric else ColumnType.CATEGORICAL
        self.column_type = ColumnType(column_type)
        self.count = int(series.count())
        self.value_counts = series.value_counts()
        self.percentiles = None
        if numeric and self.count:
            values = series.dropna().to_numpy(dtype="float64")
            self.percentiles = [float(p) for p in np.percentile(values, [25, 50, 75])]

    @classmethod
    def from_frame(cls, frame, name, column_type=None):
        return cls(frame[name], name=name, column_type=column_type)
