// CategoricalNumericRangeConstraint: for each frequent category of a source
// column, the value ranges a continuous numeric target column occupies, and the
// payload check that flags rows of a stored category whose target value lies
// outside every (widened) range of that category.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "vt/classes.hpp"
#include "vt/constraints.hpp"
#include "vt/docs.hpp"
#include "vt/mapcheck.hpp"
#include "vt/payload.hpp"
#include "vt/pyutil.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace {

const char *const CONSTRAINTS = "velk_tarpo_utils.drift.batch.constraints";
const char *const UTILS = "velk_tarpo_utils.drift.batch.util.constraint_utils";
const char *const CONSTANTS = "velk_tarpo_utils.drift.batch.util.constants";

// Share of the source column's rows from which a category counts as frequent.
constexpr double FREQUENT_SHARE = 0.02;
const char *const ROW_COUNT = "__vt_row_count";

struct Deps {
    py::object DataConstraint, ConstraintKind, ConstraintName;
    py::object get_limits_with_buffer, get_processed_key;
    py::object Range, merge_ranges;
};

void learn(const Deps &d, py::object self, py::object source, py::object target, py::object training_data) {
    py::object source_name = source.attr("name"), target_name = target.attr("name");
    self.attr("source_column") = source_name;
    self.attr("target_column") = target_name;
    self.attr("columns") = py::list(py::make_tuple(source_name, target_name));
    self.attr("generate_id")();
    py::object content = self.attr("content");
    content["source_column"] = source_name;
    content["target_column"] = target_name;

    double min_rows = FREQUENT_SHARE * py::float_(source.attr("count")).cast<double>();
    py::object threshold = py::float_(min_rows);
    py::list frequent;
    py::object value_counts = source.attr("value_counts");
    for (py::handle item : value_counts.attr("items")()) {
        py::object n = item[py::int_(1)];
        if (n >= threshold) frequent.append(vt::plain_scalar(item[py::int_(0)]));
    }
    if (frequent.empty()) return;

    py::str bucket_col = vt::format("{}_buckets", target_name);
    py::list splits(target.attr("splits"));
    std::vector<py::tuple> bounds;
    for (size_t i = 0; i + 1 < splits.size(); ++i) bounds.push_back(py::make_tuple(splits[i], splits[i + 1]));

    py::object source_col = vt::spark_col(source_name), bucket = vt::spark_col(bucket_col);
    py::object kept = training_data.attr("filter")(source_col.attr("isin")(frequent));
    // the row count gets a reserved name: a source column may itself be called "count"
    py::object functions = py::module_::import("pyspark.sql.functions");
    py::object counted = kept.attr("groupBy")(source_col, bucket)
                             .attr("agg")(functions.attr("count")(functions.attr("lit")(1)).attr("alias")(ROW_COUNT));
    py::object pdf = counted.attr("filter")(bucket.attr("isNotNull")())
                         .attr("sort")(source_col, bucket)
                         .attr("toPandas")();
    py::list categories = pdf[source_name].attr("tolist")();
    py::list index_values = pdf[bucket_col].attr("tolist")();
    py::list count_values = pdf[ROW_COUNT].attr("tolist")();

    struct Row {
        py::object category;
        double index;
        py::object count;
    };
    std::vector<Row> rows;
    for (size_t i = 0; i < categories.size(); ++i)
        rows.push_back({categories[i], py::float_(index_values[i]).cast<double>(), count_values[i]});

    if (vt::truthy(target.attr("is_tails_discarded"))) {
        // Tails: drop the first and last pair of bounds, the rows of the lowest
        // and then of the highest bucket index that occur (all categories
        // together), and shift the remaining indices down by one.
        bounds = bounds.size() >= 2 ? std::vector<py::tuple>(bounds.begin() + 1, bounds.end() - 1)
                                    : std::vector<py::tuple>();
        for (int pass = 0; pass < 2 && !rows.empty(); ++pass) {
            double edge = rows.front().index;
            for (const Row &r : rows) edge = pass == 0 ? std::min(edge, r.index) : std::max(edge, r.index);
            std::vector<Row> left;
            for (Row &r : rows)
                if (r.index != edge) left.push_back(std::move(r));
            rows = std::move(left);
        }
        for (Row &r : rows) r.index -= 1;
    }

    // Rows grouped by category in order of first appearance (the frame is sorted).
    py::dict group_of;  // category -> position in `groups`
    long nan_group = -1;  // NaN categories are one group (NaN equals nothing)
    std::vector<std::pair<py::object, std::vector<py::object>>> groups;
    for (const Row &r : rows) {
        py::object cat = r.category;
        bool is_nan = PyFloat_Check(cat.ptr()) && std::isnan(PyFloat_AsDouble(cat.ptr()));
        size_t g;
        if (is_nan ? nan_group >= 0 : group_of.contains(cat)) {
            g = is_nan ? static_cast<size_t>(nan_group) : group_of[cat].cast<size_t>();
        } else {
            g = groups.size();
            if (is_nan)
                nan_group = static_cast<long>(g);
            else
                group_of[cat] = py::int_(g);
            groups.push_back({cat, {}});
        }
        // A target value that is not a number sits in the bucket one past the
        // last pair of bounds (and, after the tail step, the last real bucket
        // may too): such rows count in no range.
        long long i = static_cast<long long>(r.index);  // truncates toward zero
        if (!(r.index >= 0) || i >= static_cast<long long>(bounds.size())) continue;
        groups[g].second.push_back(
            d.Range("bounds"_a = bounds[static_cast<size_t>(i)], "count"_a = py::int_(r.count)));
    }

    py::dict ranges;
    content["ranges"] = ranges;
    for (auto &group : groups) {
        // A category none of whose rows has a target value in a real bucket gets
        // no key: an empty list would flag every payload row of the category.
        if (group.second.empty()) continue;
        py::list category_ranges;
        for (auto &r : group.second) category_ranges.append(r);
        py::list merged = d.merge_ranges(category_ranges, "is_integer"_a = target.attr("is_integer"), "discard"_a = true);
        py::list maps;
        for (py::handle r : merged) maps.append(r.attr("to_json")());
        ranges[d.get_processed_key(group.first)] = maps;
    }
    self.attr("constraint_learned") = true;
}

