#include "vt/rowmatch.hpp"

#include <cmath>
#include <limits>

namespace vt {

namespace {

py::object numpy() { return py::module_::import("numpy"); }

bool dtype_is(const py::object &dtype, const char *name) {
    return PyObject_RichCompareBool(dtype.ptr(), py::str(name).ptr(), Py_EQ) == 1;
}

}  // namespace

bool is_numeric_column(const py::object &series) {
    if (!py::hasattr(series, "dtype")) return false;
    py::object dtype = series.attr("dtype");
    if (!py::isinstance(dtype, numpy().attr("dtype"))) return false;
    return dtype_is(dtype, "int64") || dtype_is(dtype, "float64");
}

ColumnView::ColumnView(const py::object &series, std::string what) : what_(std::move(what)) {
    py::object np = numpy();
    if (!py::hasattr(series, "dtype") || !py::hasattr(series, "to_numpy"))
        throw py::type_error(what_ + " must be one column (a pandas Series)");
    py::object dtype = series.attr("dtype");
    bool plain = py::isinstance(dtype, np.attr("dtype"));
    if (plain && dtype_is(dtype, "int64")) {
        kind_ = INT64;
        ints_ = typed<int64_t>(series);
    } else if (plain && dtype_is(dtype, "float64")) {
        kind_ = FLOAT64;
        floats_ = typed<double>(series);
    } else {
        kind_ = OBJECT;
        py::object object_type = py::module_::import("builtins").attr("object");
        py::array a = np.attr("ascontiguousarray")(
            series.attr("to_numpy")(py::arg("dtype") = object_type), py::arg("dtype") = object_type);
        if (a.ndim() != 1 || !a.dtype().is(py::dtype::of<py::object>()))
            throw py::value_error(what_ + " must be one column");
        n_ = static_cast<size_t>(a.shape(0));
        objs_ = static_cast<PyObject *const *>(a.data());
        values_ = a;
    }
    py::object pd = py::module_::import("pandas");
    na_ = pd.attr("NA");
    nat_ = pd.attr("NaT");
}

template <typename T>
const T *ColumnView::typed(const py::object &series) {
    auto a = py::array_t<T, py::array::c_style | py::array::forcecast>(
        numpy().attr("ascontiguousarray")(series.attr("to_numpy")()));
    if (a.ndim() != 1) throw py::value_error(what_ + " must be one column");
    n_ = static_cast<size_t>(a.shape(0));
    values_ = a;
    return a.data();
}

RowMatcher::RowMatcher(const ColumnView &column, const std::string &what) : col_(column), what_(what) {}

bool RowMatcher::to_num(const py::handle &v, Num &out) const {
    PyObject *p = v.ptr();
    if (PyFloat_Check(p)) {
        out.is_int = false;
        out.d = PyFloat_AS_DOUBLE(p);
        return true;
    }
    py::object as_int;
    if (PyLong_Check(p)) {
        as_int = py::reinterpret_borrow<py::object>(v);
    } else if (py::isinstance(v, numpy().attr("integer")) || py::isinstance(v, numpy().attr("bool_"))) {
        as_int = py::reinterpret_steal<py::object>(PyNumber_Long(p));
        if (!as_int) throw py::error_already_set();
    } else if (py::isinstance(v, numpy().attr("floating"))) {
        out.is_int = false;
        out.d = py::float_(py::reinterpret_borrow<py::object>(v)).cast<double>();
        return true;
    } else {
        return false;
    }
    int overflow = 0;
    long long i = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
    if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow) {  // beyond int64: compares as a double of that size
        out.is_int = false;
        out.d = PyLong_AsDouble(as_int.ptr());
        if (out.d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            out.d = overflow > 0 ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
        }
        return true;
    }
    out.is_int = true;
    out.i = static_cast<int64_t>(i);
    out.d = static_cast<double>(i);
    return true;
}

void RowMatcher::add_equal(const py::object &value) {
    Spec s;
    s.value = value;
    size_t index = specs_.size();
    if (col_.kind() == ColumnView::OBJECT) {
        if (col_.is_missing(value.ptr())) {
            s.never = true;
        } else if (PyObject_Hash(value.ptr()) == -1) {
            PyErr_Clear();
            slow_.push_back(index);
        } else {
            PyObject *found = PyDict_GetItemWithError(equal_index_.ptr(), value.ptr());
            if (!found && PyErr_Occurred()) throw py::error_already_set();
            if (found) {
                equal_groups_[static_cast<size_t>(PyLong_AsLong(found))].push_back(index);
            } else {
                equal_index_[value] = py::int_(equal_groups_.size());
                equal_groups_.push_back({index});
            }
        }
    } else {
        if (!to_num(value, s.lo) || (!s.lo.is_int && s.lo.d != s.lo.d)) s.never = true;
        s.hi = s.lo;
    }
    specs_.push_back(std::move(s));
    refresh();
}

void RowMatcher::add_range(const py::object &low, const py::object &high) {
    Spec s;
    s.range = true;
    s.low = low;
    s.high = high;
    size_t index = specs_.size();
    if (col_.kind() == ColumnView::OBJECT) {
        slow_.push_back(index);
    } else {
        for (auto bound : {std::make_pair(&low, &s.lo), std::make_pair(&high, &s.hi)}) {
            if (!to_num(*bound.first, *bound.second))
                throw py::type_error(what_ + ": range bound " + py::repr(*bound.first).cast<std::string>() +
                                     " is not a number");
            if (!bound.second->is_int && bound.second->d != bound.second->d) s.never = true;
        }
    }
    specs_.push_back(std::move(s));
    refresh();
}

