// The interval merge shared by Range merging and the driver-side merge of
// per-chunk ranges. Bounds and counts stay Python numbers, so int/float mixes
// follow Python's arithmetic.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

namespace vt {

namespace py = pybind11;

struct Interval {
    py::object min, max, count;
};

// a.min > b.max + t -> false; a.max + t < b.min -> false; otherwise true.
bool intervals_close(const Interval &a, const Interval &b, const py::handle &threshold);

// Widens `a` to cover `b` and adds b's count; on equal bounds `a` keeps its own.
void widen(Interval &a, const Interval &b);

// Sorts stably by min, joins intervals within buffer x span (rounded up to an
// integer when is_integer), and with `discard` keeps only intervals whose count
// is above 0.005 of the total input count. Returns new intervals.
std::vector<Interval> merge_intervals(const std::vector<Interval> &in, const py::handle &buffer,
                                      bool is_integer, bool discard);

}  // namespace vt
