#include "vt/payload.hpp"

#include <cmath>
#include <cstdint>

namespace vt {

bool is_integer_text(const std::string &text) {
    size_t i = (!text.empty() && text[0] == '-') ? 1 : 0;
    if (i >= text.size()) return false;
    for (; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

KeyMatcher::KeyMatcher(const py::iterable &keys) {
    bool all_int = true;
    for (py::handle k : keys) {
        std::string text = py::str(k).cast<std::string>();
        all_int = all_int && is_integer_text(text);
        index_.emplace(text, static_cast<long>(keys_.size()));
        keys_.push_back(std::move(text));
    }
    integer_keys_ = all_int && !keys_.empty();
}

long KeyMatcher::lookup(const std::string &text) const {
    auto it = index_.find(text);
    return it == index_.end() ? -1 : it->second;
}

long KeyMatcher::lookup_float(double v) const {
    if (integer_keys_ && std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 9.0e18)
        return lookup(std::to_string(static_cast<long long>(v)));
    py::float_ f(v);
    return lookup(py::str(f).cast<std::string>());
}

long KeyMatcher::lookup_object(const py::handle &v) const {
    if (integer_keys_ && PyFloat_Check(v.ptr())) return lookup_float(PyFloat_AsDouble(v.ptr()));
    return lookup(py::str(v).cast<std::string>());
}

std::vector<long> KeyMatcher::match(const py::object &series) const {
    py::object dtype = series.attr("dtype");
    std::string kind = py::str(dtype.attr("kind")).cast<std::string>();
    long itemsize = dtype.attr("itemsize").cast<long>();
    std::vector<long> out;

    if (kind == "i" || kind == "u") {
        if (kind == "i") {
            auto a = py::array_t<int64_t, py::array::forcecast>(series.attr("to_numpy")("int64"));
            auto r = a.unchecked<1>();
            out.resize(r.shape(0));
            for (py::ssize_t i = 0; i < r.shape(0); ++i) out[i] = lookup(std::to_string(r(i)));
        } else {
            auto a = py::array_t<uint64_t, py::array::forcecast>(series.attr("to_numpy")("uint64"));
            auto r = a.unchecked<1>();
            out.resize(r.shape(0));
            for (py::ssize_t i = 0; i < r.shape(0); ++i) out[i] = lookup(std::to_string(r(i)));
        }
    } else if (kind == "b") {
        auto a = py::array_t<bool, py::array::forcecast>(series.attr("to_numpy")("bool"));
        auto r = a.unchecked<1>();
        long t = lookup("True"), f = lookup("False");
        out.resize(r.shape(0));
        for (py::ssize_t i = 0; i < r.shape(0); ++i) out[i] = r(i) ? t : f;
    } else if (kind == "f" && itemsize == 8) {
        auto a = py::array_t<double, py::array::forcecast>(series.attr("to_numpy")("float64"));
        auto r = a.unchecked<1>();
        out.resize(r.shape(0));
        std::unordered_map<double, long> seen;  // a column repeats few distinct values
        long nan_match = lookup("nan");
        for (py::ssize_t i = 0; i < r.shape(0); ++i) {
            double v = r(i);
            if (std::isnan(v)) {
                out[i] = nan_match;
                continue;
            }
            auto it = seen.find(v);
            if (it == seen.end()) it = seen.emplace(v, lookup_float(v)).first;
            out[i] = it->second;
        }
    } else {
        py::object object_type = py::module_::import("builtins").attr("object");
        py::array values = py::module_::import("numpy").attr("ascontiguousarray")(
            series.attr("to_numpy")(py::arg("dtype") = object_type));
        py::ssize_t n = values.shape(0);
        out.resize(n);
        auto **data = static_cast<PyObject **>(values.mutable_data());
        for (py::ssize_t i = 0; i < n; ++i) out[i] = lookup_object(data[i]);
    }
    return out;
}

py::array_t<double> float_values(const py::object &series) {
    py::object nan = py::module_::import("numpy").attr("nan");
    return py::array_t<double, py::array::forcecast>(
        series.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = nan));
}

py::object bool_series(const std::vector<char> &flags, const py::object &index) {
    py::array_t<bool> arr(static_cast<py::ssize_t>(flags.size()));
    auto w = arr.mutable_unchecked<1>();
    for (size_t i = 0; i < flags.size(); ++i) w(i) = flags[i] != 0;
    return py::module_::import("pandas").attr("Series")(arr, py::arg("index") = index);
}

}  // namespace vt
