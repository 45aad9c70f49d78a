// NumericRangeConstraint: the value ranges a continuous numeric column occupies
// in the training data, learned from per-bucket row counts, and the payload
// check that flags values outside every (merged, widened) range.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <string>
#include <utility>
#include <vector>

#include "vt/classes.hpp"
#include "vt/constraints.hpp"
#include "vt/mapcheck.hpp"
#include "vt/payload.hpp"
#include "vt/pyutil.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace {

const char *const CONSTRAINTS = "velk_tarpo_utils.drift.batch.constraints";
const char *const UTILS = "velk_tarpo_utils.drift.batch.util.constraint_utils";
const char *const CONSTANTS = "velk_tarpo_utils.drift.batch.util.constants";

using ContiguousDoubles = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Names the module binds when it loads.
struct Deps {
    py::object DataConstraint, ConstraintKind, ConstraintName;
    py::object get_limits_with_buffer, get_primitive_value;
    py::object Range, merge_ranges;
};

// Integer reading of a stored range key: an int (or anything with __index__),
// a whole float, or a text of an optional sign and decimal digits (blanks
// around allowed). Anything else does not convert.
bool key_as_int(const py::handle &key, py::object &out) {
    PyObject *k = key.ptr();
    if (PyLong_Check(k)) {
        out = py::reinterpret_borrow<py::object>(key);
        return true;
    }
    if (PyUnicode_Check(k)) {
        std::string s = vt::utf8(py::str(key).attr("strip")(), "Range key");
        size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
        if (i >= s.size()) return false;
        for (size_t j = i; j < s.size(); ++j)
            if (s[j] < '0' || s[j] > '9') return false;
        out = py::int_(py::str(s));
        return true;
    }
    if (PyFloat_Check(k)) {
        double v = PyFloat_AsDouble(k);
        if (!std::isfinite(v) || v != std::floor(v)) return false;
        out = py::reinterpret_steal<py::object>(PyLong_FromDouble(v));
        return true;
    }
    if (PyIndex_Check(k)) {
        out = py::reinterpret_steal<py::object>(PyNumber_Index(k));
        if (!out) throw py::error_already_set();
        return true;
    }
    // Other number types (e.g. NumPy floats) convert when they are whole.
    PyObject *f = PyNumber_Float(k);
    if (!f) {
        PyErr_Clear();
        return false;
    }
    py::object fo = py::reinterpret_steal<py::object>(f);
    return key_as_int(fo, out);
}

// The stored "ranges" map read as (number, count) pairs sorted by the number.
// Keys are read as integers when every key is one, else all as decimal numbers
// (float(); a key that is neither fails with float's error).
std::vector<std::pair<py::object, py::object>> read_ranges(const py::object &ranges) {
    py::list items = py::list(ranges.attr("items")());
    py::dict numbers;  // equal numbers collapse, as in a map keyed by number
    bool all_int = true;
    for (py::handle item : items) {
        py::object k;
        if (!key_as_int(item[py::int_(0)], k)) {
            all_int = false;
            break;
        }
        numbers[k] = item[py::int_(1)];
    }
    if (!all_int) {
        numbers = py::dict();
        py::object to_float = py::module_::import("builtins").attr("float");
        for (py::handle item : items) numbers[to_float(item[py::int_(0)])] = item[py::int_(1)];
    }
    // Sorted numerically, so a map whose keys were re-ordered (say, sorted as
    // texts in a JSON document) checks the same as the original.
    py::object sorted_items = py::module_::import("builtins").attr("sorted")(
        numbers.attr("items")(), "key"_a = py::module_::import("operator").attr("itemgetter")(0));
    std::vector<std::pair<py::object, py::object>> out;
    for (py::handle item : sorted_items)
        out.emplace_back(item[py::int_(0)], item[py::int_(1)]);
    return out;
}

