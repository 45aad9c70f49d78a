#include "vt/archive.hpp"

#include "vt/pyutil.hpp"

using namespace pybind11::literals;

namespace vt {

py::bytes json_document(const py::handle &value) {
    py::object dumps = py::module_::import("json").attr("dumps");
    py::str text = dumps(value, "indent"_a = 4);
    return text.attr("encode")("utf-8");
}

py::str drift_model_version() {
    return format("scikit-learn-{}", py::module_::import("sklearn").attr("__version__"));
}

py::list drift_archive_members(const py::object &model_bytes, const py::object &constraints,
                               const py::object &properties) {
    py::list members;
    if (!model_bytes.is_none()) members.append(py::make_tuple("quellor.pkl", model_bytes));
    py::object props = properties.is_none() ? py::object(py::dict()) : properties;
    props["drift_model_version"] = drift_model_version();
    members.append(py::make_tuple("ddm_properties.json", json_document(props)));
    if (!constraints.is_none() && truthy(constraints))
        members.append(py::make_tuple("data_drift_constraints.json", json_document(constraints)));
    return members;
}

void add_tar_members(const py::object &tar, const py::list &members) {
    py::module_ tarfile = py::module_::import("tarfile");
    py::object bytes_io = py::module_::import("io").attr("BytesIO");
    for (py::handle item : members) {
        py::object name = item[py::int_(0)];
        py::object data = item[py::int_(1)];
        py::object info = tarfile.attr("TarInfo")(name);
        info.attr("size") = py::len(data);
        tar.attr("addfile")(info, bytes_io(data));
    }
}

}  // namespace vt
