/*
 * Turns constraint objects and pandas results into plain JSON-ready values and Spark column
 * references.
 */
#include "vt/constraints.hpp"
#include "vt/docs.hpp"

namespace vt {

py::dict batch_constraint_map(const py::object &self, const py::object &columns) {
    py::dict out;
    // name and kind are stored through their value attribute; id and content are stored as they
    // are.
    out["name"] = self.attr("name").attr("value");
    out["id"] = self.attr("id");
    out["kind"] = self.attr("kind").attr("value");
    out["columns"] = columns;
    out["content"] = self.attr("content");
    return out;
}

py::dict frequency_distribution(const py::object &value_counts, const py::object &get_processed_key) {
    py::dict out;
    py::dict counts = value_counts.attr("to_dict")();
    // Each key passes through get_processed_key; two keys that process to the same result keep the
    // count of the later one.
    for (auto kv : counts) out[get_processed_key(kv.first)] = kv.second;
    return out;
}

py::object json_label(const py::handle &value) {
    py::object v = plain_scalar(value);
    PyObject *p = v.ptr();
    // bool is tested apart since it is no exact int; numpy scalars were already unpacked, and any
    // other value, a pandas Timestamp for one, becomes its str().
    if (p == Py_None || PyBool_Check(p) || PyLong_CheckExact(p) || PyFloat_CheckExact(p) || PyUnicode_CheckExact(p))
        return v;
    return py::str(v);
}

py::object spark_col(const py::handle &name) {
    // Backticks inside the name are doubled and the whole is wrapped in backticks, so "a.b"
    // reaches Spark as the literal column `a.b` rather than a nested field.
    py::str quoted = py::str("`{}`").attr("format")(py::str(name).attr("replace")("`", "``"));
    return py::module_::import("pyspark.sql.functions").attr("col")(quoted);
}

}  // namespace vt