// Marks the values that lie in at least one [lower, upper] (inclusive); NaN
// compares false, so lies in none.
void mark_inside(const double *x, char *in, size_t n, const std::vector<std::pair<double, double>> &limits) {
    size_t i = 0;
#if defined(__SSE2__)
    for (; i + 2 <= n; i += 2) {
        __m128d v = _mm_loadu_pd(x + i);
        __m128d any = _mm_setzero_pd();
        for (const auto &lim : limits)
            any = _mm_or_pd(any, _mm_and_pd(_mm_cmple_pd(_mm_set1_pd(lim.first), v),
                                            _mm_cmple_pd(v, _mm_set1_pd(lim.second))));
        int mask = _mm_movemask_pd(any);
        in[i] = static_cast<char>(mask & 1);
        in[i + 1] = static_cast<char>((mask >> 1) & 1);
    }
#endif
    for (; i < n; ++i) {
        bool any = false;
        for (const auto &lim : limits) any |= (lim.first <= x[i]) & (x[i] <= lim.second);
        in[i] = static_cast<char>(any);
    }
}

void learn(const Deps &d, py::object self, py::object column, py::object training_data) {
    py::object name = column.attr("name");
    py::list columns;
    columns.append(name);
    self.attr("columns") = columns;
    self.attr("generate_id")();
    py::str bucket_col = vt::format("{}_buckets", name);

    py::list splits(column.attr("splits"));
    std::vector<py::tuple> bounds;
    for (size_t i = 0; i + 1 < splits.size(); ++i) bounds.push_back(py::make_tuple(splits[i], splits[i + 1]));

    py::object bucket = vt::spark_col(bucket_col);
    py::object counted = training_data.attr("groupBy")(bucket).attr("count")();
    py::object pdf = counted.attr("filter")(bucket.attr("isNotNull")())
                         .attr("sort")(bucket)
                         .attr("toPandas")();
    py::list indices = pdf[bucket_col].attr("tolist")();
    py::list counts = pdf["count"].attr("tolist")();

    py::dict ranges;
    for (size_t row = 0; row < indices.size(); ++row) {
        double index = py::float_(indices[row]);
        // Values that are not a number sit in the bucket one past the last pair
        // of bounds; such rows count in no range.
        if (!(index >= 0) || index >= static_cast<double>(bounds.size())) continue;
        py::object range = d.Range("bounds"_a = bounds[static_cast<size_t>(index)],
                                   "count"_a = py::int_(counts[row]));
        ranges[d.get_primitive_value(range.attr("min"))] = range.attr("count");
    }
    // No training value in any bucket (all missing, or none a number): there is
    // nothing to check against, and an empty map would flag every payload row,
    // so the constraint stays unlearned and a constraint set leaves it out.
    if (ranges.empty()) return;
    self.attr("content")["ranges"] = ranges;
    self.attr("constraint_learned") = true;
}

void check(const Deps &d, py::object self, py::object payload, py::object result_df) {
    vt::check_frames(payload, result_df);
    py::object id = self.attr("id");
    py::str column_name = vt::column_names(self.attr("columns"), 1, id)[0];
    auto keys = read_ranges(self.attr("content")["ranges"]);

    py::list rebuilt;
    if (keys.size() == 1) {
        // A single key has no neighbour to take a width from: it stands for the
        // range [k, k] before the buffer.
        rebuilt.append(d.Range("bounds"_a = py::make_tuple(keys[0].first, keys[0].first), "count"_a = keys[0].second));
    } else if (keys.size() > 1) {
        py::object step = keys[1].first - keys[0].first;
        for (size_t j = 1; j + 1 < keys.size(); ++j) {
            py::object diff = keys[j + 1].first - keys[j].first;
            if (diff < step) step = diff;
        }
        for (const auto &kc : keys)
            rebuilt.append(d.Range("bounds"_a = py::make_tuple(kc.first, kc.first + step), "count"_a = kc.second));
    }
    py::list merged = d.merge_ranges(rebuilt, "discard"_a = true);

    std::vector<std::pair<double, double>> limits;
    for (py::handle r : merged) {
        py::tuple lim = py::tuple(d.get_limits_with_buffer(r.attr("min"), r.attr("max")));
        limits.emplace_back(py::float_(lim[0]).cast<double>(), py::float_(lim[1]).cast<double>());
    }

    // The payload column is looked up before the result column is touched.
    py::object series = vt::payload_column(payload, column_name);
    std::vector<char> inside;
    if (!limits.empty()) {
        ContiguousDoubles values(vt::number_values(series, column_name));
        const size_t n = static_cast<size_t>(values.shape(0));
        inside.assign(n, 0);
        const double *x = values.data();
        py::gil_scoped_release release;
        mark_inside(x, inside.data(), n, limits);
    }

    // Each result row becomes NOT (its entry OR its value lies in a range).
    py::object index = series.attr("index");
    py::object entry = result_df[id];
    py::object entry_values = vt::aligned_bool_values(result_df, entry, index);
    if (!entry_values.is_none()) {
        auto e = py::array_t<bool>(entry_values).unchecked<1>();
        py::array_t<bool> out(e.shape(0));
        auto o = out.mutable_unchecked<1>();
        for (py::ssize_t i = 0; i < e.shape(0); ++i) o(i) = !(e(i) || (!inside.empty() && inside[i]));
        result_df[id] = out;
        return;
    }
    // Rows matched by label through pandas.
    if (!limits.empty()) result_df[id] = entry | vt::bool_series(inside, index);
    result_df[id] = py::object(result_df[id]).attr("__invert__")();
}

