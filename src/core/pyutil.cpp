#include "vt/pyutil.hpp"

namespace vt {

py::object get_logger(const std::string &name) {
    return py::module_::import("logging").attr("getLogger")(name);
}

bool log_enabled(const py::object &logger, int level) {
    return logger.attr("isEnabledFor")(level).cast<bool>();
}

void log(const py::object &logger, int level, const py::handle &message) {
    logger.attr("log")(level, message);
}

py::str iso_now() {
    return py::module_::import("datetime").attr("datetime").attr("now")().attr("isoformat")();
}

std::string str(const py::handle &value) {
    py::str text(value);
    py::object bytes = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace"));
    if (!bytes) throw py::error_already_set();
    return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

void raise(const py::handle &type, const py::handle &message) {
    PyErr_SetObject(type.ptr(), message.ptr());
    throw py::error_already_set();
}

py::str brief(const py::handle &value, bool as_repr, Py_ssize_t limit) {
    PyObject *v = value.ptr();
    // each item takes at least three characters ("1, "), so the first `limit`
    // items hold more than the quote keeps
    if ((PyList_CheckExact(v) || PyTuple_CheckExact(v)) && PySequence_Size(v) > limit) {
        py::object head = py::reinterpret_steal<py::object>(PySequence_GetSlice(v, 0, limit));
        if (!head) throw py::error_already_set();
        return brief(head, as_repr, limit);
    }
    py::str text = as_repr ? py::repr(value) : py::str(value);
    Py_ssize_t n = PyUnicode_GetLength(text.ptr());
    if (n < 0) throw py::error_already_set();
    if (n <= limit) return text;
    py::object head = py::reinterpret_steal<py::object>(PyUnicode_Substring(text.ptr(), 0, limit));
    if (!head) throw py::error_already_set();
    return py::str(head) + py::str("...");
}

bool truthy(const py::handle &value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

}  // namespace vt
