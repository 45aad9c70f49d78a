// Pieces shared by the service constraint checks: row values handed to a Python
// outlier test, and marking result rows by "scoring_id".
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vt {

namespace py = pybind11;

// The values of a pandas series as Python objects, one per row position: int64
// and float64 columns are read from their buffers (a Python int or float is made
// per read), other columns through their object form (what iterating the series
// gives: Timestamps, texts, ...). Holds the arrays it reads.
class RowValues {
public:
    explicit RowValues(const py::object &series);
    size_t size() const { return size_; }
    py::object at(size_t i) const;  // i < size()

private:
    enum Kind { INT64, FLOAT64, OBJECT } kind_ = OBJECT;
    py::array array_;
    const void *data_ = nullptr;
    size_t size_ = 0;
};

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
