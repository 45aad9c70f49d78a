// Row selection and counting over one pandas column: equality with a value or an
// inclusive [low, high] range, for many selectors in one pass over the column.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vt {

namespace py = pybind11;

// A bound on an int64 or float64 column: an int64 on int64 columns when it is
// one, else a double.
struct Num {
    bool is_int = false;
    int64_t i = 0;
    double d = 0.0;
};

// A column's values: int64 and float64 columns as typed buffers, object columns
// as Python objects (missing values as pandas' `checknull` sees them: None, NaN,
// pd.NA, pd.NaT, NaT of NumPy dates and durations, decimal NaN). A column of any
// other dtype (float32, uint64, bool, Int64, category, datetime64, string, ...)
// stays a Series that pandas compares; made on first use: the rows' present flags
// and a code per row into its distinct present values (-1: missing), which stay a
// Series of the column's dtype.
class ColumnView {
public:
    enum Kind { INT64, FLOAT64, OBJECT, OTHER };

    // `what` names the column in error messages.
    ColumnView(const py::object &series, std::string what);

    Kind kind() const { return kind_; }
    size_t size() const { return n_; }
    const std::string &what() const { return what_; }
    const int64_t *ints() const { return ints_; }
    const double *floats() const { return floats_; }
    PyObject *const *objects() const { return objs_; }
    // OTHER: the column as a Series, for pandas' own comparisons
    const py::object &series() const { return series_; }
    // OTHER: one flag per row, set where the row holds a value (pandas' notna);
    // nullptr when the dtype holds no missing value
    const char *present() const;
    bool has_missing() const {
        present();
        return present_count_ < n_;
    }
    // OTHER: the present rows alone, as a Series of `present_count()` entries
    const py::object &present_rows() const;
    size_t present_count() const {
        present();
        return present_count_;
    }
    // OTHER: factorizes the column (once)
    void factorize() const {
        if (!codes_) read_codes();
    }
    // OTHER, factorized: each row's position among `uniques()`, -1 when missing
    const int64_t *codes() const { return codes_; }
    const py::object &uniques() const { return uniques_; }
    size_t unique_count() const { return unique_count_; }
    // OTHER, factorized: `uniques()` as ranges compare them; an unordered category
    // column has no order of its own, so its values compare as the categories'
    // dtype does (made on first use)
    const py::object &range_uniques() const;
    // OTHER, factorized: the position of the distinct value that `v` is, when `v`
    // is an exact text, integer, boolean, float or Timestamp equal to a distinct
    // value of the same type (as pandas lists them), else -1. pandas' `==` on the
    // column then selects that value alone: the dtype compares its own values
    // exactly. The look-up table is made on first use.
    long unique_position(PyObject *v) const;
    // OTHER: the dtype's kind ('f', 'M', 'O' for categories and texts, ...), 0
    // when it gives none
    char dtype_kind() const;
    // OTHER: whether ranges compare the distinct values as another dtype
    // (an unordered category column)
    bool ranges_recast() const;
    PyObject *na() const { return na_.ptr(); }
    // Missing as pandas' `checknull` decides; texts, integers and floats are
    // answered here, any other object by `checknull` itself (its errors propagate).
    bool is_missing(PyObject *v) const {
        if (v == Py_None || v == na_.ptr() || v == nat_.ptr()) return true;
        PyTypeObject *t = Py_TYPE(v);
        if (t == &PyUnicode_Type || t == &PyLong_Type || t == &PyBool_Type) return false;
        if (t == &PyFloat_Type || PyFloat_Check(v)) {
            double d = PyFloat_AS_DOUBLE(v);
            return d != d;
        }
        if (PyUnicode_Check(v) || PyLong_Check(v)) return false;
        return checknull(v);
    }

private:
    template <typename T>
    const T *typed(const py::object &series);  // the column's buffer as T, kept in values_
    bool checknull(PyObject *v) const;
    void read_codes() const;

