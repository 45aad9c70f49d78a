/*
 * Helpers that bind optional imports into a module, look up module names with Python's NameError,
 * read a Spark frame's dtypes as a map, and time with a millisecond clock.
 */
#include "vt/spark_frames.hpp"

#include <string>

namespace vt {

void import_guarded(py::module_ &target, const std::vector<GuardedImport> &imports) {
    for (const GuardedImport &item : imports) {
        py::object value;
        try {
            py::object module = py::module_::import(item.module);
            // A null name binds the module itself.
            value = item.name ? module.attr(item.name) : module;
        } catch (py::error_already_set &e) {
            // On the first ImportError the loop stops: aliases bound before stay, later imports
            // are skipped silently.
            if (e.matches(PyExc_ImportError)) return;
            throw;
        }
        target.attr(item.alias) = value;
    }
}

py::object bound_name(const py::module_ &module, const char *name) {
    if (!py::hasattr(module, name)) {
        // The error set here is what the thrown error_already_set carries.
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return module.attr(name);
}

py::dict spark_dtypes(const py::object &df) {
    return py::dict(df.attr("dtypes"));
}

bool is_categorical_spark_type(const py::handle &type_name) {
    if (!PyUnicode_Check(type_name.ptr())) return false;
    std::string name = type_name.cast<std::string>();
    return name == "string" || name == "boolean";
}

py::object py_round(const py::handle &value, int ndigits) {
    return py::module_::import("builtins").attr("round")(value, ndigits);
}

py::object elapsed_seconds(const py::object &date_util, const py::object &start) {
    py::object now = date_util.attr("current_milli_time")();
    // Python's true division: 1500 elapsed milliseconds give 1.5, not 1.
    return (now - start) / py::int_(1000);
}

}  // namespace vt