// A stored map must hold "ranges": a map from a finite number (or its text) to a row count.
void check_map(const py::object &json_obj) {
    vt::MapCheck m(json_obj, 1);
    py::dict ranges = m.dict("content.ranges", m.required("ranges"));
    py::object to_float = py::module_::import("builtins").attr("float");
    for (auto kv : ranges) {
        m.count("content.ranges", kv.second);
        if (PyUnicode_Check(kv.first.ptr())) m.text("content.ranges", kv.first);
        py::object k;
        if (PyBool_Check(kv.first.ptr()) || PyComplex_Check(kv.first.ptr()))
            m.fail(PyExc_TypeError, "content.ranges", vt::format("has key {}, which is not a number", vt::short_repr(kv.first)));
        if (key_as_int(kv.first, k)) continue;
        double v;
        try {
            v = to_float(kv.first).cast<double>();
        } catch (py::error_already_set &) {
            m.fail(PyExc_ValueError, "content.ranges", vt::format("has key {}, which is not a number", vt::short_repr(kv.first)));
        }
        if (!std::isfinite(v))
            m.fail(PyExc_ValueError, "content.ranges", vt::format("has key {}, which is not a finite number", vt::short_repr(kv.first)));
    }
}

py::dict to_json(py::object self) { return vt::batch_constraint_map(self, self.attr("columns")); }

}  // namespace

PYBIND11_MODULE(trelvane, m) {
    py::module_::import("numpy");
    py::module_::import("pandas");
    vt::import_attr((std::string(CONSTRAINTS) + ".column").c_str(), "DataColumn");

    Deps d;
    d.DataConstraint = vt::import_attr((std::string(CONSTRAINTS) + ".ombrelo").c_str(), "DataConstraint");
    d.ConstraintKind = vt::import_attr(CONSTANTS, "ConstraintKind");
    d.ConstraintName = vt::import_attr(CONSTANTS, "ConstraintName");
    d.get_limits_with_buffer = vt::import_attr(UTILS, "get_limits_with_buffer");
    d.get_primitive_value = vt::import_attr(UTILS, "get_primitive_value");
    d.Range = vt::import_attr((std::string(CONSTRAINTS) + ".halvrin").c_str(), "Range");
    d.merge_ranges = vt::import_attr((std::string(CONSTRAINTS) + ".halvrin").c_str(), "merge_ranges");

    vt::ClassBuilder cls(m, "NumericRangeConstraint", py::make_tuple(d.DataConstraint));
    cls.def_init(
        [d](py::object self) {
            d.DataConstraint.attr("__init__")(self, d.ConstraintName.attr("TRELVANE"),
                                              d.ConstraintKind.attr("SINGLE_COLUMN"));
        },
        "self"_a);
    cls.def(
        "learn_constraints",
        [d](py::object self, py::object column, py::object training_data) { learn(d, self, column, training_data); },
        "self"_a, "column"_a, "training_data"_a);
    cls.def(
        "_check_violations",
        [d](py::object self, py::object payload, py::object result_df) { check(d, self, payload, result_df); },
        "self"_a, "payload"_a, "result_df"_a);
    cls.def("to_json", &to_json, "self"_a);
    cls.def(
        "from_json",
        [d](py::object self, py::object json_obj) {
            check_map(json_obj);
            d.DataConstraint.attr("from_json")(self, json_obj);
        },
        "self"_a, "json_obj"_a);
    cls.finish();
}
