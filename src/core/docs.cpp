/*
 * Helpers over Python objects that turn C-API error returns into C++ exceptions and unpack numpy
 * scalars into plain Python values.
 */
#include "vt/docs.hpp"

namespace vt {

// For a real dict the key is looked up directly, and a missing key gives None without calling any
// method; any other mapping must offer get(key).
py::object get_or_none(const py::handle &map, const char *key) {
    if (PyDict_Check(map.ptr())) {
        PyObject *v = PyDict_GetItemWithError(map.ptr(), py::str(key).ptr());
        if (!v && PyErr_Occurred()) throw py::error_already_set();
        return v ? py::reinterpret_borrow<py::object>(v) : py::object(py::none());
    }
    return map.attr("get")(key);
}

// Uses the `in` protocol; false means a clean miss, and an error raised by the container
// propagates.
bool contains(const py::handle &container, const py::handle &key) {
    int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Identity counts as equal before == is asked, so a NaN object compares equal to itself.
bool equal(const py::handle &a, const py::handle &b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

namespace {
PyObject *numpy_generic() {
    // The reference is released from the py::object and never dropped, so the pointer stays valid
    // for the process; numpy is imported on first use.
    static PyObject *generic = nullptr;  // numpy.generic, kept for the process
    if (!generic) generic = py::object(py::module_::import("numpy").attr("generic")).release().ptr();
    return generic;
}
}  // namespace

// Only an instance of numpy.generic is converted, by item(), e.g. numpy.int64(3) to 3; anything
// else comes back unchanged.
py::object plain_scalar(const py::handle &value) {
    int r = PyObject_IsInstance(value.ptr(), numpy_generic());
    if (r < 0) throw py::error_already_set();
    if (r == 1) return value.attr("item")();
    return py::reinterpret_borrow<py::object>(value);
}

// As plain_scalar; in addition, a list or tuple holding at least one numpy scalar becomes a new
// list, each element converted recursively, while one holding none is returned as it is, tuple
// included.
py::object plain(const py::handle &value) {
    PyObject *generic = numpy_generic();
    int r = PyObject_IsInstance(value.ptr(), generic);
    if (r < 0) throw py::error_already_set();
    if (r == 1) return value.attr("item")();
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
        bool any = false;
        for (py::handle v : value) {
            int s = PyObject_IsInstance(v.ptr(), generic);
            if (s < 0) throw py::error_already_set();
            any = any || s == 1;
        }
        if (any) {
            py::list out;
            for (py::handle v : value) out.append(plain(v));
            return std::move(out);
        }
    }
    return py::reinterpret_borrow<py::object>(value);
}

size_t length(const py::handle &obj) {
    Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0) throw py::error_already_set();
    return static_cast<size_t>(n);
}

// Turns {k: v} into [{key_name: k, value_name: v}, ...] in the map's item order.
py::list items_as_maps(const py::handle &map, const char *key_name, const char *value_name) {
    py::list out;
    for (py::handle item : map.attr("items")()) {
        py::dict entry;
        entry[key_name] = item[py::int_(0)];
        entry[value_name] = item[py::int_(1)];
        out.append(entry);
    }
    return out;
}

// Binds the imported module under `name` on `m` as well as returning it.
py::module_ import_as(py::module_ &m, const char *name, const char *module) {
    py::module_ imported = py::module_::import(module);
    m.attr(name) = imported;
    return imported;
}

}  // namespace vt
