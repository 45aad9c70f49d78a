// UnifiedConstraintLearner: the partition function that reduces every chunk of a
// partition of the bucketed training data to partial results in one native pass
// over the row tuples, and the driver-side merges that turn the collected partial
// results into batch constraints.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vt/classes.hpp"
#include "vt/constraints.hpp"
#include "vt/intervals.hpp"
#include "vt/pyutil.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace {

// Rows per chunk for both partition functions: partition cuts its data with ichunked at this size
// and combined_partition folds at most this many rows at a time, so 25,000 rows give chunks of
// 10,000, 10,000 and 5,000 rows.
constexpr long CHUNK_SIZE = 10000;
// Joins per-category ranges lying within this share of the overall span.
constexpr double RANGE_BUFFER = 0.1;
// Scales the expected count of a pair of categories.
constexpr double CATEGORY_PROPORTION_THRESHOLD = 0.1;
// An expected pair count must stay below this share of the rows ...
constexpr double UPPER_THRESHOLD_FACTOR = 0.02;
// ... and above this count.
constexpr long LOWER_THRESHOLD = 2;

// Names the module uses, resolved once when it loads (never freed: they live as
// long as the interpreter).
struct Names {
    py::object logger;
    py::object isna, ujson_dumps, json_loads, numbers_integral;
    py::object get_primitive_value, get_constraint_id, get_processed_key;
    py::object range_cls, numeric_range_cls, cat_distribution_cls, cat_num_range_cls, cat_cat_cls;
};
// Set once by the module initialiser; every helper below dereferences it without a check, so none
// of them may run before the module has loaded.
Names *names = nullptr;

// ---------------------------------------------------------------- helpers

[[noreturn]] void raise_type_error(const py::str &message) { vt::raise(PyExc_TypeError, message); }

// Logs fmt with the current local time (isoformat) when INFO is enabled.
void log_stamp(const char *fmt) {
    // Returns before building the time text, so a disabled INFO level costs only the level check.
    if (!vt::log_enabled(names->logger, vt::INFO)) return;
    vt::log(names->logger, vt::INFO, vt::format(fmt, vt::iso_now()));
}

// Values pandas treats as missing besides None and float NaN (pd.NA, NaT, Decimal NaN ...).
bool isna_other(PyObject *v) {
    // Only the exact True object counts as missing: an array or any other result, truthy or not,
    // is taken as a present value.
    py::object r = names->isna(py::handle(v));
    return r.ptr() == Py_True;
}

// Cheap type checks run first so the pandas call is reached only by unusual objects: exact floats
// are missing only when NaN, exact str and int and every bool are never missing, and float
// subclasses are tested for NaN directly; everything else falls through to isna_other.
bool is_missing(PyObject *v) {
    if (v == Py_None) return true;
    if (PyFloat_CheckExact(v)) return std::isnan(PyFloat_AS_DOUBLE(v));
    if (PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyBool_Check(v)) return false;
    if (PyFloat_Check(v)) return std::isnan(PyFloat_AS_DOUBLE(v));
    return isna_other(v);
}

// A plain subscript that is evaluated at once, so an absent key raises the container's own error
// (KeyError for a dict) at this call.
py::object item(const py::handle &map, const py::handle &key) { return map[key]; }

// Accepts dict subclasses too and returns a borrowed view of the same object, not a copy; the
// message names the caller's `what` and the offending type.
py::dict expect_dict(const py::handle &obj, const char *what) {
    if (!PyDict_Check(obj.ptr()))
        raise_type_error(vt::format("{} must be a dict, got {}", what, py::type::of(obj).attr("__name__")));
    return py::reinterpret_borrow<py::dict>(obj);
}

// Position of every name of `columns`: the first one when a name repeats, or
// the last one (`last`). Bucket columns come after the features, so a feature
// that has the name of a bucket column is read at its first position and the
// bucket column at its last.
py::dict column_positions(const py::handle &columns, bool last = false) {
    py::dict pos;
    Py_ssize_t i = 0;
    for (py::handle name : columns) {
        // With last, every repeat overwrites, so the last position wins. Example: columns [a, b,
        // a] give {a: 0, b: 1} by default and {a: 2, b: 1} with last.
        if (last || !pos.contains(name)) pos[name] = py::int_(i);
        ++i;
    }
    return pos;
}

Py_ssize_t position_of(const py::dict &positions, const py::handle &name) {
    // The borrowed lookup returns null both for an absent key and for a failing hash or
    // comparison; PyErr_Occurred tells them apart, and an absent name raises KeyError carrying the
    // name.
    PyObject *p = PyDict_GetItemWithError(positions.ptr(), name.ptr());
    if (!p) {
        if (PyErr_Occurred()) throw py::error_already_set();
        vt::raise(PyExc_KeyError, name);
    }
    return PyLong_AsSsize_t(p);
}

// ---------------------------------------------------------------- partition pass

// One bucket column: the bucket index of every row, grouped by value per chunk.
struct BucketReader {
    py::object name;
    Py_ssize_t pos = 0;
    // Whole indices in [0, kDense) find their slot by a vector lookup; negative, fractional or
    // larger indices go through the hash map.
    static constexpr int kDense = 1024;
    // -1 marks an index that has no slot in the current chunk.
    std::vector<int> dense = std::vector<int>(kDense, -1);  // whole index -> slot
    std::unordered_map<double, int> sparse;                  // other indices -> slot
    std::vector<double> value;                               // slot -> index
    std::vector<long long> int_value;                        // slot -> index, when read from an int
    std::vector<long long> count;                            // slot -> rows
    bool all_int = true;  // every row holds an int: pandas keeps the column int64
    int cur = -1;         // slot of the current row, -1 without index

    void reset() {
        // Clears only the dense entries the chunk used, found through `value`, so a reset costs as
        // much as the chunk's distinct indices rather than kDense.
        for (double v : value)
            if (v >= 0 && v < kDense) dense[static_cast<int>(v)] = -1;
        sparse.clear();
        value.clear();
        int_value.clear();
        count.clear();
        all_int = true;
    }

    // Slots number a chunk's distinct indices in order of first occurrence. Because the key is the
    // double, an int 3 and a float 3.0 share one slot, and int_value keeps what the first row
    // gave. Example: rows 5, 700, 5, 2000.5 give slots 0, 1, 0, 2, with 5 and 700 found in the
    // dense vector and 2000.5 in the map.
    int slot_of(double v, long long iv) {
        int *slot;
        if (v >= 0 && v < kDense && v == std::floor(v)) {
            slot = &dense[static_cast<int>(v)];
        } else {
            auto it = sparse.try_emplace(v, -1).first;
            slot = &it->second;
        }
        if (*slot < 0) {
            *slot = static_cast<int>(value.size());
            value.push_back(v);
            int_value.push_back(iv);
            count.push_back(0);
        }
        return *slot;
    }

    // Classifies the value in a fixed order: floats (NaN is missing), None, ints and other
    // __index__ types, pandas-missing objects, then other numbers converted to double. Bools, str,
    // bytes and anything else raise TypeError. Every missing or non-int row clears all_int, so one
    // None or one 3.0 in a chunk makes all of its indices be written as floats.
    void read(PyObject *v) {
        double d;
        long long iv = 0;
        if (PyFloat_Check(v)) {
            d = PyFloat_AS_DOUBLE(v);
            all_int = false;
            if (std::isnan(d)) {
                cur = -1;
                return;
            }
        } else if (v == Py_None) {
            all_int = false;
            cur = -1;
            return;
        } else if (PyLong_CheckExact(v) || (!PyBool_Check(v) && PyIndex_Check(v))) {
            // PyNumber_Index covers int subclasses and any type with __index__; a value beyond
            // long long raises ValueError instead of losing precision.
            py::object i = py::reinterpret_steal<py::object>(PyNumber_Index(v));
            if (i.ptr() == nullptr) throw py::error_already_set();
            int overflow = 0;
            iv = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
            if (overflow)
                vt::raise(PyExc_ValueError, vt::format("Bucket column {} holds {}, which is no bucket index", vt::brief(name),
                                                   vt::short_repr(py::handle(v))));
            d = static_cast<double>(iv);
        } else if (!PyBool_Check(v) && !PyUnicode_Check(v) && !PyBytes_Check(v) && isna_other(v)) {
            all_int = false;
            cur = -1;
            return;
        } else if (!PyBool_Check(v) && !PyUnicode_Check(v) && !PyBytes_Check(v) && PyNumber_Check(v)) {
            d = PyFloat_AsDouble(v);
            if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
            all_int = false;
            if (std::isnan(d)) {
                cur = -1;
                return;
            }
        } else {
            raise_type_error(vt::format("Bucket column {} holds {}, which is no bucket index", vt::brief(name),
                                        vt::short_repr(py::handle(v))));
        }
        // Only rows with an index are counted; a missing row leaves cur at -1 and adds nothing.
        cur = slot_of(d, iv);
        ++count[cur];
    }

    // Slots in ascending index.
    std::vector<int> sorted_slots() const {
        // Slots ordered by their numeric index for output; the slot numbers themselves stay in
        // first-occurrence order.
        std::vector<int> s(value.size());
        for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<int>(i);
        std::sort(s.begin(), s.end(), [this](int a, int b) { return value[a] < value[b]; });
        return s;
    }
};

