// Helpers of the modules that work on Spark data frames from C++.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>
#include <vector>

namespace vt {

namespace py = pybind11;

// Imports each (module, name) in order and binds it in `target` under the given
// name; a name of nullptr binds the module itself. The first ImportError ends the
// imports silently (the rest stay unbound); any other error propagates.
struct GuardedImport {
    const char *module;
    const char *name;   // attribute of the module, or nullptr for the module itself
    const char *alias;  // name bound in `target`
};
void import_guarded(py::module_ &target, const std::vector<GuardedImport> &imports);

// The attribute `name` of `module`, or NameError "name '<name>' is not defined"
// when it was never bound (a guarded import that did not happen).
py::object bound_name(const py::module_ &module, const char *name);

// A loaded module and its logger, kept for the interpreter's lifetime.
struct LoadedModule {
    py::module_ mod;
    py::object logger;
    // A name bound when the module loaded, looked up when used.
    py::object bound(const char *name) const { return bound_name(mod, name); }
};

// {column name: Spark type name} from the frame's dtypes.
py::dict spark_dtypes(const py::object &df);

// Spark type names "string" and "boolean" make a column categorical.
bool is_categorical_spark_type(const py::handle &type_name);

// builtins.round(value, ndigits): the nearest value with that many decimals, ties to even.
py::object py_round(const py::handle &value, int ndigits);

// (now - start) / 1000 from DateUtil.current_milli_time readings: seconds as a float.
py::object elapsed_seconds(const py::object &date_util, const py::object &start);

}  // namespace vt
