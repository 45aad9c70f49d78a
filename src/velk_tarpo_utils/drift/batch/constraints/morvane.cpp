// UnifiedConstraintLearner: the partition function that reduces every chunk of a
// partition of the bucketed training data to partial results in one native pass
// over the row tuples, and the driver-side merges that turn the collected partial
// results into batch constraints.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vt/classes.hpp"
#include "vt/intervals.hpp"
#include "vt/pyutil.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace {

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
Names *names = nullptr;

// ---------------------------------------------------------------- helpers

[[noreturn]] void raise(PyObject *type, const py::handle &value) {
    PyErr_SetObject(type, value.ptr());
    throw py::error_already_set();
}

[[noreturn]] void raise_type_error(const py::str &message) { raise(PyExc_TypeError, message); }

// Logs fmt with the current local time (isoformat) when INFO is enabled.
void log_stamp(const char *fmt) {
    if (!vt::log_enabled(names->logger, vt::INFO)) return;
    vt::log(names->logger, vt::INFO, vt::format(fmt, vt::iso_now()));
}

// Values pandas treats as missing besides None and float NaN (pd.NA, NaT, Decimal NaN ...).
bool isna_other(PyObject *v) {
    py::object r = names->isna(py::handle(v));
    return r.ptr() == Py_True;
}

bool is_missing(PyObject *v) {
    if (v == Py_None) return true;
    if (PyFloat_CheckExact(v)) return std::isnan(PyFloat_AS_DOUBLE(v));
    if (PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyBool_Check(v)) return false;
    if (PyFloat_Check(v)) return std::isnan(PyFloat_AS_DOUBLE(v));
    return isna_other(v);
}

py::object item(const py::handle &map, const py::handle &key) { return map[key]; }

py::dict expect_dict(const py::handle &obj, const char *what) {
    if (!PyDict_Check(obj.ptr()))
        raise_type_error(vt::format("{} must be a dict, got {}", what, py::type::of(obj).attr("__name__")));
    return py::reinterpret_borrow<py::dict>(obj);
}

// Position of every name of `columns` (the first one when a name repeats).
py::dict column_positions(const py::handle &columns) {
    py::dict pos;
    Py_ssize_t i = 0;
    for (py::handle name : columns) {
        if (!pos.contains(name)) pos[name] = py::int_(i);
        ++i;
    }
    return pos;
}

Py_ssize_t position_of(const py::dict &positions, const py::handle &name) {
    PyObject *p = PyDict_GetItemWithError(positions.ptr(), name.ptr());
    if (!p) {
        if (PyErr_Occurred()) throw py::error_already_set();
        raise(PyExc_KeyError, name);
    }
    return PyLong_AsSsize_t(p);
}

// ---------------------------------------------------------------- partition pass

// One bucket column: the bucket index of every row, grouped by value per chunk.
struct BucketReader {
    py::object name;
    Py_ssize_t pos = 0;
    static constexpr int kDense = 1024;
    std::vector<int> dense = std::vector<int>(kDense, -1);  // whole index -> slot
    std::unordered_map<double, int> sparse;                  // other indices -> slot
    std::vector<double> value;                               // slot -> index
    std::vector<long long> int_value;                        // slot -> index, when read from an int
    std::vector<long long> count;                            // slot -> rows
    bool all_int = true;  // every row holds an int: pandas keeps the column int64
    int cur = -1;         // slot of the current row, -1 without index

