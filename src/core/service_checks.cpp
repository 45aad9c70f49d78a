/*
 * Links this C++ extension to the Python data-constraint classes under service.core.constraints
 * and supplies the row-level helpers that constraint checks run over pandas columns.
 * bind_service_names copies those Python names into the module, and service_kind_class must come
 * after it because it reads DataConstraint from there; def_kind_check then routes each class's
 * _check_violations to a C++ callback. RowValues reads a Series once into a contiguous numpy
 * buffer so rows can be fetched by position. clear_missing and flagged_positions use it to drop
 * missing rows and run a Python test on each remaining row, and mark_by_scoring_id writes the
 * flagged rows into result_df by matching scoring_id values.
 */
#include "vt/service_checks.hpp"

#include "vt/mapcheck.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <unordered_set>

namespace vt {

using namespace py::literals;

namespace {

// numpy dtype kind and itemsize of a series, or kind '\0' for extension dtypes.
std::pair<char, long> numpy_kind(const py::object &series) {
    py::object dtype = series.attr("dtype");
    // Extension dtypes such as pandas categoricals are not numpy.dtype instances, so they report
    // kind '\0' and take the generic paths.
    if (!py::isinstance(dtype, py::module_::import("numpy").attr("dtype"))) return {'\0', 0};
    std::string kind = py::str(dtype.attr("kind"));
    return {kind.empty() ? '\0' : kind[0], dtype.attr("itemsize").cast<long>()};
}

// Unsigned types with itemsize 8 are excluded because uint64 values above the int64 maximum would
// not fit; uint32 (itemsize 4) always fits, and bool ('b') is not accepted here.
bool int64_convertible(const std::pair<char, long> &k) { return k.first == 'i' || (k.first == 'u' && k.second < 8); }

py::array_t<int64_t, py::array::c_style | py::array::forcecast> int64_array(const py::object &series) {
    return series.attr("to_numpy")("dtype"_a = "int64");
}

}  // namespace

void bind_service_names(py::module_ &m) {
    // Each pair is a submodule suffix and an attribute name, e.g. {"util", "remove_outliers"}
    // imports service.core.constraints.util and sets m.remove_outliers to its attribute.
    const char *names[][2] = {{"ombrelo", "DataConstraint"},         {"column", "DataColumn"},
                              {"constants", "ConstraintKind"},       {"constants", "ConstraintName"},
                              {"constants", "ColumnType"},           {"util", "get_best_distribution"},
                              {"util", "is_distribution_outlier"}, {"util", "remove_outliers"}};
    for (auto &n : names)
        m.attr(n[1]) = py::module_::import((std::string("service.core.constraints.") + n[0]).c_str()).attr(n[1]);
}

ClassBuilder service_kind_class(py::module_ m, const char *name, const char *doc, const char *constraint_name,
                                const char *constraint_kind, std::function<void(py::object)> init_rest) {
    ModuleNames names{m};
    ClassBuilder cls(m, name, py::make_tuple(m.attr("DataConstraint")), doc);
    // The C strings are copied so the lambda owns its data instead of pointing into the caller's
    // storage.
    std::string cname = constraint_name, ckind = constraint_kind;
    cls.def_init(
        [names, cname, ckind, init_rest](py::object self) {
            // The base initializer runs first with the enum members looked up by name, and only
            // then does init_rest add the subclass-specific state.
            names.get("DataConstraint")
                .attr("__init__")(self, names.get("ConstraintName").attr(cname.c_str()),
                                  names.get("ConstraintKind").attr(ckind.c_str()));
            init_rest(self);
        },
        "self"_a);
    return cls;
}

void def_kind_check(ClassBuilder &cls, py::module_ m, KindCheck check) {
    ModuleNames names{m};
    // The callback receives the module name lookup together with the Python arguments, so a check
    // can reach DataConstraint and the other bound names.
    cls.def(
        "_check_violations",
        [names, check](py::object self, py::object payload, py::object result_df) {
            return check(names, self, payload, result_df);
        },
        "self"_a, "payload"_a, "result_df"_a);
}

// Picks one of three storage kinds from the numpy dtype: int64 for signed and narrow unsigned
// ints, float64 for 8-byte floats, and Python objects for everything else.
RowValues::RowValues(const py::object &series) {
    auto k = numpy_kind(series);
    if (int64_convertible(k)) {
        kind_ = INT64;
        // array_ owns the buffer, and data_ stays valid only as long as this member holds it.
        array_ = py::array_t<int64_t, py::array::c_style | py::array::forcecast>(
            series.attr("to_numpy")("dtype"_a = "int64"));
    } else if (k.first == 'f' && k.second == 8) {
        kind_ = FLOAT64;
        array_ = py::array_t<double, py::array::c_style | py::array::forcecast>(series.attr("to_numpy")());
    } else {
        kind_ = OBJECT;
        py::object object_type = py::module_::import("builtins").attr("object");
        // ascontiguousarray makes the object column readable as a plain PyObject* array with unit
        // stride.
        array_ = py::module_::import("numpy").attr("ascontiguousarray")(
            series.attr("to_numpy")("dtype"_a = object_type));
        if (std::string(py::str(array_.dtype().attr("kind"))) != "O")
            throw py::type_error("column values could not be read as Python objects");
    }
    if (array_.ndim() != 1) throw py::value_error("a column must be one-dimensional");
    size_ = static_cast<size_t>(array_.shape(0));
    // A length mismatch would let at() read past the buffer, so it is rejected here.
    if (size_ != static_cast<size_t>(py::len(series)))
        throw py::value_error("column values do not match the column's length");
    data_ = array_.data();
}

// No bounds check: callers must pass i < size(). Numeric kinds build a new Python object per call,
// while the object kind returns a new reference to the stored element.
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

py::object frame_column(const py::object &frame, const py::object &name, const char *frame_name) {
    // If the label is duplicated, frame[name] returns a DataFrame rather than a Series, which is
    // rejected below.
    py::object column = frame[name];
    if (!py::isinstance(column, py::module_::import("pandas").attr("Series")))
        throw py::value_error(py::str("{} holds several columns labelled {}").attr("format")(frame_name, short_repr(name)).cast<std::string>());
    return column;
}

// Only ever clears flags in keep and never sets them, so calls for several columns combine: a row
// survives only if no column is missing there.
void clear_missing(const py::object &series, std::vector<char> &keep) {
    size_t n = static_cast<size_t>(py::len(series));
    if (n != keep.size()) throw py::value_error("column length differs from the frame's");
    auto k = numpy_kind(series);
    auto from_pandas = [&]() {
        py::array_t<bool, py::array::c_style | py::array::forcecast> na(
            series.attr("isna")().attr("to_numpy")("dtype"_a = "bool"));
        if (na.ndim() != 1 || static_cast<size_t>(na.shape(0)) != n) throw py::value_error("isna length mismatch");
        const bool *m = na.data();
        for (size_t i = 0; i < n; ++i)
            if (m[i]) keep[i] = 0;
    };
    switch (k.first) {
        case 'i':
        case 'u':
        case 'b':
            // Integer, unsigned and bool numpy columns cannot hold NaN or NaT.
            return;  // no missing values
        case 'f': {
            py::array_t<double, py::array::c_style | py::array::forcecast> a(
                series.attr("to_numpy")("dtype"_a = "float64"));
            if (static_cast<size_t>(a.shape(0)) != n) throw py::value_error("column length mismatch");
            const double *v = a.data();
            for (size_t i = 0; i < n; ++i)
                if (std::isnan(v[i])) keep[i] = 0;
            return;
        }
        case 'M':
        case 'm': {
            if (k.second != 8) return from_pandas();
            py::array_t<int64_t, py::array::c_style | py::array::forcecast> a(
                series.attr("to_numpy")().attr("view")("int64"));
            if (static_cast<size_t>(a.shape(0)) != n) throw py::value_error("column length mismatch");
            const int64_t *v = a.data();
            for (size_t i = 0; i < n; ++i)
                if (v[i] == std::numeric_limits<int64_t>::min()) keep[i] = 0;  // NaT
            return;
        }
        case 'O': {
            RowValues values(series);
            std::vector<size_t> unusual;
            for (size_t i = 0; i < n; ++i) {
                PyObject *v = values.at(i).ptr();
                // Exact str, int and bool are never missing; subclasses of these fail the exact
                // checks and go to the unusual list.
                if (PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyBool_Check(v)) continue;
                if (PyFloat_CheckExact(v)) {
                    if (std::isnan(PyFloat_AS_DOUBLE(v))) keep[i] = 0;
                } else if (v == Py_None) {
                    keep[i] = 0;
                } else {
                    unusual.push_back(i);
                }
            }
            if (unusual.empty()) return;
            // other objects (pd.NA, NaT, Decimal, ...) are judged by pandas itself
            py::list positions;
            for (size_t i : unusual) positions.append(i);
            py::array_t<bool, py::array::c_style | py::array::forcecast> na(
                series.attr("iloc")[positions].attr("isna")().attr("to_numpy")("dtype"_a = "bool"));
            if (static_cast<size_t>(na.shape(0)) != unusual.size()) throw py::value_error("isna length mismatch");
            for (size_t j = 0; j < unusual.size(); ++j)
                if (na.data()[j]) keep[unusual[j]] = 0;
            return;
        }
        default:
            return from_pandas();
    }
}

// Calls test(value, description) for each position in the given order and returns the positions
// whose result is truthy, keeping duplicates.
std::vector<size_t> flagged_positions(const py::object &test, const RowValues &values,
                                      const std::vector<size_t> &positions, const py::object &description) {
    std::vector<size_t> out;
    // The description slot stays fixed, and slot 0 is refilled each row; the py::object value
    // keeps that row's object alive through the call.
    PyObject *args[2] = {nullptr, description.ptr()};
    for (size_t p : positions) {
        if (p >= values.size()) throw py::index_error("row position out of range");
        py::object value = values.at(p);
        args[0] = value.ptr();
        // a direct vectorcall: the test runs once per row, so the call's own cost shows
        py::object flag = py::reinterpret_steal<py::object>(PyObject_Vectorcall(test.ptr(), args, 2, nullptr));
        if (!flag) throw py::error_already_set();
        // True and False are identity-checked to skip PyObject_IsTrue, which returns -1 when the
        // object's truth test raises.
        int truth = flag.ptr() == Py_True ? 1 : flag.ptr() == Py_False ? 0 : PyObject_IsTrue(flag.ptr());
        if (truth < 0) throw py::error_already_set();
        if (truth) out.push_back(p);
    }
    return out;
}

// positions index payload rows. Their scoring_id values are collected, and every result_df row
// with an equal scoring_id gets 1 in column id.
void mark_by_scoring_id(const py::object &payload, const std::vector<size_t> &positions,
                        const py::object &result_df, const py::object &id) {
    py::object frame_type = py::module_::import("pandas").attr("DataFrame");
    if (!py::isinstance(result_df, frame_type))
        throw py::type_error(std::string("result_df must be a pandas DataFrame, got ") +
                             Py_TYPE(result_df.ptr())->tp_name);
    py::object payload_ids = frame_column(payload, py::str("scoring_id"), "payload");
    py::object result_ids = frame_column(result_df, py::str("scoring_id"), "result_df");
    auto pk = numpy_kind(payload_ids), rk = numpy_kind(result_ids);
    size_t n = static_cast<size_t>(py::len(result_ids));
    // With zero rows the mask assignment cannot run, so the column is only created, empty and
    // float, if it is absent.
    if (n == 0) {  // pandas cannot set a scalar into a frame without rows
        if (!result_df.attr("columns").attr("__contains__")(id).cast<bool>())
            result_df[id] = py::array_t<double>(0);
        return;
    }
    py::array_t<bool> mask(static_cast<py::ssize_t>(n));
    bool *m = mask.mutable_data();
    // When both id columns fit int64, matching uses a C++ hash set. For example, payload ids [7,
    // 9] with positions {1} match result ids [9, 7, 9] as mask [true, false, true].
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
        // The loop touches only C++ buffers, so the GIL can be released.
        py::gil_scoped_release release;
        for (size_t i = 0; i < n; ++i) m[i] = ids.count(rv[i]) != 0;
    } else {
        RowValues pv(payload_ids), rv(result_ids);
        if (rv.size() != n) throw py::value_error("result_df scoring_id length mismatch");
        py::set ids;
        py::list id_list;
        bool hashable = true;
        for (size_t p : positions) {
            if (p >= pv.size()) throw py::index_error("row position out of range");
            py::object value = pv.at(p);
            id_list.append(value);
            // The first TypeError switches to the isin path, but id_list keeps collecting every
            // remaining id for it.
            if (hashable && PySet_Add(ids.ptr(), value.ptr()) < 0) {
                if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
                PyErr_Clear();
                hashable = false;
            }
        }
        if (!hashable) {
            // unhashable ids (lists, ...): pandas matches them itself
            py::array_t<bool, py::array::c_style | py::array::forcecast> found(
                result_ids.attr("isin")(id_list).attr("to_numpy")("dtype"_a = "bool"));
            if (found.ndim() != 1 || static_cast<size_t>(found.shape(0)) != n)
                throw py::value_error("result_df scoring_id length mismatch");
            for (size_t i = 0; i < n; ++i) m[i] = found.data()[i];
        } else {
            for (size_t i = 0; i < n; ++i) {
                // PySet_Contains returns -1 with TypeError set when the result id is unhashable.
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
    }
    // An existing column keeps its values on unmatched rows, and only matched rows are set to 1.
    if (result_df.attr("columns").attr("__contains__")(id).cast<bool>()) {
        result_df.attr("loc")[py::make_tuple(mask, id)] = py::int_(1);
        return;
    }
    // a new column: 1.0 on the marked rows, NaN elsewhere, as the .loc assignment makes it
    py::array_t<double> column(static_cast<py::ssize_t>(n));
    double *c = column.mutable_data();
    for (size_t i = 0; i < n; ++i) c[i] = m[i] ? 1.0 : std::numeric_limits<double>::quiet_NaN();
    result_df[id] = column;
}

}  // namespace vt