// One categorical column: every distinct present value of the chunk gets an id in
// the order of its first occurrence; values meet as Python dict keys meet.
struct CatReader {
    py::object name;
    Py_ssize_t pos = 0;
    py::object kept;  // dict of the kept categories, or None
    py::dict ids;
    std::vector<py::object> rep;  // id -> first occurring value
    std::vector<long long> count;
    std::vector<int> kept_ord;  // id -> rank among the kept categories of the chunk, -1 when not kept
    int n_kept = 0;
    int cur = -1;
    std::vector<int> order;  // ids in ascending value, once sorted
    bool sorted = false;

    // kept is left alone: it comes from the learner's categories, is set once in prepare and holds
    // for every chunk.
    void reset() {
        ids = py::dict();
        rep.clear();
        count.clear();
        kept_ord.clear();
        n_kept = 0;
        order.clear();
        sorted = false;
    }

    void read(PyObject *v) {
        // Missing values get no id and no count.
        if (is_missing(v)) {
            cur = -1;
            return;
        }
        // Lookup by Python equality and hash, so 1, 1.0 and True share one id and rep keeps
        // whichever came first.
        PyObject *found = PyDict_GetItemWithError(ids.ptr(), v);
        if (found) {
            cur = static_cast<int>(PyLong_AsLong(found));
        } else {
            if (PyErr_Occurred()) throw py::error_already_set();
            cur = static_cast<int>(rep.size());
            py::int_ id(cur);
            if (PyDict_SetItem(ids.ptr(), v, id.ptr()) < 0) throw py::error_already_set();
            rep.push_back(py::reinterpret_borrow<py::object>(v));
            count.push_back(0);
            // Whether a value is kept is decided once, when it first appears in the chunk; kept
            // values are ranked 0, 1, ... in that order, so ranks differ between chunks. Example:
            // kept {x, y} and chunk values y, z, x give y rank 0, z -1 and x rank 1.
            int k = -1;
            if (!kept.is_none()) {
                int in = PyDict_Contains(kept.ptr(), v);
                if (in < 0) throw py::error_already_set();
                if (in) k = n_kept++;
            }
            kept_ord.push_back(k);
        }
        ++count[cur];
    }

    // Ids in ascending value (Python's < on the values), sorted by Python's own
    // stable sort, which stays safe when the values compare inconsistently.
    const std::vector<int> &ascending() {
        // Cached until the next reset, since a chunk may ask for the order more than once.
        if (sorted) return order;
        py::list values;
        for (const auto &v : rep) values.append(v);
        // Sorts range(n) by the value at each id, so equal values keep first-occurrence order;
        // values Python cannot order against each other, such as str against int, make the sort
        // raise.
        py::list ids = py::module_::import("builtins").attr("sorted")(
            py::module_::import("builtins").attr("range")(rep.size()), "key"_a = values.attr("__getitem__"));
        order.clear();
        for (py::handle id : ids) {
            size_t i = id.cast<size_t>();
            if (i >= rep.size()) throw py::value_error("category sort gave an id out of range");
            order.push_back(static_cast<int>(i));
        }
        sorted = true;
        return order;
    }
};

// Whether every present value of a numeric column in the chunk is an integer.
struct NumReader {
    Py_ssize_t pos = 0;
    bool any = false, all_int = true;  // any: a present value was seen

    void reset() {
        any = false;
        all_int = true;
    }

    void read(PyObject *v) {
        // Stops inspecting once a non-integer was seen; None is missing and skipped.
        if (!all_int || v == Py_None) return;
        if (PyLong_CheckExact(v)) {
            any = true;
        } else if (PyFloat_Check(v)) {
            // NaN is missing and changes nothing; any other float, even 2.0, is present and
            // non-integer.
            if (!std::isnan(PyFloat_AS_DOUBLE(v))) any = true, all_int = false;
        } else if (PyBool_Check(v)) {
            // bool is an int subclass but counts here as present and non-integer.
            any = true, all_int = false;
        } else {
            // Remaining types: numbers.Integral instances count as integers, pandas-missing
            // objects are skipped, and everything else is a present non-integer.
            int r = PyObject_IsInstance(v, names->numbers_integral.ptr());
            if (r < 0) throw py::error_already_set();
            if (r) {
                any = true;
            } else if (!isna_other(v)) {
                any = true, all_int = false;
            }
        }
    }

    // Only meaningful when a present value was seen (`any`): a chunk without one
    // says nothing about the column and reports no flag.
    bool is_integer() const { return any && all_int; }
};

// Kept categories of one categorical column against one bucketed numeric column.
struct CatNumPair {
    int cat = 0, bucket = 0, num = 0;
    py::object target;  // the numeric column's name
    // Fetched on the first call to bounds_of, so a pair that never needs a range never touches
    // buckets[target].
    py::object pairs;   // buckets[target], looked up when a range needs it
    std::vector<std::pair<py::object, py::object>> bounds;  // index -> (min, max) of its Range map
    // Parallel to bounds: 1 once an index's bounds have been converted.
    std::vector<char> bounds_known;
    // rows per (kept rank, bucket slot), at (rank + 1) * stride + slot + 1: the
    // first row and column take the rows without a kept category or a slot
    std::vector<uint32_t> counts;
    size_t stride = 0;

    void reset() { counts.clear(); }

    // Example: with 3 slots the stride is 4; kept rank 1 in slot 2 sits at 2 * 4 + 3 = 11, and a
    // row with neither a kept category nor a slot at 0.
    uint32_t count(int k, int slot) const { return counts[(k + 1) * stride + slot + 1]; }
};

struct CatNumEntry {  // one numeric column description for one categorical column
    int pair = -1;       // into the pairs, or -1 when its bucket column is not listed
    py::object missing;  // the bucket column name that is not listed
};

// One per cat_columns entry; cat stays -1 when the column has no kept categories, and entries
// follow num_range_columns in order.
struct CatNumSource {
    py::object name;
    int cat = -1;
    std::vector<CatNumEntry> entries;
};

struct CatCatPair {
    py::object source, target;
    int s = 0, t = 0;
    // rows per (source id, target id) of a chunk: a row of counts per source id
    // for the first target ids (ids are small, dense numbers), a map beyond them
    static constexpr int kDenseTargets = 256;
    // Indexed [source id][target id] for target ids below kDenseTargets; rows grow only as far as
    // ids are met.
    std::vector<std::vector<uint32_t>> joint;
    // Counts of target ids at or above kDenseTargets, keyed by key(sid, tid).
    std::unordered_map<uint64_t, uint32_t> more;
    std::vector<std::vector<int>> targets;  // source id -> target ids in first occurrence

    void reset() {
        joint.clear();
        more.clear();
        targets.clear();
    }

    void read(int sid, int tid) {
        // Rows missing either column add nothing.
        if (sid < 0 || tid < 0) return;
        if (joint.size() <= static_cast<size_t>(sid)) {
            joint.resize(sid + 1);
            targets.resize(sid + 1);
        }
        uint32_t *cell;
        if (tid < kDenseTargets) {
            auto &row = joint[sid];
            if (row.size() <= static_cast<size_t>(tid)) row.resize(tid + 1, 0);
            cell = &row[tid];
        } else {
            cell = &more[key(sid, tid)];
        }
        // A target id is listed for its source id when its count first leaves 0, so targets[sid]
        // holds target ids in first co-occurrence order without repeats.
        if ((*cell)++ == 0) targets[sid].push_back(tid);
    }

    long long count(int sid, int tid) const {
        // Only valid for pairs that were read: the map's at() throws for an unseen large target
        // id, so callers walk targets[sid].
        return tid < kDenseTargets ? joint[sid][tid] : more.at(key(sid, tid));
    }

    // Source id in the high 32 bits, target id in the low ones: sid 2 and tid 300 give 2 * 2^32 +
    // 300. fold and emit use the same layout for partition ids.
    static uint64_t key(int sid, int tid) { return (static_cast<uint64_t>(sid) << 32) | static_cast<uint32_t>(tid); }
};

class PartitionPass {
public:
    // Holds the learner; its configuration is read only when the first chunk arrives, in prepare.
    explicit PartitionPass(py::handle self) : self_(py::reinterpret_borrow<py::object>(self)) {}

    // Reduces one chunk, all rows of `rows`, to its partial results.
    void chunk(py::handle rows, py::list &result) {
        py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(rows.ptr()));
        if (!it) throw py::error_already_set();
        long long n_rows = read_rows(it.ptr(), std::numeric_limits<long long>::max());
        // A chunk without rows still prepares on first use, resets the readers and counters left
        // by the previous chunk and writes a full set of partials for zero rows, so every chunk
        // contributes the same entries.
        if (n_rows == 0) {
            start_chunk();
            count_pairs();
        }
        write(n_rows, result);
    }

    // Reduces the next chunk of at most `limit` rows of the iterator `it` and
    // adds it to the partition's totals (emit() gives them as one set of
    // partial results); false when no row was left.
    bool fold_next(PyObject *it, long long limit) {
        // Each call folds one chunk; fold adds the readers' results to the totals before the next
        // read resets the readers.
        long long n_rows = read_rows(it, limit);
        if (n_rows == 0) return false;
        fold(n_rows);
        return true;
    }

    // The partition's partial results, in the order of one chunk's.
    py::list emit();

