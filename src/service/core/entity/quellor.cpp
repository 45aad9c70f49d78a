// Drift detection model: a gradient-boosting classifier that predicts, from a
// scored record's features and the monitored model's class probabilities,
// whether the monitored model's prediction for it is correct. Also the
// randomised search that trains it with progress reports, the stages of model
// creation and the exception for unusable training data.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "vt/archive.hpp"
#include "vt/classes.hpp"
#include "vt/pyutil.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace {

// The seed shared by the RANDOM_STATE class attribute, the train/test split, the folds, the search
// and the classifier, and NumPy's global generator seeded at load; repeated training on the same
// data therefore draws the same splits.
constexpr long kRandomState = 111;
// Dotted module path given to DriftException and DriftModelStage as their __module__, so pickling
// and repr find them under this module.
constexpr const char *kModule = "service.core.entity.quellor";
// Name of the top-two difference feature column. It becomes part of ddm_features during training
// and _predict selects columns by those names, so a model trained under one name needs the same
// name at prediction.
constexpr const char *kDiffColumn = "Probability Difference Between Top Two Classes";
// The one message used for every failure while making, pickling for, or writing the archive; the
// underlying error is kept as its cause.
constexpr const char *kTarError = "There was a problem creating tar file for drift detection model.";

using vt::raise;
// Overload that takes a C string, so call sites can pass literal messages directly.
[[noreturn]] void raise(const py::handle &type, const char *message) { vt::raise(type, py::str(message)); }

// Imported on each call; Python's module cache makes repeated imports cheap lookups.
py::module_ numpy() { return py::module_::import("numpy"); }
py::module_ pandas() { return py::module_::import("pandas"); }

// Compares the dtype with the text "object", which NumPy's dtype equality accepts; callers use it
// to decide whether labels are compared as lower-cased text.
bool is_object_dtype(const py::handle &series) {
    py::object dtype = series.attr("dtype");
    return dtype.equal(py::str("object"));
}

// A DataFrame subclass passes; the message names the actual type's __name__.
void require_frame(const py::handle &value, const char *argument) {
    if (!py::isinstance(value, pandas().attr("DataFrame")))
        raise(PyExc_TypeError, vt::format("{} must be a pandas DataFrame, not {}", argument,
                                          vt::brief(py::type::of(value).attr("__name__"))));
}

// Rows per call of the score function: an integer (not a boolean) of at least 1.
py::ssize_t batch_rows(const py::handle &batch_size) {
    // NumPy integer scalars are accepted as well as Python ints.
    bool integral = PyLong_Check(batch_size.ptr()) || py::isinstance(batch_size, numpy().attr("integer"));
    // bool is a subclass of int in Python, so it is excluded explicitly; without this, True would
    // mean batches of one row.
    if (integral && !PyBool_Check(batch_size.ptr())) {
        // Converts a NumPy integer scalar to a Python int so that the overflow-aware C read below
        // applies to both kinds.
        py::int_ value(py::reinterpret_borrow<py::object>(batch_size));
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        // A batch larger than any frame scores the frame in one call.
        if (overflow > 0 || v > std::numeric_limits<py::ssize_t>::max()) return std::numeric_limits<py::ssize_t>::max();
        // Zero, negative values and large negative overflow fall through to the ValueError;
        // batch_size=5000 returns 5000, while 0 or -3 raise.
        if (overflow == 0 && v >= 1) return static_cast<py::ssize_t>(v);
    }
    raise(PyExc_ValueError, vt::format("batch_size must be an integer of at least 1, not {}", vt::brief(batch_size, true)));
}

// ---- typed buffers --------------------------------------------------------

enum class Num { None, B, I1, I2, I4, I8, U1, U2, U4, U8, F4, F8, LD };

// Maps a NumPy dtype to the element types the typed passes read directly. Byte-swapped, object,
// text, time, complex and half-float dtypes give None, which sends callers to slower paths through
// NumPy.
Num num_type(const py::dtype &dt) {
    if (!dt.attr("isnative").cast<bool>()) return Num::None;
    switch (dt.kind()) {
    case 'b':
        return Num::B;
    case 'i':
        switch (dt.itemsize()) {
        case 1: return Num::I1;
        case 2: return Num::I2;
        case 4: return Num::I4;
        case 8: return Num::I8;
        }
        // An integer itemsize other than 1, 2, 4 or 8 has no typed reader and gives None.
        break;
    case 'u':
        switch (dt.itemsize()) {
        case 1: return Num::U1;
        case 2: return Num::U2;
        case 4: return Num::U4;
        case 8: return Num::U8;
        }
        break;
    case 'f':
        if (dt.itemsize() == 4) return Num::F4;
        if (dt.itemsize() == 8) return Num::F8;
        // NumPy's longdouble is the C long double (float64 where the two are one type).
        if (dt.char_() == 'g' && dt.itemsize() == static_cast<py::ssize_t>(sizeof(long double)))
            return Num::LD;
        break;
    }
    return Num::None;
}

// The float kinds for which cast and class checks accept rounding to another float type.
bool is_float(Num t) { return t == Num::F4 || t == Num::F8 || t == Num::LD; }

