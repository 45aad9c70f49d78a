// Checks of stored constraint maps, made when a map is loaded so that a bad map
// fails there, naming the constraint and the key, rather than at check time.
#pragma once

#include <pybind11/pybind11.h>

#include "vt/pyutil.hpp"

#include <string>

namespace vt {

namespace py = pybind11;

class MapCheck {
public:
    // Checks the batch constraint map's envelope: a dict whose "id" is a text,
    // whose "columns" is a list of `n_columns` texts and whose "content" is a dict.
    MapCheck(const py::handle &json_obj, size_t n_columns);

    const py::dict &content() const { return content_; }

    // content[key], which must be present.
    py::object required(const char *key) const;
    // content[key] (or `value` at the path `key`) must be a dict / list / a text
    // that encodes as UTF-8.
    py::dict dict(const std::string &key, const py::handle &value) const;
    py::list list(const std::string &key, const py::handle &value) const;
    void text(const std::string &key, const py::handle &value) const;
    // A row count: an integer (not a bool) of at least 0.
    void count(const std::string &key, const py::handle &value) const;
    // A finite real number (not a bool, not a text).
    void number(const std::string &key, const py::handle &value) const;
    // A label as JSON holds one: a text, number, bool or None.
    void label(const std::string &key, const py::handle &value) const;

    [[noreturn]] void fail(PyObject *type, const std::string &key, const py::handle &problem) const;

private:
    py::object id_;
    py::dict content_;
};

}  // namespace vt
