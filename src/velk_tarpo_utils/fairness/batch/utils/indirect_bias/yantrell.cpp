// Indirect bias on Spark: per majority or minority group, the rows and the
// favourable rows on each stored value or range of the correlated attributes,
// and their flattening into distribution values.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "vt/args.hpp"
#include "vt/classes.hpp"
#include "vt/constraints.hpp"
#include "vt/pyutil.hpp"
#include "vt/spark_frames.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace {

const char *const MODULE_NAME = "velk_tarpo_utils.fairness.batch.utils.indirect_bias.yantrell";

vt::LoadedModule *g = nullptr;

py::object bound(const char *name) { return g->bound(name); }

// "total_count" / group_count x 100 rounded to 2 decimals, or the integer 0 for an empty group.
py::object row_percent(const py::object &row_count, const py::object &group_count) {
    if (!(group_count > py::int_(0))) return py::int_(0);
    return vt::py_round((row_count / group_count) * py::float_(100.0), 2);
}

py::dict count_record(const py::object &value, const py::object &fav_count, const py::object &total_count,
                      const py::object &group_count) {
    py::dict record;
    record["feature_value"] = value;
    record["fav_count"] = fav_count;
    record["total_count"] = total_count;
    record["row_percent"] = row_percent(total_count, group_count);
    return record;
}

// The stored "feature_value" of each value weight of an attribute correlations entry.
std::vector<py::object> stored_values(const py::object &details) {
    std::vector<py::object> values;
    for (py::handle weight : details.attr("get")("values")) values.push_back(weight[py::str("feature_value")]);
    return values;
}

// {value: count} of the grouped rows (first column the value, second its count).
py::dict counts_by_first(const py::object &grouped) {
    py::dict counts;
    for (py::handle row : grouped.attr("collect")()) counts[row[py::int_(0)]] = row[py::int_(1)];
    return counts;
}

py::object get_or_zero(const py::dict &counts, const py::object &key) {
    return counts.attr("get")(key, py::int_(0));
}

py::dict get_correlated_attr_group_counts(py::object cls, py::object group_val, py::object group_correlations,
                                          py::object group_df, py::object group_fav_df, py::object group_count,
                                          py::object group_fav_count) {
    vt::check_list_arg("group_correlations", group_correlations);
    vt::logf(g->logger, vt::INFO, "Calculating correlated attributes group counts for the protected attribute group {}",
             group_val);
    py::object date_util = bound("DateUtil");
    py::object start = date_util.attr("current_milli_time")();
    py::dict result;
    py::dict types = vt::spark_dtypes(group_df);
    for (py::handle entry : group_correlations) {
        if (!PyDict_Check(entry.ptr())) {
            vt::raise(PyExc_TypeError, vt::format("Argument 'group_correlations' must hold maps with \"feature\" and "
                                                  "\"values\", got {} ({})",
                                                  vt::short_repr(entry), py::type::handle_of(entry).attr("__name__")));
        }
        py::object feature = entry.attr("get")("feature");
        const char *op = vt::is_categorical_spark_type(types.attr("get")(feature))
                             ? "_get_group_counts_for_cat_correlated_attr"
                             : "_get_group_counts_for_num_correlated_attr";
        result[feature] = cls.attr(op)(entry, group_df, group_fav_df, group_count, group_fav_count);
    }
    vt::logf(g->logger, vt::INFO,
             "Time taken to calculate correlated attributes group counts for the protected attribute group {} is {} "
             "seconds.",
             group_val, vt::elapsed_seconds(date_util, start));
    return result;
}

