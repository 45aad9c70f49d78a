// CatCatDistributionConstraint: for a source and a target categorical column,
// the value pairs that occur markedly less often in training than the two
// columns' frequencies predict; a payload row showing such a pair is a violation.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "vt/classes.hpp"
#include "vt/constraints.hpp"
#include "vt/docs.hpp"
#include "vt/mapcheck.hpp"
#include "vt/payload.hpp"
#include "vt/pyutil.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace {

// Key in `content` under which the learned combinations are kept. `learn_constraints` writes or
// removes it, `_check_violations` returns early without it, and `from_json` validates it when
// present.
constexpr const char *kRare = "rare_combinations";

// Holds the pandas NA and NaT singletons, which are matched by identity.
struct Missing {
    py::object na, nat;

    // None, NaN, pd.NA and NaT: values that equal no label under pandas' ==.
    bool operator()(PyObject *v) const {
        if (v == Py_None || v == na.ptr() || v == nat.ptr()) return true;
        return PyFloat_Check(v) && std::isnan(PyFloat_AS_DOUBLE(v));
    }
};

// The result is contiguous with object dtype, so `data()` can be read as a flat `PyObject*` array
// indexed by row in the fallback loop.
py::array object_values(const py::object &series, const py::object &object_type) {
    return py::module_::import("numpy").attr("ascontiguousarray")(
        series.attr("to_numpy")("dtype"_a = object_type));
}

// Rare targets of one source value: membership by Python equality, with a
// stored NaN matching a NaN payload value (as pandas' isin does).
struct Targets {
    py::set values;
    bool has_nan = false;

    // `PySet_Contains` returns -1 on error, 1 when found and 0 when not.
    bool contains(PyObject *v) const {
        int r = PySet_Contains(values.ptr(), v);
        if (r < 0) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
            PyErr_Clear();  // unhashable payload values equal no stored label
            return false;
        }
        if (r) return true;
        // Set lookup tests identity before `==`, and NaN != NaN. A payload NaN that is a different
        // object from the stored one is therefore missed by the set, and `has_nan` covers that
        // case.
        return has_nan && PyFloat_Check(v) && std::isnan(PyFloat_AS_DOUBLE(v));
    }
};

// ---- numbers compared as numbers

// A payload column of integers or float64 values (numpy or nullable), with its
// missing values; other columns are not read this way.
struct NumericColumn {
    // `ok` is set only after the matching array is filled. `is_int` picks which of `ints` or
    // `floats` holds the column.
    bool ok = false, is_int = false;
    // `forcecast` converts the dtype, and `c_style` guarantees `data()[i]` is row i.
    static constexpr int kContiguous = py::array::c_style | py::array::forcecast;
    py::array_t<int64_t, kContiguous> ints;
    py::array_t<double, kContiguous> floats;
    // Numpy integer columns cannot hold a missing value, and numpy float columns keep theirs as
    // NaN in `floats`.
    py::array_t<bool, kContiguous> missing;  // empty for numpy columns

    // Only one of the two arrays is filled, so the size comes from whichever `is_int` selects.
    size_t size() const { return static_cast<size_t>(is_int ? ints.shape(0) : floats.shape(0)); }
};

NumericColumn numeric_column(const py::object &series) {
    NumericColumn c;
    py::object dtype = series.attr("dtype");
    std::string kind = py::str(dtype.attr("kind")).cast<std::string>();
    // Defaults to 0 when the dtype has no `itemsize`, which then fails both size tests below.
    long itemsize = py::getattr(dtype, "itemsize", py::int_(0)).cast<long>();
    bool numpy_type = py::isinstance(dtype, py::module_::import("numpy").attr("dtype"));
    if (!numpy_type && !(py::isinstance(dtype, py::module_::import("pandas").attr("api").attr("extensions")
                                                   .attr("ExtensionDtype")) && py::hasattr(dtype, "numpy_dtype")))
        return c;
    // Examples: int8 through int64 and uint8 through uint32 are read as int64. uint64 and float32
    // fall through and leave `ok` false.
    bool int_like = kind == "i" || (kind == "u" && itemsize < 8);
    if (!int_like && !(kind == "f" && itemsize == 8)) return c;
    // Extension arrays are converted with a fill value (0 or NaN), so `missing` is what keeps
    // those filled rows from matching a stored 0 or NaN label.
    if (!numpy_type) c.missing = py::array_t<bool, NumericColumn::kContiguous>(series.attr("isna")().attr("to_numpy")("bool"));
    c.is_int = int_like;
    if (int_like) {
        c.ints = py::array_t<int64_t, NumericColumn::kContiguous>(
            numpy_type ? series.attr("to_numpy")("int64")
                       : series.attr("to_numpy")("dtype"_a = "int64", "na_value"_a = 0));
    } else {
        c.floats = py::array_t<double, NumericColumn::kContiguous>(
            numpy_type ? series.attr("to_numpy")("float64")
                       : series.attr("to_numpy")("dtype"_a = "float64", "na_value"_a = std::nan("")));
    }
    c.ok = true;
    return c;
}

