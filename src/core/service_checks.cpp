#include "vt/service_checks.hpp"

#include <string>
#include <unordered_set>

namespace vt {

using namespace py::literals;

namespace {

// numpy dtype kind and itemsize of a series, or kind '\0' for extension dtypes.
std::pair<char, long> numpy_kind(const py::object &series) {
    py::object dtype = series.attr("dtype");
    if (!py::isinstance(dtype, py::module_::import("numpy").attr("dtype"))) return {'\0', 0};
    std::string kind = py::str(dtype.attr("kind"));
    return {kind.empty() ? '\0' : kind[0], dtype.attr("itemsize").cast<long>()};
}

bool int64_convertible(const std::pair<char, long> &k) { return k.first == 'i' || (k.first == 'u' && k.second < 8); }

py::array_t<int64_t, py::array::c_style | py::array::forcecast> int64_array(const py::object &series) {
    return series.attr("to_numpy")("dtype"_a = "int64");
}

}  // namespace

RowValues::RowValues(const py::object &series) {
    auto k = numpy_kind(series);
    if (int64_convertible(k)) {
        kind_ = INT64;
        array_ = py::array_t<int64_t, py::array::c_style | py::array::forcecast>(
            series.attr("to_numpy")("dtype"_a = "int64"));
    } else if (k.first == 'f' && k.second == 8) {
        kind_ = FLOAT64;
        array_ = py::array_t<double, py::array::c_style | py::array::forcecast>(series.attr("to_numpy")());
    } else {
        kind_ = OBJECT;
        py::object object_type = py::module_::import("builtins").attr("object");
        array_ = py::module_::import("numpy").attr("ascontiguousarray")(
            series.attr("to_numpy")("dtype"_a = object_type));
        if (std::string(py::str(array_.dtype().attr("kind"))) != "O")
            throw py::type_error("column values could not be read as Python objects");
    }
    if (array_.ndim() != 1) throw py::value_error("a column must be one-dimensional");
    size_ = static_cast<size_t>(array_.shape(0));
    if (size_ != static_cast<size_t>(py::len(series)))
        throw py::value_error("column values do not match the column's length");
    data_ = array_.data();
}

py::object RowValues::at(size_t i) const {
    switch (kind_) {
        case INT64:
            return py::int_(static_cast<const int64_t *>(data_)[i]);
        case FLOAT64:
            return py::float_(static_cast<const double *>(data_)[i]);
        default:
            return py::reinterpret_borrow<py::object>(static_cast<PyObject *const *>(data_)[i]);
    }
}

std::vector<size_t> flagged_positions(const py::object &test, const RowValues &values,
                                      const std::vector<size_t> &positions, const py::object &description) {
    std::vector<size_t> out;
    for (size_t p : positions) {
        if (p >= values.size()) throw py::index_error("row position out of range");
        py::object flag = test(values.at(p), description);
        int truth = PyObject_IsTrue(flag.ptr());
        if (truth < 0) throw py::error_already_set();
        if (truth) out.push_back(p);
    }
    return out;
}

void mark_by_scoring_id(const py::object &payload, const std::vector<size_t> &positions,
                        const py::object &result_df, const py::object &id) {
    py::object payload_ids = payload["scoring_id"];
    py::object result_ids = result_df["scoring_id"];
    auto pk = numpy_kind(payload_ids), rk = numpy_kind(result_ids);
    size_t n = static_cast<size_t>(py::len(result_ids));
    if (n == 0) {  // pandas cannot set a scalar into a frame without rows
        if (!result_df.attr("columns").attr("__contains__")(id).cast<bool>())
            result_df[id] = py::array_t<double>(0);
        return;
    }
    py::array_t<bool> mask(static_cast<py::ssize_t>(n));
    bool *m = mask.mutable_data();
    if (int64_convertible(pk) && int64_convertible(rk)) {
        auto pa = int64_array(payload_ids);
        auto ra = int64_array(result_ids);
        if (static_cast<size_t>(ra.shape(0)) != n) throw py::value_error("result_df scoring_id length mismatch");
        const int64_t *pv = pa.data();
        const int64_t *rv = ra.data();
        size_t pn = static_cast<size_t>(pa.shape(0));
        std::unordered_set<int64_t> ids;
        for (size_t p : positions) {
            if (p >= pn) throw py::index_error("row position out of range");
            ids.insert(pv[p]);
        }
        py::gil_scoped_release release;
        for (size_t i = 0; i < n; ++i) m[i] = ids.count(rv[i]) != 0;
    } else {
        RowValues pv(payload_ids), rv(result_ids);
        if (rv.size() != n) throw py::value_error("result_df scoring_id length mismatch");
        py::set ids;
        for (size_t p : positions) {
            if (p >= pv.size()) throw py::index_error("row position out of range");
            ids.add(pv.at(p));
        }
        for (size_t i = 0; i < n; ++i) {
            int found = PySet_Contains(ids.ptr(), rv.at(i).ptr());
            if (found < 0) {
                // an unhashable id equals none of the (hashable) outlier ids
                if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
                PyErr_Clear();
                found = 0;
            }
            m[i] = found != 0;
        }
    }
    result_df.attr("loc")[py::make_tuple(mask, id)] = py::int_(1);
}

}  // namespace vt
