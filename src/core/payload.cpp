/*
 * Matches pandas payload columns against a constraint's category keys and writes per-row boolean
 * flags back into a result frame. KeyMatcher keeps the keys as UTF-8 texts and gives each row the
 * position of the first equal key, or -1. It reads int64 and float64 columns, nullable ones
 * included, from raw buffers, and other columns through object arrays or pandas' str texts.
 * unmatched turns positions into flags, and number_values gives doubles for range checks.
 * set_flags and or_flags store or OR those flags into result_df, matching rows by label when the
 * indexes differ.
 */
#include "vt/payload.hpp"

#include "vt/mapcheck.hpp"
#include "vt/rowmatch.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstring>

namespace vt {

// An optional leading minus, then at least one digit: "-12" and "0" pass; "", "-", "+1" and "1.0"
// do not.
bool is_integer_text(const std::string &text) {
    size_t i = (!text.empty() && text[0] == '-') ? 1 : 0;
    if (i >= text.size()) return false;
    for (; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

// A text without a UTF-8 form (a lone surrogate) raises ValueError naming `what`.
std::string utf8(const py::handle &text, const char *what) {
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) {
        PyErr_Clear();
        throw py::value_error(
            py::str("{} {} cannot be encoded as UTF-8").attr("format")(what, short_repr(text)).cast<std::string>());
    }
    return std::string(data, static_cast<size_t>(size));
}

// Both arguments must be DataFrame instances, subclasses included; the first wrong one is
// reported.
void check_frames(const py::object &payload, const py::object &result_df) {
    py::object frame = py::module_::import("pandas").attr("DataFrame");
    for (auto arg : {std::make_pair("payload", &payload), std::make_pair("result_df", &result_df)}) {
        if (!py::isinstance(*arg.second, frame))
            throw py::type_error(py::str("{} must be a pandas DataFrame, got {}")
                                     .attr("format")(arg.first, py::type::of(*arg.second).attr("__name__"))
                                     .cast<std::string>());
    }
}

// A str subclass is accepted too; the id only appears in the message.
py::str column_name(const py::handle &name, const py::handle &id) {
    if (!PyUnicode_Check(name.ptr()))
        throw py::type_error(py::str("Column names of constraint {} must be texts, got {}")
                                 .attr("format")(short_repr(id), short_repr(name))
                                 .cast<std::string>());
    return py::reinterpret_borrow<py::str>(name);
}

// Requires exactly a list, not a tuple, of n entries, each checked by column_name.
std::vector<py::str> column_names(const py::handle &columns, size_t n, const py::handle &id) {
    if (!PyList_Check(columns.ptr()) || static_cast<size_t>(PyList_GET_SIZE(columns.ptr())) != n)
        throw py::type_error(py::str("Constraint {} must name its columns in a list of {}, got {}")
                                 .attr("format")(short_repr(id), n, short_repr(columns))
                                 .cast<std::string>());
    std::vector<py::str> out;
    for (py::handle name : columns) out.push_back(column_name(name, id));
    return out;
}

// Selecting a name held more than once gives a DataFrame instead of a Series, which is how a
// repeated column is caught; a name not present raises pandas' own KeyError.
py::object payload_column(const py::object &payload, const py::str &name) {
    py::object columns = payload.attr("columns");
    // MultiIndex columns are refused before selection, since one name there selects a whole group
    // of columns.
    if (py::isinstance(columns, py::module_::import("pandas").attr("MultiIndex")))
        throw py::value_error("payload has MultiIndex columns; its columns must be single names");
    py::object column = payload[name];
    if (!py::isinstance(column, py::module_::import("pandas").attr("Series")))
        throw py::value_error(
            py::str("payload holds column {} more than once").attr("format")(short_repr(name)).cast<std::string>());
    return column;
}

// index_ maps each key's str() text to the position of its first occurrence; text_index_ holds the
// same in a Python dict for lookups by str object; int_index_ maps the value of each integer text
// to that position.
KeyMatcher::KeyMatcher(const py::iterable &keys) {
    bool all_int = true;
    for (py::handle k : keys) {
        std::string text = utf8(py::str(k), "Category key");
        all_int = all_int && is_integer_text(text);
        // A duplicate text keeps its first position: keys ["a", "b", "a"] map "a" to 0, while
        // keys_ still holds all three.
        if (index_.emplace(text, static_cast<long>(keys_.size())).second)
            text_index_[py::str(text)] = py::int_(keys_.size());
        keys_.push_back(std::move(text));
    }
    // integer_keys_ holds only when there is at least one key and every key is an integer text.
    integer_keys_ = all_int && !keys_.empty();
    for (size_t i = 0; i < keys_.size(); ++i) {
        const std::string &text = keys_[i];
        // Only canonical texts enter int_index_: strtoll must read the whole text without overflow
        // and print back the same, so "007" and "-0" stay out while "7" and "0" go in; no long
        // long needs more than 20 characters.
        if (!is_integer_text(text) || text.size() > 20) continue;
        errno = 0;
        char *end = nullptr;
        long long v = std::strtoll(text.c_str(), &end, 10);
        if (errno == 0 && end == text.c_str() + text.size() && std::to_string(v) == text)
            int_index_.emplace(v, lookup(text));
    }
    // Missing entries of nullable columns match a "<NA>" key, or -1 when there is none.
    na_match_ = lookup("<NA>");
    // Built last, from the finished int_index_; while it is empty, int_position uses the hash map.
    dense_ = DenseKeys(int_index_);
}


// Position of the key whose integer value is v, or -1.
long KeyMatcher::int_position(int64_t v) const {
    if (!dense_.empty()) return dense_.get(static_cast<uint64_t>(v));
    auto it = int_index_.find(v);
    return it == int_index_.end() ? -1L : it->second;
}

// Calls put(i, position) for each of the n values; a row flagged in `missing` gets na_match_
// whatever its buffered value.
template <typename Put>
void KeyMatcher::scan_int64(const int64_t *values, size_t n, const uint8_t *missing, Put &&put) const {
    if (!dense_.empty()) {
        for (size_t i = 0; i < n; ++i) put(i, missing && missing[i] ? na_match_ : dense_.get(static_cast<uint64_t>(values[i])));
        return;
    }
    ValueMemo memo;
    for (size_t i = 0; i < n; ++i) {
        if (missing && missing[i]) {
            put(i, na_match_);
            continue;
        }
        int64_t v = values[i];
        put(i, memo.get(static_cast<uint64_t>(v), [&] { return int_position(v); }));
    }
}

// Missing rows match "<NA>", NaN matches a "nan" key, and any other value goes through
// lookup_float unless the dense path below takes it.
template <typename Put>
void KeyMatcher::scan_float64(const double *values, size_t n, const uint8_t *missing, Put &&put) const {
    // Cached by bit pattern, as values with different texts (-0.0 and 0.0) must
    // not share an entry.
    ValueMemo memo;
    long nan_match = lookup("nan");
    for (size_t i = 0; i < n; ++i) {
        if (missing && missing[i]) {
            put(i, na_match_);
            continue;
        }
        double v = values[i];
        if (std::isnan(v)) {
            put(i, nan_match);
            continue;
        }
        // a whole value against integer keys reads as its integer text (-0.0 as "0")
        if (integer_keys_ && !dense_.empty() && std::fabs(v) < 9.0e18 && v == std::floor(v)) {
            put(i, dense_.get(static_cast<uint64_t>(static_cast<int64_t>(v))));
            continue;
        }
        uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        put(i, memo.get(bits, [&] { return lookup_float(v); }));
    }
}

std::vector<long> KeyMatcher::match_int64(const int64_t *values, size_t n, const uint8_t *missing) const {
    std::vector<long> out(n);
    scan_int64(values, n, missing, [&](size_t i, long pos) { out[i] = pos; });
    return out;
}

std::vector<long> KeyMatcher::match_float64(const double *values, size_t n, const uint8_t *missing) const {
    std::vector<long> out(n);
    scan_float64(values, n, missing, [&](size_t i, long pos) { out[i] = pos; });
    return out;
}

// -1 marks no key; a duplicated key text gives its first position.
long KeyMatcher::lookup(const std::string &text) const {
    auto it = index_.find(text);
    return it == index_.end() ? -1 : it->second;
}

// Looks up the str object itself in text_index_; an error raised during the lookup propagates.
long KeyMatcher::lookup_text(const py::handle &text) const {
    PyObject *found = PyDict_GetItemWithError(text_index_.ptr(), text.ptr());
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    return found ? PyLong_AsLong(found) : -1;
}

// With integer keys a whole finite float reads as its integer text, 3.0 as "3" and -0.0 as "0";
// otherwise it reads as Python's str(), 2.5 as "2.5" and 3.0 as "3.0".
long KeyMatcher::lookup_float(double v) const {
    if (integer_keys_ && std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 9.0e18)
        return lookup(std::to_string(static_cast<long long>(v)));
    py::float_ f(v);
    return lookup(py::str(f).cast<std::string>());
}

// Order: exact str; bytes decoded as strict UTF-8, where undecodable bytes fall through to their
// str() form b'...'; floats when the keys are integer texts; str(v) for anything else.
long KeyMatcher::lookup_object(const py::handle &v) const {
    if (PyUnicode_CheckExact(v.ptr())) return lookup_text(v);
    if (PyBytes_Check(v.ptr())) {  // pandas' astype(str) decodes bytes
        PyObject *text = PyUnicode_FromEncodedObject(v.ptr(), "utf-8", "strict");
        if (text) return lookup_text(py::reinterpret_steal<py::object>(text));
        PyErr_Clear();
    }
    if (integer_keys_ && PyFloat_Check(v.ptr())) return lookup_float(PyFloat_AsDouble(v.ptr()));
    return lookup_text(py::str(v));
}

namespace {

// The series' values as a contiguous array of objects.
py::array object_array(const py::object &series) {
    // to_numpy(dtype=object) and ascontiguousarray give a one-dimensional array of object pointers
    // that the scans read in place; any other result is refused.
    py::object object_type = py::module_::import("builtins").attr("object");
    py::array values = py::module_::import("numpy").attr("ascontiguousarray")(
        series.attr("to_numpy")(py::arg("dtype") = object_type));
    if (values.ndim() != 1 || values.dtype().kind() != 'O')
        throw py::value_error("payload column is not one column of objects");
    return values;
}

}  // namespace

template <typename Put>
void KeyMatcher::scan_objects(const py::array &values, bool whole_texts, Put &&put) const {
    py::ssize_t n = values.shape(0);
    auto *const *data = static_cast<PyObject *const *>(values.data());
    // Exact texts are looked up once per object: `values` holds every object for
    // the whole scan, so an address stands for one text throughout.
    ValueMemo texts;
    for (py::ssize_t i = 0; i < n; ++i) {
        PyObject *v = data[i];
        // With whole_texts and integer keys, a text of an integer followed by ".0" matches by its
        // integer part: "7.0" as "7", "-0.0" as "0"; "7.5" and "1e+20" go on to the ordinary
        // lookups.
        if (whole_texts && integer_keys_) {
            std::string text = py::str(v).cast<std::string>();
            if (text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0 &&
                is_integer_text(text.substr(0, text.size() - 2))) {
                std::string whole = text.substr(0, text.size() - 2);
                put(static_cast<size_t>(i), lookup(whole == "-0" ? std::string("0") : whole));  // as the float64 path reads -0.0
                continue;
            }
        }
        if (PyUnicode_CheckExact(v))
            put(static_cast<size_t>(i), texts.get(reinterpret_cast<uintptr_t>(v), [&] { return lookup_text(v); }));
        else
            put(static_cast<size_t>(i), lookup_object(v));
    }
}

// Object values, or (whole_texts) the astype(str) texts of a float column whose
// whole values "7.0" are read as "7" when the keys are integer texts.
std::vector<long> KeyMatcher::match_objects(const py::object &series, bool whole_texts) const {
    py::array values = object_array(series);
    std::vector<long> out(static_cast<size_t>(values.shape(0)));
    scan_objects(values, whole_texts, [&](size_t i, long pos) { out[i] = pos; });
    return out;
}

namespace {

// c_style with forcecast makes pybind11 convert or copy an incompatible array into a contiguous
// one of the requested type instead of refusing it.
constexpr int kContiguous = py::array::c_style | py::array::forcecast;

// An integer or float64 column (numpy, or nullable with its mask) as a
// contiguous buffer; `kind` 0 for the other columns.
struct NumberBuffer {
    int kind = 0;  // 1: int64 values, 2: float64 values
    py::array_t<int64_t, kContiguous> ints;
    py::array_t<double, kContiguous> floats;
    py::array_t<bool, kContiguous> mask;  // nullable columns only
    size_t n = 0;

    // nullptr when there is no mask, so the scans skip the missing test.
    const uint8_t *missing() const {
        return mask.size() ? reinterpret_cast<const uint8_t *>(mask.data()) : nullptr;
    }
};

// Numpy integer columns of any width become int64 and only 8-byte float columns float64; other
// numpy dtypes return kind 0, as do extension dtypes other than the masked integer and Float64
// ones.
NumberBuffer number_buffer(const py::object &series) {
    NumberBuffer b;
    py::object dtype = series.attr("dtype");
    std::string kind = py::str(dtype.attr("kind")).cast<std::string>();
    long itemsize = py::getattr(dtype, "itemsize", py::int_(0)).cast<long>();
    if (py::isinstance(dtype, py::module_::import("numpy").attr("dtype"))) {
        if (kind == "i") {
            b.ints = py::array_t<int64_t, kContiguous>(series.attr("to_numpy")("int64"));
            b.kind = 1;
            b.n = static_cast<size_t>(b.ints.shape(0));
        } else if (kind == "f" && itemsize == 8) {
            b.floats = py::array_t<double, kContiguous>(series.attr("to_numpy")("float64"));
            b.kind = 2;
            b.n = static_cast<size_t>(b.floats.shape(0));
        }
        return b;
    }
    // nullable integer and Float64 columns: their buffer and mask (missing: "<NA>")
    py::object masked = py::module_::import("pandas").attr("api").attr("extensions").attr("ExtensionDtype");
    // Nullable unsigned integers narrower than 8 bytes fit int64; UInt64 does not and is left to
    // the object path.
    bool int_like = kind == "i" || (kind == "u" && itemsize < 8);
    if (!py::isinstance(dtype, masked) || !py::hasattr(dtype, "numpy_dtype") || !(int_like || (kind == "f" && itemsize == 8)))
        return b;
    // The mask is read apart from the values, whose missing entries are filled with 0 or NaN only
    // to complete the buffer; the scans test the mask first, so a real 0 and a missing value stay
    // apart.
    b.mask = py::array_t<bool, kContiguous>(series.attr("isna")().attr("to_numpy")("bool"));
    if (int_like) {
        b.ints = py::array_t<int64_t, kContiguous>(
            series.attr("to_numpy")(py::arg("dtype") = "int64", py::arg("na_value") = 0));
        b.kind = 1;
        b.n = static_cast<size_t>(b.ints.shape(0));
    } else {
        py::object nan = py::module_::import("numpy").attr("nan");
        b.floats = py::array_t<double, kContiguous>(
            series.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = nan));
        b.kind = 2;
        b.n = static_cast<size_t>(b.floats.shape(0));
    }
    if (static_cast<size_t>(b.mask.shape(0)) != b.n) throw py::value_error("payload column and its missing-value mask differ in length");
    return b;
}

}  // namespace

// Picks a path by dtype: dates and durations through astype(str); int64 and float64 buffers; other
// extension dtypes through astype(object); numpy unsigned integers by decimal text; bools against
// the keys "True" and "False"; narrower floats through astype(str); object and any other dtypes as
// they are.
std::vector<long> KeyMatcher::match(const py::object &series) const {
    py::object dtype = series.attr("dtype");
    std::string kind = py::str(dtype.attr("kind")).cast<std::string>();
    // dates and durations: pandas' own texts ("2020-01-01", not the Timestamp's str())
    if (kind == "M" || kind == "m")
        return match_objects(series.attr("astype")(py::module_::import("builtins").attr("str")), false);
    NumberBuffer b = number_buffer(series);
    if (b.kind == 1) return match_int64(b.ints.data(), b.n, b.missing());
    if (b.kind == 2) return match_float64(b.floats.data(), b.n, b.missing());
    long itemsize = py::getattr(dtype, "itemsize", py::int_(0)).cast<long>();
    if (!py::isinstance(dtype, py::module_::import("numpy").attr("dtype")))
        return match_objects(series.attr("astype")(py::module_::import("builtins").attr("object")), false);
    std::vector<long> out;
    if (kind == "u") {
        auto a = py::array_t<uint64_t, kContiguous>(series.attr("to_numpy")("uint64"));
        auto r = a.unchecked<1>();
        out.resize(r.shape(0));
        // The decimal text also reaches keys beyond int64's range.
        for (py::ssize_t i = 0; i < r.shape(0); ++i) out[i] = lookup(std::to_string(r(i)));
    } else if (kind == "b") {
        auto a = py::array_t<bool, kContiguous>(series.attr("to_numpy")("bool"));
        auto r = a.unchecked<1>();
        // Both key positions are looked up once for the whole column.
        long t = lookup("True"), f = lookup("False");
        out.resize(r.shape(0));
        for (py::ssize_t i = 0; i < r.shape(0); ++i) out[i] = r(i) ? t : f;
    } else if (kind == "f") {
        // narrower floats print shorter than their float64 value: use pandas' own texts
        out = match_objects(series.attr("astype")(py::module_::import("builtins").attr("str")), true);
    } else {
        out = match_objects(series, false);
    }
    return out;
}

// Flags each row whose value matches no key. Numpy object columns and number buffers are scanned
// straight into the flag array; only the remaining dtypes build the position vector through match
// first.
py::array_t<bool> KeyMatcher::unmatched(const py::object &series) const {
    NumberBuffer b = number_buffer(series);
    py::object dtype = series.attr("dtype");
    if (b.kind == 0 && py::isinstance(dtype, py::module_::import("numpy").attr("dtype")) &&
        py::str(dtype.attr("kind")).cast<std::string>() == "O") {
        py::array values = object_array(series);
        py::array_t<bool> flags(values.shape(0));
        bool *f = flags.mutable_data();
        scan_objects(values, false, [f](size_t i, long pos) { f[i] = pos < 0; });
        return flags;
    }
    if (b.kind == 0) {
        std::vector<long> pos = match(series);
        py::array_t<bool> flags(static_cast<py::ssize_t>(pos.size()));
        bool *f = flags.mutable_data();
        for (size_t i = 0; i < pos.size(); ++i) f[i] = pos[i] < 0;
        return flags;
    }
    py::array_t<bool> flags(static_cast<py::ssize_t>(b.n));
    bool *f = flags.mutable_data();
    auto put = [f](size_t i, long pos) { f[i] = pos < 0; };
    if (b.kind == 1)
        scan_int64(b.ints.data(), b.n, b.missing(), put);
    else
        scan_float64(b.floats.data(), b.n, b.missing(), put);
    return flags;
}

// A column that converts to float64 becomes a contiguous double array, with missing values as NaN.
py::array_t<double> float_values(const py::object &series) {
    py::object nan = py::module_::import("numpy").attr("nan");
    return py::array_t<double, kContiguous>(
        series.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = nan));
}