private:
    void start_chunk() {
        // Preparation happens here, on the first chunk, not in the constructor. The *_totals_
        // vectors are not touched and keep accumulating across chunks.
        if (!prepared_) prepare();
        for (auto &c : bucket_codes_) c.clear();
        for (auto &c : cat_codes_) c.clear();
        for (auto &r : buckets_) r.reset();
        for (auto &r : cats_) r.reset();
        for (auto &r : nums_) r.reset();
        for (auto &p : catnum_) p.reset();
        for (auto &p : catcat_) p.reset();
    }

    // Reads the first row of a chunk before anything is prepared, so that a
    // partition without rows looks at nothing.
    long long read_rows(PyObject *it, long long limit) {
        PyObject *first = PyIter_Next(it);
        if (!first) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return 0;
        }
        // Owns the row's reference until it has been read.
        py::object holder = py::reinterpret_steal<py::object>(first);
        start_chunk();
        read_row(first);
        // One row is already read, so at most limit - 1 more: a limit of 10,000 reads up to 9,999
        // here.
        long long n_rows = 1 + read_more(it, limit - 1);
        // Pairs are counted only after the whole chunk is read, since a pair's stride depends on
        // how many distinct bucket indices the chunk holds.
        count_pairs();
        return n_rows;
    }

    long long read_more(PyObject *it, long long limit) {
        long long n_rows = 0;
        // Stops at the limit or when the iterator ends; an error raised by the iterator propagates
        // instead of being taken as the end.
        while (n_rows < limit) {
            PyObject *row = PyIter_Next(it);
            if (!row) {
                if (PyErr_Occurred()) throw py::error_already_set();
                break;
            }
            py::object holder = py::reinterpret_steal<py::object>(row);
            read_row(row);
            ++n_rows;
        }
        return n_rows;
    }

    void fold(long long n_rows);

    // Calls f(source, pair) for every categorical-numeric pair that gives a
    // partial, in the order of the partials; with `log_missing`, logs each
    // numeric column whose bucket column is not listed.
    template <typename F>
    void each_catnum_pair(bool log_missing, F &&f) {
        for (auto &src : sources_) {
            // Sources without kept categories give no partials and log nothing.
            if (src.cat < 0) continue;
            for (auto &e : src.entries) {
                if (e.pair >= 0)
                    f(src, e.pair);
                else if (log_missing)
                    vt::logf(names->logger, vt::DEBUG, "{} not found in {}", e.missing, bucket_columns_);
            }
        }
    }

    void prepare() {
        py::object columns = self_.attr("columns");
        // Features are located at a name's first position and bucket columns at its last, as
        // column_positions explains.
        py::dict positions = column_positions(columns);
        py::dict bucket_positions = column_positions(columns, true);
        ncols_ = static_cast<Py_ssize_t>(py::len(columns));

        bucket_columns_ = self_.attr("bucket_columns");
        buckets_map_ = self_.attr("buckets");
        py::dict bucket_index;  // bucket column name -> reader
        // A bucket column gets one reader however often it is listed, but trelvane_ holds one
        // entry per listing, so a repeated name yields a repeated partial.
        for (py::handle b : bucket_columns_) {
            if (!bucket_index.contains(b)) {
                BucketReader r;
                r.name = py::reinterpret_borrow<py::object>(b);
                r.pos = position_of(bucket_positions, b);
                bucket_index[b] = py::int_(buckets_.size());
                buckets_.push_back(std::move(r));
            }
            trelvane_.push_back(bucket_index[b].cast<int>());
            trelvane_key_.push_back(json_text(b));
        }

        py::dict cat_index;  // categorical column name -> reader
        // Readers are shared, so a column used by several sources or column pairs is read once per
        // row; readers are created in order of first use.
        auto cat_reader = [&](const py::handle &name) {
            if (cat_index.contains(name)) return cat_index[name].cast<int>();
            CatReader r;
            r.name = py::reinterpret_borrow<py::object>(name);
            r.pos = position_of(positions, name);
            r.kept = py::none();
            cat_index[name] = py::int_(cats_.size());
            cats_.push_back(std::move(r));
            return static_cast<int>(cats_.size()) - 1;
        };

        py::object categories = self_.attr("categorical_categories");
        std::vector<py::object> num_names;
        for (py::handle d : self_.attr("num_range_columns")) num_names.push_back(d.attr("name"));
        py::dict num_index;
        for (py::handle c : self_.attr("cat_columns")) {
            CatNumSource src;
            src.name = py::reinterpret_borrow<py::object>(c);
            if (categories.contains(c)) {
                py::object kept = categories[c];
                // Columns absent from categorical_categories, or whose kept categories are empty,
                // get no reader here and no pairs.
                if (vt::truthy(kept)) {
                    src.cat = cat_reader(c);
                    CatReader &r = cats_[src.cat];
                    // When a column is listed more than once, the kept set of its first listing
                    // holds.
                    if (r.kept.is_none()) {
                        py::dict k;
                        for (py::handle v : kept) k[v] = py::bool_(true);
                        r.kept = k;
                    }
                    for (const py::object &n : num_names) {
                        CatNumEntry e;
                        // Each numeric column n pairs with the bucket column named n_buckets: a
                        // numeric column "age" needs "age_buckets" among the bucket columns,
                        // otherwise the entry only records the missing name for the log.
                        py::str b = vt::format("{}_buckets", n);
                        if (!bucket_index.contains(b)) {
                            e.missing = b;
                        } else {
                            CatNumPair p;
                            p.cat = src.cat;
                            p.bucket = bucket_index[b].cast<int>();
                            p.target = n;
                            if (!num_index.contains(n)) {
                                // One NumReader per numeric column, shared by every categorical
                                // column paired with it.
                                NumReader nr;
                                nr.pos = position_of(positions, n);
                                num_index[n] = py::int_(nums_.size());
                                nums_.push_back(nr);
                            }
                            p.num = num_index[n].cast<int>();
                            e.pair = static_cast<int>(catnum_.size());
                            catnum_.push_back(std::move(p));
                        }
                        src.entries.push_back(std::move(e));
                    }
                }
            }
            sources_.push_back(std::move(src));
        }

        for (py::handle pair : self_.attr("catcat_distribution_columns")) {
            // Any iterable of two members is accepted; other lengths raise ValueError. A column
            // first met here gets a reader with no kept set.
            py::tuple members(py::reinterpret_borrow<py::object>(pair));
            if (members.size() != 2)
                vt::raise(PyExc_ValueError,
                      vt::format("A column pair must have two members, got {}", vt::short_repr(pair)));
            CatCatPair p;
            p.source = members[0];
            p.target = members[1];
            p.s = cat_reader(p.source);
            p.t = cat_reader(p.target);
            catcat_.push_back(std::move(p));
        }
        // Sized only now that every reader and pair exists; each totals entry is indexed like its
        // reader or pair.
        bucket_codes_.resize(buckets_.size());
        cat_codes_.resize(cats_.size());
        trelvane_totals_.resize(buckets_.size());
        cat_totals_.resize(cats_.size());
        catnum_totals_.resize(catnum_.size());
        catcat_totals_.resize(catcat_.size());
        // Only columns that belong to a column pair collect partition value counts in fold.
        for (auto &p : catcat_) cat_totals_[p.s].value_counts = cat_totals_[p.t].value_counts = true;
        prepared_ = true;
    }

    py::str json_text(const py::handle &v) {
        // Serialises through pandas' ujson with ASCII escaping and a double precision of 10, so
        // the JSON keys and float indices spliced into trelvane_text carry that encoding.
        return names->ujson_dumps(v, "ensure_ascii"_a = true, "double_precision"_a = 10);
    }

    void read_row(PyObject *row) {
        // The readers call back into Python (hashing, comparing), which may change
        // a mutable row: such rows are read from a tuple copy that holds the values.
        PyObject **items;
        Py_ssize_t n;
        py::object held;
        if (!PyTuple_Check(row)) {
            // str and bytes are sequences but are rejected, as is any non-sequence.
            if (!PySequence_Check(row) || PyUnicode_Check(row) || PyBytes_Check(row))
                raise_type_error(vt::format("A row must be a sequence, got {}", py::type::of(row).attr("__name__")));
            held = py::reinterpret_steal<py::object>(PySequence_Tuple(row));
            if (held.ptr() == nullptr) throw py::error_already_set();
            row = held.ptr();
        }
        items = &PyTuple_GET_ITEM(row, 0);
        n = PyTuple_GET_SIZE(row);
        // The row must hold exactly one value per column, since positions are used unchecked
        // below.
        if (n != ncols_)
            vt::raise(PyExc_ValueError, vt::format("A row holds {} values for {} columns", n, ncols_));

        // Every reader stores its result for the row in a codes vector, so count_pairs can replay
        // the chunk by ids without calling Python again.
        for (size_t i = 0; i < buckets_.size(); ++i) {
            buckets_[i].read(items[buckets_[i].pos]);
            bucket_codes_[i].push_back(buckets_[i].cur);
        }
        for (auto &r : nums_) r.read(items[r.pos]);
        for (size_t i = 0; i < cats_.size(); ++i) {
            cats_[i].read(items[cats_[i].pos]);
            cat_codes_[i].push_back(cats_[i].cur);
        }
    }

    // Counts the column pairs of the chunk, one pair at a time over the rows' ids
    // (each pair's counters stay in cache), in row order.
    void count_pairs() {
        // Built once per categorical column and shared by all of its pairs.
        std::vector<std::vector<int>> kept(cats_.size());  // row -> kept rank or -1
        for (auto &p : catnum_) {
            const CatReader &c = cats_[p.cat];
            const std::vector<int> &slots = bucket_codes_[p.bucket];
            std::vector<int> &ranks = kept[p.cat];
            // With no kept category in the chunk the ranks stay empty and the counting loop is
            // skipped, leaving the counts all zero.
            if (ranks.empty() && c.n_kept > 0) {
                const std::vector<int> &ids = cat_codes_[p.cat];
                ranks.resize(ids.size());
                for (size_t r = 0; r < ids.size(); ++r) ranks[r] = ids[r] < 0 ? -1 : c.kept_ord[ids[r]];
            }
            // One column more than the chunk's slots, taking the rows whose bucket index is
            // missing (slot -1 lands on column 0).
            p.stride = buckets_[p.bucket].value.size() + 1;
            p.counts.assign((c.n_kept + 1) * p.stride, 0);
            if (c.n_kept == 0) continue;
            // Example: with stride 4, a row of rank 0 in slot 1 increments counts[1 * 4 + 2], that
            // is counts[6].
            for (size_t r = 0; r < slots.size(); ++r) ++p.counts[(ranks[r] + 1) * p.stride + slots[r] + 1];
        }
        for (auto &p : catcat_) {
            const std::vector<int> &sids = cat_codes_[p.s], &tids = cat_codes_[p.t];
            // Rows are fed in order, which fixes the first co-occurrence order kept in targets.
            for (size_t r = 0; r < sids.size(); ++r) p.read(sids[r], tids[r]);
        }
    }

    void write(long long n_rows, py::list &result) {
        // Logs the chunk's row count at INFO.
        if (vt::log_enabled(names->logger, vt::INFO)) vt::log(names->logger, vt::INFO, py::int_(n_rows));

        log_stamp("Numeric Range Constraints: Start, {}.");
        // Partials come in a fixed order per chunk: one trelvane text per bucket_columns listing,
        // one sarvenko per categorical-numeric pair, one duvrasko per column pair; emit keeps the
        // same order.
        for (size_t i = 0; i < trelvane_.size(); ++i) {
            py::dict partial;
            partial["trelvane"] = trelvane_text(buckets_[trelvane_[i]], trelvane_key_[i]);
            result.append(partial);
        }
        log_stamp("Numeric Range Constraints: Complete, {}.");

        log_stamp("Categorical-Numeric Range Constraints: Start, {}.");
        each_catnum_pair(true, [&](const CatNumSource &src, int pair) {
            result.append(py::dict("sarvenko"_a = catnum_payload(src, catnum_[pair])));
        });
        log_stamp("Categorical-Numeric Range Constraints: Complete, {}.");

        log_stamp("Categorical-Categorical Distribution Constraints: Start, {}.");
        for (auto &p : catcat_) result.append(py::dict("duvrasko"_a = catcat_payload(p, n_rows)));
        log_stamp("Categorical-Categorical Distribution Constraints: Complete, {}.");
    }

    // The records export of the group-by count of one bucket column.
    py::str trelvane_text(const BucketReader &r, const std::string &key) {
        // Builds the JSON by hand in ascending index. Example: key text "x_buckets" with int
        // indices 3 (5 rows) and 1 (2 rows) gives
        // [{"x_buckets":1,"counts":2},{"x_buckets":3,"counts":5}]; a chunk with any float or
        // missing row writes its indices through float_text, and a chunk with no index gives [].
        std::string out = "[";
        bool first = true;
        for (int s : r.sorted_slots()) {
            if (!first) out += ',';
            first = false;
            out += '{';
            out += key;
            out += ':';
            if (r.all_int) {
                out += std::to_string(r.int_value[s]);
            } else {
                out += float_text(r.value[s]);
            }
            out += ",\"counts\":";
            out += std::to_string(r.count[s]);
            out += '}';
        }
        out += ']';
        return py::str(out);
    }

    const std::string &float_text(double v) {
        // Cached by bit pattern, so values that compare equal but differ in bits, such as 0.0 and
        // -0.0, keep their own text; the cache lives as long as the pass.
        uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        auto it = float_texts_.find(bits);
        if (it == float_texts_.end())
            it = float_texts_.emplace(bits, json_text(py::float_(v)).cast<std::string>()).first;
        return it->second;
    }

    py::dict catnum_payload(const CatNumSource &src, CatNumPair &p) {
        CatReader &c = cats_[p.cat];
        const BucketReader &b = buckets_[p.bucket];
        py::dict payload;
        payload["source_column"] = src.name;
        py::dict ranges;
        // ranges is placed in the payload before it is filled, so filling it fills the payload;
        // with no kept category in the chunk the payload keeps empty ranges and carries no
        // is_integer.
        payload["ranges"] = ranges;
        payload["target_column"] = p.target;
        if (c.n_kept == 0) return payload;

        std::vector<int> slots = b.sorted_slots();
        // Categories go in first-occurrence order within the chunk; each kept one lists its
        // non-empty buckets in ascending index.
        for (size_t id = 0; id < c.rep.size(); ++id) {
            int k = c.kept_ord[id];
            if (k < 0) continue;
            py::list maps;
            for (int s : slots) {
                uint32_t n = p.count(k, s);
                if (n == 0) continue;
                const std::pair<py::object, py::object> *bnd = bounds_of(p, b.value[s]);
                if (!bnd) continue;  // index one past the last bucket: no bounds, no range
                py::dict m;
                m["min"] = bnd->first;
                m["max"] = bnd->second;
                m["count"] = py::int_(n);
                maps.append(m);
            }
            // Keyed by the str of the value; two kept values with the same text share one entry,
            // the later list replacing the earlier one at the earlier position.
            ranges[py::str(c.rep[id])] = maps;
        }
        // The flag appears only when the numeric column had a present value in the chunk.
        if (nums_[p.num].any) payload["is_integer"] = py::bool_(nums_[p.num].is_integer());
        return payload;
    }

    // Bounds of the bucket at index trunc(v) of buckets[target], or null without a pair.
    const std::pair<py::object, py::object> *bounds_of(CatNumPair &p, double v) {
        if (p.pairs.ptr() == nullptr) {
            // buckets[target] is fetched and sized once per pair; each index's min and max pass
            // through get_primitive_value once and are then cached.
            p.pairs = item(buckets_map_, p.target);
            Py_ssize_t n = py::len(p.pairs);
            p.bounds.resize(n);
            p.bounds_known.assign(n, 0);
        }
        double t = std::trunc(v);
        // Truncates toward zero, so 2.7 reads bucket 2 and -0.5 bucket 0; NaN (which fails t >=
        // 0), -1 or less, or an index at or beyond the number of pairs gives null.
        if (!(t >= 0) || t >= static_cast<double>(p.bounds.size())) return nullptr;
        size_t i = static_cast<size_t>(t);
        if (!p.bounds_known[i]) {
            py::object pair = p.pairs[py::int_(i)];
            p.bounds[i] = {names->get_primitive_value(pair[py::int_(0)]),
                           names->get_primitive_value(pair[py::int_(1)])};
            p.bounds_known[i] = 1;
        }
        return &p.bounds[i];
    }

    py::dict catcat_payload(CatCatPair &p, long long n_rows) {
        CatReader &s = cats_[p.s];
        CatReader &t = cats_[p.t];
        py::dict payload;
        payload["source_column"] = p.source;
        payload["target_column"] = p.target;
        payload["src_unique_counts"] = value_counts(s);
        payload["trgt_unique_counts"] = value_counts(t);
        py::dict joint;
        // Sources go in ascending value; each inner dict lists target labels by descending count,
        // ties in first co-occurrence order.
        for (int sid : s.ascending()) {
            py::dict inner;
            // A source id never seen together with a target value in one row gets an empty inner
            // dict.
            if (static_cast<size_t>(sid) < p.targets.size()) {
                std::vector<std::pair<int, long long>> tc;
                for (int tid : p.targets[sid]) tc.emplace_back(tid, p.count(static_cast<int>(sid), tid));
                std::stable_sort(tc.begin(), tc.end(),
                                 [](const auto &a, const auto &b) { return a.second > b.second; });
                for (const auto &e : tc) add_count(inner, vt::json_label(t.rep[e.first]), e.second);
            }
            py::object key = vt::json_label(s.rep[sid]);
            if (joint.contains(key)) {  // two values of one text: their counts meet
                py::dict earlier = joint[key];
                for (auto kv : inner) add_count(earlier, kv.first, kv.second.cast<long long>());
            } else {
                joint[key] = inner;
            }
        }
        payload["actual_joint_counts"] = joint;
        // row_count is every row of the chunk, including rows where either column is missing.
        payload["row_count"] = py::int_(n_rows);
        return payload;
    }

    // Categories are keyed by their JSON-ready label (dates, decimals by their text).
    static py::dict value_counts(CatReader &r) {
        py::dict out;
        // Ascending by value; values sharing a label have their counts added under one key.
        for (int id : r.ascending()) add_count(out, vt::json_label(r.rep[id]), r.count[id]);
        return out;
    }

    // -- partition totals of the combining pass
    struct TrelvaneTotals {  // per bucket reader: rows per bucket index as read
        std::map<long long, long long> ints;  // from chunks holding ints only
        std::map<double, long long> floats;   // from the other chunks
    };
    struct CatTotals {  // per categorical column
        // category keys (text forms) of the kept categories, in first occurrence
        py::dict key_slot;
        py::list keys;
        std::vector<std::pair<int, int>> chunk_keys;  // (key slot, chunk id) of this chunk
        // present values of the column: merged as the driver merges value counts
        py::dict pid;                 // value -> partition id
        std::vector<py::object> rep;  // partition id -> the latest chunk's value
        // Parallel to rep: total rows, number of the latest chunk holding the label, and the
        // label's place among that chunk's labels in ascending value.
        std::vector<long long> count, last_chunk, rank;
        std::vector<int> chunk_pid;  // chunk id -> partition id
        bool value_counts = false;   // whether a column pair reads them
    };
    struct CatNumTotals {
        int flag = -1;  // "is_integer" of the first chunk holding a kept category
        std::vector<std::vector<std::pair<size_t, long long>>> ranges;  // key slot -> (bucket, rows)
    };
    struct JointTotal {
        // Per (source, target) label pair: total rows, latest chunk holding it, and its place in
        // that chunk's descending-count list of the source's targets.
        long long count = 0, last_chunk = 0, rank = 0;
    };
    struct CatCatTotals {
        std::unordered_map<uint64_t, JointTotal> joint;  // (source pid, target pid)
    };

    std::vector<int> value_order(const CatTotals &t) const;
    py::dict value_counts_of(const CatTotals &t) const;
    py::str trelvane_totals_text(const TrelvaneTotals &t, const std::string &key);

    static void add_count(py::dict &counts, const py::handle &key, long long n) {
        // Adds n to the value already under key, or stores n when the key is new; an existing
        // value must be an int that fits long long.
        PyObject *found = PyDict_GetItemWithError(counts.ptr(), key.ptr());
        if (!found && PyErr_Occurred()) throw py::error_already_set();
        counts[key] = found ? py::int_(py::reinterpret_borrow<py::int_>(found).cast<long long>() + n) : py::int_(n);
    }

    py::object self_;
    // chunk_no_ numbers the folded chunks from 1, so a last_chunk of 0 never matches a real chunk;
    // partition_rows_ sums their rows.
    long long chunk_no_ = 0, partition_rows_ = 0;
    // the chunk's rows as ids: bucket slot and category id per reader (-1: none)
    std::vector<std::vector<int>> bucket_codes_, cat_codes_;
    std::vector<TrelvaneTotals> trelvane_totals_;
    std::vector<CatTotals> cat_totals_;
    std::vector<CatNumTotals> catnum_totals_;
    std::vector<CatCatTotals> catcat_totals_;
    bool prepared_ = false;
    Py_ssize_t ncols_ = 0;
    py::object bucket_columns_, buckets_map_;
    std::vector<BucketReader> buckets_;
    std::vector<CatReader> cats_;
    std::vector<NumReader> nums_;
    std::vector<CatNumPair> catnum_;
    std::vector<CatNumSource> sources_;
    std::vector<CatCatPair> catcat_;
    std::vector<int> trelvane_;              // bucket_columns entry -> reader
    std::vector<std::string> trelvane_key_;  // its JSON key text
    // float_text's memo, keyed by the bits of the double.
    std::unordered_map<uint64_t, std::string> float_texts_;
};

