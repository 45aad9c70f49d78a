// Pieces shared by the service constraint kinds: their module names and map,
// missing values, row values handed to a Python outlier test, and marking result
// rows by "scoring_id".
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "vt/classes.hpp"

namespace vt {

namespace py = pybind11;

// Binds in the kind's module, as a Python module's imports would, the names the
// service constraint kinds use: DataConstraint (ombrelo), DataColumn,
// ConstraintKind, ConstraintName, ColumnType and the distribution helpers of the
// util module.
void bind_service_names(py::module_ &m);

// A module's names, looked up when used, as a Python module's globals are (so a
// caller may replace them there).
struct ModuleNames {
    py::module_ m;
    py::object get(const char *name) const { return m.attr(name); }
};

// Starts the class of a service constraint kind in module `m` (whose names
// bind_service_names has bound): it derives from DataConstraint, and its
// __init__ runs the base's with the members ConstraintName.<constraint_name> and
// ConstraintKind.<constraint_kind>, then `init_rest(self)`.
ClassBuilder service_kind_class(py::module_ m, const char *name, const char *doc, const char *constraint_name,
                                const char *constraint_kind, std::function<void(py::object)> init_rest);

// Adds the kind's _check_violations(payload, result_df): `check`, given the
// module's names. The kinds add it after learn_constraints, in their method order.
using KindCheck = std::function<py::object(const ModuleNames &, py::object, py::object, py::object)>;
void def_kind_check(ClassBuilder &cls, py::module_ m, KindCheck check);

// The values of a pandas series as Python objects, one per row position: int64
// and float64 columns are read from their buffers (a Python int or float is made
// per read), other columns through their object form (what iterating the series
// gives: Timestamps, texts, ...). Holds the arrays it reads.
class RowValues {
public:
    explicit RowValues(const py::object &series);
    size_t size() const { return size_; }
    py::object at(size_t i) const;  // i < size()
    // The object held at row i of an object column (borrowed: valid while this
    // holds its array), or nullptr for int64 and float64 columns.
    PyObject *borrowed(size_t i) const {
        return kind_ == OBJECT && i < size_ ? static_cast<PyObject *const *>(data_)[i] : nullptr;
    }

private:
    enum Kind { INT64, FLOAT64, OBJECT } kind_ = OBJECT;
    py::array array_;
    const void *data_ = nullptr;
    size_t size_ = 0;
};

// The column `name` of a pandas frame as a series; a label held by several
// columns raises a ValueError naming it and `frame_name`.
py::object frame_column(const py::object &frame, const py::object &name, const char *frame_name);

// Clears keep[i] for every row i of the series without a value, as pandas' isna
// sees it (None, NaN, NaT, pd.NA). keep must have the series' length.
void clear_missing(const py::object &series, std::vector<char> &keep);

// The positions (in `positions` order) whose value `test(value, description)` finds
// truthy; every call's result is tested with Python truth.
std::vector<size_t> flagged_positions(const py::object &test, const RowValues &values,
                                      const std::vector<size_t> &positions, const py::object &description);

// Sets 1 in column `id` of every result_df row whose "scoring_id" equals the
// "scoring_id" of a payload row at one of `positions` (result_df.loc[mask, id] = 1,
// which creates the column when missing). Integer ids meet in a native hash set,
// others in a Python set (Python equality).
void mark_by_scoring_id(const py::object &payload, const std::vector<size_t> &positions,
                        const py::object &result_df, const py::object &id);

}  // namespace vt