// Integer, unsigned, float and bool columns convert directly, True as 1.0; numpy object columns go
// value by value; any other dtype raises TypeError naming it.
py::array_t<double> number_values(const py::object &series, const py::handle &name) {
    py::object dtype = series.attr("dtype");
    std::string kind = py::str(dtype.attr("kind")).cast<std::string>();
    auto refuse = [&](const py::handle &what) {
        throw py::type_error(py::str("Column {} holds {} values, which do not compare with numeric limits")
                                 .attr("format")(short_repr(name), what)
                                 .cast<std::string>());
    };
    if (kind == "i" || kind == "u" || kind == "f" || kind == "b") return float_values(series);
    if (kind != "O" || !py::isinstance(dtype, py::module_::import("numpy").attr("dtype"))) refuse(dtype);

    // Object values: real numbers compare, missing values lie in no range, anything else fails.
    py::object pd = py::module_::import("pandas"), np = py::module_::import("numpy");
    PyObject *na = pd.attr("NA").ptr(), *nat = pd.attr("NaT").ptr();
    py::tuple times = py::make_tuple(np.attr("datetime64"), np.attr("timedelta64"));
    py::array values = py::module_::import("numpy").attr("ascontiguousarray")(
        series.attr("to_numpy")(py::arg("dtype") = py::module_::import("builtins").attr("object")));
    py::ssize_t n = values.shape(0);
    py::array_t<double> out(n);
    double *o = out.mutable_data();
    auto *const *data = static_cast<PyObject *const *>(values.data());
    for (py::ssize_t i = 0; i < n; ++i) {
        PyObject *v = data[i];
        // None, pandas.NA and pandas.NaT become NaN, which lies in no range; numpy datetime64 and
        // timedelta64 values are refused by the isinstance test.
        if (v == Py_None || v == na || v == nat) {
            o[i] = std::nan("");
        } else if (PyFloat_Check(v)) {
            o[i] = PyFloat_AS_DOUBLE(v);
        } else if (!PyUnicode_Check(v) && !PyBytes_Check(v) && !PyComplex_Check(v) && PyNumber_Check(v) &&
                   !py::isinstance(py::handle(v), times)) {
            // Other numbers convert through PyFloat_AsDouble; one that fails, an int too large for
            // a double for one, is refused like a non-number.
            double d = PyFloat_AsDouble(v);
            if (d == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();
                refuse(py::type::of(v).attr("__name__"));
            }
            o[i] = d;
        } else {
            refuse(py::type::of(v).attr("__name__"));
        }
    }
    return out;
}

