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

// A category label as a JSON-ready value: texts, numbers, truth values and None
// as they are (NumPy scalars as plain values), anything else (dates, timestamps,
// decimals) by its text, as the column description keys its categories.
py::object json_label(const py::handle &value);

// A Spark column by its exact name: the name is quoted, so that dots and
// backticks in it are part of the name.
py::object spark_col(const py::handle &name);

}  // namespace vt
