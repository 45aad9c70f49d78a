// NumericDistributionConstraint: the fitted distribution of one numeric column,
// and the check that marks payload rows whose value falls outside it.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "vt/classes.hpp"
#include "vt/constraints.hpp"
#include "vt/pyutil.hpp"
#include "vt/service_checks.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace {

using Deps = vt::ModuleNames;

// A constraint that holds a learned fit keeps it, with the column it was learned
// from, when a new learning finds no fit: columns and fit change only together.
void learn(const Deps &d, py::object self, py::object column, py::object training_data) {
    py::object name = column.attr("name");
    bool learned = vt::truthy(self.attr("constraint_learned"));
    auto set_columns = [&]() {
        py::list columns;
        columns.append(name);
        self.attr("columns") = columns;
    };
    if (!learned) set_columns();
    py::object values = training_data[name].attr("dropna")();
    if (py::len(values) == 0) return;
    values = d.get("remove_outliers")(values, column.attr("percentiles"));
    py::object distribution = d.get("get_best_distribution")(values);
    if (distribution.is_none()) {
        if (!learned) self.attr("distribution") = distribution;
        return;
    }
    if (learned) set_columns();
    self.attr("distribution") = distribution;
    self.attr("content")["distribution"] = distribution;
    self.attr("constraint_learned") = true;
}

py::object check(const Deps &d, py::object self, py::object payload, py::object result_df) {
    py::list columns(self.attr("columns"));
    if (columns.empty()) throw py::index_error("the constraint has no column: learn or restore it first");
    py::object description = self.attr("content").attr("get")("distribution");
    vt::RowValues values(vt::frame_column(payload, columns[0], "payload"));
    std::vector<size_t> rows(values.size());
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = i;
    // outlier rows are taken by position: duplicate index labels lose nothing
    std::vector<size_t> outliers = vt::flagged_positions(d.get("is_distribution_outlier"), values, rows, description);
    if (outliers.empty()) return py::dict();
    vt::mark_by_scoring_id(payload, outliers, result_df, self.attr("id"));
    return self.attr("get_violation_info")("ZEVDD9002E", self.attr("columns"));
}

// the service constraint map has the form of the batch one
py::dict to_json(py::object self) { return vt::batch_constraint_map(self, self.attr("columns")); }

}  // namespace

PYBIND11_MODULE(pemzarel, m) {
    py::module_::import("pandas");
    vt::bind_service_names(m);
    Deps d{m};

    vt::ClassBuilder cls = vt::service_kind_class(
        m, "NumericDistributionConstraint", "Fitted distribution of one numeric column.", "PEMZAREL",
        "SINGLE_COLUMN", [](py::object self) { self.attr("distribution") = py::dict(); });
    cls.def(
        "learn_constraints",
        [d](py::object self, py::object column, py::object training_data) { learn(d, self, column, training_data); },
        "self"_a, "column"_a, "training_data"_a);
    vt::def_kind_check(cls, m, &check);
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