void check(const Deps &d, py::object self, py::object payload, py::object result_df) {
    vt::check_frames(payload, result_df);
    py::object id = self.attr("id");
    std::vector<py::str> names = vt::column_names(self.attr("columns"), 2, id);
    py::str source_name = names[0], target_name = names[1];
    py::object ranges = self.attr("content")["ranges"];

    // Everything is read and validated before the result column is written.
    std::vector<std::vector<std::pair<double, double>>> limits;
    bool any_range = false;
    for (py::handle item : ranges.attr("items")()) {
        std::vector<std::pair<double, double>> key_limits;
        for (py::handle range : item[py::int_(1)]) {
            py::tuple lim = py::tuple(d.get_limits_with_buffer(range["min"], range["max"]));
            key_limits.emplace_back(py::float_(lim[0]).cast<double>(), py::float_(lim[1]).cast<double>());
        }
        any_range = any_range || !key_limits.empty();
        limits.push_back(std::move(key_limits));
    }
    py::object source = vt::payload_column(payload, source_name);
    py::object target = vt::payload_column(payload, target_name);
    if (limits.empty()) return;

    // Payload values are compared with the stored keys by text.
    vt::KeyMatcher matcher(ranges.attr("keys")());
    std::vector<long> match = matcher.match(source);
    using ContiguousDoubles = py::array_t<double, py::array::c_style | py::array::forcecast>;
    ContiguousDoubles values = any_range ? ContiguousDoubles(vt::number_values(target, target_name))
                                         : ContiguousDoubles(0);
    // Both columns come from one frame; the loop below relies on equal lengths.
    if (any_range && static_cast<size_t>(values.shape(0)) != match.size())
        throw py::value_error("payload columns differ in length");
    std::vector<char> flags(match.size(), 0);
    {
        py::gil_scoped_release release;
        const double *v = values.data();
        for (size_t i = 0; i < match.size(); ++i) {
            long k = match[i];
            if (k < 0) continue;
            bool inside = false;  // NaN compares false, so lies in no range
            for (const auto &lim : limits[static_cast<size_t>(k)]) inside |= (lim.first <= v[i]) & (v[i] <= lim.second);
            flags[i] = inside ? 0 : 1;
        }
    }
    // Each result row becomes its entry OR its flag.
    py::object index = source.attr("index");
    py::object entry = result_df[id];
    py::object entry_values = vt::aligned_bool_values(result_df, entry, index);
    if (!entry_values.is_none()) {
        auto e = py::array_t<bool>(entry_values).unchecked<1>();
        py::array_t<bool> out(e.shape(0));
        auto o = out.mutable_unchecked<1>();
        for (py::ssize_t i = 0; i < e.shape(0); ++i) o(i) = e(i) || flags[static_cast<size_t>(i)];
        result_df[id] = out;
        return;
    }
    // Rows matched by label through pandas.
    result_df[id] = entry | vt::bool_series(flags, index);
}