// -0.0 compares equal to 0.0 but has different bits. Rewriting it as +0.0 gives both one key. NaN
// bit patterns are not normalised, so callers test NaN before using a key.
uint64_t float_key(double d) {
    if (d == 0) d = 0.0;  // -0.0 == 0.0
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return bits;
}

// The key of a payload value (NaN: `nan`, no key).
uint64_t number_key(int64_t v, bool &nan) {
    nan = false;
    return static_cast<uint64_t>(v);
}

// The key is still computed for NaN, but callers discard it when `nan` is set.
uint64_t number_key(double v, bool &nan) {
    nan = std::isnan(v);
    return float_key(v);
}

// How a stored label meets the values of an int64 or float64 column under
// Python's ==: at one key, never, as NaN (which a NaN target value matches), or
// in a way this path does not read (other label types).
enum class Meets { Key, Never, NaN, Unknown };

Meets label_key(PyObject *label, bool is_int, uint64_t &key) {
    // Guards the double-to-int64 casts below, which are undefined at or beyond 2^63.
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    // Tested before the int branch: True gives key 1 (or the bits of 1.0) and False gives 0.
    if (PyBool_Check(label)) {
        long long v = label == Py_True;
        key = is_int ? static_cast<uint64_t>(v) : float_key(static_cast<double>(v));
        return Meets::Key;
    }
    if (PyLong_CheckExact(label)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(label, &overflow);
        if (overflow) return Meets::Never;  // beyond int64: no int64 value, and floats met through Python below
        if (is_int) {
            key = static_cast<uint64_t>(v);
            return Meets::Key;
        }
        double d = static_cast<double>(v);
        // Example: 2^53+1 on a float column becomes 9007199254740992.0, which casts back to 2^53,
        // so the result is Unknown. For 2^63-1, the double rounds up to 2^63 and hits the limit
        // test.
        if (d >= kLimit || static_cast<long long>(d) != v) return Meets::Unknown;  // no exact double
        key = float_key(d);
        return Meets::Key;
    }
    if (PyFloat_CheckExact(label)) {
        double d = PyFloat_AS_DOUBLE(label);
        if (std::isnan(d)) return Meets::NaN;
        if (!is_int) {
            key = float_key(d);
            return Meets::Key;
        }
        // Example: 3.0 on an int column gets key 3. 3.5, inf or 1e19 give Never, and NaN gives
        // NaN.
        if (d != std::floor(d) || !(d >= -kLimit && d < kLimit)) return Meets::Never;
        key = static_cast<uint64_t>(static_cast<long long>(d));
        return Meets::Key;
    }
    // Any other type, including subclasses of int and float other than bool, is Unknown and sends
    // the check down the Python path.
    if (PyUnicode_CheckExact(label) || label == Py_None) return Meets::Never;
    return Meets::Unknown;
}

