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

// The module's names are looked up when used, as a Python module's globals are.
struct Deps {
    py::module_ m;
    py::object get(const char *name) const { return m.attr(name); }
};

std::string sub(const char *module) { return std::string(PKG) + "." + module; }

void learn(const Deps &d, py::object self, py::object column, py::object training_data) {
    py::object name = column.attr("name");
    py::list columns;
    columns.append(name);
    self.attr("columns") = columns;
    py::object values = training_data[name].attr("dropna")();
    if (py::len(values) == 0) return;
    values = d.get("remove_outliers")(values, column.attr("percentiles"));
    py::object distribution = d.get("get_best_distribution")(values);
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
    std::vector<size_t> outliers = vt::flagged_positions(d.get("is_distribution_outlier"), values, rows, description);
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
    m.attr("DataColumn") = vt::import_attr(sub("column").c_str(), "DataColumn");
    const char *names[][2] = {{"ombrelo", "DataConstraint"},
                              {"constants", "ConstraintKind"},
                              {"constants", "ConstraintName"},
                              {"util", "get_best_distribution"},
                              {"util", "is_distribution_outlier"},
                              {"util", "remove_outliers"}};
    for (auto &n : names) m.attr(n[1]) = vt::import_attr(sub(n[0]).c_str(), n[1]);
    Deps d{m};

    vt::ClassBuilder cls(m, "NumericDistributionConstraint", py::make_tuple(m.attr("DataConstraint")),
                         "Fitted distribution of one numeric column.");
    cls.def_init(
        [d](py::object self) {
            d.get("DataConstraint").attr("__init__")(self, d.get("ConstraintName").attr("PEMZAREL"),
                                              d.get("ConstraintKind").attr("SINGLE_COLUMN"));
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
            d.get("DataConstraint").attr("from_json")(self, json_obj);
            self.attr("distribution") = self.attr("content").attr("get")("distribution");
        },
        "self"_a, "json_obj"_a);
    cls.finish();
}
