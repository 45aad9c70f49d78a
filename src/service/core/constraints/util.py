"""Distribution helpers of the service constraint modules (stand-in of the
service's own): outlier removal, distribution fitting and the outlier test.

A distribution description is a JSON-ready map:

    {"name": "norm",                 # a continuous distribution of scipy.stats
     "parameters": [loc, scale],     # its fitted parameters (shapes first)
     "ks_statistic": 0.031,          # Kolmogorov-Smirnov distance of the fit
     "interval": [low, high]}        # the values accepted by the outlier test

The interval holds every value the description was learned from: it is the
training range widened by half a spread (the interquartile range, or the range when
that is 0), further widened where the fit's central 99.7 % reaches beyond it, but
never past three spreads. So no training value is an outlier, and a value five
spreads beyond the training range always is. The fit itself uses the values
within the 1.5 IQR fences, so that its tails do not follow a few extreme values.

Fitting is deterministic: larger samples are reduced to evenly spaced order
statistics before fitting.
"""
import math
import numbers
import warnings

import numpy as np
import pandas as pd
from pandas.api.types import is_numeric_dtype
from scipy import stats

from velk_tarpo_utils._quote import short_repr

# Candidates in order of preference; a tie in the statistic keeps the earlier one.
CANDIDATES = ("norm", "uniform", "expon", "lognorm", "gamma")
POSITIVE = ("lognorm", "gamma")
# Most values a fit looks at.
MAX_FIT_VALUES = 2000
# Central share of the fitted distribution that widens the accepted interval.
CENTRAL_SHARE = 0.997
# Interquartile multiple of the fences that choose the values a fit is made on.
IQR_FACTOR = 1.5
# Spreads by which the accepted interval reaches beyond the training range: at
# least MARGIN, at most REACH (where the fit's central region goes further).
MARGIN = 0.5
REACH = 3.0


def is_real_dtype(dtype):
    """Whether a column of this dtype holds real numbers only (integers and
    floats, nullable ones included; no booleans, complex numbers or times)."""
    return is_numeric_dtype(dtype) and getattr(dtype, "kind", None) in ("i", "u", "f")


def _is_real(value):
    """Whether the outlier test takes `value`: a real number that is no truth value."""
    return isinstance(value, numbers.Real) and not isinstance(value, (bool, np.bool_))


def _float_values(series):
    """The values of `series` as float64 (missing ones as NaN), as the outlier test
    reads them. Only what that test takes is learned from: real numbers, held in
    a column of real numbers, or as objects (a numeric categorical included). The
    rest is refused with a ValueError naming the column."""
    series = pd.Series(series)
    if is_real_dtype(series.dtype):
        return series.to_numpy(dtype="float64", na_value=np.nan)
    present = series.notna().to_numpy(dtype=bool)
    if series.dtype != object and not isinstance(series.dtype, pd.CategoricalDtype):
        raise ValueError("Column {} holds {} values: a distribution is learned from real numbers only".format(
            short_repr(series.name), series.dtype))
    values = np.full(len(series), np.nan)
    for i, value in zip(np.flatnonzero(present), series[present]):
        if not _is_real(value):
            raise ValueError("Column {} holds {} ({}): a distribution is learned from real numbers only".format(
                short_repr(series.name), short_repr(value), type(value).__name__))
        try:
            values[i] = float(value)  # as the outlier test reads it
        except OverflowError:
            raise ValueError("Column {} holds a number beyond the float range".format(
                short_repr(series.name))) from None
    return values


def remove_outliers(series, percentiles):
    """The values of `series` that a description can be learned from: the finite
    numbers (nulls and infinities go). Every finite training value stays, since
    the description must accept each value it was learned from; the fit keeps
    extreme values out of its own sample (see get_best_distribution).
    `percentiles` (25th, 50th, 75th) must name at least the first and last
    quartile when given; with none, only the nulls go."""
    series = pd.Series(series)
    if percentiles is None:
        return series.dropna()
    if len(percentiles) < 2:
        raise ValueError("percentiles must hold the 25th and 75th percentiles, got {}".format(
            short_repr(percentiles)))
    values = _float_values(series)
    return series[np.isfinite(values)]