// Flags of the rare pairs over two numeric columns, the values compared as
// numbers; false when a stored label is of a kind this path does not read.
bool numeric_flags(const py::handle &rare_combinations, const NumericColumn &sc, const NumericColumn &tc,
                   bool *flags) {
    // Each map gives a key a dense index. Target indices are shared by all sources.
    std::unordered_map<uint64_t, int> source_at, target_at;
    std::vector<std::vector<int>> targets;  // source index -> target indices
    std::vector<char> nan_target;           // source index -> a NaN target is stored
    for (py::handle combination : rare_combinations) {
        py::object s = combination["source_value"];
        uint64_t key;
        Meets m = label_key(s.ptr(), sc.is_int, key);
        if (m == Meets::Unknown) return false;
        // Covers Never and NaN. A NaN payload source is skipped below, so neither kind can match a
        // row.
        if (m != Meets::Key) {  // a missing or never-equal source: still check the targets' kinds
            for (py::handle t : combination["target_values"])
                if (label_key(t.ptr(), tc.is_int, key) == Meets::Unknown) return false;
            continue;
        }
        // Labels that produce the same key share one index, e.g. 1 and 1.0 on a float column, or
        // True and 1 on an int column. Their targets are then merged.
        auto ins = source_at.emplace(key, static_cast<int>(targets.size()));
        if (ins.second) {
            targets.emplace_back();
            nan_target.push_back(0);
        }
        int at = ins.first->second;
        for (py::handle t : combination["target_values"]) {
            uint64_t tkey;
            Meets tm = label_key(t.ptr(), tc.is_int, tkey);
            if (tm == Meets::Unknown) return false;
            if (tm == Meets::NaN) nan_target[at] = 1;
            if (tm != Meets::Key) continue;
            // A new key gets the next index, while a repeated key keeps its first index.
            auto tins = target_at.emplace(tkey, static_cast<int>(target_at.size()));
            targets[at].push_back(tins.first->second);
        }
    }
    // `rare` is a sources × nt matrix. Example: 2 sources and 3 target keys give nt = 4 and 8
    // cells, where cell s*4+3 records whether source s stored a NaN target.
    size_t nt = target_at.size() + 1;  // last column: NaN target values
    std::vector<char> rare(targets.size() * nt, 0);
    for (size_t s = 0; s < targets.size(); ++s) {
        for (int t : targets[s]) rare[s * nt + t] = 1;
        rare[s * nt + nt - 1] = nan_target[s];
    }
    // The bool masks are read as one byte per row. The pointer is null for numpy columns, which
    // have no mask.
    const uint8_t *sm = sc.missing.size() ? reinterpret_cast<const uint8_t *>(sc.missing.data()) : nullptr;
    const uint8_t *tm = tc.missing.size() ? reinterpret_cast<const uint8_t *>(tc.missing.data()) : nullptr;
    // integer columns with a compact set of keys: tables instead of memos
    vt::DenseKeys source_table, target_table;
    if (sc.is_int) source_table = vt::DenseKeys(source_at);
    if (tc.is_int) target_table = vt::DenseKeys(target_at);
    // The dense tables are used only when they were built, i.e. are non-empty. Otherwise the memos
    // below are used.
    if (!source_table.empty() && !target_table.empty()) {
        // Both integer columns: no NaN, and keys without a position index a last
        // row and column of no rare pairs, so each row is two loads and a lookup.
        const size_t rows = targets.size() + 1, cols = target_at.size() + 1;
        std::vector<char> pairs(rows * cols, 0);
        for (size_t s = 0; s < targets.size(); ++s)
            for (int t : targets[s]) pairs[s * cols + static_cast<size_t>(t)] = 1;
        const int64_t *sv = sc.ints.data(), *tv = tc.ints.data();
        // A `get` result of -1 (key not stored) maps to this last row or column, which is all
        // zeros.
        const long no_s = static_cast<long>(rows - 1), no_t = static_cast<long>(cols - 1);
        for (size_t i = 0, n = sc.size(); i < n; ++i) {
            long s = source_table.get(static_cast<uint64_t>(sv[i]));
            long t = target_table.get(static_cast<uint64_t>(tv[i]));
            s = s < 0 ? no_s : s;
            t = t < 0 ? no_t : t;
            bool rare_pair = pairs[static_cast<size_t>(s) * cols + static_cast<size_t>(t)] != 0;
            // Example: a pd.NA source is filled as 0 and would find a stored source 0. The mask
            // clears that flag.
            if (sm) rare_pair &= !sm[i];
            if (tm) rare_pair &= !tm[i];
            flags[i] = rare_pair;
        }
        return true;
    }
    // A generic lambda, instantiated once for each int/float pairing. It writes only rows that
    // hit, so the caller must prefill `flags` with false.
    auto scan = [&](const auto *sv, const auto *tv) {
        vt::ValueMemo source_memo, target_memo;
        size_t n = sc.size();
        for (size_t i = 0; i < n; ++i) {
            if ((sm && sm[i]) || (tm && tm[i])) continue;
            bool nan = false;
            uint64_t skey = number_key(sv[i], nan);
            if (nan) continue;  // a missing source equals no label
            // -1 means the source key was never stored, so the row cannot be rare.
            long s = !source_table.empty() ? source_table.get(skey) : source_memo.get(skey, [&] {
                auto it = source_at.find(skey);
                return it == source_at.end() ? -1L : static_cast<long>(it->second);
            });
            if (s < 0) continue;
            uint64_t tkey = number_key(tv[i], nan);
            // A NaN target uses the last column, which is 1 only when this source stored a NaN
            // target. An unknown target key leaves the row false.
            long t = nan ? static_cast<long>(nt - 1) : !target_table.empty() ? target_table.get(tkey) : target_memo.get(tkey, [&] {
                auto it = target_at.find(tkey);
                return it == target_at.end() ? -1L : static_cast<long>(it->second);
            });
            if (t >= 0) flags[i] = rare[static_cast<size_t>(s) * nt + static_cast<size_t>(t)];
        }
    };
    if (sc.is_int && tc.is_int)
        scan(sc.ints.data(), tc.ints.data());
    else if (sc.is_int)
        scan(sc.ints.data(), tc.floats.data());
    else if (tc.is_int)
        scan(sc.floats.data(), tc.ints.data());
    else
        scan(sc.floats.data(), tc.floats.data());
    return true;
}

}  // namespace