// A stored map names both columns in its content and holds "ranges": a map
// from category key to a list of Range maps of finite bounds and row counts.
void check_map(const py::object &json_obj) {
    vt::MapCheck m(json_obj, 2);
    m.text("content.source_column", m.required("source_column"));
    m.text("content.target_column", m.required("target_column"));
    for (auto kv : m.dict("content.ranges", m.required("ranges"))) {
        m.label("content.ranges", kv.first);
        for (py::handle range : m.list("content.ranges", kv.second)) {
            py::dict r = m.dict("content.ranges", range);
            for (const char *bound : {"min", "max"}) {
                if (!r.contains(bound))
                    m.fail(PyExc_KeyError, "content.ranges", vt::format("holds a range without \"{}\"", bound));
                m.number("content.ranges", r[bound]);
            }
            if (r.contains("count")) m.count("content.ranges", r["count"]);
        }
    }
}

// "columns" is written from the two name attributes, not the `columns` member.
py::dict to_json(py::object self) {
    py::list columns;
    columns.append(self.attr("source_column"));
    columns.append(self.attr("target_column"));
    return vt::batch_constraint_map(self, columns);
}

}  // namespace

PYBIND11_MODULE(sarvenko, m) {
    py::module_::import("pandas");
    vt::import_attr((std::string(CONSTRAINTS) + ".column").c_str(), "DataColumn");

    Deps d;
    d.DataConstraint = vt::import_attr((std::string(CONSTRAINTS) + ".ombrelo").c_str(), "DataConstraint");
    d.ConstraintKind = vt::import_attr(CONSTANTS, "ConstraintKind");
    d.ConstraintName = vt::import_attr(CONSTANTS, "ConstraintName");
    d.get_limits_with_buffer = vt::import_attr(UTILS, "get_limits_with_buffer");
    d.get_processed_key = vt::import_attr(UTILS, "get_processed_key");
    d.Range = vt::import_attr((std::string(CONSTRAINTS) + ".halvrin").c_str(), "Range");
    d.merge_ranges = vt::import_attr((std::string(CONSTRAINTS) + ".halvrin").c_str(), "merge_ranges");

    vt::ClassBuilder cls(m, "CategoricalNumericRangeConstraint", py::make_tuple(d.DataConstraint));
    cls.def_init(
        [d](py::object self) {
            d.DataConstraint.attr("__init__")(self, d.ConstraintName.attr("CAT_NUM_RANGE_CONSTRAINT"),
                                              d.ConstraintKind.attr("TWO_COLUMN"));
            self.attr("source_column") = py::none();
            self.attr("target_column") = py::none();
            self.attr("content") = py::dict();
        },
        "self"_a);
    cls.def(
        "learn_constraints",
        [d](py::object self, py::object source_column, py::object target_column, py::object training_data,
            py::object /*total_rows*/) { learn(d, self, source_column, target_column, training_data); },
        "self"_a, "source_column"_a, "target_column"_a, "training_data"_a, "total_rows"_a);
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
            py::object content = self.attr("content");
            self.attr("source_column") = content.attr("get")("source_column");
            self.attr("target_column") = content.attr("get")("target_column");
        },
        "self"_a, "json_obj"_a);
    cls.finish();
}