// The id of `key` in `index` (ids count up from 0 in order of arrival); `added`
// when the key is new.
int id_of(py::dict &index, const py::handle &key, bool &added) {
    // Callers set added to false first; a key that is found leaves it unchanged.
    PyObject *found = PyDict_GetItemWithError(index.ptr(), key.ptr());
    if (found) return static_cast<int>(PyLong_AsLong(found));
    if (PyErr_Occurred()) throw py::error_already_set();
    int id = static_cast<int>(PyDict_Size(index.ptr()));
    index[key] = py::int_(id);
    added = true;
    return id;
}

void PartitionPass::fold(long long n_rows) {
    ++chunk_no_;
    partition_rows_ += n_rows;
    if (vt::log_enabled(names->logger, vt::INFO)) vt::log(names->logger, vt::INFO, py::int_(n_rows));

    log_stamp("Numeric Range Constraints: Start, {}.");
    // An all-int chunk adds its counts to ints and any other chunk to floats, so index 3 from one
    // chunk and 3.0 from another stay apart and become two records.
    for (size_t b = 0; b < buckets_.size(); ++b) {
        const BucketReader &r = buckets_[b];
        TrelvaneTotals &t = trelvane_totals_[b];
        for (size_t s = 0; s < r.value.size(); ++s) {
            if (r.all_int)
                t.ints[r.int_value[s]] += r.count[s];
            else
                t.floats[r.value[s]] += r.count[s];
        }
    }
    log_stamp("Numeric Range Constraints: Complete, {}.");

    log_stamp("Categorical-Numeric Range Constraints: Start, {}.");
    // The chunk's kept categories of each source column by key; a key met twice
    // in one chunk keeps its first place and the later category's rows, as a
    // chunk's "ranges" map does.
    for (size_t c = 0; c < cats_.size(); ++c) {
        CatReader &r = cats_[c];
        CatTotals &t = cat_totals_[c];
        t.chunk_keys.clear();
        // Columns without kept categories, or with none of them in this chunk, add no keys.
        if (r.kept.is_none() || r.n_kept == 0) continue;
        for (size_t id = 0; id < r.rep.size(); ++id) {
            if (r.kept_ord[id] < 0) continue;
            // Keyed by the str of the value, as catnum_payload keys its ranges, so slots in
            // key_slot follow first occurrence across all chunks.
            py::str key(r.rep[id]);
            bool added = false;
            int slot = id_of(t.key_slot, key, added);
            if (added) t.keys.append(key);
            auto same = std::find_if(t.chunk_keys.begin(), t.chunk_keys.end(),
                                     [slot](const std::pair<int, int> &k) { return k.first == slot; });
            if (same != t.chunk_keys.end())
                same->second = static_cast<int>(id);
            else
                t.chunk_keys.emplace_back(slot, static_cast<int>(id));
        }
    }
    // With log_missing, each folded chunk logs the missing bucket columns again, as each chunk's
    // write does.
    each_catnum_pair(true, [&](const CatNumSource &, int pair) {
            CatNumPair &p = catnum_[pair];
            CatNumTotals &t = catnum_totals_[pair];
            const CatReader &c = cats_[p.cat];
            if (c.n_kept == 0) return;
            // Fixed by the first chunk that has a kept category and a present numeric value; later
            // chunks cannot change it, matching get_sarvenkos, which takes the first entry
            // carrying the flag.
            if (t.flag < 0 && nums_[p.num].any) t.flag = nums_[p.num].is_integer() ? 1 : 0;
            const CatTotals &ct = cat_totals_[p.cat];
            // Grows to the keys known so far; slots of keys absent from this chunk keep what
            // earlier chunks added.
            if (t.ranges.size() < static_cast<size_t>(py::len(ct.keys))) t.ranges.resize(py::len(ct.keys));
            const BucketReader &b = buckets_[p.bucket];
            std::vector<int> slots = b.sorted_slots();
            for (const auto &key : ct.chunk_keys) {
                auto &acc = t.ranges[key.first];
                int k = c.kept_ord[key.second];
                for (int s : slots) {
                    uint32_t n = p.count(k, s);
                    if (n == 0) continue;
                    // bounds_of also fills p.bounds for this index, which emit reads without a
                    // check.
                    if (!bounds_of(p, b.value[s])) continue;  // no bounds, no range
                    size_t index = static_cast<size_t>(std::trunc(b.value[s]));
                    // Indices stay in first-seen order, as pool keeps the chunks' maps in first
                    // occurrence. Example: chunk 1 giving indices 2 and 5 and chunk 2 giving 1 and
                    // 5 leave [(2, ..), (5, ..), (1, ..)], with both chunks' rows of 5 added.
                    // Slots that truncate to one index also add up here.
                    auto at = std::find_if(acc.begin(), acc.end(),
                                           [index](const std::pair<size_t, long long> &r) { return r.first == index; });
                    if (at != acc.end())
                        at->second += n;
                    else
                        acc.emplace_back(index, n);
                }
            }
    });
    log_stamp("Categorical-Numeric Range Constraints: Complete, {}.");

    log_stamp("Categorical-Categorical Distribution Constraints: Start, {}.");
    // Value counts merge as the driver merges them: the latest chunk's values
    // first (ascending), then the earlier chunks' other values. Values are keyed
    // by their labels, as a chunk's counts are, so values of one label meet.
    for (size_t c = 0; c < cats_.size(); ++c) {
        CatTotals &t = cat_totals_[c];
        if (!t.value_counts) continue;
        CatReader &r = cats_[c];
        const std::vector<int> &order = r.ascending();
        // Maps each chunk id to its partition id; every id gets one, since order lists them all.
        t.chunk_pid.assign(r.rep.size(), -1);
        long long rank = 0;
        for (int id : order) {
            py::object label = vt::json_label(r.rep[id]);
            bool added = false;
            int pid = id_of(t.pid, label, added);
            if (added) {
                t.rep.push_back(label);
                t.count.push_back(0);
                t.last_chunk.push_back(0);
                t.rank.push_back(0);
            }
            // Example: chunk 1 with values b, a ranks a 0 and b 1; chunk 2 with c, a ranks a 0 and
            // c 1 and stamps both with 2, so value_order gives a, c, b, as merging chunk 2's
            // counts before chunk 1's does.
            if (t.last_chunk[pid] != chunk_no_) {  // the label's first value in this chunk
                t.last_chunk[pid] = chunk_no_;
                t.rank[pid] = rank++;
                // rep takes the latest chunk's label object.
                t.rep[pid] = label;
            }
            t.count[pid] += r.count[id];
            t.chunk_pid[id] = pid;
        }
    }
    for (size_t i = 0; i < catcat_.size(); ++i) {
        CatCatPair &p = catcat_[i];
        const CatTotals &st = cat_totals_[p.s], &tt = cat_totals_[p.t];
        // For every source id with targets, the chunk's descending-count list is rebuilt as
        // catcat_payload builds it, and each entry's place in it becomes its rank.
        for (size_t sid = 0; sid < p.targets.size(); ++sid) {
            if (p.targets[sid].empty()) continue;
            std::vector<std::pair<int, long long>> tc;
            for (int tid : p.targets[sid]) tc.emplace_back(tid, p.count(static_cast<int>(sid), tid));
            std::stable_sort(tc.begin(), tc.end(), [](const auto &a, const auto &b) { return a.second > b.second; });
            // Partition ids replace chunk ids in the key, so values of one label from different
            // chunks meet.
            uint64_t spid = static_cast<uint64_t>(st.chunk_pid[sid]) << 32;
            for (size_t rank = 0; rank < tc.size(); ++rank) {
                JointTotal &j = catcat_totals_[i].joint[spid | static_cast<uint32_t>(tt.chunk_pid[tc[rank].first])];
                j.count += tc[rank].second;
                j.last_chunk = chunk_no_;
                j.rank = static_cast<long long>(rank);
            }
        }
    }
    log_stamp("Categorical-Categorical Distribution Constraints: Complete, {}.");
}

