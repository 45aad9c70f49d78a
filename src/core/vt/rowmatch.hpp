// Row selection and counting over one pandas column: equality with a value or an
// inclusive [low, high] range, for many selectors in one pass over the column.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vt {

namespace py = pybind11;

// A number as pandas compares it with an int64 or float64 column: exact for
// integers that fit in int64, as a double otherwise.
struct Num {
    bool is_int = false;
    int64_t i = 0;
    double d = 0.0;
};

// A column's values: int64 and float64 columns as typed buffers, every other
// dtype as Python objects (missing values: None, NaN, pd.NA, pd.NaT).
class ColumnView {
public:
    enum Kind { INT64, FLOAT64, OBJECT };

    // `what` names the column in error messages.
    ColumnView(const py::object &series, std::string what);

    Kind kind() const { return kind_; }
    size_t size() const { return n_; }
    const std::string &what() const { return what_; }
    const int64_t *ints() const { return ints_; }
    const double *floats() const { return floats_; }
    PyObject *const *objects() const { return objs_; }
    bool is_missing(PyObject *v) const;

private:
    Kind kind_;
    size_t n_ = 0;
    std::string what_;
    py::array values_;  // keeps the buffer alive
    const int64_t *ints_ = nullptr;
    const double *floats_ = nullptr;
    PyObject *const *objs_ = nullptr;
    py::object na_, nat_;
};

// Selectors: each is equality with a value, or an inclusive [low, high] range.
// pandas semantics: a missing row value never matches; a value that is not a
// number matches no row of a numeric column; range bounds on a numeric column
// must be numbers (TypeError naming `what` otherwise).
class RowMatcher {
public:
    RowMatcher(const ColumnView &column, const std::string &what);

    void add_equal(const py::object &value);
    void add_range(const py::object &low, const py::object &high);
    size_t size() const { return specs_.size(); }
    size_t rows() const { return col_.size(); }

    // Calls f(index) for every selector that row `row` satisfies.
    template <typename F>
    void each(size_t row, F &&f) const {
        switch (col_.kind()) {
            case ColumnView::INT64: {
                int64_t x = col_.ints()[row];
                for (size_t s = 0; s < specs_.size(); ++s)
                    if (match_int(specs_[s], x)) f(s);
                break;
            }
            case ColumnView::FLOAT64: {
                double x = col_.floats()[row];
                if (x != x) return;
                for (size_t s = 0; s < specs_.size(); ++s)
                    if (match_double(specs_[s], x)) f(s);
                break;
            }
            default:
                each_object(row, f);
        }
    }

    // One boolean per row: whether the row satisfies selector `index`.
    py::array_t<bool> mask(size_t index) const;

private:
    struct Spec {
        bool range = false;
        bool never = false;  // matches no row (missing value, not a number)
        Num lo, hi;          // numeric columns
        py::object value, low, high;  // object columns
    };

    static bool match_int(const Spec &s, int64_t x);
    static bool match_double(const Spec &s, double x);
    bool to_num(const py::handle &v, Num &out) const;

    template <typename F>
    void each_object(size_t row, F &f) const {
        PyObject *x = col_.objects()[row];
        if (col_.is_missing(x)) return;
        if (!equal_index_.empty()) {
            PyObject *hit = nullptr;
            if (PyObject_Hash(x) == -1) {
                PyErr_Clear();  // an unhashable row value equals no hashable selector value
            } else {
                hit = PyDict_GetItemWithError(equal_index_.ptr(), x);
                if (!hit && PyErr_Occurred()) throw py::error_already_set();
            }
            if (hit) {
                for (py::handle idx : py::reinterpret_borrow<py::list>(hit))
                    f(static_cast<size_t>(PyLong_AsSsize_t(idx.ptr())));
            }
        }
        for (size_t s : slow_)
            if (match_object(specs_[s], x)) f(s);
    }
    bool match_object(const Spec &s, PyObject *x) const;

    const ColumnView &col_;
    std::string what_;
    std::vector<Spec> specs_;
    py::dict equal_index_;     // object columns: hashable value -> list of selector indices
    std::vector<size_t> slow_;  // object columns: ranges and unhashable values
};

// Rows satisfying each selector.
std::vector<int64_t> count_matches(const RowMatcher &m);

// For every value selector v: rows satisfying it (per_value[v]) and, per label
// selector l, rows satisfying both (per_pair[v * labels + l]).
struct CrossCounts {
    std::vector<int64_t> per_value;
    std::vector<int64_t> per_pair;
    size_t labels = 0;
};
CrossCounts count_cross(const RowMatcher &values, const RowMatcher &labels);

// The series' dtype equals NumPy's int64 or float64.
bool is_numeric_column(const py::object &series);

// frame[mask] for a boolean mask built by RowMatcher::mask.
py::object select_rows(const py::object &frame, const py::array_t<bool> &mask);

}  // namespace vt