py::object bool_series(const py::array_t<bool> &flags, const py::object &index) {
    return py::module_::import("pandas").attr("Series")(flags, py::arg("index") = index);
}

py::object bool_series(const std::vector<char> &flags, const py::object &index) {
    return bool_series(bool_array(flags), index);
}

// Unchanged when the indexes are equal; otherwise reindexed by label onto result_index, and labels
// absent from `index` take `fill`.
py::object bool_series_on(const py::array_t<bool> &flags, const py::object &index,
                          const py::object &result_index, bool fill) {
    py::object series = bool_series(flags, index);
    if (index.attr("equals")(result_index).cast<bool>()) return series;
    return series.attr("reindex")(result_index, py::arg("fill_value") = fill);
}

py::object bool_series_on(const std::vector<char> &flags, const py::object &index,
                          const py::object &result_index, bool fill) {
    return bool_series_on(bool_array(flags), index, result_index, fill);
}

// Gives the column's numpy values only for a plain numpy bool column on an index equal to `index`;
// otherwise None, and the caller goes through pandas.
py::object aligned_bool_values(const py::object &result_df, const py::object &column, const py::object &index) {
    py::object dtype = column.attr("dtype");
    if (!py::isinstance(dtype, py::module_::import("numpy").attr("dtype")) ||
        py::str(dtype.attr("kind")).cast<std::string>() != "b")
        return py::none();
    if (!result_df.attr("index").attr("equals")(index).cast<bool>()) return py::none();
    return column.attr("to_numpy")();
}

