/*
 * Matches the rows of one pandas column against a growing list of selectors, each an equal value
 * or a closed range, and reports per-selector counts, row flags or boolean masks. ColumnView reads
 * the column once: int64 and float64 become raw buffers, object columns an array of object
 * pointers, and any other dtype stays a pandas Series, factorized on demand into per-row codes and
 * distinct values. RowMatcher turns each add_equal or add_range call into a Spec and then calls
 * refresh, which rebuilds the lookup structures that depend on all selectors so far. Matching rows
 * are held in RowSet, and count_cross joins two matchers over the same rows.
 */
#include "vt/rowmatch.hpp"

#include "vt/pyutil.hpp"

#include <cmath>
#include <limits>

namespace vt {

namespace {

// Importing a module that is already loaded returns the cached module object, so calling this per
// use costs a lookup, not a reload.
py::object numpy() { return py::module_::import("numpy"); }

// NumPy dtypes compare equal to their names, so an int64 dtype equals "int64". Only a comparison
// answering exactly true counts as a match.
bool dtype_is(const py::object &dtype, const char *name) {
    return PyObject_RichCompareBool(dtype.ptr(), py::str(name).ptr(), Py_EQ) == 1;
}

// Python's number protocol on two objects; errors propagate.
py::object number_op(PyObject *(*op)(PyObject *, PyObject *), const py::handle &a, const py::handle &b) {
    // `op` is one of the PyNumber_* functions, which return a new reference or null with the
    // Python error set; the error becomes a C++ exception.
    PyObject *r = op(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// Gives 0 or 1; the -1 error result is turned into an exception instead.
int compare(const py::handle &a, const py::handle &b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r;
}

// A boolean Series (NumPy bool, or one holding pd.NA) as one flag per entry, NA
// read as False; refused unless it is a Series of `n` entries giving a
// one-dimensional NumPy bool array of that length.
py::array_t<bool> series_flags(const py::object &result, size_t n, const std::string &what) {
    // Any other result, such as a scalar from a comparison pandas reduced, is refused with a
    // TypeError naming the type it got.
    if (!py::isinstance(result, py::module_::import("pandas").attr("Series")))
        throw py::type_error(what + ": comparing the column gave " + str(py::type::of(result).attr("__name__")) +
                             ", not a Series");
    py::object dtype = result.attr("dtype");
    py::object flags;
    // A plain NumPy bool dtype (kind 'b') holds no NA, so its array is taken as is.
    if (py::isinstance<py::dtype>(dtype) && py::reinterpret_borrow<py::dtype>(dtype).kind() == 'b')
        flags = result.attr("to_numpy")();  // NumPy bools as they are, no copy
    else
        flags = result.attr("to_numpy")(py::arg("dtype") = "bool", py::arg("na_value") = false);
    if (!py::isinstance<py::array>(flags)) throw py::type_error(what + ": comparison flags are no array");
    py::array a = flags;
    // The returned pointer is read as exactly `n` one-byte booleans, so any other shape, kind or
    // item size is refused before a row is read.
    if (a.ndim() != 1 || a.dtype().kind() != 'b' || a.itemsize() != 1 || static_cast<size_t>(a.shape(0)) != n)
        throw py::value_error(what + ": comparison flags do not fit the column");
    // c_style with forcecast gives a contiguous bool array; one that already is contiguous is
    // passed on, otherwise NumPy copies it.
    return py::array_t<bool, py::array::c_style | py::array::forcecast>(a);
}

// Each byte of `x` made 1 when nonzero, else 0 (only bits of the same byte meet).
inline uint64_t ones(uint64_t x) {
    // After the three shifts, bit 0 of each byte holds the OR of all eight bits of that byte; bits
    // shifted in from the byte above only reach bits the final mask drops. Example: byte 0x40
    // becomes 0x44, 0x55, 0x7F, and masking keeps 1.
    x |= x >> 4;
    x |= x >> 2;
    x |= x >> 1;
    return x & 0x0101010101010101ULL;
}

// Eight bytes of 0 or 1 (the first in the lowest byte) as eight bits, the
// first lowest.
inline uint64_t byte_bits(uint64_t x) { return (x * 0x0102040810204080ULL) >> 56; }

// memcpy reads eight bytes at any alignment. On big-endian machines the bytes are swapped so that
// the flag at p[0] still lands in the lowest byte, which byte_bits expects.
inline uint64_t load8(const char *p) {
    uint64_t x;
    std::memcpy(&x, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    x = __builtin_bswap64(x);
#endif
    return x;
}

// Rows of xs (n of them) passing `test`, counted or flagged; plain loops the
// compiler vectorizes.
template <typename T, typename Test>
int64_t count_where(const T *xs, size_t n, Test test) {
    // Each test gives 0 or 1, so the sum is the number of passing rows.
    int64_t count = 0;
    for (size_t i = 0; i < n; ++i) count += static_cast<int64_t>(test(xs[i]));
    return count;
}

template <typename T, typename Test>
void flag_where(const T *xs, size_t n, char *out, Test test) {
    // Writes every position, 1 or 0, so `out` needs no clearing before this call.
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(test(xs[i]));
}

// Calls run(values, test) with the column's values and the test of one value
// against [lo, hi] as match_int / match_double make it, the bounds' kinds
// settled once, not per row. On float64 a NaN row fails every test.
template <typename R>
void with_test(const ColumnView &col, const Num &lo, const Num &hi, R &&run) {
    // A NaN row fails both branches because every comparison with NaN is false. An equal selector
    // (lo == hi) uses a single test per row.
    if (col.kind() == ColumnView::FLOAT64) {
        const double l = lo.d, h = hi.d;
        if (l == h) run(col.floats(), [l](double x) { return x == l; });
        else run(col.floats(), [l, h](double x) { return (x >= l) & (x <= h); });
        return;
    }
    // Int64 rows are tested against the integer form of each bound where the bound has one, and
    // the row is converted to double only on a side whose bound is fractional. Example: lo 3
    // (int), hi 7.5: row 7 passes as 7 >= 3 and 7.0 <= 7.5.
    const int64_t *xs = col.ints();
    if (lo.is_int && hi.is_int) {
        const int64_t l = lo.i, h = hi.i;
        if (l == h) run(xs, [l](int64_t x) { return x == l; });
        else run(xs, [l, h](int64_t x) { return (x >= l) & (x <= h); });
    } else if (lo.is_int) {
        const int64_t l = lo.i;
        const double h = hi.d;
        run(xs, [l, h](int64_t x) { return (x >= l) & (static_cast<double>(x) <= h); });
    } else if (hi.is_int) {
        const double l = lo.d;
        const int64_t h = hi.i;
        run(xs, [l, h](int64_t x) { return (static_cast<double>(x) >= l) & (x <= h); });
    } else {
        const double l = lo.d, h = hi.d;
        run(xs, [l, h](int64_t x) {
            double d = static_cast<double>(x);
            return (d >= l) & (d <= h);
        });
    }
}

}  // namespace

// Packs one flag per row into 64-bit words, row r at bit r % 64 of word r / 64. Full words take
// eight bytes at a time: for row 9 set, the load of bytes 8..15 has byte 1 nonzero, byte_bits
// gives bit 1, and the shift by 8 places it at bit 9.
std::vector<uint64_t> RowSet::pack(const char *flags, size_t n) {
    std::vector<uint64_t> bits((n + 63) / 64, 0);
    size_t full = n / 64;
    for (size_t w = 0; w < full; ++w) {
        const char *p = flags + w * 64;
        uint64_t word = 0;
        for (size_t b = 0; b < 8; ++b) word |= byte_bits(ones(load8(p + b * 8))) << (b * 8);
        bits[w] = word;
    }
    // The last partial word is filled one row at a time, since a full 8-byte load would read past
    // the flags.
    for (size_t row = full * 64; row < n; ++row)
        if (flags[row]) bits[row >> 6] |= uint64_t(1) << (row & 63);
    return bits;
}

// `present` may be null, in which case every flagged row counts; otherwise a row must be flagged
// in both arrays.
RowSet RowSet::of_flags(const char *flags, const char *present, size_t n) {
    RowSet out;
    out.n_ = n;
    std::vector<uint64_t> bits = pack(flags, n);
    if (present) {
        std::vector<uint64_t> mask = pack(present, n);
        for (size_t w = 0; w < bits.size(); ++w) bits[w] &= mask[w];
    }
    size_t count = 0;
    for (uint64_t word : bits) count += static_cast<size_t>(__builtin_popcountll(word));
    // positions while they take no more room than the bits (and fit 32 bits)
    if (n <= UINT32_MAX && count * sizeof(uint32_t) <= bits.size() * sizeof(uint64_t)) {
        out.at_.reserve(count);
        for (size_t w = 0; w < bits.size(); ++w)
            for (uint64_t word = bits[w]; word; word &= word - 1)
                out.at_.push_back(static_cast<uint32_t>((w << 6) + static_cast<size_t>(__builtin_ctzll(word))));
    } else {
        // The dense form keeps the packed words themselves, so count() must popcount them again.
        out.dense_ = true;
        out.bits_ = std::move(bits);
    }
    return out;
}

// Both forms give the same number: the positions list has one entry per matching row.
int64_t RowSet::count() const {
    if (!dense_) return static_cast<int64_t>(at_.size());
    int64_t total = 0;
    for (uint64_t word : bits_) total += __builtin_popcountll(word);
    return total;
}

// A frame with a duplicated label gives a DataFrame for frame[name], which has `columns` but no
// `dtype`; this is refused with the number of columns that share the label.
py::object single_column(const py::object &frame, const py::object &name, const char *argument) {
    py::object column = frame[name];
    if (!py::hasattr(column, "dtype") && py::hasattr(column, "columns")) {
        py::str message = py::str("{}: column {} appears {} times; it must name one column")
                              .format(py::str(argument), short_repr(name), py::len(column.attr("columns")));
        raise(PyExc_ValueError, message);
    }
    return column;
}

// Only plain NumPy int64 and float64 dtypes count. Extension dtypes are no NumPy dtype and return
// false here.
bool is_numeric_column(const py::object &series) {
    if (!py::hasattr(series, "dtype")) return false;
    py::object dtype = series.attr("dtype");
    if (!py::isinstance(dtype, numpy().attr("dtype"))) return false;
    return dtype_is(dtype, "int64") || dtype_is(dtype, "float64");
}

// Picks one of four kinds. INT64, FLOAT64 and OBJECT read raw data whose pointers stay valid only
// while values_ holds the array; OTHER keeps the Series itself.
ColumnView::ColumnView(const py::object &series, std::string what) : what_(std::move(what)) {
    py::object np = numpy();
    if (!py::hasattr(series, "dtype") || !py::hasattr(series, "to_numpy"))
        throw py::type_error(what_ + " must be one column (a pandas Series)");
    py::object dtype = series.attr("dtype");
    // `plain` is false for pandas extension dtypes, which always fall to OTHER even when their
    // values look numeric.
    bool plain = py::isinstance(dtype, np.attr("dtype"));
    if (plain && dtype_is(dtype, "int64")) {
        kind_ = INT64;
        ints_ = typed<int64_t>(series);
    } else if (plain && dtype_is(dtype, "float64")) {
        kind_ = FLOAT64;
        floats_ = typed<double>(series);
    } else if (plain && dtype_is(dtype, "object")) {
        kind_ = OBJECT;
        py::object object_type = py::module_::import("builtins").attr("object");
        // The object array is made C-contiguous so that objs_ can be indexed as one pointer per
        // row.
        py::array a = np.attr("ascontiguousarray")(
            series.attr("to_numpy")(py::arg("dtype") = object_type), py::arg("dtype") = object_type);
        if (a.ndim() != 1 || !a.dtype().is(py::dtype::of<py::object>()))
            throw py::value_error(what_ + " must be one column");
        n_ = static_cast<size_t>(a.shape(0));
        // These are borrowed pointers into the array; values_ keeps it, and so the objects, alive.
        objs_ = static_cast<PyObject *const *>(a.data());
        values_ = a;
    } else {
        kind_ = OTHER;
        py::object pd = py::module_::import("pandas");
        // Wrapping with copy=false makes a Series of a non-Series column without copying its data.
        series_ = py::isinstance(series, pd.attr("Series")) ? series : pd.attr("Series")(series, py::arg("copy") = false);
        n_ = py::len(series_);
        timestamp_ = pd.attr("Timestamp");
    }
    // These are read for every kind, since missing-value tests on bounds and selector values use
    // them whatever the column holds.
    py::object pd = py::module_::import("pandas");
    na_ = pd.attr("NA");
    nat_ = pd.attr("NaT");
    checknull_ = py::module_::import("pandas._libs.missing").attr("checknull");
}

// Each row's code into the column's distinct present values, which pandas'
// factorize gives as the column's own dtype; should it give another dtype, every
// present row is its own value, so comparisons still see the column's dtype.
void ColumnView::read_codes() const {
    // Missing rows get code -1. Every other code indexes uniques_, and each code is checked to lie
    // in -1 .. count - 1 before it is stored.
    if (kind_ != OTHER) throw std::logic_error("only columns of other dtypes are factorized");
    const py::object &series = series_;
    py::object pd = py::module_::import("pandas");
    size_t n = n_;
    py::object pair = pd.attr("factorize")(series);
    if (!py::isinstance<py::tuple>(pair) || py::len(pair) != 2)
        throw py::type_error(what_ + ": pandas.factorize gave no (codes, uniques) pair");
    py::object uniques = pd.attr("Series")(pair[py::int_(1)], py::arg("copy") = false);
    std::vector<int64_t> codes(n);
    // Comparing the dtypes decides which path runs: the factorize codes are used only when the
    // distinct values keep the column's dtype.
    int same = PyObject_RichCompareBool(uniques.attr("dtype").ptr(), series.attr("dtype").ptr(), Py_EQ);
    if (same < 0) throw py::error_already_set();
    if (same == 1) {
        py::array given = pair[py::int_(0)];
        // The codes must be one integer per row; forcecast then reads them as int64 whatever
        // integer width factorize gave.
        if (given.ndim() != 1 || static_cast<size_t>(given.shape(0)) != n || given.dtype().kind() != 'i')
            throw py::value_error(what_ + ": pandas.factorize gave codes that do not fit the column");
        auto a = py::array_t<int64_t, py::array::c_style | py::array::forcecast>(given);
        const int64_t *p = a.data();
        const int64_t count = static_cast<int64_t>(py::len(uniques));
        for (size_t i = 0; i < n; ++i) {
            if (p[i] < -1 || p[i] >= count)
                throw py::value_error(what_ + ": pandas.factorize gave codes that do not fit the column");
            codes[i] = p[i];
        }
    } else {
        // Every present row becomes its own distinct value in row order. Example: rows [x, NA, y]
        // give codes 0, -1, 1 and uniques [x, y].
        auto present = py::array_t<bool, py::array::c_style | py::array::forcecast>(
            series.attr("notna")().attr("to_numpy")(py::arg("dtype") = "bool"));
        if (present.ndim() != 1 || static_cast<size_t>(present.shape(0)) != n)
            throw py::value_error(what_ + ": missing-value flags do not fit the column");
        const bool *p = present.data();
        int64_t next = 0;
        for (size_t i = 0; i < n; ++i) codes[i] = p[i] ? next++ : -1;
        // reset_index(drop=True) lets the boolean array select by position, whatever the column's
        // own index holds.
        uniques = series.attr("reset_index")(py::arg("drop") = true)[py::object(present)];
        if (py::len(uniques) != static_cast<size_t>(next))
            throw py::value_error(what_ + ": present rows do not fit the column");
    }
    code_store_ = std::move(codes);
    uniques_ = uniques;
    unique_count_ = py::len(uniques);
    // codes_ stays null until here, and unique_position treats null as not factorized; setting it
    // last means an exception above leaves no half-filled codes in use.
    codes_ = code_store_.data();  // last: set once the codes are complete
}

// The flags are read once and cached. Null is returned for a dtype that holds no missing value and
// for an empty column; any other column gets one flag per row, even when all rows are present.
const char *ColumnView::present() const {
    if (kind_ != OTHER) throw std::logic_error("present flags are read from columns of other dtypes only");
    if (!present_read_) {
        py::object dtype = series_.attr("dtype");
        bool complete = false;  // NumPy booleans and integers hold no missing value
        if (py::isinstance<py::dtype>(dtype)) {
            char kind = py::reinterpret_borrow<py::dtype>(dtype).kind();
            complete = kind == 'b' || kind == 'i' || kind == 'u';
        }
        size_t count = n_;
        if (!complete) {
            py::array_t<bool> flags = series_flags(series_.attr("notna")(), n_, what_);
            const bool *p = flags.data();
            std::vector<char> out(n_);
            char *o = out.data();  // not through the vector: a char store could alias it
            size_t total = 0;
            // Normalising and summing are two separate plain loops, so each can be vectorized.
            for (size_t i = 0, n = n_; i < n; ++i) o[i] = p[i] ? 1 : 0;
            for (size_t i = 0, n = n_; i < n; ++i) total += static_cast<unsigned char>(o[i]);
            count = total;
            present_ = std::move(out);
        }
        present_count_ = count;
        present_read_ = true;
    }
    return present_.size() == n_ && n_ > 0 ? present_.data() : nullptr;
}

// With no flags (nothing can be missing) the whole series is used. Otherwise rows are chosen by
// position, and their count must equal the count found by present().
const py::object &ColumnView::present_rows() const {
    if (!present_rows_) {
        const char *present = this->present();
        py::object rows = series_;
        if (present) {
            rows = series_.attr("iloc")[py::object(bool_array(present_))];
            if (py::len(rows) != present_count_) throw py::value_error(what_ + ": present rows do not fit the column");
        }
        present_rows_ = rows;
    }
    return present_rows_;
}

// Returns 0 when the dtype has no `kind` or it is not a single ASCII character; column_compares
// then uses its default.
char ColumnView::dtype_kind() const {
    if (kind_ != OTHER) throw std::logic_error("the dtype's kind is read from columns of other dtypes only");
    py::object kind = py::getattr(series_.attr("dtype"), "kind", py::none());
    if (!PyUnicode_Check(kind.ptr()) || PyUnicode_GET_LENGTH(kind.ptr()) != 1) return 0;
    Py_UCS4 k = PyUnicode_READ_CHAR(kind.ptr(), 0);
    return k < 128 ? static_cast<char>(k) : 0;
}

// True for an unordered categorical column. Range selectors on such a column compare its distinct
// values recast to the categories' dtype, not the column itself.
bool ColumnView::ranges_recast() const {
    py::object dtype = series_.attr("dtype");
    return py::isinstance(dtype, py::module_::import("pandas").attr("CategoricalDtype")) &&
           !truthy(dtype.attr("ordered"));
}

// Returns the position of `v` among the distinct values, or -1 whenever pandas must decide
// instead: other column kinds, codes not yet read, or a value whose type is not one of the exact
// types listed.
long ColumnView::unique_position(PyObject *v) const {
    PyTypeObject *t = Py_TYPE(v);
    auto known = [&](PyTypeObject *type) {
        return type == &PyUnicode_Type || type == &PyLong_Type || type == &PyBool_Type || type == &PyFloat_Type ||
               reinterpret_cast<PyObject *>(type) == timestamp_.ptr();
    };
    if (kind_ != OTHER || !codes_ || !known(t)) return -1;
    // The dict is built once, on the first lookup. Distinct values of other types are left out and
    // so always give -1.
    if (!unique_list_) {
        py::list values = uniques_.attr("tolist")();
        if (py::len(values) != unique_count_) throw py::value_error(what_ + ": distinct values do not fit the column");
        py::dict index;
        for (size_t i = 0; i < unique_count_; ++i) {
            py::object value = values[i];
            if (!known(Py_TYPE(value.ptr()))) continue;
            PyObject *held = PyDict_GetItemWithError(index.ptr(), value.ptr());
            if (!held && PyErr_Occurred()) throw py::error_already_set();
            // Two distinct values that are equal as dict keys, such as True and 1, both map to -1.
            index[value] = held ? py::int_(-1) : py::int_(i);  // a value held twice is looked up by pandas
        }
        unique_index_ = index;
        unique_list_ = values;
    }
    PyObject *hit = PyDict_GetItemWithError(unique_index_.ptr(), v);
    if (!hit) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return -1;
    }
    long i = PyLong_AsLong(hit);
    if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (i < 0 || static_cast<size_t>(i) >= unique_count_) return -1;
    PyObject *value = PyList_GET_ITEM(unique_list_.ptr(), i);
    // A dict hit can be a value of another type that compares equal, as 1.0 does with 1; only an
    // exact type match is returned.
    return Py_TYPE(value) == t ? i : -1;
}

// Factorizes first, since the distinct values come from the codes. The recast series is cached, so
// it is built at most once.
const py::object &ColumnView::range_uniques() const {
    factorize();
    if (!range_uniques_) {
        range_uniques_ = ranges_recast() ? uniques_.attr("astype")(uniques_.attr("dtype").attr("categories").attr("dtype"))
                                         : uniques_;
    }
    return range_uniques_;
}

// pandas' checknull is called per value and its result read for truth; an error in either step
// becomes an exception.
bool ColumnView::checknull(PyObject *v) const {
    PyObject *r = PyObject_CallFunctionObjArgs(checknull_.ptr(), v, nullptr);
    if (!r) throw py::error_already_set();
    int truth = PyObject_IsTrue(r);
    Py_DECREF(r);
    if (truth < 0) throw py::error_already_set();
    return truth == 1;
}

// Sets n_ and keeps the array in values_, so the returned pointer stays valid for as long as this
// view does.
template <typename T>
const T *ColumnView::typed(const py::object &series) {
    auto a = py::array_t<T, py::array::c_style | py::array::forcecast>(
        numpy().attr("ascontiguousarray")(series.attr("to_numpy")()));
    if (a.ndim() != 1) throw py::value_error(what_ + " must be one column");
    n_ = static_cast<size_t>(a.shape(0));
    values_ = a;
    return a.data();
}

// Number columns load Decimal and Rational for converting bounds. OTHER columns choose between
// comparing the whole column per selector (direct_) and factorizing once to compare only distinct
// values.
RowMatcher::RowMatcher(const ColumnView &column, const std::string &what, size_t expected)
    : col_(column), what_(what) {
    if (col_.kind() == ColumnView::INT64 || col_.kind() == ColumnView::FLOAT64) {
        decimal_ = py::module_::import("decimal").attr("Decimal");
        rational_ = py::module_::import("numbers").attr("Rational");
    } else if (col_.kind() == ColumnView::OTHER) {
        is_list_like_ = py::module_::import("pandas.api.types").attr("is_list_like");
        py::object np = numpy(), pd = py::module_::import("pandas");
        scalar_types_ = py::make_tuple(np.attr("number"), np.attr("bool_"), np.attr("datetime64"),
                                       np.attr("timedelta64"), pd.attr("Timestamp"), pd.attr("Timedelta"));
        // direct_ holds while the expected number of selectors does not exceed the threshold for
        // the dtype's kind. Otherwise the codes are read here, before by_code_ is sized to the
        // distinct values.
        direct_ = expected <= column_compares(col_.dtype_kind());
        if (!direct_) {
            col_.factorize();
            by_code_.resize(col_.unique_count());
        }
    }
}

// Integer, unsigned, float and complex kinds share one threshold, timedelta ('m') and datetime
// ('M') another, and every other kind, including an unknown 0, the default.
size_t RowMatcher::column_compares(char dtype_kind) {
    switch (dtype_kind) {
        case 'i':
        case 'u':
        case 'f':
        case 'c':
            return kNumberColumnCompares;
        case 'm':
        case 'M':
            return kTimeColumnCompares;
        default:
            return kColumnCompares;
    }
}

// Positions of the distinct values whose comparison gave true, in ascending order and each below
// unique_count(), which rows_of_uniques relies on.
std::vector<int64_t> RowMatcher::selected_uniques(const py::object &result) const {
    py::array_t<bool> flags = series_flags(result, col_.unique_count(), what_);
    const bool *p = flags.data();
    std::vector<int64_t> out;
    for (size_t i = 0; i < col_.unique_count(); ++i)
        if (p[i]) out.push_back(static_cast<int64_t>(i));
    return out;
}

// Exact builtin str, int, bool and float are accepted without an isinstance call; subclasses go
// through the isinstance test against the NumPy and pandas scalar types.
bool RowMatcher::plain_scalar(const py::handle &v) const {
    PyTypeObject *t = Py_TYPE(v.ptr());
    if (t == &PyUnicode_Type || t == &PyLong_Type || t == &PyBool_Type || t == &PyFloat_Type) return true;
    int r = PyObject_IsInstance(v.ptr(), scalar_types_.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// For a value that is not a plain scalar, the comparison's flags are ANDed with the present flags,
// so a missing row is never selected through such a value's own `==`.
RowSet RowMatcher::selected_rows(const py::object &result, bool plain) const {
    size_t n = col_.size();
    py::array_t<bool> flags = series_flags(result, n, what_);
    // made before the flags are read: it may call pandas
    const char *present = plain ? nullptr : col_.present();
    return RowSet::of_flags(reinterpret_cast<const char *>(flags.data()), present, n);
}

// Fills `rows` and returns true, or returns false when a TypeError is to mean no match. The whole
// column is compared first; only if that raises and the column has missing rows are the present
// rows compared and their flags spread back.
template <typename C>
bool RowMatcher::compare_whole(C &&compare, bool plain, bool type_error_selects_none, RowSet &rows) const {
    // add_equal passes true, so a TypeError from `==` selects no row; add_range passes false, so a
    // range pandas cannot compare raises.
    auto refused = [&](const py::error_already_set &e) { return type_error_selects_none && e.matches(PyExc_TypeError); };
    py::object result;
    try {
        result = compare(col_.series());
    } catch (py::error_already_set &e) {
        // a missing row may be what fails (a Decimal against NaN): the present
        // values are compared below; any other failure is the comparison's own
        if (!e.matches(PyExc_Exception) || !col_.has_missing()) {
            if (refused(e)) return false;
            throw;
        }
    }
    // With no exception above, result is set; null means the whole-column comparison failed on a
    // column with missing rows.
    if (result) {
        rows = selected_rows(result, plain);
        return true;
    }
    try {
        result = compare(col_.present_rows());
    } catch (py::error_already_set &e) {
        if (refused(e)) return false;
        throw;
    }
    size_t count = col_.present_count();
    // Example: n = 5, present [1,0,1,1,0], so count = 3; flags [T,F,T] for the present rows give
    // out [1,0,0,1,0].
    py::array_t<bool> flags = series_flags(result, count, what_);
    const char *present = col_.present();  // has_missing(): one flag per row
    const bool *p = flags.data();
    size_t n = col_.size();
    std::vector<char> out(n, 0);
    char *o = out.data();
    for (size_t i = 0, k = 0; i < n; ++i)
        if (present[i]) {
            // Guards against more present flags than results in `flags`, which would read past the
            // array.
            if (k >= count) throw py::value_error(what_ + ": present rows do not fit the column");
            o[i] = p[k++] ? 1 : 0;
        }
    rows = RowSet::of_flags(out.data(), nullptr, n);
    return true;
}

// Builds a table of chosen distinct values, then one lookup per row; a missing row (code -1) is
// never chosen.
RowSet RowMatcher::rows_of_uniques(const std::vector<int64_t> &uniques) const {
    size_t count = col_.unique_count();
    std::vector<char> chosen(count, 0);
    for (int64_t u : uniques) chosen[static_cast<size_t>(u)] = 1;  // positions below count (selected_uniques)
    const int64_t *codes = col_.codes();  // each -1 .. count - 1 (checked when read)
    size_t n = col_.size();
    std::vector<char> out(n);
    char *o = out.data();
    const char *c = chosen.data();
    for (size_t i = 0; i < n; ++i) o[i] = codes[i] >= 0 ? c[static_cast<size_t>(codes[i])] : 0;
    return RowSet::of_flags(out.data(), nullptr, n);
}

// A list, array or other collection as a range bound raises TypeError, showing the bound in short
// form.
void RowMatcher::refuse_list_like(const py::object &bound) const {
    if (!truthy(is_list_like_(bound))) return;
    py::object shown = short_repr(bound);
    throw py::type_error(what_ + ": range bound " + str(shown) + " on " + col_.what() + " is no single value");
}

// Returns false when `v` is no number it reads. A Python bool passes PyLong_Check and becomes 0 or
// 1; an integer beyond int64 is handed back in `big`, with `out` unset.
bool RowMatcher::to_num(const py::handle &v, Num &out, py::object &big) const {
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
    // The overflow flag, not an error, reports an integer beyond int64; only a real error leaves
    // -1 with an exception set.
    int overflow = 0;
    long long i = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
    if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow) {  // beyond int64: compared by its exact value
        big = as_int;
        return true;
    }
    out.is_int = true;
    out.i = static_cast<int64_t>(i);
    out.d = static_cast<double>(i);
    return true;
}

// Float64 columns hold infinities, so the bound is the infinity itself.
RowMatcher::Bound RowMatcher::infinite_bound(bool positive, Role role, Num &out) const {
    const double inf = std::numeric_limits<double>::infinity();
    if (col_.kind() == ColumnView::FLOAT64) {
        out.is_int = false;
        out.d = positive ? inf : -inf;
        return Bound::NUMBER;
    }
    // int64: no row equals an infinity; x >= +inf and x <= -inf hold for none,
    // x >= -inf and x <= +inf for all
    if (role == Role::EQUAL || (role == Role::LOW) == positive) return Bound::NEVER;
    out.is_int = true;
    out.i = positive ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    out.d = static_cast<double>(out.i);
    return Bound::NUMBER;
}

// The exact value p / q (q > 0) as the column's own bound: on int64 the integer
// ceiling of a low bound and floor of a high bound (an equal value only when
// integral), on float64 the nearest double at or above a low bound, at or below
// a high bound (an equal value only when it is a double). So each row compares
// with it as with the exact number.
RowMatcher::Bound RowMatcher::exact_bound(const py::object &p, const py::object &q, Role role, Num &out) const {
    // Example on int64 with p = 7, q = 2: LOW gives -floor(-7/2) = 4, HIGH gives floor(7/2) = 3,
    // and EQUAL gives NEVER since 7 % 2 = 1. Python floor division keeps this exact for any size
    // of p and q.
    py::int_ zero(0);
    if (col_.kind() == ColumnView::INT64) {
        py::object n;
        if (role == Role::EQUAL) {
            if (compare(number_op(PyNumber_Remainder, p, q), zero, Py_NE)) return Bound::NEVER;
            n = number_op(PyNumber_FloorDivide, p, q);
        } else if (role == Role::LOW) {
            py::object neg = py::reinterpret_steal<py::object>(PyNumber_Negative(p.ptr()));
            if (!neg) throw py::error_already_set();
            n = number_op(PyNumber_FloorDivide, neg, q);
            n = py::reinterpret_steal<py::object>(PyNumber_Negative(n.ptr()));
            if (!n) throw py::error_already_set();
        } else {
            n = number_op(PyNumber_FloorDivide, p, q);
        }
        int overflow = 0;
        long long i = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
        if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow) {
            // beyond int64: an equal value or a bound past the column's range on
            // its own side selects nothing; one past the other side selects all
            if (role == Role::EQUAL || (overflow > 0) == (role == Role::LOW)) return Bound::NEVER;
            i = overflow > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
        }
        out.is_int = true;
        out.i = static_cast<int64_t>(i);
        out.d = static_cast<double>(i);
        return Bound::NUMBER;
    }
    // float64: the correctly rounded quotient, then one step towards the bound's
    // side when it is not exact
    const double inf = std::numeric_limits<double>::infinity();
    // True division of two integers raises OverflowError when the quotient lies beyond the largest
    // double; other errors propagate.
    PyObject *qd = PyNumber_TrueDivide(p.ptr(), q.ptr());
    if (!qd) {
        // beyond the doubles: only an infinity lies past it
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
        if (role == Role::EQUAL) return Bound::NEVER;
        // A positive LOW bound beyond the doubles leaves only +inf rows, and a positive HIGH bound
        // keeps every finite row; negative bounds mirror this.
        bool positive = compare(p, zero, Py_GT) == 1;
        const double max = std::numeric_limits<double>::max();
        out.is_int = false;
        if (positive) out.d = role == Role::LOW ? inf : max;
        else out.d = role == Role::LOW ? -max : -inf;
        return Bound::NUMBER;
    }
    double d = PyFloat_AsDouble(qd);
    Py_DECREF(qd);
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    // sign of d - p/q, exactly: d = a/b, compare a*q with p*b
    py::tuple ratio = py::float_(d).attr("as_integer_ratio")();
    py::object lhs = number_op(PyNumber_Multiply, ratio[0], q);
    py::object rhs = number_op(PyNumber_Multiply, p, ratio[1]);
    int above = compare(lhs, rhs, Py_GT), below = compare(lhs, rhs, Py_LT);
    out.is_int = false;
    out.d = d;
    if (role == Role::EQUAL) return above || below ? Bound::NEVER : Bound::NUMBER;
    if (role == Role::LOW && below) out.d = std::nextafter(d, inf);
    if (role == Role::HIGH && above) out.d = std::nextafter(d, -inf);
    return Bound::NUMBER;
}

// NUMBER fills `out`, NEVER means no row can match, and NOT_NUMBER means `v` is no number this
// column's bounds accept.
RowMatcher::Bound RowMatcher::to_bound(const py::handle &v, Role role, Num &out) const {
    PyObject *p = v.ptr();
    if (p == Py_None || p == col_.na()) return Bound::NEVER;  // a missing value compares with nothing
    py::object big;
    if (to_num(v, out, big)) {
        if (big) return exact_bound(big, py::int_(1), role, out);
        // A NaN bound (d != d) matches no row, as comparisons with NaN are false.
        return !out.is_int && out.d != out.d ? Bound::NEVER : Bound::NUMBER;
    }
    if (py::isinstance(v, decimal_)) {
        py::object value = py::reinterpret_borrow<py::object>(v);
        if (py::bool_(value.attr("is_nan")())) return Bound::NEVER;
        if (py::bool_(value.attr("is_infinite")()))
            return infinite_bound(!py::bool_(value.attr("is_signed")()), role, out);
        // Zero goes through as 0/1 so that a signed zero gives the same bound as zero.
        if (py::bool_(value.attr("is_zero")())) return exact_bound(py::int_(0), py::int_(1), role, out);
        // far beyond the doubles' range either way: a stand-in of the same sign
        // and side (no int64 and no double lies between them), so that no
        // integer of a million digits is built for 1E+1000000
        long adjusted = py::int_(value.attr("adjusted")()).cast<long>();
        // With adjusted exponent beyond ±400 the value is replaced by ±10**401 or ±1/10**401,
        // which lie on the same side of every int64 and every double as the value itself, so the
        // comparison gives the same result.
        if (adjusted > 400 || adjusted < -400) {
            py::int_ sign(py::bool_(value.attr("is_signed")()) ? -1 : 1);
            py::object far = py::int_(10).attr("__pow__")(401);
            if (adjusted > 400) return exact_bound(number_op(PyNumber_Multiply, sign, far), py::int_(1), role, out);
            return exact_bound(sign, far, role, out);
        }
        py::tuple ratio = value.attr("as_integer_ratio")();
        // A finite Decimal's integer ratio is exact, so exact_bound sees its true value.
        return exact_bound(ratio[0], ratio[1], role, out);
    }
    // Numerator and denominator are read through __index__ and the sign moved to the numerator, so
    // exact_bound always gets q > 0; a zero denominator is no number.
    if (py::isinstance(v, rational_)) {
        py::object numerator = py::reinterpret_steal<py::object>(PyNumber_Index(py::object(v.attr("numerator")).ptr()));
        if (!numerator) throw py::error_already_set();
        py::object denominator = py::reinterpret_steal<py::object>(PyNumber_Index(py::object(v.attr("denominator")).ptr()));
        if (!denominator) throw py::error_already_set();
        if (compare(denominator, py::int_(0), Py_LT)) {
            numerator = py::reinterpret_steal<py::object>(PyNumber_Negative(numerator.ptr()));
            denominator = py::reinterpret_steal<py::object>(PyNumber_Negative(denominator.ptr()));
            if (!numerator || !denominator) throw py::error_already_set();
        }
        if (!compare(denominator, py::int_(0), Py_GT)) return Bound::NOT_NUMBER;
        return exact_bound(numerator, denominator, role, out);
    }
    return Bound::NOT_NUMBER;
}

// Each call appends one Spec at index specs_.size(), and refresh then rebuilds the structures that
// depend on all selectors.
void RowMatcher::add_equal(const py::object &value) {
    Spec s;
    s.value = value;
    size_t index = specs_.size();
    if (col_.kind() == ColumnView::OBJECT) {
        if (col_.is_missing(value.ptr())) {
            s.never = true;
        } else if (!hash_safe(value.ptr())) {
            slow_.push_back(index);  // compared by `==` with each row
        } else {
            // Hashable values are grouped by equality: equal_index_ maps a value to its group, so
            // adding "a" twice puts specs 0 and 1 in one group.
            PyObject *found = PyDict_GetItemWithError(equal_index_.ptr(), value.ptr());
            if (!found && PyErr_Occurred()) throw py::error_already_set();
            if (found) {
                equal_groups_[static_cast<size_t>(PyLong_AsLong(found))].push_back(index);
            } else {
                equal_index_[value] = py::int_(equal_groups_.size());
                equal_groups_.push_back({index});
            }
        }
    } else if (col_.kind() == ColumnView::OTHER) {
        // a row holds one value, never a collection; a comparison pandas refuses
        // is no match, as pandas' `==` answers for most mismatched types
        long position = -1;
        // Without direct_, each equal value is counted; once the count passes 64 + distinct / 256
        // (with 1000 distinct values, from the 68th value on), a value found by unique_position
        // takes its position without a comparison.
        if (col_.is_missing(value.ptr()) || py::bool_(is_list_like_(value))) {
            s.never = true;
        } else if (!direct_ && ++unique_compares_ > 64 + col_.unique_count() / 256 &&
                   (position = col_.unique_position(value.ptr())) >= 0) {
            // many values: a table of the distinct values (made once) now costs
            // less than comparing them all for each
            s.uniques.push_back(position);  // one of the column's own values
        } else if (direct_) {
            // The direct comparison returns the pandas result object, for compare_whole to read as
            // flags.
            auto equal = [&](const py::object &values) {
                PyObject *r = PyObject_RichCompare(values.ptr(), value.ptr(), Py_EQ);
                if (!r) throw py::error_already_set();
                return py::reinterpret_steal<py::object>(r);
            };
            // Passing true makes a TypeError mean no match rather than an error.
            if (!compare_whole(equal, plain_scalar(value), true, s.rows)) s.never = true;
        } else {
            // Compares the distinct values once; pandas refusing the types with TypeError also
            // means no match, and any other error propagates.
            PyObject *r = PyObject_RichCompare(col_.uniques().ptr(), value.ptr(), Py_EQ);
            if (r) {
                s.uniques = selected_uniques(py::reinterpret_steal<py::object>(r));
            } else if (PyErr_ExceptionMatches(PyExc_TypeError)) {
                PyErr_Clear();
                s.never = true;
            } else {
                throw py::error_already_set();
            }
        }
        // by_code_ lists, for each distinct value, the selectors it satisfies, so a row's code
        // leads straight to its selectors.
        if (!direct_)
            for (int64_t u : s.uniques) by_code_[static_cast<size_t>(u)].push_back(index);
    } else {
        // An equal value is stored as a range whose two bounds are the same number.
        if (to_bound(value, Role::EQUAL, s.lo) != Bound::NUMBER) s.never = true;
        s.hi = s.lo;
    }
    specs_.push_back(std::move(s));
    refresh();
}

// Each call appends one range Spec; a missing bound makes it match nothing rather than raise.
void RowMatcher::add_range(const py::object &low, const py::object &high) {
    Spec s;
    s.range = true;
    s.low = low;
    s.high = high;
    size_t index = specs_.size();
    if (col_.kind() == ColumnView::OBJECT) {
        // a missing bound compares with nothing, as in pandas
        if (col_.is_missing(low.ptr()) || col_.is_missing(high.ptr())) s.never = true;
        else slow_.push_back(index);
    } else if (col_.kind() == ColumnView::OTHER) {
        // List-like bounds raise before any comparison, including on a column with missing values.
        refuse_list_like(low);
        refuse_list_like(high);
        if (col_.is_missing(low.ptr()) || col_.is_missing(high.ptr())) {
            s.never = true;
        } else {
            // Compares the given values with both bounds and combines the two boolean results with
            // `&`.
            auto within = [&](const py::object &values) {
                auto compare_with = [&](const py::object &bound, int op) {
                    PyObject *r = PyObject_RichCompare(values.ptr(), bound.ptr(), op);
                    if (!r) throw py::error_already_set();
                    return py::reinterpret_steal<py::object>(r);
                };
                py::object above = compare_with(low, Py_GE);
                py::object below = compare_with(high, Py_LE);
                return number_op(PyNumber_And, above, below);
            };
            // an unordered category column compares its distinct values recast,
            // never the whole column
            if (direct_ && !col_.ranges_recast()) {
                // Passing false makes a TypeError from the comparison raise rather than select
                // nothing.
                compare_whole(within, plain_scalar(low) && plain_scalar(high), false, s.rows);
            } else {
                // The distinct values are compared once; with direct_, their rows are expanded at
                // once into s.rows.
                s.uniques = selected_uniques(within(col_.range_uniques()));
                if (direct_) s.rows = rows_of_uniques(s.uniques);
            }
        }
        if (!direct_)
            for (int64_t u : s.uniques) by_code_[static_cast<size_t>(u)].push_back(index);
    } else {
        // Both bounds are converted even when the first gives NEVER, so a bound that is no number
        // always raises TypeError.
        for (auto bound : {std::make_tuple(&low, &s.lo, Role::LOW), std::make_tuple(&high, &s.hi, Role::HIGH)}) {
            Bound b = to_bound(*std::get<0>(bound), std::get<2>(bound), *std::get<1>(bound));
            if (b == Bound::NOT_NUMBER) {
                py::object shown = short_repr(*std::get<0>(bound));
                throw py::type_error(what_ + ": range bound " + str(shown) + " is not a number");
            }
            if (b == Bound::NEVER) s.never = true;
        }
    }
    specs_.push_back(std::move(s));
    refresh();
}

// Object columns keep a list of text keys only while there are at most 8 equal groups and every
// key is an exact str. Number columns build a sorted, disjoint list of ranges, or leave the sorted
// flags false so matching scans every selector.
void RowMatcher::refresh() {
    if (col_.kind() == ColumnView::OBJECT) {
        text_keys_.clear();
        bool texts = equal_groups_.size() <= 8;
        for (auto item : equal_index_) {
            if (!texts) break;
            // A failed PyUnicode_READY leaves an error set, which is cleared before falling back
            // to no text keys.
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
    if (col_.kind() == ColumnView::OTHER) return;  // by_code_ is kept as selectors come
    // Cleared first, so any early return below leaves matching on the scan.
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
    // An int64 column with a fractional bound keeps the scan, since the sorted arrays hold int64
    // bounds there.
    if (ints && !all_int) return;
    auto lo = [&](size_t i) { return specs_[i].lo; };
    auto less = [&](const Num &a, const Num &b) { return ints ? a.i < b.i : a.d < b.d; };
    // stable_sort keeps selectors with equal low bounds in the order they were added.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return less(lo(a), lo(b)); });
    std::vector<size_t> kept;
    for (size_t i : order) {
        const Spec &s = specs_[i];
        if (less(s.hi, s.lo)) continue;  // an empty range matches no row
        // Ranges that only touch overlap too: with [1,3] kept, [3,5] has lo 3 not above hi 3, so
        // the scan is kept.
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

// Each bound is compared in its own form: integer bounds exactly, fractional ones against the row
// as a double; a failing low bound ends the test early.
bool RowMatcher::match_int(const Spec &s, int64_t x) {
    if (s.never) return false;
    bool ge = s.lo.is_int ? x >= s.lo.i : static_cast<double>(x) >= s.lo.d;
    if (!ge) return false;
    return s.hi.is_int ? x <= s.hi.i : static_cast<double>(x) <= s.hi.d;
}

// Float bounds are always set in `d`, and a NaN row fails both comparisons.
bool RowMatcher::match_double(const Spec &s, double x) {
    if (s.never) return false;
    return x >= s.lo.d && x <= s.hi.d;
}

// An equal spec compares with `==`; a range tests the low bound first and skips the high one when
// it fails. Any Python error raises.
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

// A never spec counts 0 without a pass over the rows.
int64_t RowMatcher::loop_count(const Spec &s) const {
    if (s.never) return 0;
    int64_t count = 0;
    size_t n = col_.size();
    with_test(col_, s.lo, s.hi, [&](const auto *xs, auto test) { count = count_where(xs, n, test); });
    return count;
}

// Only writes when the spec can match; a never spec leaves `out` as it was, so callers pass zeroed
// flags.
void RowMatcher::loop_flags(const Spec &s, char *out) const {
    if (s.never) return;
    size_t n = col_.size();
    with_test(col_, s.lo, s.hi, [&](const auto *xs, auto test) { flag_where(xs, n, out, test); });
}

// Number columns test the one selector alone, so a row shows here even when another selector also
// matches it. An index past the selectors gives all zeros.
std::vector<char> RowMatcher::flags(size_t index) const {
    size_t n = col_.size();
    if (col_.kind() == ColumnView::INT64 || col_.kind() == ColumnView::FLOAT64) {
        // a row satisfies this selector whatever the others are
        std::vector<char> out(n, 0);
        if (index < specs_.size()) loop_flags(specs_[index], out.data());
        return out;
    }
    if (direct_) {
        std::vector<char> out(n, 0);
        // Only a RowSet built for this column's n rows is read; any other leaves every flag 0.
        if (index < specs_.size() && specs_[index].rows.rows() == n)
            specs_[index].rows.each(nullptr, [&](size_t i) { out[i] = 1; });
        return out;
    }
    // Otherwise a row is flagged when each_row reports it for this selector.
    std::vector<char> out(n, 0);
    each_row(nullptr, [&](size_t i, size_t s) {
        if (s == index) out[i] = 1;
    });
    return out;
}

// Copies one char flag per entry into a new NumPy bool array, nonzero read as true.
py::array_t<bool> bool_array(const std::vector<char> &flags) {
    py::array_t<bool> out(static_cast<py::ssize_t>(flags.size()));
    bool *w = out.mutable_data();
    for (size_t i = 0; i < flags.size(); ++i) w[i] = flags[i] != 0;
    return out;
}

py::array_t<bool> RowMatcher::mask(size_t index) const { return bool_array(flags(index)); }

// Number columns with at most kLoopSelectors selectors count each selector in its own loop; a
// direct column counts each stored RowSet; otherwise each (row, selector) pair that each_row
// reports adds one.
std::vector<int64_t> RowMatcher::counts() const {
    size_t n = col_.size();
    std::vector<int64_t> out(specs_.size(), 0);
    if ((col_.kind() == ColumnView::INT64 || col_.kind() == ColumnView::FLOAT64) && specs_.size() <= kLoopSelectors) {
        for (size_t s = 0; s < specs_.size(); ++s) out[s] = loop_count(specs_[s]);
        return out;
    }
    if (direct_) {
        for (size_t s = 0; s < specs_.size(); ++s)
            if (specs_[s].rows.rows() == n) out[s] = specs_[s].rows.count();
        return out;
    }
    each_row(nullptr, [&](size_t, size_t s) { ++out[s]; });
    return out;
}

std::vector<int64_t> count_matches(const RowMatcher &m) { return m.counts(); }

// Counts rows per value selector and per (value selector, label selector) pair, the pairs in a
// table of values.size() rows by labels.size() columns. Both matchers must cover the same rows,
// and `only` when given must hold one flag per row.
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
    // Starts at `rows`, which is no row index, so the first reported row always loads its labels.
    size_t hits_row = rows;  // the row whose labels `hits` holds
    values.each_row(only, [&](size_t i, size_t v) {
        // Labels are gathered once per row and reused while each_row keeps reporting the same row.
        if (hits_row != i) {  // labels of the row, looked at only when some value matches
            hits.clear();
            labels.each(i, [&](size_t l) { hits.push_back(l); });
            hits_row = i;
        }
        ++c.per_value[v];
        // Row v of the pair table starts at v * labels; with 3 labels, value selector 2 starts at
        // entry 6.
        int64_t *pair = c.per_pair.data() + v * c.labels;
        for (size_t l : hits) ++pair[l];
    });
    return c;
}

// The frame is indexed with the boolean array, so the mask must hold one entry per row of the
// frame.
py::object select_rows(const py::object &frame, const py::array_t<bool> &mask) {
    return frame[py::object(mask)];
}

}  // namespace vt
