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

namespace {

// "<unprintable NAME object>", NAME the type's __qualname__ (its C name when
// that is no plain text).
py::str unprintable(const py::handle &value) {
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(value.ptr()));
    py::object name = py::reinterpret_steal<py::object>(PyObject_GetAttrString(type, "__qualname__"));
    if (!name) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
    }
    PyObject *text = name && PyUnicode_CheckExact(name.ptr())
                         ? PyUnicode_FromFormat("<unprintable %U object>", name.ptr())
                         : PyUnicode_FromFormat("<unprintable %s object>", Py_TYPE(value.ptr())->tp_name);
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

py::str quote(const py::handle &value, bool as_repr, Py_ssize_t limit) {
    PyObject *v = value.ptr();
    // each item takes at least three characters ("1, "), so the first `limit`
    // items hold more than the quote keeps
    if ((PyList_CheckExact(v) || PyTuple_CheckExact(v)) && PySequence_Size(v) > limit) {
        py::object head = py::reinterpret_steal<py::object>(PySequence_GetSlice(v, 0, limit));
        if (!head) throw py::error_already_set();
        return quote(head, as_repr, limit);
    }
    // a plain str, so that joining and formatting it runs no code of a subclass
    py::object given = as_repr            ? py::reinterpret_steal<py::object>(PyObject_Repr(v))
                       : PyUnicode_Check(v) ? py::reinterpret_borrow<py::object>(value)
                                            : py::reinterpret_steal<py::object>(PyObject_Str(v));
    if (!given) throw py::error_already_set();
    py::str text = py::reinterpret_steal<py::str>(PyUnicode_FromObject(given.ptr()));
    if (!text) throw py::error_already_set();
    Py_ssize_t n = PyUnicode_GetLength(text.ptr());
    if (n < 0) throw py::error_already_set();
    if (n <= limit) return text;
    py::object head = py::reinterpret_steal<py::object>(PyUnicode_Substring(text.ptr(), 0, limit));
    if (!head) throw py::error_already_set();
    py::str cut = py::reinterpret_steal<py::str>(PyUnicode_Concat(head.ptr(), py::str("...").ptr()));
    if (!cut) throw py::error_already_set();
    return cut;
}

}  // namespace

py::str brief(const py::handle &value, bool as_repr, Py_ssize_t limit) {
    try {
        return quote(value, as_repr, limit);
    } catch (py::error_already_set &e) {
        // A value that cannot be shown must not replace the error that quotes it;
        // KeyboardInterrupt and SystemExit still stop everything.
        if (!e.matches(PyExc_Exception)) throw;
        return unprintable(value);
    }
}

bool truthy(const py::handle &value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

}  // namespace vt