std::vector<int> PartitionPass::value_order(const CatTotals &t) const {
    std::vector<int> order(t.rep.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
    std::sort(order.begin(), order.end(), [&t](int a, int b) {
        // Labels of the latest chunk first, then by their rank in the chunk where they last
        // appeared.
        if (t.last_chunk[a] != t.last_chunk[b]) return t.last_chunk[a] > t.last_chunk[b];
        return t.rank[a] < t.rank[b];
    });
    return order;
}

py::dict PartitionPass::value_counts_of(const CatTotals &t) const {
    py::dict out;
    for (int pid : value_order(t)) out[t.rep[pid]] = py::int_(t.count[pid]);
    return out;
}

py::str PartitionPass::trelvane_totals_text(const TrelvaneTotals &t, const std::string &key) {
    // Merges the two sorted maps by numeric value, an int before an equal float. Example: ints {1:
    // 4, 3: 2} and floats {2.5: 1, 3.0: 6} give records 1, 2.5, 3, 3.0 in that order, the floats
    // through float_text.
    std::string out = "[";
    auto record = [&](const std::string &index, long long count) {
        // A size above 1 means a record already follows the opening bracket.
        if (out.size() > 1) out += ',';
        out += '{';
        out += key;
        out += ':';
        out += index;
        out += ",\"counts\":";
        out += std::to_string(count);
        out += '}';
    };
    auto i = t.ints.begin();
    auto f = t.floats.begin();
    while (i != t.ints.end() || f != t.floats.end()) {
        if (f == t.floats.end() || (i != t.ints.end() && static_cast<double>(i->first) <= f->first)) {
            record(std::to_string(i->first), i->second);
            ++i;
        } else {
            record(float_text(f->first), f->second);
            ++f;
        }
    }
    out += ']';
    return py::str(out);
}

py::list PartitionPass::emit() {
    py::list result;
    // A partition without rows emits nothing, unlike chunk(), which writes partials even for zero
    // rows.
    if (chunk_no_ == 0) return result;
    for (size_t i = 0; i < trelvane_.size(); ++i) {
        py::dict partial;
        partial["trelvane"] = trelvane_totals_text(trelvane_totals_[trelvane_[i]], trelvane_key_[i]);
        result.append(partial);
    }
    py::str min_key("min"), max_key("max"), count_key("count");
    // Missing bucket columns were already logged in fold.
    each_catnum_pair(false, [&](const CatNumSource &src, int pair) {
            const CatNumPair &p = catnum_[pair];
            const CatNumTotals &t = catnum_totals_[pair];
            const CatTotals &ct = cat_totals_[p.cat];
            py::dict payload;
            payload["source_column"] = src.name;
            py::dict ranges;
            payload["ranges"] = ranges;
            payload["target_column"] = p.target;
            // Every key met in any chunk appears, its ranges in first-seen index order.
            for (size_t slot = 0; slot < t.ranges.size(); ++slot) {
                py::list maps;
                for (const auto &r : t.ranges[slot]) {
                    py::dict m;
                    // Bounds cached by bounds_of during fold.
                    m[min_key] = p.bounds[r.first].first;
                    m[max_key] = p.bounds[r.first].second;
                    m[count_key] = py::int_(r.second);
                    maps.append(m);
                }
                ranges[ct.keys[slot]] = maps;
            }
            if (t.flag >= 0) payload["is_integer"] = py::bool_(t.flag == 1);
            result.append(py::dict("sarvenko"_a = payload));
    });
    for (size_t i = 0; i < catcat_.size(); ++i) {
        const CatCatPair &p = catcat_[i];
        const CatTotals &st = cat_totals_[p.s], &tt = cat_totals_[p.t];
        py::dict payload;
        payload["source_column"] = p.source;
        payload["target_column"] = p.target;
        payload["src_unique_counts"] = value_counts_of(st);
        payload["trgt_unique_counts"] = value_counts_of(tt);
        // Groups the joint totals by source partition id, taken from the high 32 bits of their
        // keys.
        std::vector<std::vector<std::pair<int, const JointTotal *>>> by_source(st.rep.size());
        for (const auto &kv : catcat_totals_[i].joint)
            by_source[kv.first >> 32].emplace_back(static_cast<int>(kv.first & 0xffffffffu), &kv.second);
        py::dict joint;
        // Sources follow value_order; a source with no joint entries gets an empty inner dict, and
        // targets follow the same latest-chunk-then-rank order.
        for (int spid : value_order(st)) {
            auto &targets = by_source[spid];
            std::sort(targets.begin(), targets.end(), [](const auto &a, const auto &b) {
                if (a.second->last_chunk != b.second->last_chunk) return a.second->last_chunk > b.second->last_chunk;
                return a.second->rank < b.second->rank;
            });
            py::dict inner;
            for (const auto &tj : targets) inner[tt.rep[tj.first]] = py::int_(tj.second->count);
            joint[st.rep[spid]] = inner;
        }
        payload["actual_joint_counts"] = joint;
        // Sums every folded row of the partition.
        payload["row_count"] = py::int_(partition_rows_);
        result.append(py::dict("duvrasko"_a = payload));
    }
    return result;
}

// The partition function of single-pass learning: the learner's partition
// function with the partial results of a partition's chunks added up on the
// executor (in chunk order, as the driver-side merges add them up), so that what
// is collected grows with the partitions and column pairs, not with the chunks.
py::list combined_partition(py::object self, py::object data) {
    // Configuration comes from the wrapped learner, not from the combiner.
    py::object learner = self.attr("learner");
    vt::logf(names->logger, vt::INFO, "We are in partition function");
    vt::logf(names->logger, vt::DEBUG, "Columns: {}", learner.attr("columns"));
    py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(data.ptr()));
    if (!it) throw py::error_already_set();
    PartitionPass pass(learner);
    // Each call folds up to CHUNK_SIZE rows; the loop ends once a call finds no row left.
    while (pass.fold_next(it.ptr(), CHUNK_SIZE)) {
    }
    return pass.emit();
}