template <typename T>
T load_as(const char *p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// long double holds every int64, uint64 and double exactly.
long double load(Num t, const char *p) {
    switch (t) {
    // Any non-zero byte reads as 1, so a boolean element compares equal to the integer 1 and
    // floating 1.0.
    case Num::B: return load_as<std::uint8_t>(p) ? 1.0L : 0.0L;
    case Num::I1: return load_as<std::int8_t>(p);
    case Num::I2: return load_as<std::int16_t>(p);
    case Num::I4: return load_as<std::int32_t>(p);
    case Num::I8: return load_as<std::int64_t>(p);
    case Num::U1: return load_as<std::uint8_t>(p);
    case Num::U2: return load_as<std::uint16_t>(p);
    case Num::U4: return load_as<std::uint32_t>(p);
    case Num::U8: return load_as<std::uint64_t>(p);
    case Num::F4: return load_as<float>(p);
    case Num::F8: return load_as<double>(p);
    case Num::LD: return load_as<long double>(p);
    case Num::None: break;
    }
    // Reached only for Num::None; callers check for None before loading, so this 0 is never
    // compared.
    return 0;
}

// Calls f with a value of the C type that holds elements of type t (bool as uint8).
template <typename F>
void with_type(Num t, F &&f) {
    // Booleans share the uint8 branch, so a bool source or target is handled as 0/1 bytes;
    // cast_and_match separately requires values of at most 1 for a bool target.
    switch (t) {
    case Num::B:
    case Num::U1: f(std::uint8_t{}); break;
    case Num::I1: f(std::int8_t{}); break;
    case Num::I2: f(std::int16_t{}); break;
    case Num::I4: f(std::int32_t{}); break;
    case Num::I8: f(std::int64_t{}); break;
    case Num::U2: f(std::uint16_t{}); break;
    case Num::U4: f(std::uint32_t{}); break;
    case Num::U8: f(std::uint64_t{}); break;
    case Num::F4: f(float{}); break;
    case Num::F8: f(double{}); break;
    case Num::LD: f((long double){}); break;
    // For None, f is never called and the caller's result variables keep their initial values.
    case Num::None: break;
    }
}

// Casts s to T; false when the value does not survive: a fraction, NaN or an
// out-of-range value for an integer type, or an integer that a float type
// cannot hold. A float rounded to another float type stays the same class.
template <typename S, typename T>
inline bool cast_value(S s, T &out) {
    if constexpr (std::is_same_v<S, T>) {
        // Same type: copied unchanged, so no value can be lost.
        out = s;
        return true;
    } else if constexpr (std::is_floating_point_v<T>) {
        // Integer to float: the round trip through long double shows whether the float holds the
        // integer; int64 2**53+1 becomes double 2**53, and the comparison fails.
        out = static_cast<T>(s);
        if constexpr (std::is_integral_v<S>)
            return static_cast<long double>(out) == static_cast<long double>(s);
        else
            return true;
    } else if constexpr (std::is_floating_point_v<S>) {
        // The bounds min and max + 1 are powers of two, exact in every float type.
        constexpr S lo = static_cast<S>(std::numeric_limits<T>::min());
        // For int8, lo is -128 and hi is 128; s = 127.5 passes the range test, truncates to 127,
        // and the next comparison rejects it as a fraction.
        constexpr S hi = static_cast<S>(static_cast<long double>(std::numeric_limits<T>::max()) + 1.0L);
        if (!(s >= lo && s < hi)) return false;  // NaN too
        out = static_cast<T>(s);
        // Rejects fractions: 3.0 to int32 passes, 3.25 does not.
        return static_cast<S>(out) == s;
    } else {
        // Integer to integer: the range test runs in long double, which holds every 64-bit integer
        // exactly; -1 to uint8 and uint64 2**64-1 to int64 both fail.
        long double v = static_cast<long double>(s);
        if (v < static_cast<long double>(std::numeric_limits<T>::min()) ||
            v > static_cast<long double>(std::numeric_limits<T>::max()))
            return false;
        out = static_cast<T>(s);
        return true;
    }
}

// Membership in a set of labels (NaN never matches); a few labels are
// compared without branches.
template <typename T>
class LabelSet {
public:
    void add(T v) {
        // v == v is false only for NaN, which is dropped so that it can neither match nor disturb
        // the sorted order.
        if (v == v) values_.push_back(v);
    }
    // Must be called after the last add and before contains is used on more than eight labels,
    // since the binary search needs sorted values.
    void done() { std::sort(values_.begin(), values_.end()); }
    size_t size() const { return values_.size(); }
    bool contains(T v) const {
        // Up to eight labels are compared by a full scan without early exit; beyond that, a binary
        // search over the sorted values is used.
        if (values_.size() <= 8) {
            bool hit = false;
            for (T l : values_) hit |= l == v;
            return hit;
        }
        auto it = std::lower_bound(values_.begin(), values_.end(), v);
        return it != values_.end() && *it == v;
    }

private:
    std::vector<T> values_;
};

// Element offsets of a 1-D or 2-D array in C order.
struct Strided {
    const char *data;
    py::ssize_t rows, cols, s0, s1;
    // A 0-D array is treated as 1x1 and a 1-D array as n x 1, so at(i, 0) walks the elements of a
    // vector; strides are byte offsets and may be negative.
    explicit Strided(const py::array &a)
        : data(static_cast<const char *>(a.data())),
          rows(a.ndim() > 0 ? a.shape(0) : 1),
          cols(a.ndim() > 1 ? a.shape(1) : 1),
          s0(a.ndim() > 0 ? a.strides(0) : 0),
          s1(a.ndim() > 1 ? a.strides(1) : 0) {}
    // Pointer to element (i, j) computed from the byte strides, so non-contiguous and reversed
    // views are read in place without copying.
    const char *at(py::ssize_t i, py::ssize_t j) const { return data + i * s0 + j * s1; }
};

// The array's shape as a Python tuple, for error messages such as "(3, 2)".
py::tuple shape_of(const py::array &a) {
    py::tuple t(a.ndim());
    for (py::ssize_t i = 0; i < a.ndim(); ++i) t[i] = py::int_(a.shape(i));
    return t;
}

// ---- score output validation ---------------------------------------------

// Whether `value` is a NumPy array (by its C type: a subclass counts, an object
// that only claims the class does not) of exactly `shape`.
bool array_of_shape(const py::handle &value, std::initializer_list<py::ssize_t> shape) {
    // PyArray_Check looks at the C type, so an object that only overrides __class__ is refused.
    if (!py::array::check_(value)) return false;
    auto a = py::reinterpret_borrow<py::array>(value);
    if (a.ndim() != static_cast<py::ssize_t>(shape.size())) return false;
    py::ssize_t d = 0;
    // Every dimension must match exactly; (3, 2) passes for rows 3 and cols 2, while (3, 2, 1)
    // fails on ndim first.
    for (py::ssize_t n : shape)
        if (a.shape(d++) != n) return false;
    return true;
}

template <typename S>
bool probabilities_into(const Strided &s, py::ssize_t rows, py::ssize_t cols, double *out) {
    for (py::ssize_t i = 0; i < rows; ++i)
        for (py::ssize_t j = 0; j < cols; ++j) {
            S v = load_as<S>(s.at(i, j));
            // The negated range test also catches NaN, since every comparison with NaN is false;
            // values already written to out before the failure remain there.
            if (!(v >= S(0) && v <= S(1))) return false;
            out[i * cols + j] = static_cast<double>(v);
        }
    return true;
}

// One batch's probabilities with the element type they are read as.
struct Probabilities {
    // Either the array the score function returned or its float cast; the type field tells how the
    // bytes are read.
    py::array values;
    Num type;
};

// Checks the probabilities' type and shape and casts them to float unless they
// hold numbers already. Only an array of the batch's shape is read, also when
// it comes from the array's own astype (a subclass may return anything).
Probabilities checked_probabilities(const py::handle &value, py::ssize_t rows, py::ssize_t cols) {
    // The score function's outputs are reported as plain Exception, matching the other
    // score-output errors.
    if (!py::array::check_(value))
        raise(PyExc_Exception, "The probabilities output of score function is not of type numpy.ndarray.");
    py::array given = py::reinterpret_borrow<py::array>(value);
    // Shape is checked before dtype, so a wrongly shaped array is reported by its shape even when
    // its type also could not be read.
    if (!array_of_shape(given, {rows, cols}))
        raise(PyExc_Exception, vt::format("The shape of probabilities output of score function is {} but should be {}",
                                          shape_of(given), py::make_tuple(rows, cols)));
    Num t = num_type(given.dtype());
    // Native numeric dtypes are read as they are, without a cast or copy.
    if (t != Num::None) return {given, t};
    py::str message = vt::format("The probabilities output of score function is of type `{}` which can not be cast "
                                 "to float.",
                                 given.dtype().attr("name"));
    py::object cast;
    try {
        // builtins float as the dtype means float64; an object array of Python floats, or texts
        // such as "0.5", becomes numbers here.
        cast = given.attr("astype")(py::module_::import("builtins").attr("float"));
    } catch (py::error_already_set &e) {
        // Only NumPy's ValueError for an unreadable value becomes the "can not be cast to float"
        // Exception with the ValueError as cause; other errors propagate unchanged.
        if (!e.matches(PyExc_ValueError)) throw;
        py::raise_from(e, PyExc_Exception, vt::str(message).c_str());
        throw py::error_already_set();
    }
    // The result of astype is checked again, since an ndarray subclass's astype can return any
    // object.
    if (!array_of_shape(cast, {rows, cols})) raise(PyExc_Exception, message);
    py::array source = py::reinterpret_borrow<py::array>(cast);
    t = num_type(source.dtype());
    if (t == Num::None) raise(PyExc_Exception, message);
    return {source, t};
}

// Writes checked probabilities as float64 into `out` (rows x cols, C order);
// every value must lie within 0..1.
void write_probabilities(const Probabilities &p, py::ssize_t rows, py::ssize_t cols, double *out) {
    Strided s(p.values);
    bool in_range = true;
    // Dispatches on the element type so that probabilities_into reads the raw bytes of each
    // supported dtype.
    with_type(p.type, [&](auto tag) { in_range = probabilities_into<decltype(tag)>(s, rows, cols, out); });
    if (!in_range) raise(PyExc_Exception, "The probabilities output of score function does not lie between 0 and 1.");
}

// The text's code points as a UTF-32 string, so Python texts and fixed-width 'U' array elements
// (stored as UCS4) can be compared in one native set.
std::u32string ucs4_of(const py::handle &text) {
    py::str s = py::str(text);
    Py_ssize_t n = PyUnicode_GetLength(s.ptr());
    int kind = PyUnicode_KIND(s.ptr());
    const void *data = PyUnicode_DATA(s.ptr());
    std::u32string out(static_cast<size_t>(n), U'\0');
    for (Py_ssize_t i = 0; i < n; ++i) out[static_cast<size_t>(i)] = PyUnicode_READ(kind, data, i);
    return out;
}

// str() first, so non-text labels compare by their text: the label 1 and the prediction "1" both
// become "1", and True becomes "true".
py::str lower_text(const py::handle &value) { return py::str(value).attr("lower")(); }

// Whether a text equals the lower-case ASCII `word` when its ASCII letters are lower-cased.
bool equals_ascii_nocase(const py::handle &text, const char *word) {
    // Makes sure the canonical representation exists before the kind, data and read macros are
    // used.
    if (PyUnicode_READY(text.ptr()) < 0) throw py::error_already_set();
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    if (n != static_cast<Py_ssize_t>(std::strlen(word))) return false;
    int kind = PyUnicode_KIND(text.ptr());
    const void *data = PyUnicode_DATA(text.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        // Only ASCII A-Z are folded, so "TRUE" matches "true" while non-ASCII letters are compared
        // unchanged.
        if (c >= 'A' && c <= 'Z') c += 32;
        if (c != static_cast<unsigned char>(word[i])) return false;
    }
    return true;
}

// NumPy's own tolist, whatever a subclass defines.
py::list array_list(const py::array &a) { return numpy().attr("ndarray").attr("tolist")(a); }

// classnames_dtype is "str" when the training labels are of object dtype, so the message names the
// type actually used for the cast.
[[noreturn]] void raise_cast_error(const py::array &given, const std::string &classnames_dtype) {
    raise(PyExc_Exception,
          vt::format("The predictions output of score function is of type '{}' and can not be cast to training labels' "
                     "type '{}'.",
                     given.dtype().attr("name"), classnames_dtype));
}

// Texts cast to bool: each must spell the boolean it became (true or 1, false
// or 0, in any letter case); other values must equal it.
void check_bool_texts(const py::array &given, const py::array &converted, py::ssize_t rows,
                      const std::string &classnames_dtype) {
    // Both arrays as Python lists, so that each original value can be compared with the boolean it
    // became.
    py::list texts = array_list(given);
    py::list flags = array_list(converted);
    // A subclass's tolist could return another length, so both lengths are checked before
    // indexing.
    if (py::len(texts) != static_cast<size_t>(rows) || py::len(flags) != static_cast<size_t>(rows))
        raise_cast_error(given, classnames_dtype);
    for (py::ssize_t i = 0; i < rows; ++i) {
        py::object v = texts[i];
        py::object flag = flags[i];
        if (!(PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr()))) {
            // A non-text value must equal its boolean: 1 == True passes, but 2 cast to True fails
            // because 2 == True is false.
            int eq = PyObject_RichCompareBool(v.ptr(), flag.ptr(), Py_EQ);
            if (eq < 0) throw py::error_already_set();
            if (eq == 0) raise_cast_error(given, classnames_dtype);
            continue;
        }
        // bytes are decoded as latin-1, which maps every byte to one character, so the decode
        // itself never fails.
        py::object text = PyBytes_Check(v.ptr()) ? v.attr("decode")("latin-1") : v;
        // A text that became True must read true or 1 in any letter case: "TRUE" passes and "yes"
        // fails; one that became False must read false or 0.
        bool spelled = vt::truthy(flag) ? equals_ascii_nocase(text, "true") || equals_ascii_nocase(text, "1")
                                        : equals_ascii_nocase(text, "false") || equals_ascii_nocase(text, "0");
        if (!spelled) raise_cast_error(given, classnames_dtype);
    }
}

// Object predictions cast to a numeric type: numbers must keep their value.
void check_object_cast(const py::array &given, const py::array &converted, Num target, py::ssize_t rows,
                       const std::string &classnames_dtype) {
    // A bool target takes the text-spelling rules above rather than numeric comparison.
    if (target == Num::B) return check_bool_texts(given, converted, rows, classnames_dtype);
    py::list values = array_list(given);
    if (py::len(values) != static_cast<size_t>(rows)) raise_cast_error(given, classnames_dtype);
    // Read before any comparison below runs Python code.
    std::vector<long double> cast(static_cast<size_t>(rows));
    Strided c(converted);
    // All cast values are loaded as long double first, so comparisons with Python objects below
    // cannot see a changed buffer.
    for (py::ssize_t i = 0; i < rows; ++i) cast[static_cast<size_t>(i)] = load(target, c.at(i, 0));
    py::object item = numpy().attr("ndarray").attr("item");
    for (py::ssize_t i = 0; i < rows; ++i) {
        py::object v = values[i];
        long double x = cast[static_cast<size_t>(i)];
        if (PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr())) continue;  // parsed by the cast
        if (PyFloat_Check(v.ptr())) {
            double d = PyFloat_AS_DOUBLE(v.ptr());
            // Floats cast to a float type are not checked, since rounding to another float size
            // keeps the value's class.
            if (is_float(target)) continue;  // a float rounded to a float type keeps its class
            // A float cast to an integer type must come back unchanged: 3.0 to 3 passes, 2.5 to 2
            // fails.
            if (static_cast<long double>(d) != x) raise_cast_error(given, classnames_dtype);
            continue;
        }
        if (PyLong_Check(v.ptr())) {
            int overflow = 0;
            // Integers that fit in long long are compared natively; larger ones fall through to
            // the Python comparison below.
            long long n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
            if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
            if (!overflow) {
                if (static_cast<long double>(n) != x) raise_cast_error(given, classnames_dtype);
                continue;
            }
        }
        // Other objects (large ints, Decimal, NumPy scalars and so on) are compared with the cast
        // element as a Python scalar using ==.
        py::object back = item(converted, i);
        int eq = PyObject_RichCompareBool(v.ptr(), back.ptr(), Py_EQ);
        if (eq < 0) throw py::error_already_set();
        if (eq == 0) raise_cast_error(given, classnames_dtype);
    }
}

