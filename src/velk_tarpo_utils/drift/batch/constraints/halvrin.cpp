// Range: a closed numeric interval with the number of training values in it,
// and merge_ranges, the interval merge of the numeric range kinds.
#include <pybind11/pybind11.h>

#include "vt/classes.hpp"
#include "vt/intervals.hpp"
#include "vt/pyutil.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace {

// Reads min, max and count as attributes, so any object carrying those three works as a range
// here, not only a Range.
vt::Interval interval_of(const py::handle &range) {
    return {range.attr("min"), range.attr("max"), range.attr("count")};
}

}  // namespace

PYBIND11_MODULE(halvrin, m) {
    // Imported once when the module loads and captured by to_json, so later rebinding of the name
    // in its own module does not reach this code.
    py::object get_primitive_value =
        vt::import_attr("velk_tarpo_utils.drift.batch.util.constraint_utils", "get_primitive_value");

    vt::ClassBuilder range(m, "Range");
    range.def_init(
        [](py::object self, py::object bounds, py::object count) {
            // Bounds is indexed at 0 and 1, so any two-item sequence such as a tuple or list
            // works; only its first two items are read.
            self.attr("min") = bounds[py::int_(0)];
            self.attr("max") = bounds[py::int_(1)];
            self.attr("count") = count;
        },
        "self"_a, "bounds"_a, "count"_a);
    range.def(
        "has",
        [](py::object self, py::object value, py::object threshold) {
            py::object lo = self.attr("min"), hi = self.attr("max");
            // The interval is widened by threshold on both sides: with min 10, max 20 and the
            // default threshold 1, values 9 through 21 are inside and 21.5 is not. A value that
            // compares false both ways, such as NaN, is outside.
            if (!(lo - threshold <= value)) return false;
            return value <= hi + threshold;
        },
        "self"_a, "value"_a, "threshold"_a = 1);
    range.def(
        "is_close_to",
        [](py::object self, py::object another_range, py::object threshold) {
            return vt::intervals_close(interval_of(self), interval_of(another_range), threshold);
        },
        "self"_a, "another_range"_a, "threshold"_a = 1);
    range.def(
        "merge",
        [](py::object self, py::object another_range) {
            // Merge changes self in place from the widened interval and returns self, while
            // another_range is left unchanged.
            vt::Interval a = interval_of(self);
            vt::widen(a, interval_of(another_range));
            self.attr("min") = a.min;
            self.attr("max") = a.max;
            self.attr("count") = a.count;
            return self;
        },
        "self"_a, "another_range"_a);
    range.def(
        "to_json",
        [get_primitive_value](py::object self) {
            py::dict out;
            out["min"] = get_primitive_value(self.attr("min"));
            out["max"] = get_primitive_value(self.attr("max"));
            out["count"] = self.attr("count");
            return out;
        },
        "self"_a);
    // Both __str__ and __repr__ show the to_json dict, so min and max appear as
    // get_primitive_value renders them.
    auto text = [](py::object self) { return py::str(self.attr("to_json")()); };
    range.def("__str__", text, "self"_a);
    range.def("__repr__", text, "self"_a);
    py::object range_cls = range.finish();

    m.def(
        "merge_ranges",
        [range_cls](py::object ranges, py::object buffer, py::object discard, py::object is_integer) -> py::object {
            std::vector<vt::Interval> in;
            for (py::handle r : ranges) in.push_back(interval_of(r));
            // An empty input comes back as the very object passed in, not as a new list.
            if (in.empty()) return ranges;
            py::list out;
            // vt::merge_intervals takes is_integer before discard, the reverse of the Python
            // argument order; each merged interval becomes a new Range built by keyword.
            for (const auto &r : vt::merge_intervals(in, buffer, vt::truthy(is_integer), vt::truthy(discard)))
                out.append(range_cls("bounds"_a = py::make_tuple(r.min, r.max), "count"_a = r.count));
            return std::move(out);
        },
        "ranges"_a, "buffer"_a = 0.1, "discard"_a = false, "is_integer"_a = false);
}