PYBIND11_MODULE(duvrasko, m) {
    py::module_::import("pandas");
    py::object np = py::module_::import("numpy");
    py::object base = vt::import_attr("velk_tarpo_utils.drift.batch.constraints.ombrelo", "DataConstraint");
    py::object constants = py::module_::import("velk_tarpo_utils.drift.batch.util.constants");
    py::object kind_enum = constants.attr("ConstraintKind");
    py::object name_enum = constants.attr("ConstraintName");
    py::object threshold = constants.attr("CATEGORY_PROPORTION_THRESHOLD");
    py::object object_type = vt::import_attr("builtins", "object");
    py::object isna = vt::import_attr("pandas", "isna");
    // Built once when the module is imported. Both objects are compared by identity in
    // `_check_violations`.
    Missing missing{vt::import_attr("pandas", "NA"), vt::import_attr("pandas", "NaT")};

    vt::ClassBuilder cls(m, "CatCatDistributionConstraint", py::make_tuple(base));

    cls.def_init(
        [base, name_enum, kind_enum](py::object self) {
            base.attr("__init__")(self, name_enum.attr("CAT_CAT_DISTRIBUTION_CONSTRAINT"),
                                  kind_enum.attr("TWO_COLUMN"));
            // These stay None until `learn_constraints` or `from_json` sets them.
            self.attr("source_column") = py::none();
            self.attr("target_column") = py::none();
            self.attr("rare_combinations") = py::none();
        },
        "self"_a);

    cls.def(
        "learn_constraints",
        [np, threshold, isna](py::object self, py::object source_column, py::object target_column,
                                          py::object training_data, py::object total_rows) {
            py::object source = source_column.attr("name");
            py::object target = target_column.attr("name");
            self.attr("source_column") = source;
            self.attr("target_column") = target;
            py::list columns;
            columns.append(source);
            columns.append(target);
            self.attr("columns") = columns;
            // The id is generated after `columns` is set, before `content` is filled.
            self.attr("generate_id")();
            py::object content = self.attr("content");
            content["source_column"] = source;
            content["target_column"] = target;

            // Expected counts: supports' outer product, times the row count, times
            // the proportion threshold, truncated toward zero.
            py::object source_counts = source_column.attr("value_counts");
            py::object target_counts = target_column.attr("value_counts");
            // Each support is a category's share of the rows. Example: counts 300 and 200 in 1000
            // rows give 0.3 and 0.2, and an expected count of 0.3*0.2*1000 = 60 before the
            // threshold and truncation.
            py::object source_support = source_counts / total_rows;
            py::object target_support = target_counts / total_rows;
            py::object product = np.attr("outer")(source_support, target_support) * total_rows * threshold;
            auto expected = py::array_t<double, py::array::forcecast>(np.attr("trunc")(product));
            // `unchecked` skips bounds checks. Row i follows the order of `source_counts` and
            // column j the order of `target_counts`.
            auto e = expected.unchecked<2>();

            // Observed counts of the pairs in which both columns hold a value.
            py::object grouped = training_data.attr("groupBy")(vt::spark_col(source), vt::spark_col(target))
                                     .attr("count")()
                                     .attr("toPandas")();
            // Counts are added rather than stored, because distinct raw pairs can map to the same
            // label key.
            py::dict observed;
            for (py::handle row : grouped.attr("itertuples")("index"_a = false, "name"_a = py::none())) {
                py::object s = row[py::int_(0)], t = row[py::int_(1)];
                // Pairs where either side is missing are not counted.
                if (vt::truthy(isna(s)) || vt::truthy(isna(t))) continue;
                // keyed as the column descriptions key their categories (dates by their text)
                py::tuple key = py::make_tuple(vt::json_label(s), vt::json_label(t));
                py::object previous = observed.attr("get")(key, 0);
                observed[key] = previous + py::object(row[py::int_(2)]);
            }

            py::list source_labels = source_counts.attr("index").attr("tolist")();
            py::list target_labels = target_counts.attr("index").attr("tolist")();
            // Only expected counts strictly between 2 and 2% of the rows are tested. Example: with
            // 1000 rows the limit is 20, so expected 15 with 10 seen is rare, while expected 25 or
            // 2 is skipped.
            double upper = (py::float_(0.02) * total_rows).cast<double>();
            py::list rare;
            for (py::ssize_t i = 0; i < e.shape(0); ++i) {
                py::object s = vt::plain_scalar(source_labels[i]);
                py::list targets;
                for (py::ssize_t j = 0; j < e.shape(1); ++j) {
                    double expect = e(i, j);
                    if (!(2 < expect && expect < upper)) continue;
                    py::object t = vt::plain_scalar(target_labels[j]);
                    // A pair absent from `observed` counts as 0 seen, so an expected pair in the
                    // band that never occurs is rare.
                    double seen = observed.attr("get")(py::make_tuple(s, t), 0).cast<double>();
                    if (seen < expect) targets.append(t);
                }
                if (targets.size() > 0) {
                    py::dict combination;
                    combination["source_value"] = s;
                    combination["target_values"] = targets;
                    rare.append(combination);
                }
            }

            if (rare.size() > 0) {
                // Only ever set to true here. A run that finds nothing leaves `constraint_learned`
                // as it was.
                self.attr("constraint_learned") = true;
                content[kRare] = rare;
            } else if (content.contains(kRare)) {
                content.attr("pop")(kRare);  // nothing rare now: no stale list
            }
        },
        "self"_a, "source_column"_a, "target_column"_a, "training_data"_a, "total_rows"_a);

    // ORs the rows showing a rare combination into the result column; rows that
    // are already true stay true.
    cls.def(
        "_check_violations",
        [object_type, missing](py::object self, py::object payload, py::object result_df) {
            vt::check_frames(payload, result_df);
            py::object id = self.attr("id");
            // Both columns are looked up before the early return, so a payload without them is
            // handled by `vt::payload_column` even when nothing was learned.
            py::object sources = vt::payload_column(payload, vt::column_name(self.attr("source_column"), id));
            py::object targets = vt::payload_column(payload, vt::column_name(self.attr("target_column"), id));
            py::object content = self.attr("content");
            if (!content.contains(kRare)) return;  // nothing learned to check

            // This is a Python dict, so stored sources and payload values match by Python hash and
            // `==`. Repeated source values merge their targets into one entry.
            py::dict by_source;  // source value -> position in rare_targets
            std::vector<Targets> rare_targets;
            for (py::handle combination : content[kRare]) {
                py::object s = combination["source_value"];
                if (missing(s.ptr())) continue;  // a missing source equals no payload value
                py::object found = by_source.attr("get")(s);
                size_t at;
                if (found.is_none()) {
                    at = rare_targets.size();
                    rare_targets.emplace_back();
                    by_source[s] = py::int_(at);
                } else {
                    at = found.cast<size_t>();
                }
                for (py::handle t : combination["target_values"]) {
                    // `values` is a set, so a repeated target is kept once.
                    rare_targets[at].values.add(t);
                    if (PyFloat_Check(t.ptr()) && std::isnan(PyFloat_AS_DOUBLE(t.ptr())))
                        rare_targets[at].has_nan = true;
                }
            }

            // Integer and float64 columns compare as numbers, as Python's == does.
            NumericColumn sc = numeric_column(sources), tc = numeric_column(targets);
            // The numeric path runs only when both columns are numeric and equally long. It also
            // gives up when `numeric_flags` returns false (an Unknown label), and the object path
            // below then recomputes every row.
            if (sc.ok && tc.ok && sc.size() == tc.size()) {
                py::array_t<bool> flags(static_cast<py::ssize_t>(sc.size()));
                // Zeroed because `numeric_flags` leaves untouched the rows it skips.
                std::fill_n(flags.mutable_data(), sc.size(), false);
                if (numeric_flags(content[kRare], sc, tc, flags.mutable_data())) {
                    vt::or_flags(result_df, id, flags, payload.attr("index"));
                    return;
                }
            }

            py::array source_values = object_values(sources, object_type);
            py::array target_values = object_values(targets, object_type);
            py::ssize_t n = source_values.shape(0);
            // The numeric path never reaches this check, because it is entered only when the
            // lengths already agree.
            if (target_values.shape(0) != n) throw py::value_error("payload columns differ in length");
            auto *const *sv = static_cast<PyObject *const *>(source_values.data());
            auto *const *tv = static_cast<PyObject *const *>(target_values.data());
            py::array_t<bool> flag_array(n);
            bool *flags = flag_array.mutable_data();
            std::fill_n(flags, n, false);
            for (py::ssize_t i = 0; i < n; ++i) {
                // pd.NA is skipped by identity before the lookup. Other missing values find no
                // key, because `missing` kept them out of `by_source`.
                if (sv[i] == missing.na.ptr() || tv[i] == missing.na.ptr()) continue;
                // Returns a borrowed reference, or NULL both when the key is absent and on error.
                // A TypeError from an unhashable value is cleared and leaves the row false.
                PyObject *at = PyDict_GetItemWithError(by_source.ptr(), sv[i]);
                if (!at) {
                    if (PyErr_Occurred()) {
                        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
                        PyErr_Clear();
                    }
                    continue;
                }
                // The dict value is the int position stored when `by_source` was built.
                flags[i] = rare_targets[PyLong_AsSize_t(at)].contains(tv[i]);
            }

            vt::or_flags(result_df, id, flag_array, payload.attr("index"));
        },
        "self"_a, "payload"_a, "result_df"_a);

    cls.def(
        "to_json",
        [](py::object self) { return vt::batch_constraint_map(self, self.attr("columns")); },
        "self"_a);

    cls.def(
        "from_json",
        [base](py::object self, py::object json_obj) {
            // Both names, and the rare combinations (when present) as lists of labels.
            vt::MapCheck m(json_obj, 2);
            // Every check runs before `base.from_json`, so a malformed map raises before that
            // call.
            m.text("content.source_column", m.required("source_column"));
            m.text("content.target_column", m.required("target_column"));
            if (m.content().contains(kRare)) {
                for (py::handle combination : m.list("content.rare_combinations", m.content()[kRare])) {
                    py::dict c = m.dict("content.rare_combinations", combination);
                    // Both keys are required in each combination. Each label is then passed
                    // through `m.label`.
                    for (const char *key : {"source_value", "target_values"})
                        if (!c.contains(key))
                            m.fail(PyExc_KeyError, "content.rare_combinations",
                                   vt::format("holds a combination without \"{}\"", key));
                    m.label("content.rare_combinations", c["source_value"]);
                    for (py::handle t : m.list("content.rare_combinations.target_values", c["target_values"]))
                        m.label("content.rare_combinations.target_values", t);
                }
            }
            base.attr("from_json")(self, json_obj);
            py::object loaded = self.attr("content");
            // The attributes mirror `content`. `rare_combinations` is None when the map has no
            // rare list.
            self.attr("source_column") = loaded.attr("get")("source_column");
            self.attr("target_column") = loaded.attr("get")("target_column");
            self.attr("rare_combinations") = loaded.attr("get")(kRare);
        },
        "self"_a, "json_obj"_a);

    cls.finish();
}
