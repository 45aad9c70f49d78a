// NumericDistributionConstraint: the fitted distribution of one numeric column,
// and the check that marks payload rows whose value falls outside it.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "vt/classes.hpp"
#include "vt/service_checks.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace {

const char *const PKG = "service.core.constraints";

struct Deps {
    py::object DataConstraint, ConstraintKind, ConstraintName;
    py::object get_best_distribution, is_distribution_outlier, remove_outliers;
};

std::string sub(const char *module) { return std::string(PKG) + "." + module; }

void learn(const Deps &d, py::object self, py::object column, py::object training_data) {
    py::object name = column.attr("name");
    py::list columns;
    columns.append(name);
    self.attr("columns") = columns;
    py::object values = training_data[name].attr("dropna")();
    if (py::len(values) == 0) return;
    values = d.remove_outliers(values, column.attr("percentiles"));
    py::object distribution = d.get_best_distribution(values);
    self.attr("distribution") = distribution;
    if (distribution.is_none()) return;
    self.attr("content")["distribution"] = distribution;
    self.attr("constraint_learned") = true;
}

py::object check(const Deps &d, py::object self, py::object payload, py::object result_df) {
    py::list columns(self.attr("columns"));
    if (columns.empty()) throw py::index_error("the constraint has no column: learn or restore it first");
    py::object description = self.attr("content").attr("get")("distribution");
    vt::RowValues values(payload[columns[0]]);
    std::vector<size_t> rows(values.size());
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = i;
    // outlier rows are taken by position: duplicate index labels lose nothing
    std::vector<size_t> outliers = vt::flagged_positions(d.is_distribution_outlier, values, rows, description);
    if (outliers.empty()) return py::dict();
    vt::mark_by_scoring_id(payload, outliers, result_df, self.attr("id"));
    return self.attr("get_violation_info")("ZEVDD9002E", self.attr("columns"));
}

py::dict to_json(py::object self) {
    py::dict out;
    out["name"] = self.attr("name").attr("value");
    out["id"] = self.attr("id");
    out["kind"] = self.attr("kind").attr("value");
    out["columns"] = self.attr("columns");
    out["content"] = self.attr("content");
    return out;
}

}  // namespace

PYBIND11_MODULE(pemzarel, m) {
    py::module_::import("pandas");
    vt::import_attr(sub("column").c_str(), "DataColumn");
    Deps d;
    d.DataConstraint = vt::import_attr(sub("ombrelo").c_str(), "DataConstraint");
    d.ConstraintKind = vt::import_attr(sub("constants").c_str(), "ConstraintKind");
    d.ConstraintName = vt::import_attr(sub("constants").c_str(), "ConstraintName");
    d.get_best_distribution = vt::import_attr(sub("util").c_str(), "get_best_distribution");
    d.is_distribution_outlier = vt::import_attr(sub("util").c_str(), "is_distribution_outlier");
    d.remove_outliers = vt::import_attr(sub("util").c_str(), "remove_outliers");

    vt::ClassBuilder cls(m, "NumericDistributionConstraint", py::make_tuple(d.DataConstraint),
                         "Fitted distribution of one numeric column.");
    cls.def_init(
        [d](py::object self) {
            d.DataConstraint.attr("__init__")(self, d.ConstraintName.attr("PEMZAREL"),
                                              d.ConstraintKind.attr("SINGLE_COLUMN"));
            self.attr("distribution") = py::dict();
        },
        "self"_a);
    cls.def(
        "learn_constraints",
        [d](py::object self, py::object column, py::object training_data) { learn(d, self, column, training_data); },
        "self"_a, "column"_a, "training_data"_a);
    cls.def(
        "_check_violations",
        [d](py::object self, py::object payload, py::object result_df) { return check(d, self, payload, result_df); },
        "self"_a, "payload"_a, "result_df"_a);
    cls.def("to_json", &to_json, "self"_a);
    cls.def(
        "from_json",
        [d](py::object self, py::object json_obj) {
            d.DataConstraint.attr("from_json")(self, json_obj);
            self.attr("distribution") = self.attr("content").attr("get")("distribution");
        },
        "self"_a, "json_obj"_a);
    cls.finish();
}
