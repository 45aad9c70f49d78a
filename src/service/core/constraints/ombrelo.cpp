// Service DataConstraint: the base of the service-side constraint kinds, with
// the reading half of the constraint map, payload preparation, the public check
// entry and the coded violation messages.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstring>
#include <string>
#include <vector>

#include "vt/classes.hpp"
#include "vt/mapcheck.hpp"
#include "vt/pyutil.hpp"
#include "vt/service_checks.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace {

// Dotted module path from which the module init imports ConstraintKind (and ConstraintName), so a
// missing constants module makes importing this extension fail at load time rather than at first
// use.
const char *const CONSTANTS = "service.core.constraints.constants";

// One coded violation message; text carries str.format placeholders {0} and {1} that
// get_violation_info fills from its parameters list.
struct Message {
    const char *code;
    const char *text;
};

// Looked up by code through message_table, so entry order carries no meaning; if two entries
// shared a code, the later text would win because the dict assignment overwrites.
const Message MESSAGES[] = {
    {"ZEVDD9001E", "The values of the {0} and {1} features rarely occur together."},
    {"ZEVDD9002E", "The {0} feature value falls outside of the training data distribution."},
    {"ZEVDD9003E", "The {0} feature values are typically between the range of {1}."},
    {"ZEVDD9004E", "For the {0} feature the value of {1} feature falls outside of the training data distribution."},
    {"ZEVDD9005E", "For the {0} feature the value of the {1} feature is outside of its typical value ranges."},
    {"ZEVDD9006E", "The {0} feature value is unexpected."},
    {"ZEVDD9007E",
     "The {0} and {1} feature values are causing a drop in accuracy. The {0} feature has a large impact on "
     "drift. The {1} feature has some impact on drift. The feature values are similar to those in the training "
     "data, but the model is known to provide incorrect predictions for similar transactions in the training "
     "data."},
    {"ZEVDD9008E",
     "Review the {0} and {1} feature values to determine why the model may be providing incorrect predictions. "
     "Supplement the training data with similar records with corrected predictions and retrain the model."},
    {"ZEVDD9009E",
     "The {0} and {1} feature values are unexpected compared to the training data. The feature values exhibit "
     "the following inconsistencies."},
    {"ZEVDD9010E",
     "These transactions are not causing drift so no action may be needed. Review the {0} and {1} features to "
     "determine why their values are not consistent with the training data. If a value is unexpected, a data "
     "entry or data processing problem may exist or the type of data the model is processing may be slowly "
     "changing."},
};

// The code -> text table, built anew on every call.
py::dict message_table() {
    py::dict table;
    // Keys and values become Python str objects so that code arriving from Python as str matches
    // them with table.contains and table[code].
    for (const Message &m : MESSAGES) table[py::str(m.code)] = py::str(m.text);
    return table;
}

// Sets NotImplementedError with no message and throws error_already_set, so pybind11 hands that
// exact exception back to Python; it is the body of every method a constraint kind has to
// override.
[[noreturn]] void not_implemented() {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
}

// The C-level tp_name of the value's type, used only to name the wrong type in TypeError messages
// (a plain list reports "list").
std::string type_name(const py::handle &value) { return Py_TYPE(value.ptr())->tp_name; }