    Kind kind_;
    size_t n_ = 0;
    std::string what_;
    py::array values_;  // keeps the buffer alive
    const int64_t *ints_ = nullptr;
    const double *floats_ = nullptr;
    PyObject *const *objs_ = nullptr;
    py::object series_;
    mutable bool present_read_ = false;
    mutable std::vector<char> present_;
    mutable size_t present_count_ = 0;
    mutable py::object present_rows_;
    mutable std::vector<int64_t> code_store_;
    mutable const int64_t *codes_ = nullptr;
    mutable py::object uniques_;
    mutable size_t unique_count_ = 0;
    mutable py::object unique_list_;  // uniques_.tolist(), made on first use
    mutable py::dict unique_index_;   // its hashable values -> position (-1: held twice)
    mutable py::object range_uniques_;
    py::object timestamp_;
    py::object na_, nat_, checknull_;
};

// The rows one selector selects, in order: their positions while that takes no
// more memory than a bit per row, else a bit per row. Empty: no row.
class RowSet {
public:
    RowSet() = default;
    // Rows whose flag (a byte per row, nonzero: set) is set, and whose `present`
    // byte is too when given; both hold `n` bytes.
    static RowSet of_flags(const char *flags, const char *present, size_t n);
    // Rows of a column of `n` rows, as a bit per row (bit r % 64 of word r / 64).
    static std::vector<uint64_t> pack(const char *flags, size_t n);

    size_t rows() const { return n_; }  // the column's rows (0: empty)
    bool has(size_t row) const {
        if (row >= n_) return false;
        if (dense_) return (bits_[row >> 6] >> (row & 63)) & 1;
        return std::binary_search(at_.begin(), at_.end(), static_cast<uint32_t>(row));
    }
    // Calls f(row) for each row in order that is also flagged in `keep`, when
    // given (a byte per row, as many as the column has).
    template <typename F>
    void each(const char *keep, F &&f) const {
        if (dense_) {
            for (size_t w = 0; w < bits_.size(); ++w)
                for (uint64_t word = bits_[w]; word; word &= word - 1) {
                    size_t row = (w << 6) + static_cast<size_t>(__builtin_ctzll(word));
                    if (!keep || keep[row]) f(row);
                }
        } else {
            for (uint32_t row : at_)
                if (!keep || keep[row]) f(static_cast<size_t>(row));
        }
    }
    // How many rows it holds.
    int64_t count() const;

private:
    size_t n_ = 0;
    bool dense_ = false;
    std::vector<uint64_t> bits_;  // dense
    std::vector<uint32_t> at_;    // sparse: positions, ascending
};

// Selectors: each is equality with a value, or an inclusive [low, high] range.
// pandas semantics: a missing row value never matches, nor does a missing
// selector value or bound (None, NaN, pd.NA; on object and other columns
// anything pandas holds missing); a value that is not a number matches no row of
// a numeric column; range bounds on a numeric column must be numbers (TypeError
// naming `what` otherwise). Integers beyond int64, Decimal and rational
// (Fraction) values compare with a numeric column by their exact value, as
// Python compares them. On object columns a row equals a selector value exactly
// when Python's `==` says so (errors of `__eq__` propagate); a dict look-up
// stands in for `==` only where both sides are exact texts, integers, booleans
// or floats, whose hashes agree with their equality. On other columns pandas
// decides: `column == value` (a TypeError, a list-like value, or pd.NA in the
// result selects nothing) and `(column >= low) & (column <= high)` (its errors
// propagate; a list-like bound is refused with a TypeError naming `what` and the
// column); missing rows are never selected. A few selectors compare the whole
// column, one by one, each keeping its rows as a RowSet; many compare the
// column's distinct present values once it is factorized, and select rows by their
// codes. On int64 and float64 columns a few selectors are counted, and any one
// flagged, by a plain loop over the column per selector.
class RowMatcher {
public:
    // `expected`: the number of selectors that will be added, which chooses how
    // the column is compared (more may be added; they are compared the same way)
    RowMatcher(const ColumnView &column, const std::string &what, size_t expected = 1);

