// Helpers for the plain documents (maps and lists) that callers store as JSON.
#pragma once

#include <pybind11/pybind11.h>

namespace vt {

namespace py = pybind11;

// map.get(key): nothing when the key is absent (a non-map raises as .get would).
py::object get_or_none(const py::handle &map, const char *key);

// key in container
bool contains(const py::handle &container, const py::handle &key);

// a == b as Python's `==` in a condition (identity counts as equal).
bool equal(const py::handle &a, const py::handle &b);

// A NumPy scalar as the plain Python number, text or boolean it holds; anything
// else as is.
py::object plain_scalar(const py::handle &value);

// plain_scalar, and a list or tuple holding NumPy scalars as a new list of plain
// values.
py::object plain(const py::handle &value);

// len(obj)
size_t length(const py::handle &obj);

// [{key_name: k, value_name: v} for k, v in map.items()]
py::list items_as_maps(const py::handle &map, const char *key_name, const char *value_name);

// Imports `module` and binds it in `m` as `name` (as `import module as name` would).
py::module_ import_as(py::module_ &m, const char *name, const char *module);

}  // namespace vt