// The numeric kinds: bool, signed and unsigned integer, float and complex.
bool numeric_kind(char kind) { return kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f' || kind == 'c'; }

// A NumPy array of `rows` elements from a call into NumPy, or the cast error.
py::array array_result(const py::object &value, py::ssize_t rows, const py::array &given,
                       const std::string &classnames_dtype) {
    // Anything that is not an array of exactly rows elements counts as a failed cast, with the
    // usual message.
    if (!array_of_shape(value, {rows})) raise_cast_error(given, classnames_dtype);
    return py::reinterpret_borrow<py::array>(value);
}

// `value` as a plain ndarray of `rows` elements in native byte order (a copy
// when it is not), or the cast error.
py::array native_array(const py::object &value, py::ssize_t rows, const py::array &given,
                       const std::string &classnames_dtype) {
    // np.asarray returns a base ndarray, so the steps after it do not run a subclass's methods.
    py::array a = array_result(numpy().attr("asarray")(value), rows, given, classnames_dtype);
    // A byte-swapped array is copied into native order (newbyteorder("=")) so that typed reads see
    // the right values.
    if (!a.dtype().attr("isnative").cast<bool>())
        a = array_result(a.attr("astype")(a.dtype().attr("newbyteorder")("=")), rows, given, classnames_dtype);
    return a;
}

// The predictions as numbers of a type the typed pass reads, every value kept:
// native byte order, half floats as float32, complex numbers as their real
// parts (a non-zero imaginary part does not survive a cast to a real type;
// complex stays complex for a complex target). Works on a plain ndarray view.
py::array plain_numbers(const py::array &given, char target_kind, py::ssize_t rows,
                        const std::string &classnames_dtype) {
    py::module_ np = numpy();
    py::array a = native_array(given, rows, given, classnames_dtype);
    // Complex predictions for a real target must have zero imaginary parts: 3+0j becomes 3, while
    // 3+1j raises the cast error.
    if (a.dtype().kind() == 'c' && target_kind != 'c') {
        py::object imaginary = a.attr("imag");
        if (!vt::truthy(imaginary.attr("__eq__")(0).attr("all")())) raise_cast_error(given, classnames_dtype);
        a = array_result(a.attr("real"), rows, given, classnames_dtype);
    }
    // float16 has no typed reader and widens exactly to float32.
    if (a.dtype().kind() == 'f' && a.itemsize() == 2)
        a = array_result(a.attr("astype")(np.attr("float32")), rows, given, classnames_dtype);
    return a;
}

// Numbers cast to a number type outside the typed pass (half float or complex
// labels), by the typed pass's rule: a float rounded to a float type keeps its
// class; integers and truth values must come back unchanged.
void check_numeric_cast(const py::array &numbers, const py::array &converted, py::ssize_t rows,
                        const py::array &given, const std::string &classnames_dtype) {
    char source_kind = numbers.dtype().kind();
    // Float and complex sources are not checked, following the typed pass's float rule.
    if (source_kind == 'f' || source_kind == 'c') return;
    py::module_ np = numpy();
    py::array plain = array_result(np.attr("asarray")(converted), rows, given, classnames_dtype);
    // Rejects inf and NaN produced by the cast: int64 40000 cast to float16 becomes inf, which is
    // above float16's largest value, 65504.
    bool kept = vt::truthy(np.attr("isfinite")(plain).attr("all")());
    if (kept) {
        py::object real = plain.dtype().kind() == 'c' ? plain.attr("real") : py::object(plain);
        // Casts back to the source type and compares: int64 2049 becomes float16 2048, which comes
        // back as 2048 and fails; complex results also need zero imaginary parts.
        py::object back = real.attr("astype")(numbers.dtype());
        kept = vt::truthy(back.attr("__eq__")(numbers).attr("all")()) &&
               (plain.dtype().kind() != 'c' || vt::truthy(plain.attr("imag").attr("__eq__")(0).attr("all")()));
    }
    if (!kept) raise_cast_error(given, classnames_dtype);
}

// Whether every value of `source` survives as `times` (datetime64 or
// timedelta64 arrays of the same length, any units): read back in the
// source's unit it is the same, and only NaT becomes NaT. Positions set in
// `skip` are not compared.
bool same_times(const py::array &source, const py::array &times, const py::object &skip = py::none()) {
    py::module_ np = numpy();
    // Casts the result back into the source's unit: "2020-01-01T12" in hours, cast to days, comes
    // back as 00 hours and no longer equals 12.
    py::object back = np.attr("ndarray").attr("astype")(times, source.dtype());
    // Where the result is NaT, the source must also be NaT; elsewhere the round-tripped value must
    // equal the source.
    py::object kept = np.attr("where")(np.attr("isnat")(times), np.attr("isnat")(source), np.attr("equal")(back, source));
    // Skipped positions count as kept, so they cannot fail the final all().
    if (!skip.is_none()) kept = np.attr("logical_or")(kept, skip);
    return vt::truthy(np.attr("all")(kept));
}

// Numbers cast to datetime64 or timedelta64 are counts of the unit: each must
// be a whole number that the count holds; NaN may become NaT.
bool same_counts(const py::array &numbers, const py::array &times) {
    // A dtype with no typed reader cannot be compared here and counts as a loss.
    Num t = num_type(numbers.dtype());
    if (t == Num::None) return false;
    Strided s(numbers), c(times);
    for (py::ssize_t i = 0; i < times.shape(0); ++i) {
        long double v = load(t, s.at(i, 0));
        // Time values are read as int64 counts; NaT is the smallest int64.
        std::int64_t x = load_as<std::int64_t>(c.at(i, 0));
        // NaT is accepted only from NaN; otherwise the count must equal the number, so 1.5
        // becoming 1 fails.
        bool kept = x == std::numeric_limits<std::int64_t>::min() ? v != v : static_cast<long double>(x) == v;
        if (!kept) return false;
    }
    return true;
}

// Objects cast to datetime64 or timedelta64: each as NumPy (or pandas, for
// its own types) reads it on its own, at its own precision. Numbers and, for
// timedelta64, texts are counts of the unit.
bool same_object_times(const py::array &given, const py::array &times, char target_kind) {
    py::module_ np = numpy();
    bool dates = target_kind == 'M';
    // pandas Timestamp and Timedelta provide to_datetime64 and to_timedelta64, which keep
    // nanoseconds.
    py::object scalar_type = np.attr(dates ? "datetime64" : "timedelta64");
    const char *exact = dates ? "to_datetime64" : "to_timedelta64";
    py::object integer = np.attr("integer"), floating = np.attr("floating");
    py::list values = array_list(given);
    if (py::len(values) != static_cast<size_t>(times.shape(0))) return false;
    py::list read;
    py::array_t<bool> skip(times.shape(0));
    bool *skipped = skip.mutable_data();
    bool any = false;
    for (py::ssize_t i = 0; i < times.shape(0); ++i) {
        py::object v = values[i];
        // Defaults to NaT and is skipped in the comparison unless a reading below is kept.
        py::object r = scalar_type("NaT");
        bool compare = false;
        // Integers are taken as counts and not compared here.
        if (PyLong_Check(v.ptr()) || py::isinstance(v, integer)) {
            // a whole number: the count itself
        } else if (PyFloat_Check(v.ptr()) || py::isinstance(v, floating)) {
            double d = PyFloat_AsDouble(v.ptr());
            if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
            // A float must be NaN or a finite whole number: 2.5 and inf return false, 3.0 passes
            // as a count.
            if (d == d && !(std::isfinite(d) && d == std::floor(d))) return false;
        } else if (!dates && (PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr()))) {
            // a text of a count
        } else {
            try {
                // pandas' own types keep nanoseconds, which NumPy's reading drops
                py::object own = py::hasattr(v, exact) ? v.attr(exact)() : scalar_type(v);
                // a value of no unit of its own is a count
                if (py::isinstance(own, scalar_type) && !own.attr("dtype").attr("name").equal(scalar_type.attr("__name__"))) {
                    r = own;
                    compare = true;
                }
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;  // NumPy's cast took it; its reading stands
            }
        }
        read.append(r);
        skipped[i] = !compare;
        any |= compare;
    }
    // When no value yielded a unit-bearing reading, there is nothing to compare and the cast
    // stands.
    if (!any) return true;
    py::array source = np.attr("array")(read);
    // If the readings do not form a 1-D array of the target kind, no comparison is made and the
    // cast stands.
    if (source.dtype().kind() != target_kind || source.ndim() != 1) return true;
    return same_times(source, times, skip);
}

// Predictions cast to datetime64 or timedelta64 labels must keep their value
// in the labels' unit: "2020-01-01T12" is not the day 2020-01-01, 1.5 is no
// count of days. NaT (NaN, None, "NaT") may stay NaT.
void check_time_cast(const py::array &given, const py::array &converted, char target_kind, py::ssize_t rows,
                     const std::string &classnames_dtype) {
    py::module_ np = numpy();
    // The cast result in native byte order, so the int64 reads in same_counts are correct.
    py::array times = native_array(converted, rows, given, classnames_dtype);
    char kind = given.dtype().kind();
    bool kept = true;
    if (kind == 'M' || kind == 'm') {
        // Time to time: each value must round-trip into its own unit.
        kept = same_times(array_result(np.attr("asarray")(given), rows, given, classnames_dtype), times);
    } else if (numeric_kind(kind)) {
        // Numeric predictions are counts of the target unit; dtypes without a typed reader are
        // first normalized by plain_numbers.
        py::array numbers = num_type(given.dtype()) != Num::None ? given : plain_numbers(given, target_kind, rows, classnames_dtype);
        kept = same_counts(numbers, times);
    } else if ((kind == 'U' || kind == 'S') && target_kind == 'M') {
        py::object own;  // each text at its own precision
        try {
            // Casting to the unitless "datetime64" reads each text at its own precision, which
            // same_times then compares against the labels' unit.
            own = np.attr("ndarray").attr("astype")(np.attr("asarray")(given), "datetime64");
        } catch (py::error_already_set &e) {
            // A text NumPy cannot read as a date is reported as the cast error, without a cause.
            if (!e.matches(PyExc_ValueError)) throw;
            raise_cast_error(given, classnames_dtype);
        }
        kept = same_times(array_result(own, rows, given, classnames_dtype), times);
    } else if (kind == 'O') {
        kept = same_object_times(given, times, target_kind);
    }
    if (!kept) raise_cast_error(given, classnames_dtype);
}

// Casts the predictions into `out`; false at the first value that does not
// survive the cast. `unknown` tells whether a value is none of `labels`.
template <typename S, typename T>
bool cast_and_match(const Strided &s, py::ssize_t n, T *out, bool bool_target, const LabelSet<T> &labels,
                    bool &unknown) {
    // Class membership is tested only when the label set is non-empty; otherwise unknown stays
    // false.
    bool cast = true, known = true, check = labels.size() > 0;
    for (py::ssize_t i = 0; i < n; ++i) {
        // Starts at zero, so a value that fails the cast still writes a defined element.
        T x{};
        cast &= cast_value(load_as<S>(s.at(i, 0)), x);
        // Integers above 1 are not truth values: a source value of 2 becomes uint8 2 and fails.
        if (bool_target) cast &= x <= 1;
        out[i] = x;
        // Every row is visited without early exit, and known drops to false at the first
        // prediction outside the set.
        if (check) known &= labels.contains(x);
    }
    unknown = !known;
    return cast;
}

// Declared ahead because check_known_classes and check_predictions both raise through it.
[[noreturn]] void raise_unknown_classes(const py::array &predictions, const py::object &training_labels,
                                        const py::object &drift_exception);

// Whether every prediction is a training label: text labels compare as
// lower-cased text, others by value. Raises DriftException naming the classes.
void check_known_classes(const py::array &predictions, const py::object &training_labels,
                         const py::object &drift_exception) {
    py::module_ np = numpy();
    py::array labels = np.attr("asarray")(training_labels);
    // With no training labels, every prediction is accepted.
    if (labels.size() == 0) return;
    char kind = labels.dtype().kind();  // the kinds that pandas holds as "object"
    bool text = kind == 'O' || kind == 'U' || kind == 'S';
    bool known = true;
    if (text) {
        std::unordered_set<std::u32string> lowered;
        py::set lowered_py;
        // Each label is lower-cased once into both a UCS4 set, for fixed-width text arrays, and a
        // Python set, for other kinds.
        for (py::handle label : labels) {
            py::str l = lower_text(label);
            lowered.insert(ucs4_of(l));
            lowered_py.add(l);
        }
        if (predictions.dtype().kind() == 'U') {
            // A 'U' element is a fixed run of UCS4 code points, itemsize / 4 of them, padded with
            // trailing NULs that are removed below.
            py::ssize_t width = predictions.itemsize() / 4;
            Strided s(predictions);
            std::u32string buf;
            for (py::ssize_t i = 0; i < predictions.shape(0) && known; ++i) {
                const char *p = s.at(i, 0);
                buf.clear();
                bool ascii = true;
                for (py::ssize_t k = 0; k < width; ++k) {
                    char32_t c = load_as<char32_t>(p + 4 * k);
                    buf.push_back(c);
                    if (c >= 128) ascii = false;
                }
                while (!buf.empty() && buf.back() == U'\0') buf.pop_back();
                // ASCII-only texts are lower-cased natively; other texts go through Python's
                // str.lower, whose Unicode rules are not limited to A-Z.
                if (ascii) {
                    for (auto &c : buf)
                        if (c >= U'A' && c <= U'Z') c += 32;
                    known = lowered.count(buf) > 0;
                } else {
                    py::str item = py::reinterpret_steal<py::str>(
                        PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, buf.data(), static_cast<Py_ssize_t>(buf.size())));
                    if (!item) throw py::error_already_set();
                    known = lowered.count(ucs4_of(lower_text(item))) > 0;
                }
            }
        } else {
            // unique first, so each distinct prediction is lower-cased once.
            for (py::handle p : np.attr("unique")(predictions))
                if (!lowered_py.contains(lower_text(p))) {
                    known = false;
                    break;
                }
        }
    } else {
        // Numeric labels and predictions are compared as long double values, so the label 1
        // matches the prediction 1.0; with labels [0, 1], a prediction of 2 is unknown.
        Num lt = num_type(labels.dtype()), pt = num_type(predictions.dtype());
        if (lt != Num::None && pt != Num::None) {
            std::vector<long double> sorted;
            Strided l(labels);
            for (py::ssize_t i = 0; i < labels.shape(0); ++i) {
                long double v = load(lt, l.at(i, 0));
                if (v == v) sorted.push_back(v);  // NaN matches nothing and would break the order
            }
            std::sort(sorted.begin(), sorted.end());
            Strided s(predictions);
            for (py::ssize_t i = 0; i < predictions.shape(0) && known; ++i) {
                long double v = load(pt, s.at(i, 0));
                auto it = std::lower_bound(sorted.begin(), sorted.end(), v);
                known = it != sorted.end() && *it == v;
            }
        } else {
            // Dtypes without a typed reader fall back to NumPy's isin over the distinct
            // predictions.
            known = np.attr("isin")(np.attr("unique")(predictions), labels).attr("all")().cast<bool>();
        }
    }
    if (!known) raise_unknown_classes(predictions, training_labels, drift_exception);
}