// Builds {self.id: {name, code, parameters, columns, message}}, keyed by the constraint's id. For
// example, code "ZEVDD9002E" with parameters ["age"] gives the message "The age feature value
// falls outside of the training data distribution.".
py::dict get_violation_info(py::object self, py::object code, py::object parameters) {
    // None passes both type checks here; a None code is refused just below as an unknown code
    // rather than as a wrong type.
    if (!code.is_none() && !py::isinstance<py::str>(code))
        throw py::type_error("code must be of type str, got " + type_name(code));
    if (!parameters.is_none() && !py::isinstance<py::list>(parameters))
        throw py::type_error("parameters must be of type list, got " + type_name(parameters));
    // The table is rebuilt on each call, so a code is accepted only if it appears in MESSAGES.
    py::dict table = message_table();
    if (code.is_none() || !table.contains(code))
        throw py::value_error(vt::format("Unknown violation message code: {}", vt::short_repr(code)).cast<std::string>());
    py::dict entry;
    // self.name must be an object with a value attribute, such as an enum member; the
    // constructor's default name None has none and raises AttributeError here.
    entry["name"] = self.attr("name").attr("value");
    entry["code"] = code;
    // copies: the information must not change with the constraint or the caller's list
    entry["parameters"] = parameters.is_none() ? parameters : py::object(py::list(parameters));
    entry["columns"] = py::list(self.attr("columns"));
    // str.format fills every "{0}" and "{1}"; missing parameters raise IndexError
    entry["message"] = table[code].attr("format")(*parameters);
    py::dict info;
    // The id must be hashable because it becomes the outer dict's key; constructed and restored
    // constraints both hold it as a str.
    info[self.attr("id")] = entry;
    return info;
}

// Reads the whole map before changing anything: a malformed map raises naming
// the key and leaves the constraint as it was.
void from_json(py::object kind_enum, py::object self, py::object json_obj) {
    if (!py::isinstance<py::dict>(json_obj))
        throw py::type_error("json_obj must be a constraint map (dict), got " + type_name(json_obj));
    py::dict map = json_obj;
    // map.get returns None for a missing key, and None fails the str check, so a missing "id" and
    // a wrongly typed "id" raise the same ValueError.
    py::object id = map.attr("get")("id");
    if (!py::isinstance<py::str>(id))
        throw py::value_error(vt::format("Constraint map key \"id\" must be a text, got {}", vt::short_repr(id)).cast<std::string>());
    py::object kind_value = map.attr("get")("kind");
    py::object kind;
    try {
        // Calling the enum looks up a member by value, so the map has to hold the kind's value,
        // not its name; a missing key passes None.
        kind = kind_enum(kind_value);
    } catch (py::error_already_set &e) {
        // Only the enum's ValueError for an unknown value is reworded; any other error from the
        // lookup propagates unchanged.
        if (!e.matches(PyExc_ValueError)) throw;
        throw py::value_error(
            vt::format("Constraint map key \"kind\" holds {}, which is no constraint kind", vt::short_repr(kind_value))
                .cast<std::string>());
    }
    py::object columns = map.attr("get")("columns");
    // Only a real list passes; a tuple of column names is refused.
    if (!py::isinstance<py::list>(columns))
        throw py::value_error(
            vt::format("Constraint map key \"columns\" must be a list, got {}", vt::short_repr(columns)).cast<std::string>());
    py::object content = map.attr("get")("content");
    if (!py::isinstance<py::dict>(content))
        throw py::value_error(
            vt::format("Constraint map key \"content\" must be a map, got {}", vt::short_repr(content)).cast<std::string>());
    // The four attributes are assigned only after every check has passed. They hold the map's own
    // objects rather than copies, so later changes to the map's columns list or content dict show
    // up in the constraint.
    self.attr("id") = id;
    self.attr("kind") = kind;
    self.attr("columns") = columns;
    self.attr("content") = content;
    // Restoring from a map counts as learned, exactly as learn_constraints does.
    self.attr("constraint_learned") = true;
}

// A new frame of the payload rows with a value in every constrained column (what
// payload.dropna(subset=columns) gives), with the missing values found natively.
// When no row goes, the new frame shares the payload's data.
py::object preprocess(py::object self, py::object payload) {
    py::list columns(self.attr("columns"));
    // With no constrained column nothing can be dropped; a shallow copy still returns a new frame
    // object, as the filtering path does.
    if (columns.empty()) return payload.attr("copy")("deep"_a = false);
    py::object series_type = py::module_::import("pandas").attr("Series");
    // One flag per payload row, starting at 1 (keep); the flags are indexed by position, not by
    // index label.
    std::vector<char> keep(static_cast<size_t>(py::len(payload)), 1);
    for (py::handle name : columns) {
        py::object column = payload[name];
        // a label held by several columns: pandas decides
        if (!py::isinstance(column, series_type)) return payload.attr("dropna")("subset"_a = columns);
        vt::clear_missing(column, keep);
    }
    // Counts the rows still flagged. When every row is flagged, no row is missing a value and a
    // shallow copy stands in for the filtered frame; with flags 1,0,1,1,1, kept is 4 and the mask
    // below selects four rows.
    size_t kept = 0;
    for (char k : keep) kept += k != 0;
    if (kept == keep.size()) return payload.attr("copy")("deep"_a = false);
    // A NumPy boolean array makes payload[mask] select rows by position, so duplicate index labels
    // in the payload select correctly; the kept rows retain their original index labels.
    py::array_t<bool> mask(static_cast<py::ssize_t>(keep.size()));
    bool *m = mask.mutable_data();
    for (size_t i = 0; i < keep.size(); ++i) m[i] = keep[i] != 0;
    return payload[mask];
}

}  // namespace

