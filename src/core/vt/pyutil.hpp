// Small helpers over the Python object model: logging, time stamps, text forms.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

namespace vt {

namespace py = pybind11;

enum LogLevel { DEBUG = 10, INFO = 20, WARNING = 30 };

// logging.getLogger(name)
py::object get_logger(const std::string &name);

bool log_enabled(const py::object &logger, int level);

// Logs a finished message (no %-formatting is applied to it).
void log(const py::object &logger, int level, const py::handle &message);

// Fills the "{}" placeholders of `fmt` with the Python text forms of `args` (str.format).
template <typename... Args>
py::str format(const char *fmt, Args &&...args) {
    return py::str(fmt).attr("format")(std::forward<Args>(args)...);
}

// Logs str.format(fmt, args...) when the level is enabled; nothing is built otherwise.
template <typename... Args>
void logf(const py::object &logger, int level, const char *fmt, Args &&...args) {
    if (!log_enabled(logger, level)) return;
    log(logger, level, format(fmt, std::forward<Args>(args)...));
}

// datetime.now().isoformat()
py::str iso_now();

// str(value) in UTF-8; anything UTF-8 cannot hold (lone surrogates) is written
// as a backslash escape, so a message built from any value never fails the cast.
std::string str(const py::handle &value);

// Raises the Python exception `type`(message): sets it and throws.
[[noreturn]] void raise(const py::handle &type, const py::handle &message);

// Longest quote of a value in an error text, in characters.
constexpr Py_ssize_t QUOTE_LIMIT = 200;

// The text form of a value for a message, cut to its first `limit` characters
// (then "..." follows): str(value), or repr(value) when `as_repr` is set. A long
// plain list or tuple is quoted from its first items only.
py::str brief(const py::handle &value, bool as_repr = false, Py_ssize_t limit = QUOTE_LIMIT);

// repr(value) for an error text, cut as by `brief`.
inline py::str short_repr(const py::handle &value) { return brief(value, true); }

// Python truth value (bool(value)); py::object's own bool only tests for null.
bool truthy(const py::handle &value);

}  // namespace vt
