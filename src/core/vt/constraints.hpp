// Pieces shared by the batch constraint kinds.
#pragma once

#include <pybind11/pybind11.h>

namespace vt {

namespace py = pybind11;

// The batch constraint map: "name", "id", "kind", "columns", "content", in this
// order; "content" is the constraint's own map.
py::dict batch_constraint_map(const py::object &self, const py::object &columns);

// The categorical distribution content's frequency map: the column's value counts
// taken as a map from category to count, each category stored under its
// processed key (equal keys keep the first place and the later count).
py::dict frequency_distribution(const py::object &value_counts, const py::object &get_processed_key);

}  // namespace vt