[[noreturn]] void raise_unknown_classes(const py::array &predictions, const py::object &training_labels,
                                        const py::object &drift_exception) {
    py::module_ np = numpy();
    // Uses tolist when the labels provide it, so NumPy scalars print as plain Python values in the
    // message.
    py::object listed = py::hasattr(training_labels, "tolist") ? training_labels.attr("tolist")()
                                                                : py::object(py::list(training_labels));
    raise(drift_exception, vt::format("The model predictions {} are different from class names {} in the training data",
                                      vt::brief(np.attr("unique")(predictions)), vt::brief(listed)));
}

// Checks one batch's predictions: type, shape, a lossless cast to the training
// labels' element type ("str" for text labels), and that every predicted class
// is a training label.
py::array check_predictions(const py::handle &value, py::ssize_t rows, const py::object &training_labels,
                            const py::object &drift_exception) {
    py::module_ np = numpy();
    // The predictions' type and shape are checked before any conversion.
    if (!py::array::check_(value))
        raise(PyExc_Exception, "The predictions output of score function is not of type numpy.ndarray.");
    py::array given = py::reinterpret_borrow<py::array>(value);
    if (!array_of_shape(given, {rows}))
        raise(PyExc_Exception, vt::format("The shape of predictions output of score function is {} but should be {}",
                                          shape_of(given), py::make_tuple(rows)));
    py::array labels = np.attr("asarray")(training_labels);
    std::string classnames_dtype = vt::str(labels.dtype().attr("name"));
    // Object labels are read as text: the target becomes the "str" dtype, kind 'U', which has no
    // typed reader and takes the astype path.
    if (classnames_dtype == "object") classnames_dtype = "str";
    py::dtype target_dtype = py::dtype::from_args(np.attr("dtype")(classnames_dtype));
    Num target = num_type(target_dtype);
    char kind = given.dtype().kind(), target_kind = target_dtype.kind();
    // For example, int64 predictions against float64 labels go through the typed pass.
    bool numbers_to_numbers = numeric_kind(kind) && numeric_kind(target_kind);
    py::array numbers = given;
    // Numeric but unreadable (byte-swapped, half float, complex) predictions are normalized first;
    // a non-zero imaginary part already raises the cast error here.
    if (numbers_to_numbers && num_type(given.dtype()) == Num::None)
        numbers = plain_numbers(given, target_kind, rows, classnames_dtype);
    Num source = numbers_to_numbers ? num_type(numbers.dtype()) : Num::None;

    if (source != Num::None && target != Num::None) {
        // One pass: cast, loss check and class check together.
        py::array out(target_dtype, std::vector<py::ssize_t>{rows});
        // Labels already of the target type in one dimension are read raw into the label set;
        // other labels are checked afterwards by check_known_classes.
        bool typed_labels = num_type(labels.dtype()) == target && labels.ndim() == 1;
        bool cast = true, unknown = false;
        Strided s(numbers), l(labels);
        // The nested dispatch instantiates cast_and_match for each pair of source and target
        // element types.
        with_type(source, [&](auto source_tag) {
            with_type(target, [&](auto target_tag) {
                using S = decltype(source_tag);
                using T = decltype(target_tag);
                LabelSet<T> set;
                if (typed_labels) {
                    for (py::ssize_t i = 0; i < labels.shape(0); ++i) set.add(load_as<T>(l.at(i, 0)));
                    set.done();
                }
                cast = cast_and_match<S, T>(s, rows, static_cast<T *>(out.mutable_data()), target == Num::B, set,
                                            unknown);
            });
        });
        // The cast is judged before the classes, so a lossy cast is reported as such even when the
        // class check would also fail.
        if (!cast) raise_cast_error(given, classnames_dtype);
        if (labels.size() > 0) {
            if (!typed_labels) check_known_classes(out, training_labels, drift_exception);
            else if (unknown) raise_unknown_classes(out, training_labels, drift_exception);
        }
        // Returns a new array of the training labels' dtype, not the score function's array.
        return out;
    }
    py::object cast;
    try {
        // The labels' dtype name is used directly, for example int64, or str for text labels.
        cast = given.attr("astype")(classnames_dtype);
    } catch (py::error_already_set &e) {
        // NumPy's ValueError, for instance for "abc" to int64, becomes an Exception naming both
        // types, with the ValueError as its cause.
        if (!e.matches(PyExc_ValueError)) throw;
        py::str message = vt::format(
            "The predictions output of score function is of type '{}' and can not be cast to training labels' type "
            "'{}'.",
            given.dtype().attr("name"), classnames_dtype);
        py::raise_from(e, PyExc_Exception, vt::str(message).c_str());
        throw py::error_already_set();
    }
    // What a subclass's astype returns is read only as an array of the batch's length in the asked type.
    py::array converted = array_result(cast, rows, given, classnames_dtype);
    // A numeric target needs exactly that element type back, while other targets need only the
    // same kind.
    if (target != Num::None ? num_type(converted.dtype()) != target : converted.dtype().kind() != target_kind)
        raise_cast_error(given, classnames_dtype);
    if (target_kind == 'M' || target_kind == 'm')
        check_time_cast(given, converted, target_kind, rows, classnames_dtype);
    else if (numbers_to_numbers)
        check_numeric_cast(numbers, converted, rows, given, classnames_dtype);
    else if (target != Num::None && (kind == 'O' || (target == Num::B && (kind == 'U' || kind == 'S'))))
        check_object_cast(given, converted, target, rows, classnames_dtype);
    // Runs on the converted values for every path that reaches here.
    check_known_classes(converted, training_labels, drift_exception);
    return converted;
}

// Unpacks exactly two items, as `a, b = value` does.
std::pair<py::object, py::object> unpack_pair(const py::object &value) {
    PyObject *it = PyObject_GetIter(value.ptr());
    if (!it) {
        PyErr_Clear();
        raise(PyExc_TypeError,
              vt::format("cannot unpack non-iterable {} object", vt::brief(py::type::of(value).attr("__name__"))));
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    // Reads at most three items, enough to tell "too many" without consuming a long or endless
    // iterator.
    py::object items[3];
    int got = 0;
    for (; got < 3; ++got) {
        PyObject *next = PyIter_Next(iter.ptr());
        if (!next) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        items[got] = py::reinterpret_steal<py::object>(next);
    }
    // The messages match Python's own unpacking errors: a 3-tuple raises "too many values to
    // unpack (expected 2)".
    if (got < 2) raise(PyExc_ValueError, vt::format("not enough values to unpack (expected 2, got {})", got));
    if (got > 2) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    return {items[0], items[1]};
}

// ---- probability features ------------------------------------------------

// Raises `type` with `message`, the error `e` being its cause.
[[noreturn]] void raise_chained(const py::handle &type, const py::handle &message, py::error_already_set &e) {
    py::object cause = e.value();
    // Builds the new exception by calling type with the message.
    py::object error = py::reinterpret_borrow<py::object>(type)(message);
    // Both setters steal a reference, hence inc_ref; the cause shows as "The above exception was
    // the direct cause".
    PyException_SetCause(error.ptr(), cause.inc_ref().ptr());
    PyException_SetContext(error.ptr(), cause.inc_ref().ptr());
    // Sets the pending error, which error_already_set captures when it is constructed in the
    // throw.
    PyErr_SetObject(type.ptr(), error.ptr());
    throw py::error_already_set();
}

// `value` as a C-ordered float64 array of NumPy's own making (a copy, when
// `copy` is set, that no other code holds). A value NumPy cannot read as
// numbers raises NumPy's ValueError or TypeError, naming the argument.
py::array_t<double> float_array(const py::handle &value, const char *argument, bool copy) {
    py::module_ np = numpy();
    py::object result;
    try {
        // copy uses np.array for a new buffer; otherwise ascontiguousarray may return the same
        // array when it is already C-ordered float64.
        result = copy ? np.attr("array")(value, "dtype"_a = "float64", "order"_a = "C")
                      : np.attr("ascontiguousarray")(value, "dtype"_a = "float64");
    } catch (py::error_already_set &e) {
        // NumPy's ValueError or TypeError keeps its type, with a message naming the argument and
        // the original error as cause.
        if (!(e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError))) throw;
        raise_chained(e.type(), vt::format("{} must hold numbers: {}", argument, vt::brief(e.value())), e);
    }
    // Verifies that the result really is a C-contiguous float64 array before it is read as one.
    if (!py::array_t<double, py::array::c_style>::check_(result))
        raise(PyExc_TypeError, vt::format("{} could not be read as a float64 array", argument));
    return py::reinterpret_borrow<py::array_t<double>>(result);
}

// Largest minus second largest value of each row; NaN when a row holds NaN.
py::array_t<double> top_two_difference(const py::handle &probabilities) {
    py::array_t<double> a = float_array(probabilities, "probabilities", false);
    if (a.ndim() != 2) raise(PyExc_ValueError, "probabilities must be a two-dimensional array");
    py::ssize_t rows = a.shape(0), cols = a.shape(1);
    // One column per row has no second value; zero rows with any number of columns returns an
    // empty result.
    if (cols < 2 && rows > 0)
        raise(PyExc_ValueError, "At least two probability columns are needed for the difference between the top two classes.");
    py::array_t<double> out(rows);
    double *o = out.mutable_data();
    const double *p = a.data();
    for (py::ssize_t i = 0; i < rows; ++i) {
        const double *row = p + i * cols;
        double first = -std::numeric_limits<double>::infinity(), second = first;
        bool nan = false;
        for (py::ssize_t j = 0; j < cols; ++j) {
            double v = row[j];
            if (std::isnan(v)) {
                nan = true;
                break;
            }
            // >= moves a tie for the top into second place: [0.4, 0.4, 0.2] gives 0.0, while [0.7,
            // 0.2, 0.1] gives 0.7 - 0.2 = 0.5.
            if (v >= first) {
                second = first;
                first = v;
            } else if (v > second) {
                second = v;
            }
        }
        o[i] = nan ? std::numeric_limits<double>::quiet_NaN() : first - second;
    }
    return out;
}

// ---- category codes -------------------------------------------------------

// The position of each value among the sorted `classes`, as LabelEncoder codes
// them; None when a value is not among them.
py::object category_codes(const py::handle &values_in, const py::handle &classes_in) {
    py::module_ np = numpy();
    py::array values = np.attr("asarray")(values_in);
    py::array classes = np.attr("asarray")(classes_in);
    if (values.ndim() != 1 || classes.ndim() != 1) raise(PyExc_ValueError, "category values must be one-dimensional");
    py::ssize_t n = values.shape(0);
    py::array_t<std::int64_t> codes(n);
    std::int64_t *out = codes.mutable_data();
    // Numeric values and classes are coded natively; classes [10, 20, 30] with values [30, 10]
    // give codes [2, 0].
    Num vt_ = num_type(values.dtype()), ct = num_type(classes.dtype());
    if (vt_ != Num::None && ct != Num::None) {
        std::vector<long double> sorted;
        Strided c(classes);
        for (py::ssize_t i = 0; i < classes.shape(0); ++i) sorted.push_back(load(ct, c.at(i, 0)));
        // Codes are positions in sorted classes, so unsorted classes return None and the call
        // falls back to the encoder.
        if (!std::is_sorted(sorted.begin(), sorted.end())) return py::none();
        Strided s(values);
        for (py::ssize_t i = 0; i < n; ++i) {
            long double v = load(vt_, s.at(i, 0));
            auto it = std::lower_bound(sorted.begin(), sorted.end(), v);
            // A value not among the classes returns None, so the encoder's own transform raises
            // the unknown-category error.
            if (it == sorted.end() || *it != v) return py::none();
            out[i] = it - sorted.begin();
        }
        return std::move(codes);
    }
    // Only object classes get the dict path; others, such as fixed-width text, go to the encoder.
    if (classes.dtype().kind() != 'O') return py::none();
    py::dict index;
    py::ssize_t k = 0;
    // Maps each class to its position in classes as given.
    for (py::handle c : classes) index[c] = py::int_(k++);
    py::list items = values.attr("tolist")();
    for (py::ssize_t i = 0; i < n; ++i) {
        // Returns a borrowed reference, or NULL with no error set for a missing key; an unhashable
        // value sets TypeError, which is thrown here.
        PyObject *hit = PyDict_GetItemWithError(index.ptr(), items[i].ptr());
        if (!hit) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return py::none();
        }
        out[i] = PyLong_AsLongLong(hit);
    }
    return std::move(codes);
}

