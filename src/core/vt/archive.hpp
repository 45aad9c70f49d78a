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

// A name as the OS takes it (bytes): a NUL byte raises ValueError.
void check_os_name(const std::string &name);

// An owned file descriptor, closed when it goes.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    Fd(Fd &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd &operator=(Fd &&other) noexcept;
    ~Fd();
    int get() const { return fd_; }
    // Closes now; false (errno set) when closing reports an error.
    bool close();

  private:
    int fd_;
};

// Opens the folder at `path` (bytes as the OS takes it; from "/" when it starts
// with "/", else from the working folder) one folder at a time, following no
// link, so a link anywhere on the path fails the call. The folder stays the
// one opened whatever its path leads to later. OS errors raise OSError; a NUL
// byte raises ValueError.
Fd open_folder_nofollow(const std::string &path);

// Writes `data` as the file `name` (bytes, as the OS takes it) in the folder
// reached from the opened `folder` through `subfolders` (plain folder names,
// each opened without following a link). The data goes to a fresh temporary
// file in that folder, which is then renamed to `name` within the same opened
// folder, so the file lands there or the call fails, and no partial file is
// left under `name`. OS errors raise OSError; a NUL byte in a name raises
// ValueError.
void write_file_beneath(const Fd &folder, const std::vector<std::string> &subfolders, const std::string &name,
                        const py::bytes &data);

}  // namespace vt
