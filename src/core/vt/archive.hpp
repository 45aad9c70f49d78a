// The drift archive: a gzip-compressed ustar tar with the members
// "quellor.pkl" (when a model is given), "ddm_properties.json" (always) and
// "data_drift_constraints.json" (when the constraints map is not empty).
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace vt {

namespace py = pybind11;

// json.dumps(value, indent=4) as UTF-8 bytes: keys in insertion order,
// non-ASCII characters escaped. A value JSON cannot hold raises TypeError.
py::bytes json_document(const py::handle &value);

// "scikit-learn-{version}" with the installed version, read at call time.
py::str drift_model_version();

// The members in archive order as (name, bytes) pairs. `model_bytes` is the
// pickled model or None. Sets "drift_model_version" on `properties` (that very
// map), or on a map of its own when it is None.
py::list drift_archive_members(const py::object &model_bytes, const py::object &constraints,
                               const py::object &properties);

// Writes the members into an open tarfile.TarFile: name and size set, the rest
// of each header at tarfile's defaults (mode 644, ids 0, mtime 0, regular file).
void add_tar_members(const py::object &tar, const py::list &members);

// The members as a ustar tar in one gzip stream (level 9) whose header names
// `gzip_name` (tarfile's "w:gz" gives "" for an unnamed buffer).
py::bytes gzip_tar(const py::list &members, const py::object &gzip_name);

// Writes `data` as the file `name` (bytes, as the OS takes it) in the folder
// reached from the path `folder` (str, bytes or os.PathLike; a link there is
// followed) through `subfolders` (plain folder names, each opened without
// following a link). The data goes to a fresh temporary file in that folder,
// which is then renamed to `name` within the same opened folder, so the file
// lands there or the call fails, and no partial file is left under `name`. OS
// errors raise OSError; a NUL byte in a name raises ValueError.
void write_file_beneath(const py::object &folder, const std::vector<std::string> &subfolders,
                        const std::string &name, const py::bytes &data);

}  // namespace vt
