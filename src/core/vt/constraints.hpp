// Pieces shared by the batch constraint kinds.
#pragma once

#include <pybind11/pybind11.h>

namespace vt {

namespace py = pybind11;

// The batch constraint map: "name", "id", "kind", "columns", "content", in this
// order; "content" is the constraint's own map.
py::dict batch_constraint_map(const py::object &self, const py::object &columns);

}  // namespace vt
