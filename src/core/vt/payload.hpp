// Helpers for violation checks over pandas payload columns.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace vt {

namespace py = pybind11;

// A direct-mapped memo of a result per 64-bit value: a payload column repeats few
// distinct values, so nearly every row is one probe.
class ValueMemo {
public:
    template <typename F>
    long get(uint64_t bits, F &&slow) {
        size_t slot = static_cast<size_t>((bits * 0x9E3779B97F4A7C15ull) >> (64 - kBits));
        Entry &e = table_[slot];
        if (!e.used || e.bits != bits) {
            e.bits = bits;
            e.pos = static_cast<int32_t>(slow());
            e.used = true;
        }
        return e.pos;
    }

private:
    static constexpr int kBits = 10;  // 16 KiB: stays in the first-level cache
    struct Entry {
        uint64_t bits = 0;
        int32_t pos = -1;
        bool used = false;
    };
    std::vector<Entry> table_ = std::vector<Entry>(size_t(1) << kBits);
};

// Positions of 64-bit integer keys as a table over their range, built only when
// that range is compact (else empty): one load per looked-up value.
class DenseKeys {
public:
    DenseKeys() = default;
    // `positions`: (key, position) pairs, keys as int64 or their uint64 bits.
    template <typename Map>
    explicit DenseKeys(const Map &positions) {
        if (positions.empty()) return;
        int64_t lo = static_cast<int64_t>(positions.begin()->first), hi = lo;
        for (const auto &kv : positions) {
            int64_t k = static_cast<int64_t>(kv.first);
            lo = k < lo ? k : lo;
            hi = k > hi ? k : hi;
        }
        uint64_t span = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
        uint64_t limit = 8 * static_cast<uint64_t>(positions.size());
        if (span >= (limit > 4096 ? limit : 4096)) return;
        base_ = static_cast<uint64_t>(lo);
        last_ = span + 1;
        table_.assign(span + 2, -1);  // the last entry answers for keys outside the range
        for (const auto &kv : positions) table_[static_cast<uint64_t>(kv.first) - base_] = static_cast<int32_t>(kv.second);
    }

    bool empty() const { return table_.empty(); }
    // The key's position, or -1 (also for keys outside the range).
    long get(uint64_t key) const {
        uint64_t k = key - base_;  // wraps for keys below the range
        return table_[k < last_ ? k : last_];  // no branch on random keys
    }

private:
    std::vector<int32_t> table_;
    uint64_t base_ = 0, last_ = 0;
};

// Matches payload values to stored category keys by text: a value matches the
// key whose text equals the value's str() form (pandas astype(str)). When every
// stored key is an integer text, a whole float payload value (7.0, as pandas
// holds an integer column with a missing value) matches as its integer text.
class KeyMatcher {
public:
    explicit KeyMatcher(const py::iterable &keys);

    // For every value of the pandas series, the position of the matching key
    // (in the order the keys were given), or -1. Nullable extension columns
    // (Int64, boolean, string, category) are matched through their Python objects.
    std::vector<long> match(const py::object &series) const;

    // For every value of the series, whether no key matches it (as match() reads
    // it), written straight into a new boolean array: integer and float64 columns
    // (numpy or nullable) take no detour through positions.
    py::array_t<bool> unmatched(const py::object &series) const;

    size_t size() const { return keys_.size(); }
    bool integer_keys() const { return integer_keys_; }

private:
    // Positions for integer and float64 buffers, compared as numbers: a value
    // matches the key whose text is the value's own text.
    std::vector<long> match_int64(const int64_t *values, size_t n, const uint8_t *missing) const;
    std::vector<long> match_float64(const double *values, size_t n, const uint8_t *missing) const;
    // The same scans, handing each row's position to put(row, position).
    template <typename Put>
    void scan_int64(const int64_t *values, size_t n, const uint8_t *missing, Put &&put) const;
    template <typename Put>
    void scan_float64(const double *values, size_t n, const uint8_t *missing, Put &&put) const;
    long int_position(int64_t v) const;
    long lookup(const std::string &text) const;
    long lookup_text(const py::handle &text) const;
    long lookup_float(double v) const;
    long lookup_object(const py::handle &v) const;
    std::vector<long> match_objects(const py::object &series, bool whole_texts) const;
    template <typename Put>
    void scan_objects(const py::array &values, bool whole_texts, Put &&put) const;

    std::unordered_map<std::string, long> index_;
    std::unordered_map<int64_t, long> int_index_;  // keys that are an integer's own text
    DenseKeys dense_;                              // int_index_ as a table, when compact
    long na_match_ = -1;                           // key "<NA>", pandas' text of a missing value
    py::dict text_index_;  // the same map keyed by Python str, for text columns
    std::vector<std::string> keys_;
    bool integer_keys_ = false;
};

// The series' values as float64 (missing values as NaN); values that are not
// numbers raise the conversion's error.
py::array_t<double> float_values(const py::object &series);

// The values of payload column `name` as float64 for comparison with numeric
// limits: missing values become NaN. Columns that pandas would not compare with
// numbers (dates, durations, complex numbers, texts, objects that are not real
// numbers) raise a TypeError naming the column.
py::array_t<double> number_values(const py::object &series, const py::handle &name);

// A boolean pandas Series over `index`.
py::object bool_series(const std::vector<char> &flags, const py::object &index);
py::object bool_series(const py::array_t<bool> &flags, const py::object &index);

// The flags of the payload rows (`index`) as a Series over the rows of the result
// frame (`result_index`): matched by row label, `fill` where a result row has no
// payload row.
py::object bool_series_on(const std::vector<char> &flags, const py::object &index,
                          const py::object &result_index, bool fill);
py::object bool_series_on(const py::array_t<bool> &flags, const py::object &index,
                          const py::object &result_index, bool fill);

// The values of result column `column` when the result frame lines up row by
// row with the payload (an equal index) and the column holds plain booleans, so
// that label-aligned pandas operations reduce to positional ones;
// else None.
py::object aligned_bool_values(const py::object &result_df, const py::object &column, const py::object &index);

// Sets result column `id` to the payload rows' flags (`index`: the payload's
// index), matched by row label; result rows without a payload row get `fill`.
// When the rows line up, the array goes in as it is.
void set_flags(const py::object &result_df, const py::object &id, const py::array_t<bool> &flags,
               const py::object &index, bool fill);

// Sets result column `id` to its entry OR the payload rows' flags, matched by
// row label (false where a result row has no payload row).
void or_flags(const py::object &result_df, const py::object &id, const py::array_t<bool> &flags,
              const py::object &index);

// Whether `text` is an optional sign followed by decimal digits.
bool is_integer_text(const std::string &text);

// The payload and result frames of a violation check must be pandas DataFrames;
// a TypeError names the argument otherwise.
void check_frames(const py::object &payload, const py::object &result_df);

// A stored column name, which must be a text; a TypeError names the constraint
// (`id`) otherwise.
py::str column_name(const py::handle &name, const py::handle &id);

// The constraint's `columns` (a list of exactly `n` texts), checked as above.
std::vector<py::str> column_names(const py::handle &columns, size_t n, const py::handle &id);

// The payload's column `name` as one Series. A payload with MultiIndex columns
// or with `name` more than once is refused with a ValueError; a missing column
// raises pandas' KeyError.
py::object payload_column(const py::object &payload, const py::str &name);

// The UTF-8 form of a text; a ValueError names `what` when it cannot be encoded
// (lone surrogates).
std::string utf8(const py::handle &text, const char *what);

}  // namespace vt