py::list partition(py::object self, py::object data) {
    vt::logf(names->logger, vt::INFO, "We are in partition function");
    py::object ichunked = py::module_::import("more_itertools").attr("ichunked");
    // ichunked gives lazy chunks of CHUNK_SIZE rows; chunk() consumes each one fully before the
    // next is taken.
    py::object chunks = ichunked(data, CHUNK_SIZE);
    py::list result;
    vt::logf(names->logger, vt::DEBUG, "Columns: {}", self.attr("columns"));
    PartitionPass pass(self);
    // One set of partials per chunk, appended in chunk order.
    for (py::handle chunk : chunks) pass.chunk(chunk, result);
    return result;
}

// ---------------------------------------------------------------- driver-side merges

// Sets columns, then id from the constraint's name and columns.
void set_columns_and_id(const py::object &ctr, py::list columns) {
    // columns is set first because the id is derived from the constraint's own name and columns.
    ctr.attr("columns") = columns;
    ctr.attr("id") = names->get_constraint_id("constraint_name"_a = ctr.attr("name"),
                                              "columns"_a = ctr.attr("columns"));
}

// A learned two-column constraint of class `cls` whose content holds the two
// names followed by `key` = `value`.
py::object two_column_constraint(const py::object &cls, const py::object &source, const py::object &target,
                                 const char *key, const py::object &value) {
    // A fresh instance whose content mapping is then filled in place.
    py::object ctr = cls();
    ctr.attr("source_column") = source;
    ctr.attr("target_column") = target;
    set_columns_and_id(ctr, py::list(py::make_tuple(source, target)));
    py::object content = ctr.attr("content");
    content["source_column"] = source;
    content["target_column"] = target;
    content[key] = value;
    ctr.attr("constraint_learned") = true;
    return ctr;
}

// The entries of `result` under `kind` that are present and not empty.
std::vector<py::object> select(const py::handle &result, const char *kind) {
    std::vector<py::object> out;
    py::str key(kind);
    for (py::handle partial : result) {
        // Read with get, so partials of other kinds give None and drop out; falsy entries such as
        // empty dicts or empty strings drop out too, while a "[]" text is kept.
        py::object entry = partial.attr("get")(key);
        if (vt::truthy(entry)) out.push_back(entry);
    }
    return out;
}

py::list get_vistarel(py::object /*self*/, py::object categorical_columns) {
    log_stamp("Adding categorical distribution constraints: Start, {}.");
    py::list out;
    // One constraint per column, its frequency distribution built by vt::frequency_distribution
    // from the column's value_counts and get_processed_key.
    for (py::handle column : categorical_columns) {
        py::object name = column.attr("name");
        vt::logf(names->logger, vt::INFO, "Processing constraint for column: {}", name);
        py::object ctr = names->cat_distribution_cls();
        set_columns_and_id(ctr, py::list(py::make_tuple(name)));
        ctr.attr("content")["frequency_distribution"] =
            vt::frequency_distribution(column.attr("value_counts"), names->get_processed_key);
        ctr.attr("constraint_learned") = true;
        out.append(ctr);
    }
    log_stamp("Adding categorical distribution constraints: Complete, {}.");
    return out;
}

