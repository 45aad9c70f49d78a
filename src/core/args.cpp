/*
 * Checks that an argument is None or of exactly the given type, and raises TypeError naming the
 * argument, the expected type and the actual type otherwise.
 */
#include "vt/args.hpp"

namespace vt {

void check_arg_type(const char *name, const py::handle &value, PyTypeObject *type, const char *expected) {
    // The comparison is by identity of type, so an instance of a subclass is refused too.
    if (value.is_none() || Py_TYPE(value.ptr()) == type) return;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name,
                 expected, Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
}

}  // namespace vt