PYBIND11_MODULE(ombrelo, m) {
    // Imported at load, so this extension fails to import when pandas is missing rather than
    // failing at the first check.
    py::module_::import("pandas");
    py::object kind_enum = vt::import_attr(CONSTANTS, "ConstraintKind");
    vt::import_attr(CONSTANTS, "ConstraintName");
    // Captured by the constructor so that each new constraint receives a fresh random id.
    py::object uuid4 = vt::import_attr("uuid", "uuid4");

    vt::ClassBuilder cls(m, "DataConstraint", py::tuple(),
                         "Base of the service constraint kinds: identity, constraint map, payload "
                         "preparation, checks and coded violation messages.");
    // name and kind default to None; the id is a new uuid4 text for each instance, and
    // constraint_learned stays false until learn_constraints or from_json sets it.
    cls.def_init(
        [uuid4](py::object self, py::object name, py::object kind) {
            self.attr("name") = name;
            self.attr("id") = py::str(uuid4());
            self.attr("kind") = kind;
            self.attr("columns") = py::list();
            self.attr("content") = py::dict();
            self.attr("constraint_learned") = false;
        },
        "self"_a, "name"_a = py::none(), "kind"_a = py::none());
    // Calling the base implementation raises NotImplementedError; each constraint kind binds its
    // own version.
    cls.def("learn_constraints", [](py::object) { not_implemented(); }, "self"_a);
    cls.def("to_json", [](py::object) -> py::object { not_implemented(); }, "self"_a);
    // Registered under the mangled name that `self.__preprocess` takes inside a class body named
    // DataConstraint; check_violations calls it by this name, so a kind that defines the same
    // attribute replaces the preparation.
    cls.def("_DataConstraint__preprocess", &preprocess, "self"_a, "payload"_a);
    cls.def("_check_violations", [](py::object, py::object, py::object) -> py::object { not_implemented(); },
            "self"_a, "payload"_a, "result_df"_a);
    cls.def(
        "check_violations",
        [](py::object self, py::object payload, py::object result_df) -> py::object {
            // The type is checked before preparation, so anything other than a DataFrame (or a
            // subclass) never reaches the kind's check.
            if (!py::isinstance(payload, py::module_::import("pandas").attr("DataFrame")))
                throw py::type_error("payload must be a pandas DataFrame, got " + type_name(payload));
            py::object prepared = self.attr("_DataConstraint__preprocess")(payload);
            // When preparation leaves no rows, the result is an empty dict and _check_violations
            // is not called, so kinds never receive an empty frame.
            if (py::len(prepared) == 0) return py::dict();
            // The kind receives the prepared frame, not the original payload; its return value is
            // passed through unchanged.
            return self.attr("_check_violations")(prepared, result_df);
        },
        "self"_a, "payload"_a, "result_df"_a);
    // Wraps from_json so that it carries the ConstraintKind enum imported at load time.
    cls.def(
        "from_json", [kind_enum](py::object self, py::object json_obj) { from_json(kind_enum, self, json_obj); },
        "self"_a, "json_obj"_a);
    cls.def("get_violation_info", &get_violation_info, "self"_a, "code"_a, "parameters"_a);
    cls.finish();
}
