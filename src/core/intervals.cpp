/*
 * Merges value ranges whose ends lie within a tolerance of each other. The bounds and counts stay
 * Python objects, so they keep whatever numeric type the caller passed. merge_intervals derives
 * the tolerance from the overall spread and orders the ranges by lower bound. It then folds each
 * range into the last merged one while intervals_close holds, and may finally drop ranges holding
 * too small a share of all counts.
 */
#include "vt/intervals.hpp"


namespace vt {

namespace {
bool less(const py::handle &a, const py::handle &b) {
    return py::reinterpret_borrow<py::object>(a) < py::reinterpret_borrow<py::object>(b);
}
bool greater(const py::handle &a, const py::handle &b) {
    return py::reinterpret_borrow<py::object>(a) > py::reinterpret_borrow<py::object>(b);
}
py::object add(const py::handle &a, const py::handle &b) {
    return py::reinterpret_borrow<py::object>(a) + py::reinterpret_borrow<py::object>(b);
}
}  // namespace

// Two ranges are close unless one starts more than `threshold` past the other's end: with
// threshold 1, [0, 5] and [6, 9] are close, [0, 5] and [7, 9] are not.
bool intervals_close(const Interval &a, const Interval &b, const py::handle &threshold) {
    if (greater(a.min, add(b.max, threshold))) return false;
    if (less(add(a.max, threshold), b.min)) return false;
    return true;
}

// Extends a to cover b and adds b's count to a's.
void widen(Interval &a, const Interval &b) {
    if (less(b.min, a.min)) a.min = b.min;
    if (greater(b.max, a.max)) a.max = b.max;
    a.count = add(a.count, b.count);
}

std::vector<Interval> merge_intervals(const std::vector<Interval> &in, const py::handle &buffer,
                                      bool is_integer, bool discard) {
    std::vector<Interval> result;
    // No ranges give an empty result before any bound is read.
    if (in.empty()) return result;

    py::object global_min = in[0].min, global_max = in[0].max;
    for (const auto &r : in) {
        if (less(r.min, global_min)) global_min = r.min;
        if (greater(r.max, global_max)) global_max = r.max;
    }
    // The tolerance is `buffer` times the spread of all bounds: buffer 0.01 over bounds from 0 to
    // 250 gives 2.5, which ceil makes 3 for integer data.
    py::object threshold = py::reinterpret_borrow<py::object>(buffer) * (global_max - global_min);
    if (is_integer) threshold = py::module_::import("math").attr("ceil")(threshold);

    // Python's own stable sort: safe whatever the bounds' comparisons answer (NaN).
    py::list mins;
    for (const auto &r : in) mins.append(r.min);
    py::object builtins = py::module_::import("builtins");
    // Indices are sorted by mins[i]; the sort is stable, so ranges with equal lower bounds keep
    // their input order.
    py::list order = builtins.attr("sorted")(builtins.attr("range")(in.size()), py::arg("key") = mins.attr("__getitem__"));
    std::vector<const Interval *> sorted;
    sorted.reserve(in.size());
    for (py::handle i : order) sorted.push_back(&in.at(i.cast<size_t>()));

    for (const Interval *r : sorted) {
        // Each range is compared only with the last merged range, which may already have widened,
        // so a chain of close ranges collapses into one.
        if (result.empty() || !intervals_close(result.back(), *r, threshold)) {
            result.push_back(*r);
        } else {
            widen(result.back(), *r);
        }
    }
    if (!discard) return result;

    // The total counts every input range; a merged range survives only with more than 0.5% of it:
    // of 1000 rows, one with 5 is dropped and one with 6 kept.
    py::object total = py::int_(0);
    for (const auto &r : in) total = add(total, r.count);
    py::object limit = py::float_(0.005) * total;
    std::vector<Interval> kept;
    for (auto &r : result)
        if (greater(r.count, limit)) kept.push_back(std::move(r));
    return kept;
}

}  // namespace vt