    void reset() {
        for (double v : value)
            if (v >= 0 && v < kDense) dense[static_cast<int>(v)] = -1;
        sparse.clear();
        value.clear();
        int_value.clear();
        count.clear();
        all_int = true;
    }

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
            py::object i = py::reinterpret_steal<py::object>(PyNumber_Index(v));
            if (!i) throw py::error_already_set();
            int overflow = 0;
            iv = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
            if (overflow)
                raise(PyExc_ValueError, vt::format("Bucket column {} holds {!r}, which is no bucket index", name,
                                                   py::handle(v)));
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
            raise_type_error(vt::format("Bucket column {} holds {!r}, which is no bucket index", name,
                                        py::handle(v)));
        }
        cur = slot_of(d, iv);
        ++count[cur];
    }

    // Slots in ascending index.
    std::vector<int> sorted_slots() const {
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
        if (is_missing(v)) {
            cur = -1;
            return;
        }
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

    // Ids in ascending value (Python's < on the values).
    const std::vector<int> &ascending() {
        if (sorted) return order;
        order.resize(rep.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
        std::stable_sort(order.begin(), order.end(), [this](int a, int b) {
            int r = PyObject_RichCompareBool(rep[a].ptr(), rep[b].ptr(), Py_LT);
            if (r < 0) throw py::error_already_set();
            return r == 1;
        });
        sorted = true;
        return order;
    }
};

// Whether every present value of a numeric column in the chunk is an integer.
struct NumReader {
    Py_ssize_t pos = 0;
    bool any = false, all_int = true;

    void reset() {
        any = false;
        all_int = true;
    }

    void read(PyObject *v) {
        if (!all_int || v == Py_None) return;
        if (PyLong_CheckExact(v)) {
            any = true;
        } else if (PyFloat_Check(v)) {
            if (!std::isnan(PyFloat_AS_DOUBLE(v))) all_int = false;
        } else if (PyBool_Check(v)) {
            all_int = false;
        } else {
            int r = PyObject_IsInstance(v, names->numbers_integral.ptr());
            if (r < 0) throw py::error_already_set();
            if (r) {
                any = true;
            } else if (!isna_other(v)) {
                all_int = false;
            }
        }
    }

    // A chunk without any present value gives false, as an all-missing column is no int column.
    bool is_integer() const { return any && all_int; }
};

// Kept categories of one categorical column against one bucketed numeric column.
struct CatNumPair {
    int cat = 0, bucket = 0, num = 0;
    py::object target;  // the numeric column's name
    py::object pairs;   // buckets[target], looked up when a range needs it
    std::vector<std::pair<py::object, py::object>> bounds;  // index -> (min, max) of its Range map
    std::vector<char> bounds_known;
    std::vector<std::vector<long long>> counts;  // kept rank -> bucket slot -> rows

    void reset() { counts.clear(); }
};

struct CatNumEntry {  // one numeric column description for one categorical column
    int pair = -1;       // into the pairs, or -1 when its bucket column is not listed
    py::object missing;  // the bucket column name that is not listed
};

struct CatNumSource {
    py::object name;
    int cat = -1;
    std::vector<CatNumEntry> entries;
};

struct CatCatPair {
    py::object source, target;
    int s = 0, t = 0;
    std::unordered_map<uint64_t, long long> joint;
    std::vector<std::vector<int>> targets;  // source id -> target ids in first occurrence

    void reset() {
        joint.clear();
        targets.clear();
    }

    void read(int sid, int tid) {
        if (sid < 0 || tid < 0) return;
        uint64_t key = (static_cast<uint64_t>(sid) << 32) | static_cast<uint32_t>(tid);
        auto ins = joint.try_emplace(key, 0);
        if (ins.second) {
            if (targets.size() <= static_cast<size_t>(sid)) targets.resize(sid + 1);
            targets[sid].push_back(tid);
        }
        ++ins.first->second;
    }
};

class PartitionPass {
public:
    explicit PartitionPass(py::handle self) : self_(py::reinterpret_borrow<py::object>(self)) {}

    void chunk(py::handle rows, py::list &result) {
        if (!prepared_) prepare();
        for (auto &r : buckets_) r.reset();
        for (auto &r : cats_) r.reset();
        for (auto &r : nums_) r.reset();
        for (auto &p : catnum_) p.reset();
        for (auto &p : catcat_) p.reset();

        long long n_rows = 0;
        py::iterator it = py::reinterpret_borrow<py::object>(rows).attr("__iter__")();
        while (true) {
            PyObject *row = PyIter_Next(it.ptr());
            if (!row) {
                if (PyErr_Occurred()) throw py::error_already_set();
                break;
            }
            py::object holder = py::reinterpret_steal<py::object>(row);
            read_row(row);
            ++n_rows;
        }
        write(n_rows, result);
    }

private:
    void prepare() {
        py::object columns = self_.attr("columns");
        py::dict positions = column_positions(columns);
        ncols_ = static_cast<Py_ssize_t>(py::len(columns));

        bucket_columns_ = self_.attr("bucket_columns");
        buckets_map_ = self_.attr("buckets");
        py::dict bucket_index;  // bucket column name -> reader
        for (py::handle b : bucket_columns_) {
            if (!bucket_index.contains(b)) {
                BucketReader r;
                r.name = py::reinterpret_borrow<py::object>(b);
                r.pos = position_of(positions, b);
                bucket_index[b] = py::int_(buckets_.size());
                buckets_.push_back(std::move(r));
            }
            trelvane_.push_back(bucket_index[b].cast<int>());
            trelvane_key_.push_back(json_text(b));
        }

        py::dict cat_index;  // categorical column name -> reader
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
                if (vt::truthy(kept)) {
                    src.cat = cat_reader(c);
                    CatReader &r = cats_[src.cat];
                    if (r.kept.is_none()) {
                        py::dict k;
                        for (py::handle v : kept) k[v] = py::bool_(true);
                        r.kept = k;
                    }
                    for (const py::object &n : num_names) {
                        CatNumEntry e;
                        py::str b = vt::format("{}_buckets", n);
                        if (!bucket_index.contains(b)) {
                            e.missing = b;
                        } else {
                            CatNumPair p;
                            p.cat = src.cat;
                            p.bucket = bucket_index[b].cast<int>();
                            p.target = n;
                            if (!num_index.contains(n)) {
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
            py::tuple members(py::reinterpret_borrow<py::object>(pair));
            if (members.size() != 2)
                raise(PyExc_ValueError,
                      vt::format("A column pair must have two members, got {!r}", py::handle(pair)));
            CatCatPair p;
            p.source = members[0];
            p.target = members[1];
            p.s = cat_reader(p.source);
            p.t = cat_reader(p.target);
            catcat_.push_back(std::move(p));
        }
        prepared_ = true;
    }

    py::str json_text(const py::handle &v) {
        return names->ujson_dumps(v, "ensure_ascii"_a = true, "double_precision"_a = 10);
    }

    void read_row(PyObject *row) {
        PyObject **items;
        Py_ssize_t n;
        py::object fast;
        if (PyTuple_Check(row)) {
            items = &PyTuple_GET_ITEM(row, 0);
            n = PyTuple_GET_SIZE(row);
        } else if (PyList_Check(row)) {
            items = PySequence_Fast_ITEMS(row);
            n = PyList_GET_SIZE(row);
        } else {
            fast = py::reinterpret_steal<py::object>(PySequence_Fast(row, "A row must be a sequence"));
            if (!fast) throw py::error_already_set();
            items = PySequence_Fast_ITEMS(fast.ptr());
            n = PySequence_Fast_GET_SIZE(fast.ptr());
        }
        if (n != ncols_)
            raise(PyExc_ValueError, vt::format("A row holds {} values for {} columns", n, ncols_));

        for (auto &r : buckets_) r.read(items[r.pos]);
        for (auto &r : nums_) r.read(items[r.pos]);
        for (auto &r : cats_) r.read(items[r.pos]);
        for (auto &p : catnum_) {
            const CatReader &c = cats_[p.cat];
            if (c.cur < 0) continue;
            int k = c.kept_ord[c.cur];
            int slot = buckets_[p.bucket].cur;
            if (k < 0 || slot < 0) continue;
            if (p.counts.size() <= static_cast<size_t>(k)) p.counts.resize(k + 1);
            auto &row_counts = p.counts[k];
            if (row_counts.size() <= static_cast<size_t>(slot)) row_counts.resize(slot + 1, 0);
            ++row_counts[slot];
        }
        for (auto &p : catcat_) p.read(cats_[p.s].cur, cats_[p.t].cur);
    }

    void write(long long n_rows, py::list &result) {
        if (vt::log_enabled(names->logger, vt::INFO)) vt::log(names->logger, vt::INFO, py::int_(n_rows));

        log_stamp("Numeric Range Constraints: Start, {}.");
        for (size_t i = 0; i < trelvane_.size(); ++i) {
            py::dict partial;
            partial["trelvane"] = trelvane_text(buckets_[trelvane_[i]], trelvane_key_[i]);
            result.append(partial);
        }
        log_stamp("Numeric Range Constraints: Complete, {}.");

        log_stamp("Categorical-Numeric Range Constraints: Start, {}.");
        for (auto &src : sources_) {
            if (src.cat < 0) continue;
            for (auto &e : src.entries) {
                if (e.pair < 0) {
                    vt::logf(names->logger, vt::DEBUG, "{} not found in {}", e.missing, bucket_columns_);
                    continue;
                }
                result.append(py::dict("sarvenko"_a = catnum_payload(src, catnum_[e.pair])));
            }
        }
        log_stamp("Categorical-Numeric Range Constraints: Complete, {}.");

        log_stamp("Categorical-Categorical Distribution Constraints: Start, {}.");
        for (auto &p : catcat_) result.append(py::dict("duvrasko"_a = catcat_payload(p, n_rows)));
        log_stamp("Categorical-Categorical Distribution Constraints: Complete, {}.");
    }

    // The records export of the group-by count of one bucket column.
    py::str trelvane_text(const BucketReader &r, const std::string &key) {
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
        payload["ranges"] = ranges;
        payload["target_column"] = p.target;
        if (c.n_kept == 0) return payload;

        std::vector<int> slots = b.sorted_slots();
        for (size_t id = 0; id < c.rep.size(); ++id) {
            int k = c.kept_ord[id];
            if (k < 0) continue;
            py::list maps;
            if (static_cast<size_t>(k) < p.counts.size()) {
                const auto &counts = p.counts[k];
                for (int s : slots) {
                    if (static_cast<size_t>(s) >= counts.size() || counts[s] == 0) continue;
                    const std::pair<py::object, py::object> *bnd = bounds_of(p, b.value[s]);
                    if (!bnd) continue;  // index one past the last bucket: no bounds, no range
                    py::dict m;
                    m["min"] = bnd->first;
                    m["max"] = bnd->second;
                    m["count"] = py::int_(counts[s]);
                    maps.append(m);
                }
            }
            ranges[py::str(c.rep[id])] = maps;
        }
        payload["is_integer"] = py::bool_(nums_[p.num].is_integer());
        return payload;
    }

    // Bounds of the bucket at index trunc(v) of buckets[target], or null without a pair.
    const std::pair<py::object, py::object> *bounds_of(CatNumPair &p, double v) {
        if (!p.pairs) {
            p.pairs = item(buckets_map_, p.target);
            Py_ssize_t n = py::len(p.pairs);
            p.bounds.resize(n);
            p.bounds_known.assign(n, 0);
        }
        double t = std::trunc(v);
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
        for (int sid : s.ascending()) {
            py::dict inner;
            if (static_cast<size_t>(sid) < p.targets.size()) {
                std::vector<std::pair<int, long long>> tc;
                uint64_t high = static_cast<uint64_t>(sid) << 32;
                for (int tid : p.targets[sid]) tc.emplace_back(tid, p.joint[high | static_cast<uint32_t>(tid)]);
                std::stable_sort(tc.begin(), tc.end(),
                                 [](const auto &a, const auto &b) { return a.second > b.second; });
                for (const auto &e : tc) inner[t.rep[e.first]] = py::int_(e.second);
            }
            joint[s.rep[sid]] = inner;
        }
        payload["actual_joint_counts"] = joint;
        payload["row_count"] = py::int_(n_rows);
        return payload;
    }

    static py::dict value_counts(CatReader &r) {
        py::dict out;
        for (int id : r.ascending()) out[r.rep[id]] = py::int_(r.count[id]);
        return out;
    }

    py::object self_;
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
    std::unordered_map<uint64_t, std::string> float_texts_;
};

py::list partition(py::object self, py::object data) {
    vt::logf(names->logger, vt::INFO, "We are in partition function");
    py::object ichunked = py::module_::import("more_itertools").attr("ichunked");
    py::object chunks = ichunked(data, CHUNK_SIZE);
    py::list result;
    vt::logf(names->logger, vt::DEBUG, "Columns: {}", self.attr("columns"));
    PartitionPass pass(self);
    for (py::handle chunk : chunks) pass.chunk(chunk, result);
    return result;
}

}  // namespace

PYBIND11_MODULE(morvane, m) {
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
    names->range_cls = vt::import_attr("velk_tarpo_utils.drift.batch.constraints.halvrin", "Range");
    m.attr("logger") = names->logger;

    vt::ClassBuilder learner(m, "UnifiedConstraintLearner");
    learner.def_init(
        [](py::object self, py::object columns, py::object bucket_columns, py::object buckets,
           py::object categorical_columns, py::object categorical_categories, py::object numerical_range_columns,
           py::object catcat_distribution_columns) {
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
    learner.def("__call__", &partition, "self"_a, "data"_a);
    learner.finish();
}