py::list get_trelvanes(py::object /*self*/, py::object result, py::object buckets) {
    log_stamp("Processing results for numeric range constraints: Start, {}.");
    py::str counts_key("counts");
    py::dict totals;  // bucket column name -> {bucket index: rows}
    for (const py::object &text : select(result, "trelvane")) {
        for (py::handle record : names->json_loads(text)) {
            py::object column;
            // The bucket column is the first key of a record other than "counts"; a record without
            // one raises KeyError.
            for (py::handle key : record) {
                if (!key.equal(counts_key)) {
                    column = py::reinterpret_borrow<py::object>(key);
                    break;
                }
            }
            if (column.ptr() == nullptr) vt::raise(PyExc_KeyError, vt::format("no bucket column in record {}", vt::short_repr(record)));
            // Making the index a Python int lets 3 and 3.0 from int and float chunks meet, and
            // truncates a fractional 2.5 to 2.
            py::int_ index(py::object(item(record, column)));
            py::object count = item(record, counts_key);
            if (!totals.contains(column)) totals[column] = py::dict();
            py::dict by_index = totals[column];
            if (by_index.contains(index)) {
                by_index[index] = py::object(by_index[index]) + count;
            } else {
                by_index[index] = count;
            }
        }
    }

    std::vector<std::pair<py::object, py::dict>> maps;
    // For each numeric column c of buckets the totals of "c_buckets" are looked up; columns
    // without counts give no constraint.
    for (auto kv : py::reinterpret_borrow<py::dict>(py::dict(buckets.attr("items")()))) {
        py::object column = py::reinterpret_borrow<py::object>(kv.first);
        py::object pairs = py::reinterpret_borrow<py::object>(kv.second);
        py::str bucket_column = vt::format("{}_buckets", column);
        if (!totals.contains(bucket_column)) continue;
        Py_ssize_t n_pairs = py::len(pairs);
        std::vector<std::pair<long long, py::object>> counted;
        for (auto e : py::reinterpret_borrow<py::dict>(totals[bucket_column])) {
            int overflow = 0;
            long long i = PyLong_AsLongLongAndOverflow(e.first.ptr(), &overflow);
            // Example: with 4 pairs, index 4 or -1 is dropped.
            if (overflow || i < 0 || i >= n_pairs) continue;  // an index without bounds counts nowhere
            counted.emplace_back(i, py::reinterpret_borrow<py::object>(e.second));
        }
        if (counted.empty()) continue;  // no counted bucket: no range to constrain
        std::sort(counted.begin(), counted.end(),
                  [](const auto &a, const auto &b) { return a.first < b.first; });
        py::dict ranges;
        // Ranges are keyed by each bucket's lower bound in ascending index and valued by the
        // summed counts.
        for (const auto &c : counted) ranges[pairs[py::int_(c.first)][py::int_(0)]] = c.second;
        maps.emplace_back(column, ranges);
    }

    py::list out;
    for (auto &m : maps) {
        vt::logf(names->logger, vt::INFO, "Processing constraint for column: {}", m.first);
        py::object ctr = names->numeric_range_cls();
        set_columns_and_id(ctr, py::list(py::make_tuple(m.first)));
        ctr.attr("content")["ranges"] = m.second;
        ctr.attr("constraint_learned") = true;
        out.append(ctr);
    }
    log_stamp("Processing results for numeric range constraints: Complete, {}.");
    return out;
}

// -- categorical-numeric ranges

py::dict range_map(const py::object &min, const py::object &max, const py::object &count) {
    py::dict m;
    m["min"] = min;
    m["max"] = max;
    m["count"] = count;
    return m;
}

// Sorts the Range maps by "min", joins those that are close (gap at most buffer x
// span, rounded up when is_integer) and drops the ones holding at most 0.005 of
// all rows; new maps.
py::list merge(const std::vector<py::object> &y, bool is_integer, const py::handle &buffer) {
    py::list out;
    if (y.empty()) return out;
    std::vector<vt::Interval> in;
    in.reserve(y.size());
    py::str min_key("min"), max_key("max"), count_key("count");
    // Every map must hold min, max and count; a missing key raises at item.
    for (const py::object &r : y) in.push_back({item(r, min_key), item(r, max_key), item(r, count_key)});
    for (const auto &r : vt::merge_intervals(in, buffer, is_integer, true)) out.append(range_map(r.min, r.max, r.count));
    return out;
}