// The encoder's error for a category it was not fitted on, naming the column
// and the first such value; any other error of the encoder passes unchanged.
[[noreturn]] void raise_unknown_category(py::error_already_set &e, const py::handle &name, const py::object &column,
                                         const py::object &classes) {
    py::object unseen;
    try {
        // Finds the first value by position that is not among the classes, to name it in the
        // message.
        py::object outside = column[column.attr("isin")(classes).attr("__invert__")()];
        if (py::len(outside) > 0) unseen = outside.attr("iloc")[py::int_(0)];
    } catch (py::error_already_set &failed) {
        // A failure while looking for the unseen value is dropped, and the encoder's error alone
        // is reported.
        if (!failed.matches(PyExc_Exception)) throw;
        // the encoder's own text is reported below
    }
    // With no unseen value found and an error other than ValueError, the encoder's original
    // exception is rethrown unchanged.
    if (!unseen && !e.matches(PyExc_ValueError)) throw e;
    py::str message = unseen ? vt::format("The categorical column '{}' holds the value {}, which the drift detection "
                                          "model was not trained on.",
                                          vt::brief(name), vt::brief(unseen, true))
                             : vt::format("The categorical column '{}' cannot be coded: {}", vt::brief(name),
                                          vt::brief(e.value()));
    // Raised as ValueError with the encoder's error as cause.
    raise_chained(PyExc_ValueError, message, e);
}

// Replaces each categorical column of `frame` by its codes under `categorical_map`.
void encode_categoricals(py::object frame, const py::object &categorical_columns, const py::object &categorical_map) {
    py::object label_encoder = vt::import_attr("sklearn.preprocessing", "LabelEncoder");
    for (py::handle name : categorical_columns) {
        // A categorical column that was never fitted raises KeyError from the map.
        py::object classes = categorical_map[name];
        py::object column = frame[name];
        // The native path is tried first; None means the encoder must code this column.
        py::object codes = category_codes(column.attr("to_numpy")(), classes);
        // The encoder codes what the fast path leaves and finds values it does not know.
        if (codes.is_none()) {
            try {
                // A new LabelEncoder fitted on the stored classes, so codes are positions in those
                // classes.
                codes = label_encoder().attr("fit")(classes).attr("transform")(column);
            } catch (py::error_already_set &e) {
                // not only a ValueError: the encoder's own text fails for a value that cannot be shown
                if (!e.matches(PyExc_Exception)) throw;
                raise_unknown_category(e, name, column, classes);
            }
        }
        // Replaces the column in the given frame; callers pass frames of their own (copies or new
        // concatenations).
        frame[name] = codes;
    }
}

// ---- predicted labels -----------------------------------------------------

// The training label for the last open slot: one not in the list; among
// several (text predictions in another letter case), one whose lower-cased
// text names no class of the list yet.
py::object last_label(const py::list &slots, const py::object &labels) {
    py::object fallback = py::none();
    py::set taken;
    // Lower-cased texts of the labels already placed, used to prefer a label whose text is still
    // free.
    for (py::handle s : slots)
        if (!s.is_none()) taken.add(lower_text(s));
    for (py::handle label : labels) {
        // Membership uses ==, so it is case-sensitive.
        int in = PySequence_Contains(slots.ptr(), label.ptr());
        if (in < 0) throw py::error_already_set();
        if (in) continue;
        // With slots ["cat", None] and labels ["Cat", "dog"], "Cat" is kept as fallback because
        // "cat" is taken, and "dog" is returned.
        if (!taken.contains(lower_text(label))) return py::reinterpret_borrow<py::object>(label);
        if (fallback.is_none()) fallback = py::reinterpret_borrow<py::object>(label);
    }
    return fallback;
}

// Names each probability column by the prediction made on rows where that column alone holds the
// row maximum. For example, with labels [a, b, c], a row maxing column 0 predicting a and a row
// maxing column 2 predicting c leave one slot, so column 1 receives b.
py::list predicted_labels(const py::object &self, const py::handle &probabilities, const py::handle &predictions) {
    py::module_ np = numpy();
    py::object labels = self.attr("training_labels");
    py::ssize_t n_labels = py::len(labels);
    py::list slots;
    for (py::ssize_t i = 0; i < n_labels; ++i) slots.append(py::none());
    py::object uuid4 = vt::import_attr("uuid", "uuid4");
    // Unfilled slots become "Missing Label <uuid4>", so every column name stays distinct.
    auto result = [&]() {
        py::list out;
        for (py::handle s : slots)
            out.append(s.is_none() ? py::object(vt::format("Missing Label {}", uuid4())) : py::reinterpret_borrow<py::object>(s));
        return out;
    };
    // With no training labels there are no columns to name.
    if (n_labels == 0) return result();
    // A copy of our own: comparing predictions below may run Python code.
    py::array_t<double> probs = float_array(probabilities, "probabilities", true);
    py::array preds = np.attr("asarray")(predictions);
    // An empty probability array leaves every slot unfilled.
    if (probs.size() == 0) return result();
    if (probs.ndim() != 2 || probs.shape(1) != n_labels)
        raise(PyExc_ValueError, vt::format("probabilities must have one column per training label ({}), not shape {}",
                                           n_labels, shape_of(probs)));
    if (preds.ndim() != 1) raise(PyExc_ValueError, "predictions must be one-dimensional");
    // Only rows present in both arrays are used.
    py::ssize_t rows = std::min(probs.shape(0), preds.shape(0));
    py::ssize_t empty = n_labels;
    const double *p = probs.data();
    for (py::ssize_t i = 0; i < rows; ++i) {
        const double *row = p + i * n_labels;
        double top = row[0];
        py::ssize_t at = 0, count = 0;
        bool nan = false;
        for (py::ssize_t j = 0; j < n_labels; ++j) {
            if (std::isnan(row[j])) nan = true;
            // Strict > keeps the first column on ties; tied rows are skipped below anyway.
            if (row[j] > top) {
                top = row[j];
                at = j;
            }
        }
        // Rows with NaN carry no usable maximum.
        if (nan) continue;
        for (py::ssize_t j = 0; j < n_labels; ++j) count += row[j] == top;
        // A row like [0.5, 0.5] cannot say which column its prediction belongs to.
        if (count > 1) continue;
        py::object prediction = preds[py::int_(i)];
        // A prediction already placed is not placed again. A new prediction does take the column,
        // replacing a label an earlier row put there, and only filling an empty slot decrements
        // empty.
        int present = PySequence_Contains(slots.ptr(), prediction.ptr());
        if (present < 0) throw py::error_already_set();
        if (!present) {
            if (slots[at].is_none()) --empty;
            slots[at] = prediction;
        }
        // Once one slot is left, it receives the remaining training label and the scan stops.
        if (empty == 1) {
            for (py::ssize_t j = 0; j < n_labels; ++j)
                if (slots[j].is_none()) slots[j] = last_label(slots, labels);
            break;
        }
    }
    return result();
}

// One column per predicted label, named like "Probability of Class 'a'", then the top-two
// difference; predicted_labels must have as many entries as probabilities has columns.
py::object probability_frame(const py::object &self, const py::handle &probabilities) {
    py::list columns;
    for (py::handle label : self.attr("predicted_labels")) columns.append(vt::format("Probability of Class '{}'", label));
    // A frame built from an array has the default 0..n-1 index, which lines up with the
    // reset-index frames it is concatenated with.
    py::object frame = pandas().attr("DataFrame")(probabilities, "columns"_a = columns);
    frame[kDiffColumn] = top_two_difference(probabilities);
    return frame;
}

// ---- class balancing --------------------------------------------------------

py::tuple balance_data(const py::object &train, const py::object &train_y, const py::object &drift_exception) {
    py::module_ pd = pandas();
    // In train_y, 1 means the monitored model was right and 0 means it was wrong.
    long correct = train_y.attr("__eq__")(1).attr("sum")().cast<long>();
    long incorrect = train_y.attr("__eq__")(0).attr("sum")().cast<long>();
    if (incorrect == 0)
        raise(drift_exception, "There are no incorrect predictions from the client model. The client model seems to be "
                               "over-fitted. Please retry this configuration after re-training client model.");
    if (correct == 0)
        raise(drift_exception, "There are no correct predictions from the client model. The client model seems to be "
                               "under-fitted. Please retry this configuration after re-training client model.");
    // With equal counts, correct is not greater, so label 1 is the one repeated.
    long minority_label = correct > incorrect ? 0 : 1;
    long majority = correct > incorrect ? correct : incorrect;
    long minority = correct > incorrect ? incorrect : correct;
    // The selected index labels are used as iloc positions, which relies on train_y having the
    // default 0..n-1 index, as generate provides.
    py::object positions = train_y.attr("index")[train_y.attr("__eq__")(minority_label).attr("to_numpy")()];
    py::object supplemental_set = train.attr("iloc")[positions];
    py::list ones;
    for (long i = 0; i < minority; ++i) ones.append(minority_label);
    py::object supplemental_set_y = pd.attr("Series")(ones);
    // With 90 correct and 20 incorrect: minority label 0, repeat 4, remaining 90 - 80 = 10.
    long repeat_num = static_cast<long>(static_cast<double>(majority) / static_cast<double>(minority));
    long remaining_num = majority - minority * repeat_num;
    py::list frames, labels;
    frames.append(train);
    // sample without a seed draws from NumPy's global generator, seeded at load; rows and labels
    // are sampled independently, but every sampled label is minority_label, so the pairing holds.
    frames.append(supplemental_set.attr("sample")(remaining_num));
    labels.append(train_y);
    labels.append(supplemental_set_y.attr("sample")(remaining_num));
    // Starts at 1 because train already holds one copy of the minority rows; in the example, 20 +
    // 10 + 3 x 20 = 90 rows of label 0.
    for (long i = 1; i < repeat_num; ++i) {
        frames.append(supplemental_set);
        labels.append(supplemental_set_y);
    }
    // ignore_index gives both results a new 0..n-1 index, so rows and labels align by position.
    return py::make_tuple(pd.attr("concat")(frames, "ignore_index"_a = true),
                          pd.attr("concat")(labels, "ignore_index"_a = true));
}

// ---- scoring in batches ------------------------------------------------------

// The model's own score checks, to tell whether a subclass or an instance replaced them.
struct ScoreChecks {
    // The plain functions behind the class's two score checks, captured after the class is built.
    py::object probabilities, predictions;
};

// Whether `self.name` is the model's own check, bound to `self`.
bool own_check(const py::object &self, const char *name, const py::object &function) {
    // False when a subclass overrides the check, or when an instance attribute replaces it with
    // something that is not a method bound to self.
    py::object bound = self.attr(name);
    return PyMethod_Check(bound.ptr()) && PyMethod_GET_FUNCTION(bound.ptr()) == function.ptr() &&
           PyMethod_GET_SELF(bound.ptr()) == self.ptr();
}