    // Up to this many selectors on a column of another dtype compare the whole
    // column each (pandas' own comparison per selector); beyond it the column is
    // factorized once and its distinct values are compared. Factorizing hashes
    // every row: on numbers as long as 130 to 230 of their comparisons, on times
    // 40 to 50, so these compare whole for longer; category columns (their codes
    // are there), booleans and texts (compared element by element) factorize
    // at kColumnCompares.
    static constexpr size_t kColumnCompares = 32;
    static constexpr size_t kTimeColumnCompares = 64;
    static constexpr size_t kNumberColumnCompares = 128;
    static size_t column_compares(char dtype_kind);
    // Up to this many selectors on an int64 or float64 column are counted one
    // by one, each by a loop over the column.
    static constexpr size_t kLoopSelectors = 8;

    void add_equal(const py::object &value);
    void add_range(const py::object &low, const py::object &high);
    size_t size() const { return specs_.size(); }
    size_t rows() const { return col_.size(); }

    // Calls f(index) for every selector that row `row` satisfies.
    template <typename F>
    void each(size_t row, F &&f) const {
        switch (col_.kind()) {
            case ColumnView::INT64:
                each_int(col_.ints()[row], f);
                break;
            case ColumnView::FLOAT64:
                each_double(col_.floats()[row], f);
                break;
            case ColumnView::OTHER:
                if (direct_) {
                    for (size_t s = 0; s < specs_.size(); ++s)
                        if (specs_[s].rows.has(row)) f(s);
                } else {
                    each_code(col_.codes()[row], f);
                }
                break;
            default:
                each_object(row, f);
        }
    }

    // Calls f(row, index) for every row and every selector it satisfies; only
    // the rows flagged in `only` when given (same length). Rows come in order,
    // each with its selectors, except on a column of another dtype compared
    // whole: there selector by selector, each's rows in order.
    // The column's kind is looked at once, not per row.
    template <typename F>
    void each_row(const std::vector<char> *only, F &&f) const {
        size_t n = col_.size();
        if (only && only->size() != n) throw py::value_error("row flags and column differ in length");
        const char *keep = only ? only->data() : nullptr;
        auto rows = [&](auto &&one) {
            for (size_t i = 0; i < n; ++i) {
                if (keep && !keep[i]) continue;
                auto hit = [&](size_t s) { f(i, s); };
                one(i, hit);
            }
        };
        switch (col_.kind()) {
            case ColumnView::INT64: {
                const int64_t *xs = col_.ints();
                rows([&](size_t i, auto &hit) { each_int(xs[i], hit); });
                break;
            }
            case ColumnView::FLOAT64: {
                const double *xs = col_.floats();
                rows([&](size_t i, auto &hit) { each_double(xs[i], hit); });
                break;
            }
            case ColumnView::OTHER: {
                if (direct_) {
                    for (size_t s = 0; s < specs_.size(); ++s)
                        specs_[s].rows.each(keep, [&](size_t i) { f(i, s); });
                    break;
                }
                const int64_t *codes = col_.codes();
                rows([&](size_t i, auto &hit) { each_code(codes[i], hit); });
                break;
            }
            default:
                rows([&](size_t i, auto &hit) { each_object(i, hit); });
        }
    }

    // One flag per row: whether the row satisfies selector `index`.
    std::vector<char> flags(size_t index) const;
    py::array_t<bool> mask(size_t index) const;
    // Rows satisfying each selector.
    std::vector<int64_t> counts() const;

private:
    struct Spec {
        bool range = false;
        bool never = false;  // matches no row (missing value, not a number)
        Num lo, hi;          // numeric columns
        py::object value, low, high;  // object columns
        std::vector<int64_t> uniques;  // other columns: the distinct values it selects
        RowSet rows;                   // other columns compared whole (empty: no row)
    };

