/*
 * Builds drift-model archives in memory, and writes files into folders without following symbolic
 * links. drift_archive_members makes a list of (name, bytes) pairs. gzip_tar streams that list
 * through Python's tarfile and gzip modules into a BytesIO buffer. For disk writes,
 * open_folder_nofollow walks a path one component at a time with openat and O_NOFOLLOW, and
 * write_file_beneath goes on from that folder the same way. write_file_beneath writes the bytes to
 * a random temporary name in the target folder, then renames it over the final name. Fd owns each
 * descriptor and closes it when it goes out of scope or is assigned over.
 */
#include "vt/archive.hpp"

#include "vt/classes.hpp"
#include "vt/pyutil.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>
#include <utility>

using namespace pybind11::literals;

namespace vt {

// Serialises any JSON-compatible value with four-space indentation and returns it as UTF-8 bytes,
// the form every tar member takes here.
py::bytes json_document(const py::handle &value) {
    py::object dumps = py::module_::import("json").attr("dumps");
    py::str text = dumps(value, "indent"_a = 4);
    return text.attr("encode")("utf-8");
}

// The version is read from the scikit-learn module imported at run time, at each call, so the
// archive records the library actually loaded.
py::str drift_model_version() {
    return format("scikit-learn-{}", py::module_::import("sklearn").attr("__version__"));
}

// Returns (name, bytes) tuples in archive order: the model bytes only when given, the properties
// JSON always, and the constraints JSON only when constraints are given and truthy.
py::list drift_archive_members(const py::object &model_bytes, const py::object &constraints,
                               const py::object &properties) {
    py::list members;
    if (!model_bytes.is_none()) members.append(py::make_tuple("quellor.pkl", model_bytes));
    py::object props = properties.is_none() ? py::object(py::dict()) : properties;
    // A caller's properties dict is changed in place: the version key is added to, or overwrites
    // one in, the very object passed in.
    props["drift_model_version"] = drift_model_version();
    members.append(py::make_tuple("ddm_properties.json", json_document(props)));
    // None and empty constraints such as {} are left out; is_none is tested first, so truthy is
    // never asked about None.
    if (!constraints.is_none() && truthy(constraints))
        members.append(py::make_tuple("data_drift_constraints.json", json_document(constraints)));
    return members;
}

// Each member becomes a TarInfo whose size is set from the data's length before addfile, which
// copies exactly that many bytes from a BytesIO over the data; other TarInfo fields keep tarfile's
// defaults.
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

py::bytes gzip_tar(const py::list &members, const py::object &gzip_name) {
    py::object buffer = import_attr("io", "BytesIO")();
    // gzip_name becomes the file name stored in the gzip header; level 9 is the strongest
    // compression.
    py::object gz = import_attr("gzip", "GzipFile")("filename"_a = gzip_name, "mode"_a = "wb", "compresslevel"_a = 9,
                                                    "fileobj"_a = buffer);
    // The USTAR format is fixed here rather than left to tarfile's default.
    py::object tar = import_attr("tarfile", "open")("fileobj"_a = gz, "mode"_a = "w",
                                                    "format"_a = import_attr("tarfile", "USTAR_FORMAT"));
    add_tar_members(tar, members);
    // The tar is closed first so its end-of-archive blocks pass through the compressor, then the
    // gzip stream so its trailer is written; reading the buffer before both closes would give a
    // truncated archive.
    tar.attr("close")();
    gz.attr("close")();
    return buffer.attr("getvalue")();
}

namespace {

// Folders are opened only to reach names relative to them: O_PATH needs no read
// permission on them, as writing through their path needs none.
#ifdef O_PATH
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
// Without O_PATH each folder on the way must be readable to be opened.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// OSError (the subclass errno selects) for the call that failed on `name`.
[[noreturn]] void raise_os_error(const std::string &name) {
    // errno is saved at once, since decoding the name can itself change it, and restored just
    // before PyErr_SetFromErrnoWithFilenameObject reads it.
    int err = errno;
    py::object filename = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeFSDefaultAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    if (!filename) throw py::error_already_set();
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
    throw py::error_already_set();
}

// Repeats a call that an arriving signal interrupted, once Python's signal
// handlers have run (an exception of theirs ends it).
template <class Call>
auto no_eintr(Call call) {
    // Only a -1 with EINTR is retried; any other result, including other failures, is returned
    // with errno as the call left it.
    for (;;) {
        auto result = call();
        if (result != -1 || errno != EINTR) return result;
        // A nonzero result means a Python signal handler raised, for example KeyboardInterrupt,
        // and that exception ends the retries.
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
}

std::string temporary_name() {
    // Seeded once per process from random_device; the name is a dot, eight hex digits and ".tmp",
    // e.g. ".0badf00d.tmp", 13 characters plus the terminator, which fits text[16].
    static std::mt19937 random{std::random_device{}()};
    char text[16];
    std::snprintf(text, sizeof text, ".%08x.tmp", static_cast<unsigned>(random()));
    return text;
}

// `part` of the folder `dir`, opened as a folder without following a link;
// `shown` names it in an error.
Fd open_subfolder(int dir, const std::string &part, const std::string &shown) {
    // O_NOFOLLOW makes the open fail when the component is a symbolic link, and O_DIRECTORY when
    // it is not a folder, so each step lands in a real folder.
    Fd next(no_eintr([&] { return ::openat(dir, part.c_str(), kFolderFlags | O_NOFOLLOW); }));
    if (next.get() < 0) raise_os_error(shown);
    return next;
}

}  // namespace

// Names reach C calls as NUL-terminated strings, where an embedded null byte would silently cut
// them; such a name is refused with ValueError instead, as Python's os functions do.
void check_os_name(const std::string &name) {
    if (name.find('\0') != std::string::npos) raise(PyExc_ValueError, py::str("embedded null byte"));
}

// Swapping hands the old descriptor to `other`, whose destructor closes it; `dir =
// open_subfolder(...)` therefore closes the previous folder when the temporary dies.
Fd &Fd::operator=(Fd &&other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

// Ownership is dropped before closing, so the destructor never closes the number again; false
// means a real close failure with errno set for the caller to report.
bool Fd::close() {
    int fd = std::exchange(fd_, -1);
    return ::close(fd) == 0 || errno == EINTR;  // after EINTR the descriptor is gone all the same
}

// The walk starts at "/" for an absolute path, otherwise at ".", and opens each component beneath
// the previous one; an empty path gives "." itself.
Fd open_folder_nofollow(const std::string &path) {
    check_os_name(path);
    const char *start = !path.empty() && path[0] == '/' ? "/" : ".";
    Fd dir(no_eintr([&] { return ::open(start, kFolderFlags); }));
    if (dir.get() < 0) raise_os_error(start);
    // Empty components from repeated or trailing slashes are skipped: for "a//b/" it opens "a",
    // then "b", and an error on "b" names "a//b".
    for (size_t from = 0, to; from < path.size(); from = to + 1) {
        to = std::min(path.find('/', from), path.size());
        if (to == from) continue;
        // The previous folder is closed only after the next one is open, so at most two
        // descriptors are held at a time.
        dir = open_subfolder(dir.get(), path.substr(from, to - from), path.substr(0, to));
    }
    return dir;
}

// All names are checked for null bytes before any folder is opened or file created.
void write_file_beneath(const Fd &folder, const std::vector<std::string> &subfolders, const std::string &name,
                        const py::bytes &data) {
    for (const std::string &sub : subfolders) check_os_name(sub);
    check_os_name(name);

    int dir = folder.get();
    // `opened` keeps the current subfolder open while `dir` refers to it; with no subfolders `dir`
    // is the caller's folder, which stays owned by the caller.
    Fd opened;
    for (const std::string &sub : subfolders) {
        opened = open_subfolder(dir, sub, sub);
        dir = opened.get();
    }

    std::string tmp;
    Fd file;
    // O_CREAT|O_EXCL fails with EEXIST when the name is taken, by a link as well, and a fresh
    // random name is then tried; after 100 collisions, or on any other error, the last name is
    // reported.
    for (int attempt = 0; file.get() < 0; ++attempt) {
        tmp = temporary_name();
        file = Fd(no_eintr([&] {
            return ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        }));
        if (file.get() < 0 && (errno != EEXIST || attempt == 99)) raise_os_error(tmp);
    }
    // Every step after creation runs under this try, so any failure, a Python exception included,
    // removes the temporary file before the error goes on; the unlink's own result is ignored so
    // the first error is the one reported.
    try {
        char *buffer = nullptr;
        Py_ssize_t size = 0;
        // The pointer refers into the bytes object itself and stays valid while `data` is alive.
        if (PyBytes_AsStringAndSize(data.ptr(), &buffer, &size) != 0) throw py::error_already_set();
        // write may store fewer bytes than asked, so the loop resumes at `done` until all `size`
        // bytes are written; empty data writes nothing and still yields an empty file.
        for (Py_ssize_t done = 0; done < size;) {
            auto left = static_cast<size_t>(size - done);
            ssize_t n = no_eintr([&] { return ::write(file.get(), buffer + done, left); });
            if (n == 0) errno = EIO;  // no progress: give up rather than spin
            if (n <= 0) raise_os_error(tmp);
            done += n;
        }
        // Closing is checked because a deferred write error can surface there; only a complete,
        // closed file is renamed over `name`, replacing any file of that name.
        if (!file.close()) raise_os_error(tmp);
        if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) raise_os_error(name);
    } catch (...) {
        ::unlinkat(dir, tmp.c_str(), 0);
        throw;
    }
}

}  // namespace vt