py::list group_counts_for_cat(py::object /*cls*/, py::object correlated_attr_details, py::object group_df,
                              py::object group_fav_df, py::object group_count, py::object group_fav_count) {
    vt::check_dict_arg("correlated_attr_details", correlated_attr_details);
    py::object attribute = correlated_attr_details.attr("get")("feature");
    std::vector<py::object> values = stored_values(correlated_attr_details);
    py::dict totals = counts_by_first(group_df.attr("groupBy")(attribute).attr("count")());
    py::dict favourable;
    if (group_fav_count > py::int_(0))
        favourable = counts_by_first(group_fav_df.attr("groupBy")(attribute).attr("count")());
    py::list records;
    for (const py::object &value : values) {
        py::object row_count = get_or_zero(totals, value);
        if (!(row_count > py::int_(0))) continue;
        records.append(count_record(value, get_or_zero(favourable, value), row_count, group_count));
    }
    return records;
}

// On a float or double column, the double nearest a stored bound on one side: the
// smallest double at or above it (up) or the largest at or below it (down), so ints,
// Decimals and Fractions keep their exact value in the comparisons. Other columns
// reach the bucketing as their nearest doubles, and so do the bounds.
double directed_double(const py::handle &bound, double d, bool up) {
    if (PyFloat_Check(bound.ptr()) || !std::isfinite(d)) return d;
    py::float_ near(d);
    int beyond = PyObject_RichCompareBool(near.ptr(), bound.ptr(), up ? Py_LT : Py_GT);
    if (beyond < 0) throw py::error_already_set();
    return beyond ? std::nextafter(d, up ? HUGE_VAL : -HUGE_VAL) : d;
}

// A stored range as [low, high] doubles (on a floating-point column the low end
// rounded up, the high end down); NaN bounds or anything but a pair of numbers is refused.
std::pair<double, double> stored_range(const py::object &attribute, const py::object &value, bool exact_doubles) {
    auto refuse = [&]() {
        vt::raise(PyExc_ValueError,
                  vt::format("A stored range of '{}' must be a pair of numbers [low, high], got {}", vt::brief(attribute),
                             vt::short_repr(value)));
    };
    if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr())) refuse();
    py::list items;
    try {
        items = py::list(value);
    } catch (py::error_already_set &) {
        refuse();
    }
    if (items.size() != 2) refuse();
    double bounds[2];
    for (int i = 0; i < 2; ++i) {
        py::object item = items[i];
        if (PyUnicode_Check(item.ptr()) || !PyNumber_Check(item.ptr())) refuse();
        bounds[i] = PyFloat_AsDouble(item.ptr());
        if (PyErr_Occurred()) {
            PyErr_Clear();
            refuse();
        }
        if (std::isnan(bounds[i])) refuse();
        if (exact_doubles) bounds[i] = directed_double(item, bounds[i], i == 0);
    }
    return {bounds[0], bounds[1]};
}