// One Range map per distinct (min, max), in first occurrence, counts added.
std::vector<py::object> pool(const std::vector<py::object> &ranges) {
    std::vector<py::object> pooled;
    std::vector<py::object> counts;
    py::dict index;  // (min, max) -> position
    py::str min_key("min"), max_key("max"), count_key("count");
    for (const py::object &r : ranges) {
        py::object min = item(r, min_key), max = item(r, max_key), count = item(r, count_key);
        // Maps are pooled by Python equality of the (min, max) tuple, and their counts added with
        // Python's +.
        py::tuple key = py::make_tuple(min, max);
        PyObject *at = PyDict_GetItemWithError(index.ptr(), key.ptr());
        if (at) {
            size_t i = PyLong_AsSize_t(at);
            counts[i] = counts[i] + count;
            continue;
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        index[key] = py::int_(pooled.size());
        pooled.push_back(key);
        counts.push_back(count);
    }
    for (size_t i = 0; i < pooled.size(); ++i) {
        py::tuple key = py::reinterpret_borrow<py::tuple>(pooled[i]);
        pooled[i] = range_map(key[0], key[1], counts[i]);
    }
    return pooled;
}

struct CatNumRecord {
    py::object source, target, flag;  // flag: null until an entry carries "is_integer"
    py::list keys;
    std::vector<std::vector<py::object>> ranges;
    py::dict position;  // category key -> index
};

// Entries are grouped by (source, target) and categories within a pair by first occurrence; a
// category's Range maps from all entries are concatenated, then pooled and merged. Example: two
// chunks each giving category "x" the map min 0, max 10, with counts 3 and 4, pool into one map of
// count 7 before merging.
py::list get_sarvenkos(py::object /*self*/, py::object result) {
    log_stamp("Processing results for categorical-numeric range constraints: Start, {}.");
    std::vector<CatNumRecord> records;
    py::dict by_pair;
    py::str is_integer_key("is_integer");
    for (const py::object &entry : select(result, "sarvenko")) {
        py::object source = item(entry, py::str("source_column"));
        py::object target = item(entry, py::str("target_column"));
        py::object ranges = item(entry, py::str("ranges"));
        py::tuple pair = py::make_tuple(source, target);
        if (!by_pair.contains(pair)) {
            by_pair[pair] = py::int_(records.size());
            records.emplace_back();
            records.back().source = source;
            records.back().target = target;
        }
        CatNumRecord &rec = records[by_pair[pair].cast<size_t>()];
        // Only chunks that saw a target value carry the flag (Spark's typed rows
        // give them all the same one), so chunks without values do not decide it.
        if (rec.flag.ptr() == nullptr && entry.contains(is_integer_key)) rec.flag = item(entry, is_integer_key);
        for (py::handle kv : ranges.attr("items")()) {
            py::object key = kv[py::int_(0)];
            py::object maps = kv[py::int_(1)];
            if (!rec.position.contains(key)) {
                rec.position[key] = py::int_(rec.ranges.size());
                rec.keys.append(key);
                rec.ranges.emplace_back();
            }
            auto &list = rec.ranges[rec.position[key].cast<size_t>()];
            for (py::handle m : maps) list.push_back(py::reinterpret_borrow<py::object>(m));
        }
    }

    py::float_ buffer(RANGE_BUFFER);
    std::vector<py::dict> merged;
    for (auto &rec : records) {
        // Without any entry carrying the flag, the ranges merge as non-integer.
        bool is_integer = rec.flag.ptr() != nullptr && vt::truthy(rec.flag);
        py::dict ranges;
        for (size_t i = 0; i < rec.ranges.size(); ++i) ranges[rec.keys[i]] = merge(pool(rec.ranges[i]), is_integer, buffer);
        merged.push_back(ranges);
    }

    py::list out;
    for (size_t i = 0; i < records.size(); ++i) {
        const CatNumRecord &rec = records[i];
        vt::logf(names->logger, vt::INFO, "Processing constraint for columns: {}, {}", rec.source, rec.target);
        out.append(two_column_constraint(names->cat_num_range_cls, rec.source, rec.target, "ranges", merged[i]));
    }
    log_stamp("Processing results for categorical-numeric range constraints: Complete, {}.");
    return out;
}

// -- categorical-categorical distributions

py::dict merge_unique_counts(const py::handle &a_unique_counts, const py::handle &b_unique_counts) {
    // Union of two count maps with counts added: a's keys first in a's order, then b's new keys.
    // Example: a {x: 2, y: 1} and b {y: 3, z: 4} give {x: 2, y: 4, z: 4}. get_duvraskos passes the
    // newest entry as a, so the latest chunk's keys come first.
    py::dict a = expect_dict(a_unique_counts, "Value counts"), b = expect_dict(b_unique_counts, "Value counts");
    py::dict out;
    for (auto kv : a) {
        PyObject *other = PyDict_GetItemWithError(b.ptr(), kv.first.ptr());
        if (!other && PyErr_Occurred()) throw py::error_already_set();
        out[kv.first] = other ? py::reinterpret_borrow<py::object>(kv.second) + py::handle(other) : kv.second;
    }
    for (auto kv : b)
        if (!a.contains(kv.first)) out[kv.first] = kv.second;
    return out;
}

py::dict merge_actual_counts(const py::handle &a_actual_counts, const py::handle &b_actual_counts) {
    py::dict a = expect_dict(a_actual_counts, "Joint counts"), b = expect_dict(b_actual_counts, "Joint counts");
    py::dict out;
    for (auto kv : a) {
        PyObject *other = PyDict_GetItemWithError(b.ptr(), kv.first.ptr());
        if (!other && PyErr_Occurred()) throw py::error_already_set();
        // Inner maps go through merge_unique_counts even when only one side has them, which copies
        // them and checks that they are dicts.
        out[kv.first] = other ? merge_unique_counts(kv.second, other) : merge_unique_counts(kv.second, py::dict());
    }
    for (auto kv : b)
        if (!a.contains(kv.first)) out[kv.first] = merge_unique_counts(kv.second, py::dict());
    return out;
}

py::dict get_support(const py::handle &category_counts, const py::handle &totals_rows) {
    py::dict out;
    for (auto kv : expect_dict(category_counts, "Value counts")) {
        // True division, so integer counts become fractions of the rows; a zero row total makes
        // Python raise ZeroDivisionError.
        PyObject *q = PyNumber_TrueDivide(kv.second.ptr(), totals_rows.ptr());
        if (!q) throw py::error_already_set();
        out[kv.first] = py::reinterpret_steal<py::object>(q);
    }
    return out;
}

py::dict get_lift(const py::dict &src_col_support, const py::dict &trgt_col_support) {
    py::dict out;
    // Every source value is crossed with every target value, whether or not they were observed
    // together.
    for (auto s : src_col_support) {
        py::dict inner;
        for (auto t : trgt_col_support) inner[t.first] = py::reinterpret_borrow<py::object>(s.second) * t.second;
        out[s.first] = inner;
    }
    return out;
}

py::dict get_expected_joint_counts(const py::handle &src_unique_counts, const py::handle &trgt_unique_counts,
                                   const py::handle &total_rows) {
    // Expected count = int(source support x target support x 0.1 x rows), truncated toward zero.
    // Example: 1,000 rows, source count 500 and target count 400 give 0.5 x 0.4 = 0.2, then 0.02
    // and 20.
    py::dict lift = get_lift(get_support(src_unique_counts, total_rows), get_support(trgt_unique_counts, total_rows));
    py::float_ proportion(CATEGORY_PROPORTION_THRESHOLD);
    py::dict out;
    for (auto s : lift) {
        py::dict inner;
        for (auto t : py::reinterpret_borrow<py::dict>(s.second))
            inner[t.first] = py::int_((py::reinterpret_borrow<py::object>(t.second) * proportion) * total_rows);
        out[s.first] = inner;
    }
    return out;
}

struct CatCatState {
    py::object source, target, src, trgt, actual, rows;
};

py::list get_duvraskos(py::object /*self*/, py::object result) {
    log_stamp("Processing results for categorical-categorical distribution constraints: Start, {}.");
    std::vector<CatCatState> states;
    py::dict by_pair;
    for (const py::object &e : select(result, "duvrasko")) {
        py::object source = item(e, py::str("source_column")), target = item(e, py::str("target_column"));
        py::object src = item(e, py::str("src_unique_counts")), trgt = item(e, py::str("trgt_unique_counts"));
        py::object actual = item(e, py::str("actual_joint_counts")), rows = item(e, py::str("row_count"));
        py::tuple pair = py::make_tuple(source, target);
        if (!by_pair.contains(pair)) {
            by_pair[pair] = py::int_(states.size());
            // The first entry of a pair is stored as it came; later entries are merged with the
            // newest one first, which fold's value order mirrors.
            states.push_back({source, target, src, trgt, actual, rows});
            continue;
        }
        CatCatState &st = states[by_pair[pair].cast<size_t>()];
        st.src = merge_unique_counts(src, st.src);
        st.trgt = merge_unique_counts(trgt, st.trgt);
        st.actual = merge_actual_counts(actual, st.actual);
        // Row counts add with Python's +.
        st.rows = rows + st.rows;
    }

    py::object sorted = py::module_::import("builtins").attr("sorted");
    py::int_ lower(LOWER_THRESHOLD), zero(0);
    std::vector<py::list> rare(states.size());
    for (size_t i = 0; i < states.size(); ++i) {
        CatCatState &st = states[i];
        py::dict expected = get_expected_joint_counts(st.src, st.trgt, st.rows);
        // upper = int(0.02 x rows): 1,000 rows give 20.
        py::object upper = py::int_(py::float_(UPPER_THRESHOLD_FACTOR) * st.rows);
        for (py::handle s : st.actual) {
            py::object observed = item(st.actual, s);
            py::list targets;
            for (auto t : py::reinterpret_borrow<py::dict>(item(expected, s))) {
                py::object e = py::reinterpret_borrow<py::object>(t.second);
                py::object seen = observed.attr("get")(t.first, zero);
                // A target value is rare for a source value when its expected count lies strictly
                // between 2 and upper and fewer rows were observed, an unobserved combination
                // counting 0. Example: with upper 20, expected 12 and observed 5 is rare, while
                // expected 20 never is.
                if (e > lower && e < upper && seen < e) targets.append(t.first);
            }
            if (py::len(targets) == 0) continue;
            py::dict combination;
            combination["source_value"] = s;
            // Target values are ordered by Python's sorted, which needs them comparable with each
            // other.
            combination["target_values"] = sorted(targets);
            rare[i].append(combination);
        }
    }

    py::list out;
    for (size_t i = 0; i < states.size(); ++i) {
        // Pairs without rare combinations give no constraint.
        if (py::len(rare[i]) == 0) continue;
        const CatCatState &st = states[i];
        vt::logf(names->logger, vt::INFO, "Processing constraint for columns: {}, {}", st.source, st.target);
        out.append(two_column_constraint(names->cat_cat_cls, st.source, st.target, "rare_combinations", rare[i]));
    }
    log_stamp("Processing results for categorical-categorical distribution constraints: Complete, {}.");
    return out;
}

}  // namespace

PYBIND11_MODULE(morvane, m) {
    // Created here and kept for the life of the interpreter; every later call reads these resolved
    // objects.
    names = new Names();
    names->logger = vt::get_logger(m.attr("__name__").cast<std::string>());
    names->isna = vt::import_attr("pandas", "isna");
    names->ujson_dumps = vt::import_attr("pandas._libs.json", "ujson_dumps");
    names->json_loads = vt::import_attr("json", "loads");
    names->numbers_integral = vt::import_attr("numbers", "Integral");
    const char *utils = "velk_tarpo_utils.drift.batch.util.constraint_utils";
    names->get_primitive_value = vt::import_attr(utils, "get_primitive_value");
    names->get_constraint_id = vt::import_attr(utils, "get_constraint_id");
    names->get_processed_key = vt::import_attr(utils, "get_processed_key");
    const char *kinds = "velk_tarpo_utils.drift.batch.constraints.";
    auto kind = [kinds](const char *module, const char *cls) {
        return vt::import_attr((std::string(kinds) + module).c_str(), cls);
    };
    names->range_cls = kind("halvrin", "Range");
    names->numeric_range_cls = kind("trelvane", "NumericRangeConstraint");
    names->cat_distribution_cls = kind("vistarel", "CategoricalDistributionConstraint");
    names->cat_num_range_cls = kind("sarvenko", "CategoricalNumericRangeConstraint");
    names->cat_cat_cls = kind("duvrasko", "CatCatDistributionConstraint");
    m.attr("logger") = names->logger;

    vt::ClassBuilder learner(m, "UnifiedConstraintLearner");
    learner.def_init(
        [](py::object self, py::object columns, py::object bucket_columns, py::object buckets,
           py::object categorical_columns, py::object categorical_categories, py::object numerical_range_columns,
           py::object catcat_distribution_columns) {
            // The initialiser only stores the arguments as attributes; prepare reads them under
            // these attribute names when a partition's first chunk arrives.
            self.attr("columns") = columns;
            self.attr("bucket_columns") = bucket_columns;
            self.attr("buckets") = buckets;
            self.attr("cat_columns") = categorical_columns;
            self.attr("categorical_categories") = categorical_categories;
            self.attr("num_range_columns") = numerical_range_columns;
            self.attr("catcat_distribution_columns") = catcat_distribution_columns;
        },
        "self"_a, "columns"_a, "bucket_columns"_a, "buckets"_a, "categorical_columns"_a,
        "categorical_categories"_a, "numerical_range_columns"_a, "catcat_distribution_columns"_a);
    // Calling a learner runs partition, giving partials per chunk; the get_ methods turn the
    // collected partials into constraints on the driver.
    learner.def("__call__", &partition, "self"_a, "data"_a);
    learner.def("get_vistarel", &get_vistarel, "self"_a, "categorical_columns"_a);
    learner.def("get_trelvanes", &get_trelvanes, "self"_a, "result"_a, "buckets"_a);
    learner.def("get_sarvenkos", &get_sarvenkos, "self"_a, "result"_a);
    learner.def("get_duvraskos", &get_duvraskos, "self"_a, "result"_a);
    learner.finish();

    vt::ClassBuilder combiner(m, "PartitionCombiner");
    // The combiner holds a learner, and its __call__ runs combined_partition, giving one set of
    // partials per partition.
    combiner.def_init([](py::object self, py::object learner) { self.attr("learner") = learner; }, "self"_a,
                      "learner"_a);
    combiner.def("__call__", &combined_partition, "self"_a, "data"_a);
    combiner.finish();
}
