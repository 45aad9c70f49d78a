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

// A stored range as two doubles; NaN bounds or anything but a pair of numbers is refused.
std::pair<double, double> stored_range(const py::object &attribute, const py::object &value) {
    auto refuse = [&]() {
        throw py::value_error(vt::format("A stored range of '{}' must be a pair of numbers [low, high], got {!r}",
                                         attribute, value)
                                  .cast<std::string>());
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
        py::handle item = items[i];
        if (PyUnicode_Check(item.ptr()) || !PyNumber_Check(item.ptr())) refuse();
        bounds[i] = PyFloat_AsDouble(item.ptr());
        if (PyErr_Occurred()) {
            PyErr_Clear();
            refuse();
        }
        if (std::isnan(bounds[i])) refuse();
    }
    return {bounds[0], bounds[1]};
}

// Counts each stored range [low, high] with both ends included. The bucket
// boundaries are every low end and the next double above every high end, so each
// range is a whole run of buckets; values between ranges fall in buckets of none.
py::list group_counts_for_num(py::object /*cls*/, py::object correlated_attr_details, py::object group_df,
                              py::object group_fav_df, py::object group_count, py::object group_fav_count) {
    vt::check_dict_arg("correlated_attr_details", correlated_attr_details);
    py::object attribute = correlated_attr_details.attr("get")("feature");
    std::vector<py::object> values = stored_values(correlated_attr_details);
    py::list records;
    if (values.empty()) return records;

    const double inf = std::numeric_limits<double>::infinity();
    std::vector<std::pair<double, double>> ranges;  // [low, just above high)
    std::vector<double> boundaries = {-inf, inf};
    for (const py::object &value : values) {
        auto r = stored_range(attribute, value);
        double end = std::nextafter(r.second, inf);
        ranges.emplace_back(r.first, end);
        boundaries.push_back(r.first);
        boundaries.push_back(end);
    }
    std::sort(boundaries.begin(), boundaries.end());  // no NaN: refused above
    boundaries.erase(std::unique(boundaries.begin(), boundaries.end()), boundaries.end());
    if (boundaries.size() < 3) boundaries.insert(boundaries.begin() + 1, 0.0);  // Spark wants two buckets

    py::list splits;
    for (double b : boundaries) splits.append(py::float_(b));
    py::object bucket_column = vt::format("{}_buckets", attribute);
    py::object bucketizer = bound("Bucketizer")("splits"_a = splits, "inputCol"_a = attribute,
                                                "outputCol"_a = bucket_column, "handleInvalid"_a = "skip");
    py::object count_fn = bound("F").attr("count");
    auto bucket_counts = [&](const py::object &df) {
        std::map<long long, long long> counts;
        py::object grouped = bucketizer.attr("transform")(df).attr("groupBy")(bucket_column).attr("agg")(
            count_fn(attribute).attr("alias")("count"));
        for (py::handle row : grouped.attr("collect")()) {
            double bucket = row[py::int_(0)].cast<double>();
            if (!(bucket >= 0 && bucket < static_cast<double>(boundaries.size()))) continue;
            counts[static_cast<long long>(bucket)] += row[py::int_(1)].cast<long long>();
        }
        return counts;
    };
    auto in_range = [&](const std::map<long long, long long> &counts, const std::pair<double, double> &range) {
        long long total = 0;
        for (const auto &kv : counts) {
            if (kv.first < 0 || static_cast<size_t>(kv.first) + 1 >= boundaries.size()) continue;
            if (boundaries[kv.first] >= range.first && boundaries[kv.first + 1] <= range.second) total += kv.second;
        }
        return total;
    };

    std::map<long long, long long> totals = bucket_counts(group_df);
    std::map<long long, long long> favourable;
    if (group_fav_count > py::int_(0)) favourable = bucket_counts(group_fav_df);
    for (size_t i = 0; i < values.size(); ++i) {
        long long row_count = in_range(totals, ranges[i]);
        if (row_count <= 0) continue;
        records.append(count_record(values[i], py::int_(in_range(favourable, ranges[i])), py::int_(row_count),
                                    group_count));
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