// A value counts for the stored range with the greatest low end at or below it:
// low <= v < next low end. The range with the greatest low end reaches up to and
// including the largest high end (to the greatest low end + 0.1 when no high end
// lies above it) and always holds its low end itself. Values below the smallest low
// end or beyond that end, null and NaN count for none. One Bucketizer whose
// boundaries are the low ends and that end.
py::list group_counts_for_num(py::object /*cls*/, py::object correlated_attr_details, py::object group_df,
                              py::object group_fav_df, py::object group_count, py::object group_fav_count) {
    vt::check_dict_arg("correlated_attr_details", correlated_attr_details);
    py::object attribute = correlated_attr_details.attr("get")("feature");
    std::vector<py::object> values = stored_values(correlated_attr_details);
    py::list records;
    if (values.empty()) return records;

    const double inf = std::numeric_limits<double>::infinity();
    py::object bucketizer_class = bound("Bucketizer");
    py::object type = vt::spark_dtypes(group_df).attr("get")(attribute);
    bool exact_doubles = type.equal(py::str("double")) || type.equal(py::str("float"));
    std::vector<double> lows;
    double largest_high = -inf;
    for (const py::object &value : values) {
        auto r = stored_range(attribute, value, exact_doubles);
        lows.push_back(r.first);
        largest_high = std::max(largest_high, r.second);
    }
    std::vector<size_t> by_low(values.size());  // stored positions in ascending low end
    for (size_t i = 0; i < by_low.size(); ++i) by_low[i] = i;
    std::stable_sort(by_low.begin(), by_low.end(), [&](size_t a, size_t b) { return lows[a] < lows[b]; });
    for (size_t k = 1; k < by_low.size(); ++k) {
        if (lows[by_low[k - 1]] == lows[by_low[k]])
            vt::raise(PyExc_ValueError, vt::format("Stored ranges of '{}' share their low end: {} and {}", vt::brief(attribute),
                                                   vt::short_repr(values[by_low[k - 1]]), vt::short_repr(values[by_low[k]])));
    }
    std::vector<double> sorted_lows;
    for (size_t i : by_low) sorted_lows.push_back(lows[i]);
    double greatest_low = sorted_lows.back();
    double end = largest_high > greatest_low ? std::nextafter(largest_high, inf) : greatest_low + 0.1;
    if (!(end > greatest_low)) end = std::nextafter(greatest_low, inf);

    std::vector<double> boundaries = {-inf};
    for (double low : sorted_lows) boundaries.push_back(low);
    boundaries.push_back(end);
    boundaries.push_back(inf);
    boundaries.erase(std::unique(boundaries.begin(), boundaries.end()), boundaries.end());  // +-inf ends
    if (boundaries.size() < 3) boundaries.insert(boundaries.begin() + 1, 0.0);  // Spark wants two buckets
    // Spark's bucketing orders -0.0 below 0.0: a boundary of -0.0 takes both zeros.
    for (double &b : boundaries)
        if (b == 0.0) b = -0.0;

    // The stored position counted by each bucket [b_i, b_i+1), or -1.
    const size_t bucket_count = boundaries.size() - 1;
    std::vector<long> range_of_bucket(bucket_count, -1);
    for (size_t i = 0; i < bucket_count; ++i) {
        double lower = boundaries[i];
        if (lower < sorted_lows.front() || !(lower < end)) continue;
        size_t k = std::upper_bound(sorted_lows.begin(), sorted_lows.end(), lower) - sorted_lows.begin();
        range_of_bucket[i] = static_cast<long>(by_low[k - 1]);
    }
    // Spark's last bucket also takes inf, which belongs to the top range only when that
    // range reaches it (a high end or the low end inf); otherwise to none.
    long inf_range = largest_high == inf || greatest_low == inf ? static_cast<long>(by_low.back()) : -1;
    bool count_inf_apart = range_of_bucket.back() != inf_range;

    py::list splits;
    for (double b : boundaries) splits.append(py::float_(b));
    py::object bucket_column = vt::format("{}_buckets", attribute);
    py::object bucketizer = bucketizer_class("splits"_a = splits, "inputCol"_a = attribute,
                                                "outputCol"_a = bucket_column, "handleInvalid"_a = "skip");
    py::object F = bound("F");
    py::list aggregates;
    aggregates.append(F.attr("count")(attribute).attr("alias")("count"));
    if (count_inf_apart) {
        py::object is_inf = vt::spark_col(attribute).attr("__eq__")(F.attr("lit")(py::float_(inf)));
        aggregates.append(F.attr("count")(F.attr("when")(is_inf, 1)).attr("alias")("inf_count"));
    }
    auto range_counts = [&](const py::object &df) {
        std::vector<long long> counts(values.size(), 0);
        auto credit = [&](long range, long long n) {
            if (range >= 0) counts[static_cast<size_t>(range)] += n;
        };
        py::object grouped =
            bucketizer.attr("transform")(df).attr("groupBy")(bucket_column).attr("agg")(*aggregates);
        for (py::handle row : grouped.attr("collect")()) {
            double bucket = row[py::int_(0)].cast<double>();
            if (!(bucket >= 0 && bucket < static_cast<double>(bucket_count))) continue;
            long long n = row[py::int_(1)].cast<long long>();
            long long infs = count_inf_apart ? row[py::int_(2)].cast<long long>() : 0;
            credit(range_of_bucket[static_cast<size_t>(bucket)], n - infs);
            credit(inf_range, infs);
        }
        return counts;
    };

    std::vector<long long> totals = range_counts(group_df);
    std::vector<long long> favourable(values.size(), 0);
    if (group_fav_count > py::int_(0)) favourable = range_counts(group_fav_df);
    for (size_t i = 0; i < values.size(); ++i) {
        if (totals[i] <= 0) continue;
        records.append(count_record(values[i], py::int_(favourable[i]), py::int_(totals[i]), group_count));
    }
    return records;
}

