// CategoricalDistributionConstraint: which categories a column took in the
// training data and how often; a payload row whose category was never seen is
// a violation.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <vector>

#include "vt/classes.hpp"
#include "vt/constraints.hpp"
#include "vt/mapcheck.hpp"
#include "vt/payload.hpp"
#include "vt/pyutil.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace {

constexpr const char *kFrequencies = "frequency_distribution";

}  // namespace

PYBIND11_MODULE(vistarel, m) {
    py::module_::import("pandas");
    vt::import_attr("velk_tarpo_utils.drift.batch.constraints.column", "DataColumn");
    py::object base = vt::import_attr("velk_tarpo_utils.drift.batch.constraints.ombrelo", "DataConstraint");
    py::object kind_enum = vt::import_attr("velk_tarpo_utils.drift.batch.util.constants", "ConstraintKind");
    py::object name_enum = vt::import_attr("velk_tarpo_utils.drift.batch.util.constants", "ConstraintName");
    py::object get_processed_key =
        vt::import_attr("velk_tarpo_utils.drift.batch.util.constraint_utils", "get_processed_key");

    vt::ClassBuilder cls(m, "CategoricalDistributionConstraint", py::make_tuple(base));

    cls.def_init(
        [base, name_enum, kind_enum](py::object self) {
            base.attr("__init__")(self, name_enum.attr("VISTAREL"), kind_enum.attr("SINGLE_COLUMN"));
        },
        "self"_a);

    // The training frame is accepted and not read: the categories come from the
    // column description's value counts.
    cls.def(
        "learn_constraints",
        [get_processed_key](py::object self, py::object column, py::object /*training_data*/) {
            py::list columns;
            columns.append(column.attr("name"));
            self.attr("columns") = columns;
            self.attr("generate_id")();
            // The constraint counts as learned only once its frequency map is in place.
            try {
                self.attr("content")[kFrequencies] =
                    vt::frequency_distribution(column.attr("value_counts"), get_processed_key);
            } catch (...) {
                self.attr("constraint_learned") = false;
                throw;
            }
            self.attr("constraint_learned") = true;
        },
        "self"_a, "column"_a, "training_data"_a = py::none());

    // Flags the payload rows whose category text is not a stored key. The result
    // column is replaced: rows of result_df without a payload row end up true.
    cls.def(
        "_check_violations",
        [](py::object self, py::object payload, py::object result_df) {
            vt::check_frames(payload, result_df);
            py::object frequencies = self.attr("content")[kFrequencies];
            py::object id = self.attr("id");
            py::object values = vt::payload_column(payload, vt::column_names(self.attr("columns"), 1, id)[0]);

            // true where no stored key has the value's text
            py::array_t<bool> flags = vt::KeyMatcher(frequencies.attr("keys")()).unmatched(values);
            vt::set_flags(result_df, self.attr("id"), flags, payload.attr("index"), true);
        },
        "self"_a, "payload"_a, "result_df"_a);

    cls.def(
        "to_json",
        [](py::object self) { return vt::batch_constraint_map(self, self.attr("columns")); },
        "self"_a);

    cls.def(
        "from_json",
        [base](py::object self, py::object json_obj) {
            // "frequency_distribution": a map from category key to row count.
            vt::MapCheck m(json_obj, 1);
            for (auto kv : m.dict("content.frequency_distribution", m.required(kFrequencies))) {
                m.label("content.frequency_distribution", kv.first);
                m.count("content.frequency_distribution", kv.second);
            }
            base.attr("from_json")(self, json_obj);
        },
        "self"_a, "json_obj"_a);

    cls.finish();
}
