// Exact-kind checks of declared arguments.
#pragma once

#include <pybind11/pybind11.h>

namespace vt {

namespace py = pybind11;

// Passes when `value` is None or exactly of `type` (a subclass is rejected);
// otherwise raises TypeError "Argument '<name>' has incorrect type (expected
// <expected>, got <type of value>)", each name cut at 200 characters.
void check_arg_type(const char *name, const py::handle &value, PyTypeObject *type, const char *expected);

inline void check_dict_arg(const char *name, const py::handle &value) {
    check_arg_type(name, value, &PyDict_Type, "dict");
}
inline void check_list_arg(const char *name, const py::handle &value) {
    check_arg_type(name, value, &PyList_Type, "list");
}
inline void check_str_arg(const char *name, const py::handle &value) {
    check_arg_type(name, value, &PyUnicode_Type, "str");
}

}  // namespace vt
