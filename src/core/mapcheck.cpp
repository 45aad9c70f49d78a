/*
 * Validates one constraint map read from JSON and raises the matching Python error, naming the
 * map's id and the offending key. The constructor checks the top-level shape: a dict with id,
 * columns and content. It keeps the id as soon as that is valid, so later messages name it, and
 * keeps content as a dict. The other methods each check one value, and required fetches a key from
 * content. Every check either returns normally or ends in fail, which raises.
 */
#include "vt/mapcheck.hpp"

#include <cmath>

namespace vt {

namespace {

py::str type_name(const py::handle &v) { return py::type::of(v).attr("__name__"); }

// True when the text has a UTF-8 form, which a lone surrogate lacks; the error this sets is
// cleared so the caller can raise its own.
bool encodes(const py::handle &text) {
    if (PyUnicode_AsUTF8AndSize(text.ptr(), nullptr)) return true;
    PyErr_Clear();
    return false;
}

}  // namespace

// Messages take the form Constraint map <id>: "<key>" <problem>; until the id has been checked,
// id_ is None.
void MapCheck::fail(PyObject *type, const std::string &key, const py::handle &problem) const {
    // a problem that quotes a value in full (a caller's own text) is cut as well
    py::str text = brief(problem, false, 2 * QUOTE_LIMIT);
    py::str message = py::str("Constraint map {}: \"{}\" {}").attr("format")(short_repr(id_), key, text);
    raise(type, message);
}

// id_ starts as None, so failures about a missing key or the id itself cannot name a rejected id.
MapCheck::MapCheck(const py::handle &json_obj, size_t n_columns) : id_(py::none()) {
    if (!PyDict_Check(json_obj.ptr()))
        throw py::type_error(py::str("A constraint map must be a dict, got {}").attr("format")(type_name(json_obj)).cast<std::string>());
    py::dict map = py::reinterpret_borrow<py::dict>(json_obj);
    // All three keys are checked before any is read, so a map missing "content" fails with
    // KeyError even when its id is also bad.
    for (const char *key : {"id", "columns", "content"})
        if (!map.contains(key)) fail(PyExc_KeyError, key, py::str("is missing"));
    py::object id = map["id"];
    if (!PyUnicode_Check(id.ptr()) || !encodes(id)) fail(PyExc_TypeError, "id", py::str("must be a text, got {}").attr("format")(short_repr(id)));
    id_ = id;
    py::object columns = map["columns"];
    // The list must hold exactly as many names as the constraint has columns, and each must be an
    // encodable text.
    if (!PyList_Check(columns.ptr()) || py::len(columns) != n_columns)
        fail(PyExc_TypeError, "columns",
             py::str("must be a list of {} column name(s), got {}").attr("format")(n_columns, short_repr(columns)));
    for (py::handle name : columns) text("columns", name);
    content_ = dict("content", map["content"]);
}

// Keys under content are reported as "content.<key>".
py::object MapCheck::required(const char *key) const {
    if (!content_.contains(key)) fail(PyExc_KeyError, std::string("content.") + key, py::str("is missing"));
    return content_[key];
}

py::dict MapCheck::dict(const std::string &key, const py::handle &value) const {
    if (!PyDict_Check(value.ptr()))
        fail(PyExc_TypeError, key, py::str("must be a map, got {}").attr("format")(type_name(value)));
    return py::reinterpret_borrow<py::dict>(value);
}

py::list MapCheck::list(const std::string &key, const py::handle &value) const {
    if (!PyList_Check(value.ptr()))
        fail(PyExc_TypeError, key, py::str("must be a list, got {}").attr("format")(type_name(value)));
    return py::reinterpret_borrow<py::list>(value);
}

void MapCheck::text(const std::string &key, const py::handle &value) const {
    if (!PyUnicode_Check(value.ptr()))
        fail(PyExc_TypeError, key, py::str("must hold texts, got {}").attr("format")(short_repr(value)));
    if (!encodes(value)) fail(PyExc_ValueError, key, py::str("holds {}, which cannot be encoded as UTF-8").attr("format")(short_repr(value)));
}

// bool is refused although it is an int; any other object with __index__, a numpy integer for one,
// is accepted and must not be negative.
void MapCheck::count(const std::string &key, const py::handle &value) const {
    PyObject *v = value.ptr();
    if (PyBool_Check(v) || !PyIndex_Check(v) || PyFloat_Check(v))
        fail(PyExc_TypeError, key, py::str("must be a row count (an integer), got {}").attr("format")(short_repr(value)));
    // PyNumber_Index can still fail when __index__ raises; that error propagates as it is.
    py::object i = py::reinterpret_steal<py::object>(PyNumber_Index(v));
    if (!i) throw py::error_already_set();
    if (PyObject_RichCompareBool(i.ptr(), py::int_(0).ptr(), Py_LT) == 1)
        fail(PyExc_ValueError, key, py::str("must be a row count of at least 0, got {}").attr("format")(short_repr(value)));
}

// Texts, bytes, complex values and bools are refused by type, NaN and infinities by value; any
// other number that converts to a finite double passes.
void MapCheck::number(const std::string &key, const py::handle &value) const {
    PyObject *v = value.ptr();
    if (PyBool_Check(v) || PyUnicode_Check(v) || PyBytes_Check(v) || PyComplex_Check(v) || !PyNumber_Check(v))
        fail(PyExc_TypeError, key, py::str("must be a number, got {}").attr("format")(short_repr(value)));
    // -1.0 is both a real value and the failure result, so the error indicator tells them apart.
    double d = PyFloat_AsDouble(v);
    if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        fail(PyExc_TypeError, key, py::str("must be a number, got {}").attr("format")(short_repr(value)));
    }
    if (!std::isfinite(d)) fail(PyExc_ValueError, key, py::str("must be a finite number, got {}").attr("format")(short_repr(value)));
}

// Texts, which must encode, None, bools, ints and floats pass; floats here may be NaN or infinite,
// unlike under number.
void MapCheck::label(const std::string &key, const py::handle &value) const {
    PyObject *v = value.ptr();
    if (PyUnicode_Check(v)) return text(key, value);
    if (v == Py_None || PyBool_Check(v) || PyLong_Check(v) || PyFloat_Check(v)) return;
    fail(PyExc_TypeError, key, py::str("must hold texts, numbers, booleans or None, got {}").attr("format")(short_repr(value)));
}

}  // namespace vt