py::list get_correlated_attr_dist_values(py::object /*cls*/, py::object protected_attr,
                                         py::object protected_attr_group, py::object correlated_attr_counts,
                                         py::object protected_attr_group_type) {
    vt::check_str_arg("protected_attr", protected_attr);
    vt::check_dict_arg("correlated_attr_counts", correlated_attr_counts);
    vt::check_str_arg("protected_attr_group_type", protected_attr_group_type);
    py::list result;
    for (py::handle item : correlated_attr_counts.attr("items")()) {
        py::object attribute = item[py::int_(0)];
        for (py::handle record : item[py::int_(1)]) {
            py::object total = record[py::str("total_count")];
            py::object fav = record[py::str("fav_count")];
            py::object get = record.attr("get");
            py::list entry;
            entry.append(protected_attr);
            entry.append(protected_attr_group);
            entry.append(attribute);
            entry.append(get("feature_value"));
            entry.append(fav);
            entry.append(total - fav);
            entry.append(get("row_percent"));
            entry.append(protected_attr_group_type);
            result.append(entry);
        }
    }
    return result;
}

}  // namespace

PYBIND11_MODULE(yantrell, m) {
    g = new vt::LoadedModule{m, vt::get_logger(MODULE_NAME)};
    vt::import_guarded(m, {{"pyspark.ml.feature", "Bucketizer", "Bucketizer"},
                           {"pyspark.sql.functions", nullptr, "F"}});
    m.attr("DateUtil") = vt::import_attr("velk_tarpo_utils.fairness.batch.utils.date_util", "DateUtil");
    m.attr("logger") = g->logger;

    const char *group_args[] = {"correlated_attr_details", "group_df", "group_fav_df", "group_count",
                                "group_fav_count"};
    vt::ClassBuilder(m, "CorrelatedAttrDistributionUtils", py::tuple(),
                     "Class for correlation attributes distribution utilities")
        .def_classmethod("get_correlated_attr_group_counts", &get_correlated_attr_group_counts, py::arg("cls"),
                         py::arg("group_val"), py::arg("group_correlations"), py::arg("group_df"),
                         py::arg("group_fav_df"), py::arg("group_count"), py::arg("group_fav_count"))
        .def_classmethod("_get_group_counts_for_cat_correlated_attr", &group_counts_for_cat, py::arg("cls"),
                         py::arg(group_args[0]), py::arg(group_args[1]), py::arg(group_args[2]),
                         py::arg(group_args[3]), py::arg(group_args[4]))
        .def_classmethod("_get_group_counts_for_num_correlated_attr", &group_counts_for_num, py::arg("cls"),
                         py::arg(group_args[0]), py::arg(group_args[1]), py::arg(group_args[2]),
                         py::arg(group_args[3]), py::arg(group_args[4]))
        .def_classmethod("get_correlated_attr_dist_values", &get_correlated_attr_dist_values, py::arg("cls"),
                         py::arg("protected_attr"), py::arg("protected_attr_group"),
                         py::arg("correlated_attr_counts"), py::arg("protected_attr_group_type"))
        .finish();
}
