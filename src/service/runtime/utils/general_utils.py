"""Service runtime utilities used by the indirect-bias modules."""
import numpy as np

QUANTILES = (0.25, 0.5, 0.75, 1.0)


def get_numerical_bins(df, attribute):
    """Ordered, inclusive [low, high] bins of the numeric column `attribute` of `df`.

    The bins cut the column's present values at its quartiles (each cut a value
    of the column); a bin starts at the first value above the previous bin's
    high bound, so the bins do not overlap and every present value lies in
    exactly one. Bounds are plain Python numbers; an empty or all-missing column
    has no bins. Integer columns are computed on their exact integers (never
    through float64, which would merge values beyond 2**53).
    """
    column = df[attribute]
    integral = column.dtype.kind in "iu"
    if integral:
        present = column.dropna()  # a nullable integer column as plain integers
        values = np.sort(present.to_numpy(dtype=getattr(present.dtype, "numpy_dtype", present.dtype)))
    else:
        values = column.to_numpy(dtype="float64", na_value=np.nan)
        values = np.sort(values[~np.isnan(values)])
    if values.size == 0:
        return []
    cuts = np.unique(np.quantile(values, QUANTILES, method="lower"))
    bins = []
    low = values[0]
    for high in cuts:
        if high < low:
            continue
        bins.append([int(low), int(high)] if integral else [float(low), float(high)])
        above = np.searchsorted(values, high, side="right")
        if above >= values.size:
            break
        low = values[above]
    return bins