void RowMatcher::refresh() {
    if (col_.kind() == ColumnView::OBJECT) {
        text_keys_.clear();
        bool texts = equal_groups_.size() <= 8;
        for (auto item : equal_index_) {
            if (!texts) break;
            if (!PyUnicode_CheckExact(item.first.ptr()) || PyUnicode_READY(item.first.ptr()) < 0) {
                PyErr_Clear();
                texts = false;
                break;
            }
            text_keys_.emplace_back(item.first.ptr(), PyLong_AsLong(item.second.ptr()));
        }
        if (!texts) text_keys_.clear();
        return;
    }
    sorted_ints_ = sorted_doubles_ = false;
    if (specs_.size() < 2) return;  // one selector: a plain test
    std::vector<size_t> order;
    bool all_int = true;
    for (size_t i = 0; i < specs_.size(); ++i) {
        const Spec &s = specs_[i];
        if (s.never) continue;
        all_int = all_int && s.lo.is_int && s.hi.is_int;
        order.push_back(i);
    }
    bool ints = col_.kind() == ColumnView::INT64;
    if (ints && !all_int) return;
    auto lo = [&](size_t i) { return specs_[i].lo; };
    auto less = [&](const Num &a, const Num &b) { return ints ? a.i < b.i : a.d < b.d; };
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return less(lo(a), lo(b)); });
    std::vector<size_t> kept;
    for (size_t i : order) {
        const Spec &s = specs_[i];
        if (less(s.hi, s.lo)) continue;  // an empty range matches no row
        if (!kept.empty() && !less(specs_[kept.back()].hi, s.lo)) return;  // overlapping: keep the scan
        kept.push_back(i);
    }
    sorted_index_ = kept;
    lo_i_.clear(), hi_i_.clear(), lo_d_.clear(), hi_d_.clear();
    for (size_t i : kept) {
        if (ints) {
            lo_i_.push_back(specs_[i].lo.i);
            hi_i_.push_back(specs_[i].hi.i);
        } else {
            lo_d_.push_back(specs_[i].lo.d);
            hi_d_.push_back(specs_[i].hi.d);
        }
    }
    (ints ? sorted_ints_ : sorted_doubles_) = true;
}

bool RowMatcher::match_int(const Spec &s, int64_t x) {
    if (s.never) return false;
    bool ge = s.lo.is_int ? x >= s.lo.i : static_cast<double>(x) >= s.lo.d;
    if (!ge) return false;
    return s.hi.is_int ? x <= s.hi.i : static_cast<double>(x) <= s.hi.d;
}

bool RowMatcher::match_double(const Spec &s, double x) {
    if (s.never) return false;
    return x >= s.lo.d && x <= s.hi.d;
}

bool RowMatcher::match_object(const Spec &s, PyObject *x) const {
    if (s.never) return false;
    if (!s.range) {
        int r = PyObject_RichCompareBool(x, s.value.ptr(), Py_EQ);
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }
    int r = PyObject_RichCompareBool(x, s.low.ptr(), Py_GE);
    if (r < 0) throw py::error_already_set();
    if (r == 0) return false;
    r = PyObject_RichCompareBool(x, s.high.ptr(), Py_LE);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

std::vector<char> RowMatcher::flags(size_t index) const {
    size_t n = col_.size();
    std::vector<char> out(n, 0);
    each_row(nullptr, [&](size_t i, size_t s) {
        if (s == index) out[i] = 1;
    });
    return out;
}

py::array_t<bool> bool_array(const std::vector<char> &flags) {
    py::array_t<bool> out(static_cast<py::ssize_t>(flags.size()));
    bool *w = out.mutable_data();
    for (size_t i = 0; i < flags.size(); ++i) w[i] = flags[i] != 0;
    return out;
}

py::array_t<bool> RowMatcher::mask(size_t index) const { return bool_array(flags(index)); }

std::vector<int64_t> count_matches(const RowMatcher &m, const std::vector<char> *only) {
    size_t rows = m.rows();
    if (only && only->size() != rows) throw py::value_error("row flags and column differ in length");
    std::vector<int64_t> counts(m.size(), 0);
    m.each_row(only, [&](size_t, size_t s) { ++counts[s]; });
    return counts;
}

CrossCounts count_cross(const RowMatcher &values, const RowMatcher &labels, const std::vector<char> *only) {
    if (values.rows() != labels.rows()) throw py::value_error("value and label columns differ in length");
    size_t rows = values.rows();
    if (only && only->size() != rows) throw py::value_error("row flags and columns differ in length");
    CrossCounts c;
    c.labels = labels.size();
    c.per_value.assign(values.size(), 0);
    c.per_pair.assign(values.size() * c.labels, 0);
    std::vector<size_t> hits;
    hits.reserve(c.labels);
    size_t hits_row = rows;  // the row whose labels `hits` holds
    values.each_row(only, [&](size_t i, size_t v) {
        if (hits_row != i) {  // labels of the row, looked at only when some value matches
            hits.clear();
            labels.each(i, [&](size_t l) { hits.push_back(l); });
            hits_row = i;
        }
        ++c.per_value[v];
        int64_t *pair = c.per_pair.data() + v * c.labels;
        for (size_t l : hits) ++pair[l];
    });
    return c;
}

py::object select_rows(const py::object &frame, const py::array_t<bool> &mask) {
    return frame[py::object(mask)];
}

}  // namespace vt
