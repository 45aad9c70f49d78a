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

py::dict frequency_distribution(const py::object &value_counts, const py::object &get_processed_key) {
    py::dict out;
    py::dict counts = value_counts.attr("to_dict")();
    for (auto kv : counts) out[get_processed_key(kv.first)] = kv.second;
    return out;
}

}  // namespace vt
