// MappingUtil: maps each majority and minority group of a protected attribute
// onto the weighted values of its co-related attributes, in memory; Jenks bins.
//
// Every operation is a class method and calls the others through the class.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "vt/classes.hpp"
#include "vt/docs.hpp"
#include "vt/pyutil.hpp"
#include "vt/rowmatch.hpp"
#include "vt/spark_frames.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace {

// The entries' shared part: restrict once, then one group entry per group.
py::tuple map_groups(const py::object &cls, const py::object &dataset, const py::object &protected_attribute,
                     const py::object &co_related_attributes, const py::object &majority,
                     const py::object &minority, bool ranges) {
    py::list head;
    head.append(protected_attribute);
    PyObject *joined = PyNumber_Add(head.ptr(), co_related_attributes.ptr());
    if (!joined) throw py::error_already_set();
    py::object frame = dataset[py::reinterpret_steal<py::object>(joined)];
    vt::ColumnView column(frame[protected_attribute], "dataset[" + vt::str(vt::brief(protected_attribute)) + "]");
    py::object mapping_op = cls.attr("get_mapping_for_co_related_attributes");
    py::object entry_op = cls.attr("get_correlated_maj_min");
    py::list sides[2];
    const py::object *groups[2] = {&majority, &minority};
    for (int side = 0; side < 2; ++side) {
        for (py::handle g : *groups[side]) {
            py::object group = py::reinterpret_borrow<py::object>(g);
            vt::RowMatcher match(column, side == 0 ? "majority" : "minority");
            if (ranges)
                match.add_range(group[py::int_(0)], group[py::int_(1)]);
            else
                match.add_equal(group);
            py::object rows = vt::select_rows(frame, match.mask(0));
            sides[side].append(entry_op(group, mapping_op(rows, co_related_attributes)));
        }
    }
    return py::make_tuple(sides[0], sides[1]);
}

// Whether jenkspy's C computation (JenksBreakValues of jenkspy 0.2.4, the pinned
// version), given these values and `classes` classes, reads a class-limit entry
// that it never set: its first row holds no limits for two or more classes,
// yet its tie rule (an absolute DBL_EPSILON) lets a class start at the second
// value with the first value "split" into the remaining classes at no cost.
// Walking back from such an entry reads far outside its arrays and ends the
// process. It happens whenever there are fewer distinct values than classes,
// and also for more distinct values when they lie too close together for its
// arithmetic (spreads near 1e-8, or large values such as 1e15 + i). The same
// dynamic program is run here, with the same double arithmetic in the same
// order (no fused multiply-add, as in its build), and its walk-back checked.
// `values` must be sorted ascending.
bool jenks_reads_unset(const std::vector<double> &values, size_t classes) {
    const size_t n = values.size(), k = classes;
    const int unset = 0x01010101;  // its tables are filled with the byte 1
    std::vector<int> limits(n * k, unset);
    std::vector<double> variances(n * k, 0.0);
    for (size_t i = 1; i < n; ++i)
        for (size_t j = 0; j < k; ++j) variances[i * k + j] = DBL_MAX;
    for (size_t l = 2; l <= n; ++l) {
        double sum = 0.0, sum_squares = 0.0, w = 0.0, variance = 0.0;
        double *row = &variances[(l - 1) * k];
        int *limit_row = &limits[(l - 1) * k];
        for (size_t m = 1; m <= l; ++m) {
            const size_t lower = l - m + 1;
            const double val = values[lower - 1];
            w += 1.0;
            sum += val;
            sum_squares += val * val;
            variance = sum_squares - (sum * sum) / w;
            const size_t i4 = lower - 1;
            if (i4 != 0) {
                const double *prev = &variances[(i4 - 1) * k];
                for (size_t j = 2; j <= k; ++j) {
                    const double temp = variance + prev[j - 2];
                    const bool take = std::fabs(row[j - 1] - temp) < DBL_EPSILON || row[j - 1] > temp;
                    row[j - 1] = take ? temp : row[j - 1];
                    limit_row[j - 1] = take ? static_cast<int>(lower) : limit_row[j - 1];
                }
            }
        }
        limit_row[0] = 1;
        row[0] = variance;
    }
    size_t at = n;
    for (size_t j = k; j > 1; --j) {
        const int lower = limits[(at - 1) * k + j - 1];
        if (lower == unset || lower < 2) return true;
        at = static_cast<size_t>(lower - 1);
    }
    return false;
}