py::tuple split_and_score(const py::object &self, const py::object &score, const py::object &input_df,
                          const py::object &batch_size, const py::object &progress_bar,
                          const py::object &drift_exception, const ScoreChecks &checks) {
    // batch_size and the frame are checked before the progress bar opens.
    py::ssize_t step = batch_rows(batch_size);
    require_frame(input_df, "input_df");
    py::object training_labels = self.attr("training_labels");
    py::ssize_t n = py::len(input_df);
    // One probability column is expected per training label.
    py::ssize_t cols = py::len(training_labels);
    // Replaced checks are called for each batch; the model's own run inline.
    bool inline_checks = own_check(self, "_validate_score_probabilities", checks.probabilities) &&
                         own_check(self, "_validate_score_predictions", checks.predictions);
    py::object bar = vt::import_attr("tqdm", "tqdm")(
        "total"_a = n, "desc"_a = "Scoring training dataframe...", "file"_a = vt::import_attr("sys", "stdout"),
        "unit"_a = "rows", "dynamic_ncols"_a = true, "disable"_a = !vt::truthy(progress_bar));
    // An empty frame gives (None, None) without calling score.
    if (n == 0) {
        bar.attr("close")();
        return py::make_tuple(py::none(), py::none());
    }
    py::object probabilities = py::none();
    double *out = nullptr;
    if (inline_checks) {
        // One array for all rows; each batch writes at its own row offset.
        py::array_t<double> all({n, cols});
        out = all.mutable_data();
        probabilities = all;
    }
    py::list batch_probabilities, predictions;
    py::object iloc = input_df.attr("iloc");
    for (py::ssize_t start = 0; start < n; start += step) {
        py::ssize_t end = std::min(n, start + step);
        py::object batch = iloc[py::slice(start, end, 1)];
        // The score function gets a positional slice and must return exactly two items:
        // probabilities and predictions.
        auto [probability_array, prediction_vector] = unpack_pair(score(batch));
        if (inline_checks) {
            // With step 5000 and 12000 rows, the batches are rows 0-5000, 5000-10000 and
            // 10000-12000, and the last one writes from row 10000 on.
            write_probabilities(checked_probabilities(probability_array, end - start, cols), end - start, cols,
                                out + start * cols);
            predictions.append(check_predictions(prediction_vector, end - start, training_labels, drift_exception));
        } else {
            batch_probabilities.append(self.attr("_validate_score_probabilities")(probability_array, end - start));
            predictions.append(self.attr("_validate_score_predictions")(prediction_vector, end - start));
        }
        bar.attr("update")("n"_a = end - start);
    }
    py::module_ np = numpy();
    // A single batch is returned as is, without stacking.
    bool one = py::len(predictions) == 1;
    if (!inline_checks) probabilities = one ? py::object(batch_probabilities[0]) : np.attr("vstack")(batch_probabilities);
    py::object stacked = one ? py::object(predictions[0])
                             : np.attr(inline_checks ? "concatenate" : "hstack")(predictions);
    bar.attr("close")();
    return py::make_tuple(probabilities, stacked);
}

// ---- the archive file --------------------------------------------------------

[[noreturn]] void raise_tar_error(py::error_already_set &e) {
    py::raise_from(e, PyExc_Exception, kTarError);
    throw py::error_already_set();
}

// Errors from the OS, tarfile or zlib count as write failures and become the tar error; others
// propagate unchanged.
bool is_write_error(py::error_already_set &e) {
    return e.matches(PyExc_OSError) || e.matches(vt::import_attr("tarfile", "TarError")) ||
           e.matches(vt::import_attr("zlib", "error"));
}

// Where the archive goes, as the name check resolved it: the folder
// `path_prefix` leads to (its real path, as the OS takes it), the folders
// beneath it that lead on (no link, no ".."), the file's own name (as given, for
// the gzip header, and as the OS takes it) and the folder's path.
struct ArchivePlace {
    // File-system bytes of the resolved base folder.
    std::string base;
    std::vector<std::string> subfolders;
    py::object name;
    std::string os_name;
    py::object folder;
};

// The archive file `file_name` inside the folder `path_prefix` (subfolders
// included). Names the OS cannot take (a NUL byte: ValueError; text the file
// system encoding refuses: UnicodeEncodeError) and a name that resolves to
// anywhere else (through "..", as an absolute path or through a link) are
// refused before anything is made.
ArchivePlace archive_place(const py::object &path_prefix, const py::object &file_name) {
    py::module_ os = py::module_::import("os");
    py::object path = os.attr("path");
    py::object target = path.attr("join")(path_prefix, file_name);
    for (const py::object &given : {path_prefix, file_name})
        vt::check_os_name(os.attr("fsencode")(given).cast<std::string>());
    py::object name = path.attr("basename")(target);
    // An empty basename (a name ending in "/"), ".", or ".." names no file and is refused, whether
    // given as text or bytes.
    bool inside = vt::truthy(name) && !name.equal(py::str(".")) && !name.equal(py::str("..")) &&
                  !name.equal(py::bytes(".")) && !name.equal(py::bytes(".."));
    py::object base, folder;
    if (inside) {
        // realpath resolves links, so the containment test compares the places the OS would reach.
        base = path.attr("realpath")(path_prefix);
        folder = path.attr("realpath")(path.attr("dirname")(target));
        // path_prefix "/data" with file_name "../x.tar.gz" resolves to "/"; the common path "/"
        // differs from "/data", so the name is refused.
        inside = path.attr("commonpath")(py::make_tuple(base, folder)).equal(base);
    }
    if (!inside)
        raise(PyExc_ValueError, vt::format("file_name {} does not name a file inside path_prefix {}",
                                           vt::brief(file_name, true), vt::brief(path_prefix, true)));
    // The name is kept both as given, for the gzip header, and as file-system bytes, for opening.
    ArchivePlace place{os.attr("fsencode")(base).cast<std::string>(), {}, name,
                       os.attr("fsencode")(name).cast<std::string>(), path.attr("dirname")(target)};
    // "." when the file sits directly in the base folder; no subfolders then.
    std::string rest = os.attr("fsencode")(path.attr("relpath")(folder, base)).cast<std::string>();
    if (rest != ".") {
        // Splits the bytes on "/": "a/b" gives ["a", "b"].
        for (size_t from = 0, to; from <= rest.size(); from = to + 1) {
            to = std::min(rest.find('/', from), rest.size());
            place.subfolders.push_back(rest.substr(from, to - from));
        }
    }
    return place;
}

// Builds the archive in memory, then writes it into `folder`, the folder the
// name check resolved, opened before the model was pickled (a link put at
// `path_prefix` since then is not followed), through the subfolders opened one
// by one without following links: a subfolder swapped for a link since the name
// was checked fails the call instead of leading elsewhere.
void write_archive(const vt::Fd &folder, const ArchivePlace &place, const py::list &members) {
    try {
        // The whole archive is built in memory before anything is written.
        py::bytes archive = vt::gzip_tar(members, place.name);
        // A name through a missing folder and back ("no/../x") fails, as the OS resolves it.
        py::module_::import("os").attr("stat")(place.folder);
        vt::write_file_beneath(folder, place.subfolders, place.os_name, archive);
    } catch (py::error_already_set &e) {
        // Write failures become the tar error with the original as cause; other errors propagate
        // unchanged.
        if (is_write_error(e)) raise_tar_error(e);
        throw;
    }
}

// Order: check the name, make path_prefix, open its real folder, pickle the model, build the
// members, then write. A refused name therefore creates nothing.
void create_model_tar(const py::object &quellor, const py::object &constraints, const py::object &ddm_properties,
                      const py::object &path_prefix, const py::object &file_name) {
    py::module_ os = py::module_::import("os");
    ArchivePlace place = archive_place(path_prefix, file_name);
    vt::Fd folder;
    try {
        // Only path_prefix is created here; exist_ok lets an existing folder pass.
        os.attr("makedirs")(path_prefix, "exist_ok"_a = true);
        // The real path has no link left: one put on it since the check fails the call.
        folder = vt::open_folder_nofollow(place.base);
    } catch (py::error_already_set &e) {
        if (is_write_error(e)) raise_tar_error(e);
        throw;
    }
    py::object model_bytes = py::none();
    // With quellor None, the archive is built with no pickled model.
    if (!quellor.is_none()) {
        try {
            model_bytes = vt::import_attr("pickle", "dumps")(quellor);
        } catch (py::error_already_set &e) {
            // Any pickling error becomes the tar error, chained to its cause.
            if (!e.matches(PyExc_Exception)) throw;
            raise_tar_error(e);
        }
    }
    py::list members = vt::drift_archive_members(model_bytes, constraints, ddm_properties);
    write_archive(folder, place, members);
}

// ---- training ------------------------------------------------------------------

void call_stage(const py::object &callback, const py::object &stages, const char *member) {
    // Callbacks receive the stage's value, which equals its name, for example
    // "SCORE_SPLIT_TRN_DATA".
    if (vt::truthy(callback)) callback(stages.attr(member).attr("value"));
}