// An equal index of the same length lets the raw array be stored by position; otherwise rows are
// matched by label, and result_df rows with no flag get `fill`.
void set_flags(const py::object &result_df, const py::object &id, const py::array_t<bool> &flags,
               const py::object &index, bool fill) {
    py::object result_index = result_df.attr("index");
    // Equal indexes: pandas would take the Series' values by position too.
    if (py::len(result_index) == static_cast<size_t>(flags.shape(0)) &&
        index.attr("equals")(result_index).cast<bool>()) {
        result_df[id] = flags;
        return;
    }
    result_df[id] = bool_series_on(flags, index, result_index, fill);
}

void or_flags(const py::object &result_df, const py::object &id, const py::array_t<bool> &flags,
              const py::object &index) {
    py::object entry = result_df[id];
    // (a name held twice gives a frame: left to pandas)
    py::object entry_values = py::isinstance(entry, py::module_::import("pandas").attr("Series"))
                                  ? aligned_bool_values(result_df, entry, index)
                                  : py::object(py::none());
    if (!entry_values.is_none()) {
        auto e = py::array_t<bool, kContiguous>(entry_values);
        // The element-wise OR runs only when the stored column is a numpy bool array of the same
        // length on the same index.
        if (e.shape(0) == flags.shape(0)) {
            py::array_t<bool> out(e.shape(0));
            const bool *ev = e.data(), *fv = flags.data();
            bool *o = out.mutable_data();
            for (py::ssize_t i = 0; i < e.shape(0); ++i) o[i] = ev[i] | fv[i];
            result_df[id] = out;
            return;
        }
    }
    // Rows matched by label through pandas.
    result_df[id] = entry | bool_series_on(flags, index, result_df.attr("index"), false);
}

}  // namespace vt