// Refuses, before jenkspy is called, a column on which its C computation would
// end the process: fewer distinct values than classes, or values it cannot
// split reliably (above). Inputs that jenkspy refuses itself (a class count that
// is no integer or lies outside 1 .. rows - 1, values that are not finite or
// exceed 2**53 in magnitude) are left to its own error.
void check_jenks_input(const py::object &column, const py::object &attribute, const py::object &bins_count) {
    PyObject *b = bins_count.ptr();
    long long k = 0;
    if (PyLong_Check(b)) {
        int overflow = 0;
        k = PyLong_AsLongLongAndOverflow(b, &overflow);
        if (k == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow) return;
    } else if (PyFloat_Check(b)) {
        double d = PyFloat_AS_DOUBLE(b);
        if (!std::isfinite(d) || std::floor(d) != d || std::fabs(d) > 1e18) return;
        k = static_cast<long long>(d);
    } else {
        return;
    }
    vt::ColumnView view(column, "dataset[" + vt::str(vt::brief(attribute)) + "]");
    const size_t n = view.size();
    if (k < 1 || static_cast<unsigned long long>(k) >= n) return;
    const double limit = 9007199254740992.0;  // 2**53
    std::vector<double> values(n);
    for (size_t i = 0; i < n; ++i) {
        if (view.kind() == vt::ColumnView::INT64) {
            int64_t v = view.ints()[i];
            if (v > (int64_t(1) << 53) || v < -(int64_t(1) << 53)) return;
            values[i] = static_cast<double>(v);
        } else {
            double v = view.floats()[i];
            if (!std::isfinite(v) || v > limit || v < -limit) return;
            values[i] = v;
        }
    }
    std::sort(values.begin(), values.end());
    size_t distinct = values.empty() ? 0 : 1;
    for (size_t i = 1; i < values.size(); ++i) distinct += values[i] != values[i - 1];
    if (distinct < static_cast<unsigned long long>(k))
        vt::raise(PyExc_ValueError, py::str("MappingUtil.get_numerical_bins: attribute {} has {} distinct values, fewer than the "
                                  "{} classes asked of the Jenks computation").format(vt::short_repr(attribute), distinct, k));
    if (jenks_reads_unset(values, static_cast<size_t>(k)))
        vt::raise(PyExc_ValueError, py::str("MappingUtil.get_numerical_bins: the values of attribute {} ({} distinct) lie too "
                                  "close together for the Jenks computation to split them into {} classes")
                              .format(vt::short_repr(attribute), distinct, k));
}

}  // namespace