// Validates the inputs and labels, fits the category classes, splits 80/20, scores the training
// part, names the probability columns, builds the probability features, labels each row by whether
// the monitored model was right, balances, fits the classifier (searched or fixed), then scores
// the test part to set both base accuracies.
void generate(py::object self, py::object score, py::object input_df, py::object optimise, py::object callback,
              py::object progress_bar, py::object batch_size, const py::object &stages, const py::object &search_cls,
              const py::object &drift_exception) {
    if (!vt::truthy(score)) raise(PyExc_Exception, "The score function is invalid. Please send a valid function in input.");
    // batch_size is checked before any work, so a bad value fails before scoring starts.
    batch_rows(batch_size);
    require_frame(input_df, "input_df");
    py::module_ np = numpy(), pd = pandas();
    py::object label_column = self.attr("label_column");
    py::object feature_columns = self.attr("feature_columns");
    py::object categorical_columns = self.attr("categorical_columns");
    py::object label_values = input_df[label_column];
    // Rows without a label raise DriftException naming the count.
    long missing = label_values.attr("isna")().attr("sum")().cast<long>();
    if (missing > 0)
        raise(drift_exception, vt::format("The label column '{}' has no value in {} rows. Please fix the missing labels "
                                          "in the training data.",
                                          vt::brief(label_column), missing));
    // All labels are taken before rows with missing features are dropped, for the comparison
    // below.
    py::object all_labels = np.attr("unique")(label_values);
    py::object new_input = input_df.attr("dropna")("subset"_a = feature_columns);
    if (vt::truthy(new_input.attr("empty")))
        raise(drift_exception, "There are no rows left in the training data after dropping missing values. "
                               " Please fix the missing values in the training data.");
    py::object features = new_input[feature_columns];
    py::object labels = new_input[label_column];
    self.attr("training_labels") = np.attr("unique")(labels);
    py::object training_labels = self.attr("training_labels");
    // A label found only in rows with a missing feature would be lost: labels [a, b, c] reduced to
    // [a, b] raise here.
    if (py::len(training_labels) != py::len(all_labels))
        raise(drift_exception, py::str("The training labels ") + vt::brief(all_labels) + py::str(" do not match the labels ") +
                                   vt::brief(training_labels) +
                                   py::str(" after dropping missing values from training data."));
    if (py::len(training_labels) < 2)
        raise(drift_exception, vt::format("The training data has the single label {} in the label column '{}'. A drift "
                                          "detection model needs at least two labels.",
                                          vt::brief(training_labels), vt::brief(label_column)));
    py::object label_encoder = vt::import_attr("sklearn.preprocessing", "LabelEncoder");
    py::object categorical_map = self.attr("categorical_map");
    // Classes are fitted on every usable row before the split, so test values are among them.
    for (py::handle name : categorical_columns)
        categorical_map[name] = label_encoder().attr("fit")(features[name]).attr("classes_");

    py::object random_state = self.attr("RANDOM_STATE");
    // Stratified on the labels, with 20% held out for testing and the fixed seed.
    py::list split = vt::import_attr("sklearn.model_selection", "train_test_split")(
        features, labels, "test_size"_a = 0.2, "stratify"_a = labels, "random_state"_a = random_state);
    // train_test_split returns the feature parts and then the label parts in this order.
    py::object train_df = split[0], test_df = split[1], train_y_df = split[2], test_y_df = split[3];
    // Reset in place to 0..n-1, which the column concatenation and _balance_data rely on.
    for (py::handle part : split) part.attr("reset_index")("drop"_a = true, "inplace"_a = true);

    call_stage(callback, stages, "SCORE_SPLIT_TRN_DATA");
    // Called through the attribute, so a subclass's override of _split_and_score is used.
    py::tuple train_scores = self.attr("_split_and_score")(score, train_df, batch_size, progress_bar);
    self.attr("predicted_labels") = self.attr("_get_predicted_labels")(train_scores[0], train_scores[1]);
    // A copy, so encoding does not change the split frame.
    train_df = train_df.attr("copy")();
    encode_categoricals(train_df, categorical_columns, categorical_map);
    py::object ddm_train = pd.attr("concat")(
        py::make_tuple(train_df, self.attr("_get_probability_dataframe")(train_scores[0])), "axis"_a = 1);
    // Column order of the training features; _predict selects its input in this order.
    self.attr("ddm_features") = py::list(ddm_train.attr("columns"));

    py::object train_predictions = pd.attr("Series")(train_scores[1]);
    // Object labels are compared lower-cased, so a prediction "Yes" for label "yes" counts as
    // correct.
    py::object same = is_object_dtype(train_y_df)
                          ? train_predictions.attr("str").attr("lower")().attr("__eq__")(
                                train_y_df.attr("str").attr("lower")())
                          : train_predictions.attr("__eq__")(train_y_df);
    // 1 for a correct prediction and 0 for a wrong one, the values _balance_data counts.
    py::object ddm_train_y = same.attr("astype")("int64");
    py::tuple balanced = self.attr("_balance_data")(ddm_train, ddm_train_y);
    ddm_train = balanced[0];
    ddm_train_y = balanced[1];

    py::object gbc = vt::import_attr("sklearn.ensemble", "GradientBoostingClassifier");
    if (vt::truthy(optimise)) {
        py::object linspace = np.attr("linspace");
        py::dict parameters;
        py::list loss;
        loss.append("deviance");
        parameters["loss"] = loss;
        parameters["learning_rate"] = py::list(py::make_tuple(0.1, 0.15, 0.2));
        // Five values each, evenly spaced: 0.005 to 0.01 here, 0.0005 to 0.001 for leaves.
        parameters["min_samples_split"] = linspace(0.005, 0.01, 5);
        parameters["min_samples_leaf"] = linspace(0.0005, 0.001, 5);
        // range gives 3, 5, 7, 9 and 11 leaf nodes; the estimators below run from 100 to 400 in
        // steps of 50.
        parameters["max_leaf_nodes"] = py::list(py::module_::import("builtins").attr("range")(3, 12, 2));
        parameters["max_features"] = py::list(py::make_tuple("log2", "sqrt"));
        parameters["subsample"] = linspace(0.3, 0.9, 6);
        parameters["n_estimators"] = py::list(py::module_::import("builtins").attr("range")(100, 401, 50));
        py::object model_params = gbc("random_state"_a = random_state, "verbose"_a = 0);
        py::object cv = vt::import_attr("sklearn.model_selection", "StratifiedKFold")(
            "n_splits"_a = 3, "shuffle"_a = true, "random_state"_a = random_state);
        // Forty sampled candidates scored by F1 over three stratified folds; callback and progress
        // settings pass to CustomRandomSearch.
        py::object clf = search_cls(model_params, parameters, "n_iter"_a = 40, "scoring"_a = "f1", "n_jobs"_a = -1,
                                    "cv"_a = cv, "verbose"_a = 0, "random_state"_a = random_state,
                                    "return_train_score"_a = true, "callback"_a = callback,
                                    "progress_bar"_a = progress_bar,
                                    "model_stage"_a = stages.attr("CREATE_OPTIMIZED_DRIFT_MODEL").attr("value"));
        clf.attr("fit")(ddm_train, ddm_train_y);
        // The best candidate, refit on all balanced training rows because refit defaults to true.
        self.attr("dd_model") = clf.attr("best_estimator_");
    } else {
        py::tuple shape = ddm_train.attr("shape");
        // Scaled by cell count: 50,000 rows x 25 columns = 1,250,000 cells gives 0.1, while
        // smaller data gives 0.05.
        double learning_rate = shape[0].cast<long long>() * shape[1].cast<long long>() < 1000000 ? 0.05 : 0.1;
        call_stage(callback, stages, "CREATE_DRIFT_MODEL");
        // n_iter_no_change stops boosting after 5 rounds without improvement on scikit-learn's
        // held-out validation fraction.
        self.attr("dd_model") = gbc("random_state"_a = random_state, "learning_rate"_a = learning_rate,
                                    "n_estimators"_a = 1500, "verbose"_a = 0, "n_iter_no_change"_a = 5,
                                    "min_samples_split"_a = 0.005, "min_samples_leaf"_a = 0.0005,
                                    "max_leaf_nodes"_a = 10);
        self.attr("dd_model").attr("fit")(ddm_train, ddm_train_y);
    }

    call_stage(callback, stages, "SCORE_SPLIT_TEST_DATA");
    py::tuple test_scores = self.attr("_split_and_score")(score, test_df, batch_size, progress_bar);
    py::object test_predictions = test_scores[1];
    py::object test_truth = test_y_df;
    if (is_object_dtype(train_y_df)) {
        py::object text = py::module_::import("builtins").attr("str");
        // Object labels are compared as lower-cased texts, as in training.
        test_predictions = pd.attr("Series")(test_predictions).attr("astype")(text).attr("str").attr("lower")();
        test_truth = test_y_df.attr("astype")(text).attr("str").attr("lower")();
    }
    // The monitored model's accuracy on the held-out rows.
    self.attr("base_client_accuracy") =
        py::float_(vt::import_attr("sklearn.metrics", "accuracy_score")(test_truth, test_predictions));
    py::object ddm_test = pd.attr("concat")(
        py::make_tuple(test_df, self.attr("_get_probability_dataframe")(test_scores[0])), "axis"_a = 1);
    // Concatenated before encoding; encoding changes only the categorical columns, so the order
    // does not matter here.
    encode_categoricals(ddm_test, categorical_columns, categorical_map);
    py::array verdicts = self.attr("dd_model").attr("predict")(ddm_test);
    // The share of test rows the drift model predicts as correct, for example 0.85 when 170 of 200
    // are predicted correct.
    self.attr("base_predicted_accuracy") =
        py::float_(verdicts.attr("sum")().cast<double>() / static_cast<double>(verdicts.size()));
}

// ---- prediction ------------------------------------------------------------------

// One row per record: the probability vectors as float64, each of `width` values.
py::array_t<double> stack_vectors(const py::object &column, const py::object &name, py::ssize_t width) {
    // Each record's vector becomes a Python object, read one by one below.
    py::list vectors = column.attr("tolist")();
    py::ssize_t n = py::len(vectors);
    py::array_t<double> out({n, width});
    double *o = out.mutable_data();
    py::object asarray = numpy().attr("asarray");
    for (py::ssize_t i = 0; i < n; ++i) {
        py::object v = vectors[i];
        py::array_t<double, py::array::c_style | py::array::forcecast> a;
        try {
            // forcecast with C order yields a contiguous float64 array that memcpy can copy.
            a = asarray(v, "dtype"_a = "float64");
        } catch (py::error_already_set &e) {
            // A number too large for a float, such as 10**400, is reported with the row and
            // column, the OverflowError as cause.
            if (e.matches(PyExc_OverflowError))
                raise_chained(PyExc_OverflowError,
                              vt::format("The probability vector of row {} in column '{}' holds a number too large "
                                         "for a float: {}",
                                         i, vt::brief(name), vt::brief(v, true)),
                              e);
            if (!(e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError))) throw;
            raise(PyExc_ValueError, vt::format("The probability vector of row {} in column '{}' is not a list of numbers: {}",
                                               i, vt::brief(name), vt::brief(v, true)));
        }
        // A nested vector such as [[0.2, 0.8]] is refused.
        if (a.ndim() != 1)
            raise(PyExc_ValueError, vt::format("The probability vector of row {} in column '{}' is not a list of numbers: {}",
                                               i, vt::brief(name), vt::brief(v, true)));
        // Each vector needs one value per predicted label.
        if (a.shape(0) != width)
            raise(PyExc_ValueError, vt::format("The probability vector of row {} in column '{}' holds {} values; the "
                                               "model was trained on {} classes.",
                                               i, vt::brief(name), a.shape(0), width));
        std::memcpy(o + i * width, a.data(), sizeof(double) * static_cast<size_t>(width));
    }
    return out;
}

py::object predict(const py::object &self, const py::object &input_df, const py::object &probability_column_name) {
    require_frame(input_df, "input_df");
    py::object dd_model = self.attr("dd_model");
    // The model must have been trained or restored, so dd_model is set.
    if (dd_model.is_none()) raise(PyExc_ValueError, "The drift detection model is not trained.");
    py::module_ pd = pandas();
    py::object kept = input_df.attr("dropna")("subset"_a = self.attr("feature_columns"));
    // A new 0..n-1 index lines up these rows with the probability frame, which has the default
    // index, in the concatenations below.
    kept = kept.attr("reset_index")("drop"_a = true);
    // Taken from the unencoded rows; a missing column raises KeyError.
    py::object vectors = kept[probability_column_name];
    if (py::len(kept) == 0)
        raise(PyExc_ValueError, "No scored record holds a value in every feature column; there is nothing to predict.");
    // Encoding works on a copy, so the output keeps the original categorical values.
    py::object encoded = kept.attr("copy")();
    encode_categoricals(encoded, self.attr("categorical_columns"), self.attr("categorical_map"));
    py::object probabilities =
        stack_vectors(vectors, probability_column_name, py::len(self.attr("predicted_labels")));
    py::object features = self.attr("_get_probability_dataframe")(probabilities);
    py::object model_input = pd.attr("concat")(py::make_tuple(encoded, features), "axis"_a = 1);
    py::object output = pd.attr("concat")(py::make_tuple(kept.attr("copy")(), features), "axis"_a = 1);
    // Columns in the training order.
    py::object selected = model_input[self.attr("ddm_features")];
    output["prediction"] = dd_model.attr("predict")(selected);
    // The highest class probability per row, that is, the confidence of the prediction made.
    output["prediction_confidence"] = dd_model.attr("predict_proba")(selected).attr("max")("axis"_a = 1);
    return output;
}

// ---- the search -----------------------------------------------------------------

void run_search(const py::object &self, const py::object &evaluate_candidates) {
    // Samples the same candidates RandomizedSearchCV would, from n_iter and random_state, and then
    // evaluates them one by one.
    py::list candidates = py::list(vt::import_attr("sklearn.model_selection", "ParameterSampler")(
        self.attr("param_distributions"), self.attr("n_iter"), "random_state"_a = self.attr("random_state")));
    py::ssize_t total = py::len(candidates);
    py::object bar = vt::import_attr("tqdm", "tqdm")(
        "total"_a = total, "desc"_a = "Optimising Drift Detection Model...", "file"_a = vt::import_attr("sys", "stdout"),
        "unit"_a = "models", "dynamic_ncols"_a = true, "disable"_a = !vt::truthy(self.attr("progress_bar")));
    py::object clock = vt::import_attr("time", "time");
    for (py::ssize_t i = 0; i < total; ++i) {
        // Time in milliseconds, handed to the callback as the candidate's start.
        py::object start_time = clock() * py::int_(1000);
        py::list one;
        one.append(candidates[i]);
        // Each call evaluates a single candidate; the search's evaluate_candidates keeps every
        // result, so best_estimator_ covers all of them.
        evaluate_candidates(one);
        bool stop = false;
        py::object callback = self.attr("callback");
        // A truthy callback result stops the search, and the remaining candidates are not
        // evaluated.
        if (vt::truthy(callback))
            stop = vt::truthy(callback(self.attr("model_stage"), "progress_step"_a = i + 1,
                                       "progress_total_count"_a = total, "start_time"_a = start_time));
        bar.attr("update")(1);
        if (stop) break;
    }
    bar.attr("close")();
}

}  // namespace

