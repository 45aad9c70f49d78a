"""Shared pieces of the benchmarks: best-of timing, the fair vectorised pandas and
NumPy forms of the payload checks, and simple C loops over the buffers (compiled
on first use with the system compiler) that give the ceiling of a check."""
import ctypes
import os
import subprocess
import tempfile

import numpy as np
import pandas as pd

import timing

C_SOURCE = r"""
#include <stdint.h>
/* flag = value outside every interval [lo[i], hi[i]] (sorted, disjoint) */
#define RANGE(NAME, T) \
void NAME(const T *x, long n, const double *lo, const double *hi, long m, uint8_t *out) { \
    for (long r = 0; r < n; ++r) { \
        double v = (double)x[r]; long a = 0, b = m; \
        while (a < b) { long c = (a + b) / 2; if (lo[c] <= v) a = c + 1; else b = c; } \
        out[r] = !(a > 0 && v <= hi[a - 1]); \
    } \
}
RANGE(range_f64, double)
RANGE(range_i64, int64_t)
/* flag = value not in a table of allowed values base .. base + size - 1 */
void lookup_i64(const int64_t *x, long n, const uint8_t *allowed, int64_t base, long size, uint8_t *out) {
    for (long r = 0; r < n; ++r) {
        int64_t k = x[r] - base;
        out[r] = !(k >= 0 && k < size && allowed[k]);
    }
}
/* flag = (a, b) a rare pair, both columns small integers from base */
void pairs_i64(const int64_t *a, const int64_t *b, long n, const uint8_t *rare, int64_t base_a, long size_a,
               int64_t base_b, long size_b, uint8_t *out) {
    for (long r = 0; r < n; ++r) {
        int64_t i = a[r] - base_a, j = b[r] - base_b;
        out[r] = i >= 0 && i < size_a && j >= 0 && j < size_b && rare[i * size_b + j];
    }
}
"""

_lib = None


def c_loops():
    """The compiled C loops, or None without a compiler."""
    global _lib
    if _lib is None:
        path = os.path.join(tempfile.mkdtemp(prefix="vt-bench-"), "loops.so")
        src = path[:-3] + ".c"
        with open(src, "w") as f:
            f.write(C_SOURCE)
        try:
            subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", path, src], check=True, capture_output=True)
        except (OSError, subprocess.CalledProcessError):
            _lib = False
            return None
        _lib = ctypes.CDLL(path)
        P, L = ctypes.c_void_p, ctypes.c_int64
        for name in ("range_f64", "range_i64"):
            getattr(_lib, name).argtypes = [P, L, P, P, L, P]
        _lib.lookup_i64.argtypes = [P, L, P, L, L, P]
        _lib.pairs_i64.argtypes = [P, P, L, P, L, L, L, L, P]
    return _lib or None


def ptr(a):
    return a.ctypes.data_as(ctypes.c_void_p)


def best_time(fn, repeat=3):
    """The shortest of `repeat` runs of fn() and the last run's result."""
    out = [None]

    def run():
        out[0] = fn()

    return timing.best_time(run, repeat), out[0]


def report(label, native_s, fair_s, ceiling_s=None):
    line = "{:<44} native {:8.1f} ms   fair {:8.1f} ms   fair/native {:6.2f}x".format(
        label, native_s * 1e3, fair_s * 1e3, fair_s / native_s)
    if ceiling_s is not None:
        line += "   C loop {:7.1f} ms (C/native {:4.2f})".format(ceiling_s * 1e3, ceiling_s / native_s)
    print(line)
    return fair_s / native_s


# ---------------------------------------------------------------- fair forms of the checks

def inside_intervals(values, lowers, uppers):
    """Whether each value lies in one of the sorted, disjoint intervals (NaN: no)."""
    at = np.searchsorted(lowers, values, side="right") - 1
    ok = at >= 0
    ok[ok] = values[ok] <= uppers[at[ok]]
    return ok


def numeric_values(column):
    """The column as float64 with NaN for missing values."""
    return column.to_numpy(dtype="float64", na_value=np.nan)


def distinct_texts(column):
    """Factorizes the column: (codes, texts of the distinct values, their second
    texts). The second text of a whole decimal value (3.0) is its integer text
    (3), which a stored key may hold; other values have none ("")."""
    codes, uniques = pd.factorize(column, use_na_sentinel=False)
    index = pd.Index(uniques)
    texts = index.astype(str)
    second = np.full(len(index), "", dtype=object)
    if index.dtype.kind == "f" or index.dtype == object:
        for i, v in enumerate(uniques):
            if isinstance(v, float) and v == v and v.is_integer() and abs(v) < 2 ** 63:
                second[i] = str(int(v))
    return codes, texts, pd.Index(second)


def text_flags(column, keys):
    """Flag of the text-compared membership check: factorize, compare each
    distinct value's text once, take."""
    codes, texts, second = distinct_texts(column)
    keys = list(keys)
    allowed = texts.isin(keys) | second.isin(keys)
    return ~allowed[codes]


def into_result(fair):
    """The fair form as a check runs it: a result frame over the payload's rows
    whose column (the constraint's id) receives the flags."""
    def run(ctr, payload):
        result = pd.DataFrame({ctr.id: False}, index=payload.index)
        result[ctr.id] = result[ctr.id].to_numpy() | fair(ctr, payload)
        return result[ctr.id].to_numpy(dtype=bool)
    return run


def native_flags(ctr, payload):
    """The native check's flags, written into a new result frame."""
    result = pd.DataFrame({ctr.id: False}, index=payload.index)
    ctr._check_violations(payload, result)
    return result[ctr.id].to_numpy(dtype=bool)


def compare(label, ctr, payload, fair, ceiling=None):
    """Checks that the native check and the fair form (and the C loop, if any)
    flag the same rows, then times them and prints the ratios."""
    expected = fair(ctr, payload)
    got = native_flags(ctr, payload)
    if not np.array_equal(got, expected):
        raise SystemExit("{}: native and fair flags differ ({} rows)".format(label, int((got != expected).sum())))
    native_s, _ = best_time(lambda: native_flags(ctr, payload))
    fair_s, _ = best_time(lambda: into_result(fair)(ctr, payload))
    ceiling_s = None
    run = ceiling(ctr, payload) if ceiling else None
    if run is not None:
        if not np.array_equal(run(), expected):
            raise SystemExit("{}: C loop flags differ".format(label))
        ceiling_s, _ = best_time(run)
    return report(label, native_s, fair_s, ceiling_s)