PYBIND11_MODULE(pollimar, m) {
    vt::import_as(m, "np", "numpy");
    // outside modules are looked up in the module at each call, as bound then
    vt::import_as(m, "jenkspy", "jenkspy");
    vt::import_as(m, "general_utils", "service.runtime.utils.general_utils");

    vt::ClassBuilder c(m, "MappingUtil");

    // The two entries differ only in how a group selects its rows.
    for (bool ranges : {false, true}) {
        c.def_classmethod(
            ranges ? "get_indirect_majority_minority_for_numerical_attr"
                   : "get_indirect_majority_minority_for_categorical_attr",
            [ranges](py::object cls, py::object dataset, py::object protected_attribute,
                     py::object co_related_attributes, py::object majority, py::object minority) {
                return map_groups(cls, dataset, protected_attribute, co_related_attributes, majority, minority, ranges);
            },
            "cls"_a, "dataset"_a, "protected_attribute"_a, "co_related_attributes"_a, "majority"_a, "minority"_a);
    }

    c.def_classmethod(
        "get_mapping_for_co_related_attributes",
        [](py::object cls, py::object dataset, py::object co_related_attributes, py::object numerical_bins_map) {
            size_t rows = vt::length(dataset);
            py::list out;
            for (py::handle a : co_related_attributes) {
                py::object attribute = py::reinterpret_borrow<py::object>(a);
                py::object values = py::list();
                if (rows >= 1) {
                    py::object column = vt::single_column(dataset, attribute, "dataset");
                    if (vt::is_numeric_column(column)) {
                        py::object bins = py::none();
                        if (!numerical_bins_map.is_none() && vt::contains(numerical_bins_map, attribute))
                            bins = numerical_bins_map[attribute];
                        values = cls.attr("get_bins_mapping")(dataset, attribute, "bins"_a = bins);
                    } else {
                        py::object counts = column.attr("value_counts")();
                        py::list keys = counts.attr("index").attr("tolist")();
                        py::list numbers = counts.attr("tolist")();
                        std::vector<double> weights;
                        for (py::handle n : numbers)
                            weights.push_back(n.cast<double>() / static_cast<double>(rows));
                        std::vector<size_t> order(weights.size());
                        std::iota(order.begin(), order.end(), 0);
                        std::stable_sort(order.begin(), order.end(),
                                         [&](size_t x, size_t y) { return weights[x] > weights[y]; });
                        if (order.size() > 10) order.resize(10);
                        py::dict kept;
                        for (size_t i : order) {
                            py::float_ w = vt::py_round(py::float_(weights[i]), 4);
                            if (w.cast<double>() > 0) kept[vt::plain(keys[i])] = w;
                        }
                        values = cls.attr("get_formatted_correlation_values")(kept);
                    }
                }
                py::dict entry;
                entry["feature"] = attribute;
                entry["values"] = values;
                out.append(entry);
            }
            return out;
        },
        "cls"_a, "dataset"_a, "co_related_attributes"_a, "numerical_bins_map"_a = py::none());

    c.def_classmethod(
        "get_bins_mapping",
        [m](py::object, py::object dataset, py::object attribute, py::object bins,
                        py::object bins_count) {
            size_t rows = vt::length(dataset);
            if (py::int_(rows) < bins_count) return py::list();
            if (bins.is_none()) bins = m.attr("general_utils").attr("get_numerical_bins")(dataset, attribute);
            py::list bin_list;
            for (py::handle b : bins) bin_list.append(b);

            py::object column = dataset[attribute];
            vt::ColumnView view(column, "dataset[" + vt::str(vt::brief(attribute)) + "]");
            bool integral = view.kind() == vt::ColumnView::INT64;
            vt::RowMatcher match(view, "bins", bin_list.size());
            for (py::handle b : bin_list) match.add_range(b[py::int_(0)], b[py::int_(1)]);
            std::vector<int64_t> counts = vt::count_matches(match);  // one pass over the column

            py::list out;
            for (size_t i = 0; i < bin_list.size(); ++i) {
                if (rows == 0) {
                    PyErr_SetString(PyExc_ZeroDivisionError, "float division");
                    throw py::error_already_set();
                }
                py::float_ weight = vt::py_round(py::float_(static_cast<double>(counts[i]) / static_cast<double>(rows)), 4);
                if (!(weight.cast<double>() > 0)) continue;
                py::object b = bin_list[i];
                py::list bounds;
                for (int k = 0; k < 2; ++k) {
                    py::object bound = b[py::int_(k)];
                    if (integral) {
                        PyObject *whole = PyNumber_Long(bound.ptr());
                        if (!whole) throw py::error_already_set();
                        bounds.append(py::reinterpret_steal<py::object>(whole));
                    } else {
                        bounds.append(vt::py_round(py::float_(bound), 2));
                    }
                }
                py::dict value;
                value["feature_value"] = bounds;
                value["relative_weight"] = weight;
                out.append(value);
            }
            return out;
        },
        "cls"_a, "dataset"_a, "attribute"_a, "bins"_a = py::none(), "bins_count"_a = 4);

    c.def_classmethod(
        "get_formatted_correlation_values",
        [](py::object, py::object correlation_values) {
            return vt::items_as_maps(correlation_values, "feature_value", "relative_weight");
        },
        "cls"_a, "correlation_values"_a);

    c.def_classmethod(
        "get_correlated_maj_min",
        [](py::object, py::object maj_min_value, py::object correlations) {
            py::dict entry;
            entry["feature_value"] = maj_min_value;
            entry["correlations"] = correlations;
            return entry;
        },
        "cls"_a, "maj_min_value"_a, "correlations"_a);

    c.def_classmethod(
        "get_numerical_bins",
        [m](py::object, py::object dataset, py::object co_related_attributes, py::object bins_count) {
            py::dict out;
            for (py::handle a : co_related_attributes) {
                py::object column = vt::single_column(dataset, py::reinterpret_borrow<py::object>(a), "dataset");
                if (!vt::is_numeric_column(column)) continue;
                // jenkspy's C code ends the process on some inputs: refuse them first
                check_jenks_input(column, py::reinterpret_borrow<py::object>(a), bins_count);
                py::object breaks = m.attr("jenkspy").attr("jenks_breaks")(column, "nb_class"_a = bins_count);
                size_t n = vt::length(breaks);
                py::list bins;
                for (size_t i = 0; i + 1 < n; ++i) {
                    py::list bin;
                    bin.append(py::object(breaks[py::int_(i)]) + py::int_(1));
                    bin.append(breaks[py::int_(i + 1)]);
                    bins.append(bin);
                }
                out[a] = bins;
            }
            return out;
        },
        "cls"_a, "dataset"_a, "co_related_attributes"_a, "bins_count"_a = 10);

    c.finish();
}