    // Rows from a pandas comparison of the whole column: those where it is True
    // (False and pd.NA select none), present ones unless `plain`.
    RowSet selected_rows(const py::object &result, bool plain) const;
    // A text, integer, boolean, float, NumPy number, bool or time, Timestamp or
    // Timedelta: every dtype's comparison with it is False or pd.NA on a
    // missing row, so its result needs no present flags.
    bool plain_scalar(const py::handle &v) const;
    // Row flags of `compare` (a pandas comparison of a Series) on the column's
    // present values: tried on the whole column first; where that fails and
    // rows are missing, on the present rows alone, whose outcome decides. False
    // when it raised a TypeError and `type_error_selects_none`.
    template <typename C>
    bool compare_whole(C &&compare, bool plain, bool type_error_selects_none, RowSet &rows) const;
    // Rows of the distinct values listed in `uniques` (factorized column).
    RowSet rows_of_uniques(const std::vector<int64_t> &uniques) const;
    // int64/float64: selector s's rows counted, or flagged into `out` (a byte
    // per row), by one loop over the column
    int64_t loop_count(const Spec &s) const;
    void loop_flags(const Spec &s, char *out) const;
    // OTHER: a list-like range bound compares element by element: refused
    void refuse_list_like(const py::object &bound) const;

    // OTHER: the selectors of a row, by its code (checked against the distinct
    // values when the column was read)
    template <typename F>
    void each_code(int64_t code, F &f) const {
        if (code < 0) return;
        for (size_t s : by_code_[static_cast<size_t>(code)]) f(s);
    }
    // OTHER: the distinct values that a pandas comparison result selects (True;
    // False and pd.NA select none)
    std::vector<int64_t> selected_uniques(const py::object &result) const;

    template <typename F>
    void each_int(int64_t x, F &f) const {
        each_number(x, sorted_ints_, lo_i_, hi_i_, &RowMatcher::match_int, f);
    }

    template <typename F>
    void each_double(double x, F &f) const {
        if (x != x) return;
        each_number(x, sorted_doubles_, lo_d_, hi_d_, &RowMatcher::match_double, f);
    }

    template <typename T, typename F>
    void each_number(T x, bool sorted, const std::vector<T> &lows, const std::vector<T> &highs,
                     bool (*match)(const Spec &, T), F &f) const {
        if (sorted) {
            size_t k = upper_index(lows, x);
            if (k > 0 && x <= highs[k - 1]) f(sorted_index_[k - 1]);
            return;
        }
        for (size_t s = 0; s < specs_.size(); ++s)
            if (match(specs_[s], x)) f(s);
    }

    static bool match_int(const Spec &s, int64_t x);
    static bool match_double(const Spec &s, double x);
    // A number as the column compares it; an integer beyond int64 is left in `big`.
    bool to_num(const py::handle &v, Num &out, py::object &big) const;
    // A selector value (EQUAL) or bound (LOW, HIGH) on a numeric column.
    enum class Role { EQUAL, LOW, HIGH };
    enum class Bound { NUMBER, NEVER, NOT_NUMBER };
    Bound to_bound(const py::handle &v, Role role, Num &out) const;
    Bound exact_bound(const py::object &p, const py::object &q, Role role, Num &out) const;
    Bound infinite_bound(bool positive, Role role, Num &out) const;

    // Exact texts, integers, booleans and floats: hashing agrees with `==`.
    static bool hash_safe(PyObject *v) {
        PyTypeObject *t = Py_TYPE(v);
        return t == &PyUnicode_Type || t == &PyLong_Type || t == &PyBool_Type || t == &PyFloat_Type;
    }

    // Number of entries of the sorted `lows` that are <= x.
    template <typename T>
    static size_t upper_index(const std::vector<T> &lows, T x) {
        size_t n = lows.size();
        if (n > 32) return static_cast<size_t>(std::upper_bound(lows.begin(), lows.end(), x) - lows.begin());
        // branch-free count, values land in random bins; four running counts
        // keep the comparisons independent
        const T *p = lows.data();
        const T v = x;
        size_t k0 = 0, k1 = 0, k2 = 0, k3 = 0, j = 0;
        for (; j + 4 <= n; j += 4) {
            k0 += p[j] <= v;
            k1 += p[j + 1] <= v;
            k2 += p[j + 2] <= v;
            k3 += p[j + 3] <= v;
        }
        for (; j < n; ++j) k0 += p[j] <= v;
        return k0 + k1 + k2 + k3;
    }

