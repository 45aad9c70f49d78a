// CategoricalDistributionConstraint: which categories a column took in the
// training data and how often; a payload row whose category was never seen is
// a violation.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <vector>

#include "vt/classes.hpp"
#include "vt/payload.hpp"
#include "vt/pyutil.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace {

constexpr const char *kFrequencies = "frequency_distribution";

// Nullable extension columns (Int64, boolean, string, category) are matched
// through their Python objects, which hold the same text forms as astype(str).
py::object matchable(const py::object &series, const py::object &np_dtype, const py::object &object_type) {
    if (py::isinstance(series.attr("dtype"), np_dtype)) return series;
    return series.attr("astype")(object_type);
}

// Violation flags of the payload values: true where no stored key has the
// value's text. Exact str values of an object column are their own text and are
// looked up in a dict of the key texts (their hash is cached); every other value
// goes through the KeyMatcher, which also applies the integer-key rule.
std::vector<char> violations(const py::object &frequencies, py::object values, const py::object &np_dtype,
                             const py::object &object_type) {
    vt::KeyMatcher matcher(frequencies.attr("keys")());
    values = matchable(values, np_dtype, object_type);
    if (vt::str(values.attr("dtype").attr("kind")) != "O") {
        std::vector<long> matched = matcher.match(values);
        std::vector<char> flags(matched.size());
        for (size_t i = 0; i < matched.size(); ++i) flags[i] = matched[i] < 0;
        return flags;
    }

    py::dict texts;
    for (py::handle key : frequencies) texts[py::str(key)] = py::none();
    py::array objects = py::module_::import("numpy").attr("ascontiguousarray")(
        values.attr("to_numpy")("dtype"_a = object_type));
    auto *const *data = static_cast<PyObject *const *>(objects.data());
    py::ssize_t n = objects.shape(0);
    std::vector<char> flags(static_cast<size_t>(n));
    std::vector<py::ssize_t> others;
    for (py::ssize_t i = 0; i < n; ++i) {
        if (!PyUnicode_CheckExact(data[i])) {
            others.push_back(i);
            continue;
        }
        int found = PyDict_Contains(texts.ptr(), data[i]);
        if (found < 0) throw py::error_already_set();
        flags[i] = !found;
    }
    if (!others.empty()) {
        py::list rest;
        for (py::ssize_t i : others) rest.append(py::handle(data[i]));
        std::vector<long> matched =
            matcher.match(py::module_::import("pandas").attr("Series")(rest, "dtype"_a = object_type));
        for (size_t k = 0; k < others.size(); ++k) flags[others[k]] = matched[k] < 0;
    }
    return flags;
}

}  // namespace

PYBIND11_MODULE(vistarel, m) {
    py::module_::import("pandas");
    vt::import_attr("velk_tarpo_utils.drift.batch.constraints.column", "DataColumn");
    py::object base = vt::import_attr("velk_tarpo_utils.drift.batch.constraints.ombrelo", "DataConstraint");
    py::object kind_enum = vt::import_attr("velk_tarpo_utils.drift.batch.util.constants", "ConstraintKind");
    py::object name_enum = vt::import_attr("velk_tarpo_utils.drift.batch.util.constants", "ConstraintName");
    py::object get_processed_key =
        vt::import_attr("velk_tarpo_utils.drift.batch.util.constraint_utils", "get_processed_key");
    py::object np_dtype = vt::import_attr("numpy", "dtype");
    py::object object_type = vt::import_attr("builtins", "object");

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
                py::dict frequencies;
                for (py::handle item : column.attr("value_counts").attr("items")()) {
                    py::object pair = py::reinterpret_borrow<py::object>(item);
                    frequencies[get_processed_key(pair[py::int_(0)])] = pair[py::int_(1)];
                }
                self.attr("content")[kFrequencies] = frequencies;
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
        [np_dtype, object_type](py::object self, py::object payload, py::object result_df) {
            py::object frequencies = self.attr("content")[kFrequencies];
            py::object column_name = self.attr("columns")[py::int_(0)];
            py::object values = payload[column_name];

            std::vector<char> flags = violations(frequencies, values, np_dtype, object_type);
            py::object index = payload.attr("index");
            py::object result_index = result_df.attr("index");
            py::object series = vt::bool_series(flags, index);
            if (!vt::truthy(index.attr("equals")(result_index)))
                series = series.attr("reindex")(result_index, "fill_value"_a = true);
            result_df[self.attr("id")] = series;
        },
        "self"_a, "payload"_a, "result_df"_a);

    cls.def(
        "to_json",
        [](py::object self) {
            py::dict out;
            out["name"] = self.attr("name").attr("value");
            out["id"] = self.attr("id");
            out["kind"] = self.attr("kind").attr("value");
            out["columns"] = self.attr("columns");
            out["content"] = self.attr("content");
            return out;
        },
        "self"_a);

    cls.def(
        "from_json", [base](py::object self, py::object json_obj) { base.attr("from_json")(self, json_obj); },
        "self"_a, "json_obj"_a);

    cls.finish();
}