def _sample(values):
    values = np.sort(values)
    if len(values) > MAX_FIT_VALUES:
        values = values[np.linspace(0, len(values) - 1, MAX_FIT_VALUES).round().astype(int)]
    return values


def _interval(name, parameters):
    low, high = getattr(stats, name).interval(CENTRAL_SHARE, *parameters)
    return [float(low), float(high)]


def _fit_sample(values, q1, q3):
    """The values within the 1.5 IQR fences (all values when fewer than two
    distinct ones would remain), reduced for the fit."""
    iqr = q3 - q1
    core = values[(values >= q1 - IQR_FACTOR * iqr) & (values <= q3 + IQR_FACTOR * iqr)]
    return _sample(core if len(np.unique(core)) >= 2 else values)


def _accepted(values, q1, q3, fitted):
    """The accepted interval: the training range widened by MARGIN spreads, and up
    to REACH spreads where the fit's central interval reaches further."""
    low, high = float(values.min()), float(values.max())
    spread = float(q3 - q1) or high - low
    fit_low, fit_high = fitted
    accepted = [min(low - MARGIN * spread, max(fit_low, low - REACH * spread)),
                max(high + MARGIN * spread, min(fit_high, high + REACH * spread))]
    # a range near the largest floats: its own ends rather than infinities
    return [a if math.isfinite(a) else b for a, b in zip(accepted, (low, high))]


def get_best_distribution(series):
    """The candidate distribution that fits the non-null values of `series` best
    (smallest Kolmogorov-Smirnov distance) as a description map, or None when
    fewer than two distinct values remain or no candidate fits."""
    values = _float_values(series)
    values = values[np.isfinite(values)]
    if len(np.unique(values)) < 2:
        return None
    q1, q3 = np.percentile(values, [25, 75])
    sample = _fit_sample(values, q1, q3)
    best = None
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        for name in CANDIDATES:
            dist = getattr(stats, name)
            if name in POSITIVE and sample.min() <= 0:
                continue
            try:
                # positive-only candidates are fitted from 0
                fitted = dist.fit(sample, floc=0) if name in POSITIVE else dist.fit(sample)
                parameters = [float(p) for p in fitted]
                statistic = float(stats.kstest(sample, name, args=parameters).statistic)
                interval = _interval(name, parameters)
            except (ValueError, RuntimeError, FloatingPointError, OverflowError):
                continue
            if not all(math.isfinite(x) for x in parameters + interval + [statistic]):
                continue
            if best is None or statistic < best["ks_statistic"]:
                best = {"name": name, "parameters": parameters, "ks_statistic": statistic, "interval": interval}
    if best is not None:
        best["interval"] = _accepted(values, q1, q3, best["interval"])
    return best


def _interval_of(distribution):
    try:
        low, high = distribution["interval"]
        return low, high
    except (KeyError, TypeError, ValueError):
        pass
    try:
        return tuple(_interval(distribution["name"], distribution["parameters"]))
    except (KeyError, TypeError, AttributeError) as e:
        raise ValueError("Malformed distribution description {}".format(short_repr(distribution))) from e


def is_distribution_outlier(value, distribution):
    """True when `value` lies outside the description's accepted interval (a
    description without one: the fit's central 99.7 %). A missing value, or no
    description (None or an empty map), is never an outlier."""
    if not distribution:
        return False
    low, high = _interval_of(distribution)
    # called once per payload value: plain floats and ints go straight; an int is
    # compared as the float the fit read it as (exactly when beyond the float range)
    if type(value) is float:
        return value < low or value > high  # NaN compares false: never an outlier
    if type(value) is not int:
        if not _is_real(value):
            raise TypeError("The outlier test needs a number, got {} ({})".format(
                short_repr(value), type(value).__name__))
    try:
        value = float(value)
    except OverflowError:
        pass
    return value < low or value > high
