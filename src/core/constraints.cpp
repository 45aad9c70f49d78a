#include "vt/constraints.hpp"

namespace vt {

py::dict batch_constraint_map(const py::object &self, const py::object &columns) {
    py::dict out;
    out["name"] = self.attr("name").attr("value");
    out["id"] = self.attr("id");
    out["kind"] = self.attr("kind").attr("value");
    out["columns"] = columns;
    out["content"] = self.attr("content");
    return out;
}

}  // namespace vt