    static bool same_text(PyObject *a, PyObject *b) {
        if (a == b) return true;
        Py_ssize_t n = PyUnicode_GET_LENGTH(a);
        if (n != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
        return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<size_t>(n) * PyUnicode_KIND(a)) == 0;
    }

    template <typename F>
    void each_object(size_t row, F &f) const {
        PyObject *x = col_.objects()[row];
        // hashing, comparing and the missing-value test may run Python code that
        // drops the column's reference to the value: hold one while it is in use
        py::object hold;
        bool safe = hash_safe(x);
        if (!safe || !slow_.empty()) hold = py::reinterpret_borrow<py::object>(x);
        if (col_.is_missing(x)) return;
        if (!equal_groups_.empty()) {
            if (safe) {
                long group = -1;
                if (!text_keys_.empty() && PyUnicode_CheckExact(x)) {
                    // few text values against a text: compare directly, no hashing
                    if (PyUnicode_READY(x) < 0) throw py::error_already_set();
                    for (const auto &key : text_keys_)
                        if (same_text(x, key.first)) {
                            group = key.second;
                            break;
                        }
                } else {
                    // both sides hash as they compare: the look-up is `==`
                    PyObject *hit = PyDict_GetItemWithError(equal_index_.ptr(), x);
                    if (!hit && PyErr_Occurred()) throw py::error_already_set();
                    if (hit) group = PyLong_AsLong(hit);
                }
                if (group >= 0)
                    for (size_t s : equal_groups_[static_cast<size_t>(group)]) f(s);
            } else {
                // the row's own `==` decides, value by value
                for (const auto &g : equal_groups_)
                    for (size_t s : g)
                        if (match_object(specs_[s], x)) f(s);
            }
        }
        for (size_t s : slow_)
            if (match_object(specs_[s], x)) f(s);
    }
    void refresh();
    bool match_object(const Spec &s, PyObject *x) const;

    const ColumnView &col_;
    std::string what_;
    std::vector<Spec> specs_;
    py::dict equal_index_;  // object columns: hash-safe value -> position in equal_groups_
    std::vector<std::vector<size_t>> equal_groups_;     // selector indices per distinct hash-safe value
    std::vector<std::pair<PyObject *, long>> text_keys_;  // when every such value is a text (held by equal_index_)
    std::vector<size_t> slow_;  // object columns: ranges and other values, compared by `==`
    py::object decimal_, rational_;  // decimal.Decimal and numbers.Rational, for numeric columns
    // numeric columns with several disjoint selectors: binary search on the sorted lows
    bool sorted_ints_ = false, sorted_doubles_ = false;
    std::vector<int64_t> lo_i_, hi_i_;
    std::vector<double> lo_d_, hi_d_;
    std::vector<size_t> sorted_index_;
    // other columns: the selectors of each distinct value, in selector order
    std::vector<std::vector<size_t>> by_code_;
    py::object is_list_like_;
    py::object scalar_types_;  // other columns: the plain scalars' non-builtin types (a tuple)
    bool direct_ = false;  // other columns: compared whole, selector by selector
    size_t unique_compares_ = 0;  // other columns, factorized: values compared with the distinct values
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
CrossCounts count_cross(const RowMatcher &values, const RowMatcher &labels, const std::vector<char> *only = nullptr);

py::array_t<bool> bool_array(const std::vector<char> &flags);

// The series' dtype equals NumPy's int64 or float64.
bool is_numeric_column(const py::object &series);

// frame[name], which must be one column (a name held twice gives a frame):
// ValueError naming the argument and the column otherwise.
py::object single_column(const py::object &frame, const py::object &name, const char *argument);

// frame[mask] for a boolean mask.
py::object select_rows(const py::object &frame, const py::array_t<bool> &mask);

}  // namespace vt