PYBIND11_MODULE(quellor, m) {
    py::module_ np = py::module_::import("numpy");
    py::module_::import("pandas");
    py::module_::import("sklearn.ensemble");
    py::module_::import("sklearn.metrics");
    py::module_::import("sklearn.model_selection");
    py::module_::import("sklearn.preprocessing");
    py::module_::import("tqdm");
    // Process-wide, once per process: deprecation warnings off for every module.
    py::module_::import("warnings").attr("filterwarnings")("ignore", "category"_a = py::handle(PyExc_DeprecationWarning));

    py::str module_name(kModule);
    py::object builtins = py::module_::import("builtins");

    py::dict exception_ns;
    exception_ns["__module__"] = module_name;
    exception_ns["__qualname__"] = "DriftException";
    exception_ns["__doc__"] = "Training data or environment that a drift detection model cannot be trained on.";
    // Built with type() as a direct subclass of Exception, with this module's name so that
    // pickling finds it.
    py::object drift_exception =
        builtins.attr("type")("DriftException", py::make_tuple(py::handle(PyExc_Exception)), exception_ns);

    py::list members;
    // Each stage's value equals its name.
    for (const char *name : {"READ_TRN_DATA", "SCORE_SPLIT_TRN_DATA", "SCORE_SPLIT_TEST_DATA", "CREATE_DRIFT_MODEL",
                             "CREATE_OPTIMIZED_DRIFT_MODEL", "STORE_DRIFT_MODEL", "DRIFT_MODEL_COMPLETE",
                             "DRIFT_MODEL_TRAINING_FAILED", "POORLY_TRAINED_DRIFT_MODEL"})
        members.append(py::make_tuple(name, name));
    // Enum's functional form, given module and qualname so that members pickle by reference.
    py::object stages = vt::import_attr("enum", "Enum")("DriftModelStage", members, "module"_a = module_name,
                                                        "qualname"_a = "DriftModelStage");

    // Created before the model class so that training can construct it; bound after it.
    py::object search_base = vt::import_attr("sklearn.model_selection", "RandomizedSearchCV");
    vt::ClassBuilder search(m, "CustomRandomSearch", py::make_tuple(search_base),
                            "Randomised parameter search that runs its candidates one at a time, with a progress "
                            "bar and a progress callback that can stop the search.");
    // scikit-learn requires these two parameters when constructing the class.
    py::list required;
    required.append("estimator");
    required.append("param_distributions");
    search.attr("_required_parameters", required);
    {
        // scikit-learn reads the parameter names from __init__'s signature.
        py::options search_options;
        // Keeps pybind11's own signature out of the docstring, so the text signature given below
        // is the one read.
        search_options.disable_function_signatures();
        search.def_init(
            [search_base](py::object self, py::object estimator, py::object param_distributions, py::object progress_bar,
                          py::object callback, py::object n_iter, py::object scoring, py::object n_jobs,
                          py::object refit, py::object cv, py::object verbose, py::object pre_dispatch,
                          py::object random_state, py::object error_score, py::object return_train_score,
                          py::object model_stage) {
                // Stored before the base __init__ so that every parameter, progress_bar, callback
                // and model_stage included, is an attribute of the same name, which get_params and
                // clone read.
                self.attr("param_distributions") = param_distributions;
                self.attr("n_iter") = n_iter;
                self.attr("random_state") = random_state;
                self.attr("progress_bar") = progress_bar;
                self.attr("callback") = callback;
                self.attr("model_stage") = model_stage;
                search_base.attr("__init__")(
                    self, "estimator"_a = estimator, "param_distributions"_a = self.attr("param_distributions"),
                    "n_iter"_a = self.attr("n_iter"), "random_state"_a = self.attr("random_state"),
                    "scoring"_a = scoring, "n_jobs"_a = n_jobs, "refit"_a = refit, "cv"_a = cv, "verbose"_a = verbose,
                    "pre_dispatch"_a = pre_dispatch, "error_score"_a = error_score,
                    "return_train_score"_a = return_train_score);
            },
            "self"_a, "estimator"_a, "param_distributions"_a, "progress_bar"_a = true, "callback"_a = py::none(),
            "n_iter"_a = 10, "scoring"_a = py::none(), "n_jobs"_a = py::none(), "refit"_a = true, "cv"_a = "warn",
            "verbose"_a = 0, "pre_dispatch"_a = "2*n_jobs", "random_state"_a = py::none(), "error_score"_a = "raise",
            "return_train_score"_a = false, "model_stage"_a = py::none(),
            "_vt_init($self, /, estimator, param_distributions, progress_bar=True, callback=None, n_iter=10, "
            "scoring=None, n_jobs=None, refit=True, cv='warn', verbose=0, pre_dispatch='2*n_jobs', random_state=None, "
            "error_score='raise', return_train_score=False, model_stage=None)\n--\n\n"
            "Randomised search over param_distributions, one candidate at a time.");
    }
    // Overrides the hook RandomizedSearchCV calls with its evaluate_candidates function.
    search.def("_run_search", &run_search, "self"_a, "evaluate_candidates"_a);

    py::options options;  // text signatures, so that inspect and help() read them
    options.disable_function_signatures();
    // The model's own score-check functions, filled in once the class exists, so _split_and_score
    // can recognise them.
    auto checks = std::make_shared<ScoreChecks>();  // filled once the class exists
    vt::ClassBuilder model(m, "DriftDetectionModel", py::tuple(),
                           "Predicts, for records scored by a monitored model, whether its prediction is correct.");
    // A class attribute; generate reads it through self, so a subclass can set its own seed.
    model.attr("RANDOM_STATE", py::int_(kRandomState));
    // Every unseeded draw in the process (the class balancing samples) comes from here.
    np.attr("random").attr("seed")(kRandomState);
    model.def_init(
        [drift_exception](py::object self, py::object label_column, py::object feature_columns,
                          py::object categorical_columns) {
            // The scikit-learn version is checked at construction, before any attribute is set.
            py::object version = vt::import_attr("sklearn", "__version__");
            py::str text = py::str(version);
            bool supported = false;
            for (const char *prefix : {"0.24.", "1.0.", "1.1.1"})
                supported = supported || text.attr("startswith")(prefix).cast<bool>();
            if (!supported) raise(drift_exception, vt::format("Unsupported version {} of scikit-learn. Use 1.1.1.", version));
            self.attr("label_column") = label_column;
            self.attr("feature_columns") = feature_columns;
            // None becomes a new list for each instance, so models never share one.
            self.attr("categorical_columns") = categorical_columns.is_none() ? py::object(py::list()) : categorical_columns;
            self.attr("categorical_map") = py::dict();
            self.attr("training_labels") = py::list();
            self.attr("predicted_labels") = py::list();
            self.attr("ddm_features") = py::list();
            self.attr("dd_model") = py::none();
            // Zero until generate computes them.
            self.attr("base_client_accuracy") = py::int_(0);
            self.attr("base_predicted_accuracy") = py::int_(0);
        },
        "self"_a, "label_column"_a, "feature_columns"_a, "categorical_columns"_a = py::none(),
        "_vt_init($self, /, label_column, feature_columns, categorical_columns=None)\n--\n\n"
        "An untrained drift detection model; categorical_columns defaults to a new empty list.");
    model.def(
        "_validate_score_probabilities",
        [](py::object self, py::object probabilities, py::ssize_t expected_rows) {
            py::ssize_t cols = py::len(self.attr("training_labels"));
            Probabilities checked = checked_probabilities(probabilities, expected_rows, cols);
            py::array_t<double> out({expected_rows, cols});  // only once the shape is known to be right
            write_probabilities(checked, expected_rows, cols, out.mutable_data());
            return out;
        },
        "self"_a, "probabilities"_a, "expected_rows"_a,
        "_validate_score_probabilities($self, /, probabilities, expected_rows)\n--\n\n"
        "One batch's probabilities, checked and converted to float64.");
    model.def(
        "_validate_score_predictions",
        [drift_exception](py::object self, py::object predictions, py::ssize_t expected_rows) {
            return check_predictions(predictions, expected_rows, self.attr("training_labels"), drift_exception);
        },
        "self"_a, "predictions"_a, "expected_rows"_a,
        "_validate_score_predictions($self, /, predictions, expected_rows)\n--\n\n"
        "One batch's predictions, checked and converted to the training labels' type.");
    model.def(
        "_split_and_score",
        [drift_exception, checks](py::object self, py::object score, py::object input_df, py::object batch_size,
                                  py::object progress_bar) {
            // Receives the captured checks, which have been filled in by the time any instance
            // exists.
            return split_and_score(self, score, input_df, batch_size, progress_bar, drift_exception, *checks);
        },
        "self"_a, "score"_a, "input_df"_a, "batch_size"_a, "progress_bar"_a,
        "_split_and_score($self, /, score, input_df, batch_size, progress_bar)\n--\n\n"
        "Scores input_df in batches; returns (probabilities, predictions) for all rows.");
    model.def("_get_probability_dataframe", &probability_frame, "self"_a, "probabilities"_a,
              "_get_probability_dataframe($self, /, probabilities)\n--\n\n"
              "The probability feature columns and the difference between the top two classes.");
    model.def("_get_predicted_labels", &predicted_labels, "self"_a, "probabilities"_a, "predictions"_a,
              "_get_predicted_labels($self, /, probabilities, predictions)\n--\n\n"
              "The class label of each probability column.");
    model.def(
        "_balance_data",
        [drift_exception](py::object, py::object train, py::object train_y) {
            // self is not used; the data and the exception are passed through.
            return balance_data(train, train_y, drift_exception);
        },
        "self"_a, "train"_a, "train_y"_a,
        "_balance_data($self, /, train, train_y)\n--\n\n"
        "Oversamples the rarer outcome until both outcomes have as many rows.");
    // Finished before generate is defined, so generate can capture the class it constructs.
    py::object search_cls = search.finish();
    model.def(
        "generate",
        [stages, search_cls, drift_exception](py::object self, py::object score, py::object input_df,
                                              py::object optimise, py::object callback, py::object progress_bar,
                                              py::object batch_size) {
            generate(self, score, input_df, optimise, callback, progress_bar, batch_size, stages, search_cls,
                     drift_exception);
        },
        "self"_a, "score"_a, "input_df"_a, "optimise"_a = true, "callback"_a = py::none(), "progress_bar"_a = true,
        "batch_size"_a = 5000,
        "generate($self, /, score, input_df, optimise=True, callback=None, progress_bar=True, batch_size=5000)\n--\n\n"
        "Trains the drift detection model on input_df through the score function.");
    model.def("_predict", &predict, "self"_a, "input_df"_a, "probability_column_name"_a,
              "_predict($self, /, input_df, probability_column_name)\n--\n\n"
              "Scored records with the probability features, prediction and prediction_confidence.");
    model.def_static("create_model_tar", &create_model_tar, "quellor"_a, "constraints"_a = py::none(),
                     "ddm_properties"_a = py::none(), "path_prefix"_a = ".", "file_name"_a = "quellor.tar.gz",
                     "create_model_tar(quellor, constraints=None, ddm_properties=None, path_prefix='.', "
                     "file_name='quellor.tar.gz')\n--\n\n"
                     "Writes the drift archive file.");
    py::object model_cls = model.finish();
    py::dict methods = model_cls.attr("__dict__");
    // The plain functions in the class dict, compared with the bound methods by own_check.
    checks->probabilities = methods["_validate_score_probabilities"].attr("__func__");
    checks->predictions = methods["_validate_score_predictions"].attr("__func__");

    // Module order: the model, the search, the stages, the exception.
    py::object dict = m.attr("__dict__");
    // Popped and set again so that the module dict lists the search after the model, as the
    // comment above says.
    dict.attr("pop")("CustomRandomSearch");
    m.attr("CustomRandomSearch") = search_cls;
    m.attr("DriftModelStage") = stages;
    m.attr("DriftException") = drift_exception;
    // The public names, in the same order as the module dict.
    m.attr("__all__") = py::make_tuple("DriftDetectionModel", "CustomRandomSearch", "DriftModelStage", "DriftException");
    (void)model_cls;
}
