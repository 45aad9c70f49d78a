// Batch constraint learner: learns a whole DataConstraintSet from a Spark training
// frame, either one Spark query per constraint (learn_constraints) or in one pass
// over the partitions through the unified constraint learner (learn_constraints_v2).
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "vt/args.hpp"
#include "vt/classes.hpp"
#include "vt/constraints.hpp"
#include "vt/pyutil.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace {

const char *const MODULE_NAME = "velk_tarpo_utils.drift.batch.constraints.learner";

// Working column names of the learner's own queries; reserved so that no feature
// name ("count", "frequency", "summary", ...) can clash with them.
const char *const CATEGORY_ALIAS = "__vt_learner_category__";
const char *const FREQUENCY_ALIAS = "__vt_learner_frequency__";
// The {} is filled with the column's position in numerical_columns, so the first numerical column
// is read as __vt_learner_col_0__; the real names are put back on the pandas side.
const char *const SUMMARY_ALIAS = "__vt_learner_col_{}__";
const char *const BUCKET_IN = "__vt_learner_bucket_in__";
const char *const BUCKET_OUT = "__vt_learner_bucket_out__";
const char *const HELD_BUCKETS = "__vt_learner_buckets_of__{}";  // buckets whose name a feature has
const char *const STAND_IN = "__vt_learner_column__";  // name a learning call reads them under

// Holds start_counts, plain_typed and grouped_value_counts, which are imported from it each time
// they are used.
const char *const COLUMN_MODULE = "velk_tarpo_utils.drift.batch.constraints.column";

// Rows of one chunk of the partition function.
const long long CHUNK_ROWS = 10000;

const char *const STATUS_SUMMARY = "Data Drift: Summary Stats Calculated";
const char *const STATUS_COLUMN = "Computing stats for column: {}";
const char *const STATUS_COLUMNS_DONE = "Data Drift: Column Stats calculated.";
// The two {} take the number of items processed and the total, as in (5/12).
const char *const STATUS_CAT_DIST = "Data Drift: ({}/{}) CategoricalDistributionConstraint columns processed";
const char *const STATUS_NUM_RANGE = "Data Drift: ({}/{}) NumericRangeConstraint columns processed";
const char *const STATUS_CAT_NUM = "Data Drift: ({}/{}) CategoricalNumericRangeConstraint columns processed";
const char *const STATUS_CAT_CAT = "Data Drift: ({}/{}) CatCatDistributionConstraint columns processed";

// The module and its logger; kept for the interpreter's lifetime.
struct Module {
    py::module_ mod;
    py::object logger;
    // Compared by identity in own_overrides, so only this very list counts as the default.
    py::list no_overrides;  // the default of user_overrides, never handed out
};
// Set once when the module loads; every helper reads the module and logger through it, so none of
// them can run before that.
Module *g = nullptr;

// A name the module bound when it loaded, looked up when used.
py::object bound(const char *name) { return g->mod.attr(name); }

template <typename... Args>
void info(const char *fmt, Args &&...args) {
    vt::logf(g->logger, vt::INFO, fmt, std::forward<Args>(args)...);
}

// Wall-clock milliseconds from time.time, used only to time each constraint for the log.
double now_ms() { return bound("time").attr("time")().cast<double>() * 1000.0; }

// user_overrides as a call uses it: the shared default becomes a new empty list,
// so that what a caller does with a learned set's list reaches no later call.
py::object own_overrides(const py::object &user_overrides) {
    // The test is identity, not equality: an empty list the caller passes in is used as it is, and
    // only the shared default is swapped for a new list.
    return user_overrides.is(g->no_overrides) ? py::list() : user_overrides;
}

py::object column_type(const char *member) { return bound("ColumnType").attr(member); }

bool is_categorical_type(const py::object &dtype) {
    // NUMERIC_DISCRETE counts as categorical here, so such columns are learned as category
    // distributions rather than numeric ranges.
    return dtype.equal(column_type("CATEGORICAL")) || dtype.equal(column_type("NUMERIC_DISCRETE"));
}

py::object sorted(const py::handle &values) { return py::module_::import("builtins").attr("sorted")(values); }

// The pair returned by check_user_override.
std::pair<py::object, py::object> override_pair(const py::object &result) {
    py::list items;
    // The result is drained into a list first, so any iterable of exactly two items is accepted;
    // any other length raises ValueError with a short repr of the result.
    for (py::handle item : result) items.append(item);
    if (items.size() != 2)
        throw py::value_error(
            vt::format("check_user_override must return two truth values, got {}", vt::short_repr(result)).cast<std::string>());
    return {items[0], items[1]};
}

py::dict user_inputs(const py::object &enable_two_col_learner, double categorical_unique_threshold,
                     const py::object &max_distinct_categories, const py::object &max_ranges_modifier,
                     double tail_discard_threshold, const py::object &user_overrides) {
    py::dict d;
    d["enable_two_col_learner"] = enable_two_col_learner;
    // The two thresholds are stored as Python floats and the other inputs as passed, so the
    // learned set records what the run used.
    d["categorical_unique_threshold"] = py::float_(categorical_unique_threshold);
    d["max_distinct_categories"] = max_distinct_categories;
    d["max_ranges_modifier"] = max_ranges_modifier;
    d["tail_discard_threshold"] = py::float_(tail_discard_threshold);
    d["user_overrides"] = user_overrides;
    return d;
}

// ---------------------------------------------------------------------------
// Counts of the prelude, asked for alongside the summary

// A learning run's prelude starts one Spark query for the approximate distinct
// counts and the row count while the summary query runs; the column statistics
// and row count steps take their share from it when they work on the same frame
// (and columns), and ask Spark themselves when it failed.
struct PreludeCounts {
    // Frame and features record what the prelude counted; wait is the callable start_counts
    // returned; approx and rows hold its two results until a step takes them.
    py::object frame, features, wait, approx, rows;
    bool waited = false;

    void fetch() {
        if (waited) return;
        // Marked before calling wait, so a wait that raises is never retried; later takers then
        // find approx and rows empty and get None.
        waited = true;
        py::object got = wait();
        // A None result leaves approx and rows empty, so each step counts on its own.
        if (got.is_none()) return;
        py::tuple t(got);
        approx = t[0];
        rows = t[1];
    }
};
// Non-null only while a PreludeCountsScope that started its query is alive in run_prelude.
PreludeCounts *prelude_counts = nullptr;

struct PreludeCountsScope {
    PreludeCounts counts;
    explicit PreludeCountsScope(const py::object &self) {
        try {
            counts.frame = self.attr("training_data");
            counts.features = py::list(self.attr("feature_columns"));
            counts.wait = vt::import_attr(COLUMN_MODULE, "start_counts")(counts.frame, counts.features);
            // Published last, after start_counts returned, so a failure anywhere above leaves
            // prelude_counts null and no partial counts are shared.
            prelude_counts = &counts;
        } catch (py::error_already_set &) {
            // the steps ask Spark themselves
        }
    }
    ~PreludeCountsScope() {
        // Only the scope that published its counts clears them; a scope whose start failed touches
        // nothing.
        if (prelude_counts != &counts) return;
        prelude_counts = nullptr;
        try {
            // Waiting lets the counts query finish before run_prelude returns, even on an
            // exception; any error from it is dropped, since nothing reads the counts any more.
            counts.fetch();  // the query ends with the run
        } catch (...) {
        }
    }
    PreludeCountsScope(const PreludeCountsScope &) = delete;
    PreludeCountsScope &operator=(const PreludeCountsScope &) = delete;
};

// The prelude's counted `slot` for a step over `frame`, taken; None when there is none.
py::object take_counted(py::object PreludeCounts::*slot, const py::object &frame) {
    // The frame is compared by identity, so once training_data is replaced (by the bucket columns,
    // for one) nothing matches. Each slot is handed out once: it is moved out and emptied, so a
    // second taker gets None and asks Spark itself.
    if (prelude_counts == nullptr || !frame.is(prelude_counts->frame)) return py::none();
    prelude_counts->fetch();
    py::object out = prelude_counts->*slot;
    prelude_counts->*slot = py::object();
    return out ? out : py::none();
}

// ---------------------------------------------------------------------------
// Summary table

py::object compute_summary_df(py::object self, double tail_discard_threshold) {
    py::object pd = bound("pd");
    py::list numerical(self.attr("numerical_columns"));
    // With no numerical columns an empty pandas frame is returned and Spark is not queried.
    if (numerical.size() == 0) return pd.attr("DataFrame")();

    py::list stats;
    // Spark's eight standard summary statistics, followed by the labels get_tail_thresholds gives
    // for tail_discard_threshold; all are asked for in one summary call.
    for (const char *s : {"count", "mean", "stddev", "min", "25%", "50%", "75%", "max"}) stats.append(s);
    for (py::handle s : bound("get_tail_thresholds")(tail_discard_threshold)) stats.append(s);

    // Spark names its statistics column "summary": the columns go in under reserved names.
    py::object F = py::module_::import("pyspark.sql.functions");
    py::list selected;
    for (size_t i = 0; i < numerical.size(); ++i)
        selected.append(vt::spark_col(numerical[i]).attr("alias")(vt::format(SUMMARY_ALIAS, i)));
    py::object raw = self.attr("training_data").attr("select")(selected).attr("summary")(stats).attr("toPandas")();

    // The statistic labels become the index and every value is cast to float64; the reserved names
    // are then replaced by the real ones by position, which relies on select keeping the order of
    // numerical.
    py::object df = raw.attr("set_index")("summary").attr("astype")("float64");
    df.attr("columns") = numerical;
    py::object loc = df.attr("loc");
    auto row = [&](const char *label) -> py::object { return loc[py::str(label)]; };
    loc[py::str("width")] = row("max") - row("min");
    loc[py::str("iqr")] = row("75%") - row("25%");
    // Example: count 1000, 25% at 10, 75% at 40, min 0 and max 100 give iqr 30, cube root 10,
    // bin_width 2*30/10/3 = 2, bins 100/2 = 50 and expected round(1000/(10*50)) = 2.
    py::object cube_root = bound("np").attr("power")(row("count"), 0.3333333333333333);
    loc[py::str("bin_width")] = (py::float_(2.0) * row("iqr") / cube_root) / py::float_(3.0);
    loc[py::str("bins")] = row("width") / row("bin_width");
    loc[py::str("expected")] = bound("np").attr("round")(row("count") / (py::float_(10.0) * row("bins")));

    // The table is serialised only when INFO is enabled, as to_dict and dumps walk all of it.
    if (vt::log_enabled(g->logger, vt::INFO))
        vt::log(g->logger, vt::INFO, bound("json").attr("dumps")(df.attr("to_dict")("orient"_a = "split")));
    return df;
}

// ---------------------------------------------------------------------------
// Column statistics and typing

const char *const BAD_UNIQUE_THRESHOLD = "categorical_unique_threshold must be between 0 and 1";

// A real number (not a truth value, text or complex number) as a double; false otherwise.
bool real_number(const py::handle &value, double &out) {
    PyObject *p = value.ptr();
    // Truth values, texts, bytes and complex numbers are refused even where Python would treat
    // them as numbers.
    if (PyBool_Check(p) || PyUnicode_Check(p) || PyBytes_Check(p) || PyComplex_Check(p) || !PyNumber_Check(p))
        return false;
    // For an int, out records only its sign, 1.0 when positive and 0.0 otherwise, compared exactly
    // so that an int beyond double range cannot overflow; validate_params only compares the result
    // with 0.
    if (PyLong_Check(p)) {  // exactly, however large
        int positive = PyObject_RichCompareBool(p, py::int_(0).ptr(), Py_GT);
        if (positive < 0) throw py::error_already_set();
        out = positive ? 1.0 : 0.0;
        return true;
    }
    out = PyFloat_AsDouble(p);
    // A failed float conversion is cleared and reported as false rather than raised.
    if (out == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return true;
}

// categorical_unique_threshold as a decimal number; what is no number is refused
// as a value out of range is.
double unique_threshold(const py::object &value) {
    double d;
    // A plain int (not a bool) converts directly, so 0 and 1 become 0.0 and 1.0 and then fail the
    // range test in validate_params.
    if (PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr())) return value.cast<double>();
    if (!real_number(value, d)) throw py::value_error(BAD_UNIQUE_THRESHOLD);
    return d;
}

void validate_params(py::object /*self*/, py::object categorical_unique_threshold, py::object max_distinct_categories) {
    double t = unique_threshold(categorical_unique_threshold);
    // Strictly between 0 and 1: 0, 1 and NaN all raise.
    if (!(t > 0 && t < 1)) throw py::value_error(BAD_UNIQUE_THRESHOLD);  // NaN included
    double m;
    // Must be a positive real number; True is refused because real_number rejects truth values.
    if (!real_number(max_distinct_categories, m) || !(m > 0))
        throw py::value_error("max_distinct_categories must be greater than 0");
}

// Why a categorical column with `recorded` distinct values is not learned from,
// or None.
py::object skip_reason(const py::object &recorded, const py::object &total_rows, double categorical_unique_threshold,
                       const py::object &max_distinct_categories) {
    const char *advice = " Try to reduce the number of unique values in the column or ";
    // Example: 600 distinct values over 1000 rows give 0.6, above a threshold of 0.5, so the first
    // reason is returned. The ratio test comes first, so the max_distinct_categories message
    // appears only when the ratio passes.
    py::object ratio = recorded / total_rows;
    if (ratio > py::float_(categorical_unique_threshold))
        return vt::format("The number of unique values[{}] is too high for total count [{}].{}"
                          "increase the categorical_unique_threshold [{}].",
                          recorded, total_rows, advice, py::float_(categorical_unique_threshold));
    if (recorded > max_distinct_categories)
        return vt::format("The number of unique values[{}] is too high.{}"
                          "increase the max_distinct_categories [{}].",
                          recorded, advice, max_distinct_categories);
    return py::none();
}

void compute_stats(py::object self, py::object total_rows, py::object categorical_unique_threshold_arg,
                   py::object max_distinct_categories, py::object max_ranges_modifier,
                   double tail_discard_threshold) {
    // Converted once here; the raw argument is still what validate_params checks for each
    // categorical column.
    double categorical_unique_threshold = unique_threshold(categorical_unique_threshold_arg);
    py::object training_data = self.attr("training_data");
    py::list features(self.attr("feature_columns"));
    py::object categorical = self.attr("categorical_columns");
    py::object callback = self.attr("callback");
    py::object constraint_set = self.attr("constraint_set");
    // Checked before any Spark work, since skip_reason divides by total_rows.
    if (!(total_rows > py::int_(0)))
        throw py::value_error(vt::format("total_rows must be greater than 0, got {}", vt::brief(total_rows)).cast<std::string>());

    info("[SPARK-OP] Calculating approx distinct count in feature columns.");
    py::dict approx;
    // The prelude's distinct counts are used only when the feature list equals the one it counted
    // and the frame is the one it read; otherwise, or when they are gone, one select of
    // approx_count_distinct over every feature is run.
    py::object got = prelude_counts != nullptr && features.equal(prelude_counts->features)
                         ? take_counted(&PreludeCounts::approx, training_data)
                         : py::object(py::none());
    if (!got.is_none()) {
        for (auto item : py::dict(got)) approx[item.first] = item.second;
    } else if (features.size() > 0) {
        py::object acd = py::module_::import("pyspark.sql.functions").attr("approx_count_distinct");
        py::list exprs;
        for (py::handle name : features) exprs.append(acd(vt::spark_col(name)).attr("alias")(name));
        py::object counts = training_data.attr("select")(exprs).attr("toPandas")().attr("transpose")();
        // The transposed one-row frame is squeezed into a Series from feature name to count.
        py::object by_name = counts.attr("squeeze")("axis"_a = 1);
        for (auto item : py::dict(by_name.attr("to_dict")())) approx[item.first] = py::int_(py::reinterpret_borrow<py::object>(item.second));
    }
    info("[SPARK-OP] Calculated approx distinct count in feature columns. {}", approx);

    double log_rows = bound("np").attr("log2")(total_rows).cast<double>();
    // Example: 1,000,000 rows give log2 of about 19.93, rounded to 20, so the limit is 100: a
    // non-categorical column with at most 100 approximate distinct values is NUMERIC_DISCRETE, one
    // with more NUMERIC_CONTINUOUS.
    py::int_ discrete_limit(5 * static_cast<long long>(std::nearbyint(log_rows)));

    auto type_of = [&](const py::object &name) {
        // Columns named in categorical_columns are CATEGORICAL whatever their counts.
        if (categorical.contains(name)) return column_type("CATEGORICAL");
        return py::object(approx[name]) <= discrete_limit ? column_type("NUMERIC_DISCRETE")
                                                          : column_type("NUMERIC_CONTINUOUS");
    };
    auto recorded_of = [&](const py::object &name) {
        py::object raw = approx[name];
        // A count of 0 (an all-null column, for one) is recorded as 1.
        return raw > py::int_(1) ? raw : py::int_(1);
    };
    // The value counts of the categorical and discrete columns learned from are
    // counted in one Spark job, when the first of them is reached (its parameters
    // checked): those of it and of every later one that holds texts, numbers or
    // truth values.
    py::dict grouped;
    bool grouped_counted = false;
    // Runs once, at the first categorical column that will be learned; it repeats the typing, skip
    // and plain_typed tests for that column and every later one. Grouped counts are fetched only
    // when at least two names remain; a lone column counts its values in its own compute_stats.
    auto count_groups_from = [&](size_t first) {
        grouped_counted = true;
        py::list names;
        for (size_t i = first; i < features.size(); ++i) {
            py::object name = features[i];
            if (!is_categorical_type(type_of(name))) continue;
            if (!skip_reason(recorded_of(name), total_rows, categorical_unique_threshold, max_distinct_categories)
                     .is_none())
                continue;
            if (!vt::import_attr(COLUMN_MODULE, "plain_typed")(training_data, name).cast<bool>()) continue;
            names.append(name);
        }
        if (py::len(names) > 1) grouped = vt::import_attr(COLUMN_MODULE, "grouped_value_counts")(training_data, names);
    };

    for (size_t position = 0; position < features.size(); ++position) {
        py::object name = features[position];
        py::object type = type_of(name), summary = py::none();
        if (!categorical.contains(name)) {
            // summary_df has columns only for numerical features, so categorical columns keep a
            // None summary.
            summary = self.attr("summary_df")[name];
            // a feature named twice has two equal columns: take the first
            if (py::isinstance(summary, bound("pd").attr("DataFrame")))
                summary = summary.attr("iloc")[py::make_tuple(py::module_::import("builtins").attr("slice")(py::none()), 0)];
        }
        py::object column = bound("DataColumn")(name, type);
        column.attr("summary") = summary;
        py::object recorded = recorded_of(name);
        column.attr("approx_count_distinct") = recorded;

        if (is_categorical_type(type)) {
            // Called through self on every categorical column before its skip reason is worked
            // out, so bad parameters raise at the first categorical column even when nothing would
            // be skipped.
            self.attr("_ColStatsComputer__validate_params")(categorical_unique_threshold_arg, max_distinct_categories);
            py::object reason = skip_reason(recorded, total_rows, categorical_unique_threshold, max_distinct_categories);
            // Only a column that will be learned starts the grouped count, so skipped columns
            // before it are never part of that job.
            if (reason.is_none() && !grouped_counted) count_groups_from(position);
            if (!reason.is_none()) {
                // A skipped column still has its statistics computed and is still added to the
                // set; the learners pass over it by skip_learning.
                column.attr("skip_learning") = true;
                column.attr("skip_learning_reason") = reason;
                info("{}: {}", column.attr("name"), reason);
            }
        }

        // Here the callback takes the message positionally, while the last call passes status by
        // keyword: a callback has to accept both.
        callback(vt::format(STATUS_COLUMN, column.attr("name")));
        py::object max_bins = bound("get_max_bins_for_column")(column.attr("name"), approx, max_ranges_modifier);
        // Only columns counted in the grouped job receive their grouped counts; every other one
        // counts its own values from training_data.
        if (grouped.contains(name))
            column.attr("compute_stats")(training_data, total_rows, max_bins, py::float_(tail_discard_threshold),
                                         "grouped"_a = grouped[name]);
        else
            column.attr("compute_stats")(training_data, total_rows, max_bins, py::float_(tail_discard_threshold));
        // Every feature, skipped or not, goes into the set, in sorted feature order.
        constraint_set.attr("add_cl")(column);
    }
    callback("status"_a = STATUS_COLUMNS_DONE);
}

// ---------------------------------------------------------------------------
// Learning prelude shared by both modes

struct Prelude {
    // bucket_columns and buckets are filled only when run_prelude runs for the single pass.
    py::object total_rows;
    py::list bucket_columns;
    py::dict buckets;
};

py::list split_pairs(const py::object &splits) {
    py::list s(splits), pairs;
    // Consecutive splits become bucket bounds: [0, 5, 10] gives (0, 5) and (5, 10); fewer than two
    // splits give an empty list.
    for (size_t i = 0; i + 1 < s.size(); ++i) pairs.append(py::make_tuple(s[i], s[i + 1]));
    return pairs;
}

// The frame column that holds the buckets of feature `name`: "{name}_buckets",
// or, when a feature has that name, a reserved one (the feature keeps its own).
py::str frame_bucket_column(const py::object &features, const py::handle &name) {
    // Example: with features x and x_buckets, the buckets of x go under __vt_learner_buckets_of__x
    // so that feature x_buckets keeps its values, while a feature y without such a clash gets
    // y_buckets.
    py::str out = vt::format("{}_buckets", name);
    return features.contains(out) ? py::str(vt::format(HELD_BUCKETS, name)) : out;
}

Prelude run_prelude(py::object self, double categorical_unique_threshold, const py::object &max_distinct_categories,
                    const py::object &max_ranges_modifier, double tail_discard_threshold, bool single_pass) {
    // Starts the shared counts query before the summary runs; the scope ends with this function,
    // exceptions included.
    PreludeCountsScope counts(self);
    // 1 to 3: summary table, status, new constraint set
    py::object summary = self.attr("_DataConstraintLearner__compute_summary_df")(tail_discard_threshold);
    self.attr("summary_df") = summary;
    self.attr("callback")("status"_a = STATUS_SUMMARY);
    py::object constraint_set = bound("DataConstraintSet")();
    self.attr("constraint_set") = constraint_set;
    // The set holds the same table object as summary_df on self.
    constraint_set.attr("summary_stats") = self.attr("summary_df");

    // 4: row count
    Prelude p;
    info("[SPARK-OP] Counting rows in training data.");
    p.total_rows = take_counted(&PreludeCounts::rows, self.attr("training_data"));
    // The prelude's row count is used when the frame is still the one it counted; otherwise Spark
    // counts the rows here.
    if (p.total_rows.is_none()) p.total_rows = self.attr("training_data").attr("count")();
    info("[SPARK-OP] {} rows in training data.", p.total_rows);
    // An empty frame stops learning here, before any column statistics are computed.
    if (!(p.total_rows > py::int_(0)))
        throw py::value_error("The training data has no rows: constraints cannot be learned from an empty data frame");

    // 5: column statistics and typing
    if (single_pass) info("Computing column statistics: Start, {}.", vt::iso_now());
    // compute_stats adds a DataColumn per feature to constraint_set, and this step reads those
    // columns next, so the order of the two steps matters.
    bound("ColStatsComputer")(self.attr("constraint_set"), self.attr("training_data"), self.attr("summary_df"),
                              self.attr("feature_columns"), self.attr("categorical_columns"), self.attr("callback"))
        .attr("compute_stats")(p.total_rows, categorical_unique_threshold, max_distinct_categories,
                               max_ranges_modifier, tail_discard_threshold);
    if (single_pass) info("Computing column statistics: Complete, {}.", vt::iso_now());

    // 6: bucket columns
    info("Adding bucketed columns to training data");
    std::vector<std::pair<py::object, py::object>> bucketed;
    for (auto item : py::dict(constraint_set.attr("columns"))) {
        py::object column = py::reinterpret_borrow<py::object>(item.second);
        py::object dtype = column.attr("dtype");
        // Only continuous numeric columns that are neither sparse nor skipped get buckets.
        if (dtype.equal(column_type("CATEGORICAL")) || dtype.equal(column_type("NUMERIC_DISCRETE"))) continue;
        if (vt::truthy(column.attr("sparse")) || vt::truthy(column.attr("skip_learning"))) continue;
        bucketed.emplace_back(py::reinterpret_borrow<py::object>(item.first), column);
    }
    if (!bucketed.empty()) {
        // A bucket column must not replace a feature. A column of that name that is
        // no feature (the bucket column of an earlier run, say) is left out of the
        // working frame, so that the column is bucketed afresh.
        py::object features = self.attr("feature_columns");
        py::object frame = self.attr("training_data");
        py::object present = frame.attr("columns");
        for (auto &entry : bucketed) {
            py::str out = frame_bucket_column(features, entry.first);
            // Dropping the stale column first makes the rename below write fresh buckets instead
            // of keeping old values.
            if (present.contains(out)) frame = frame.attr("drop")(out);
        }
        // One Bucketizer over all columns, in three projections of the frame (a
        // projection per column makes Spark analyse an ever deeper plan). It
        // resolves its inputs by names that may not hold dots: it reads copies of
        // the columns under reserved names, and its outputs are renamed.
        py::dict inputs, renamed;
        py::list in_cols, out_cols, splits_array, scratch;
        // Column i is copied to the reserved input i, bucketed into output i, and the output
        // copied under its frame bucket column; then every scratch column is dropped. That makes
        // three projections however many columns there are.
        for (size_t i = 0; i < bucketed.size(); ++i) {
            py::str in = vt::format("{}{}", BUCKET_IN, i), out = vt::format("{}{}", BUCKET_OUT, i);
            inputs[in] = vt::spark_col(bucketed[i].first);
            in_cols.append(in);
            out_cols.append(out);
            splits_array.append(bucketed[i].second.attr("splits"));
            renamed[frame_bucket_column(features, bucketed[i].first)] = vt::spark_col(out);
            scratch.append(in);
            scratch.append(out);
        }
        py::object Bucketizer = py::module_::import("pyspark.ml.feature").attr("Bucketizer");
        // With handleInvalid keep, Spark's Bucketizer puts invalid values such as NaN in an extra
        // bucket instead of failing.
        py::object bucketizer = Bucketizer("splitsArray"_a = splits_array, "inputCols"_a = in_cols,
                                           "outputCols"_a = out_cols, "handleInvalid"_a = "keep");
        frame = bucketizer.attr("transform")(frame.attr("withColumns")(inputs));
        // training_data on self is replaced, so every later step and learner reads the bucketed
        // frame.
        self.attr("training_data") = frame.attr("withColumns")(renamed).attr("drop")(*scratch);
        for (auto &entry : bucketed) {
            py::object name = entry.first, column = entry.second;
            // The plain name {name}_buckets is recorded even when the frame holds the buckets
            // under the reserved name; single_pass_learn maps it back when selecting. buckets is
            // keyed by the column's name attribute.
            py::str out = vt::format("{}_buckets", name);
            if (single_pass) {
                p.bucket_columns.append(out);
                p.buckets[column.attr("name")] = split_pairs(column.attr("splits"));
            }
            info(" - Added column {} buckets transformation.", column.attr("name"));
        }
    }
    return p;
}

// ---------------------------------------------------------------------------
// Entry object

void entry_init(py::object self, py::object training_data, py::object feature_columns,
                py::object categorical_columns, py::object callback) {
    // Both lists are checked before any attribute is set, so a bad argument leaves self without
    // state.
    vt::check_list_arg("feature_columns", feature_columns);
    vt::check_list_arg("categorical_columns", categorical_columns);
    self.attr("training_data") = training_data;
    // Stored sorted, so every later loop over features and categories runs in sorted order.
    py::list features = sorted(feature_columns);
    self.attr("feature_columns") = features;
    py::list categorical = sorted(categorical_columns);
    self.attr("categorical_columns") = categorical;
    self.attr("callback") = callback;
    py::list numerical;
    for (py::handle name : features)
        if (!categorical.contains(name)) numerical.append(name);
    // Features that are not categorical, in sorted order; the sizes of this list and of the
    // summary table follow from it.
    numerical = sorted(numerical);
    self.attr("numerical_columns") = numerical;
    info("******** Numerical Columns [{}]: {} ********", py::len(numerical), numerical);
}

py::object learn_per_constraint(py::object self, py::object enable_two_col_learner,
                                py::object categorical_unique_threshold_arg, py::object max_distinct_categories,
                                py::object max_ranges_modifier, double tail_discard_threshold,
                                py::object user_overrides) {
    // Converted before the prelude, so a non-numeric threshold raises before any Spark query.
    double categorical_unique_threshold = unique_threshold(categorical_unique_threshold_arg);
    user_overrides = own_overrides(user_overrides);
    Prelude p = run_prelude(self, categorical_unique_threshold, max_distinct_categories, max_ranges_modifier,
                            tail_discard_threshold, false);
    // The single-column learner runs first over the bucketed frame; the two-column learner, when
    // enabled, adds to the same set afterwards.
    bound("SingleColCtrLearner")(self.attr("constraint_set"), self.attr("training_data"),
                                 self.attr("feature_columns"), self.attr("categorical_columns"),
                                 self.attr("callback"))
        .attr("learn_constraints")("user_overrides"_a = user_overrides);
    if (vt::truthy(enable_two_col_learner)) {
        bound("TwoColCtrLearner")(self.attr("constraint_set"), self.attr("training_data"),
                                  self.attr("feature_columns"), self.attr("categorical_columns"),
                                  self.attr("callback"))
            .attr("learn_constraints")("total_rows"_a = p.total_rows,
                                       "max_distinct_categories"_a = max_distinct_categories,
                                       "user_overrides"_a = user_overrides);
    }
    // Recorded after learning, holding the list the run used: a new empty one when the default was
    // given.
    self.attr("constraint_set").attr("user_inputs") =
        user_inputs(enable_two_col_learner, categorical_unique_threshold, max_distinct_categories,
                    max_ranges_modifier, tail_discard_threshold, user_overrides);
    return self.attr("constraint_set");
}

py::object learn_single_pass(py::object self, py::object enable_two_col_learner,
                             py::object categorical_unique_threshold_arg, py::object max_distinct_categories,
                             py::object max_ranges_modifier, double tail_discard_threshold,
                             py::object user_overrides) {
    double categorical_unique_threshold = unique_threshold(categorical_unique_threshold_arg);
    // The same list reaches the single pass learner, which only warns when it is not empty.
    user_overrides = own_overrides(user_overrides);
    Prelude p = run_prelude(self, categorical_unique_threshold, max_distinct_categories, max_ranges_modifier,
                            tail_discard_threshold, true);
    info("Bucket Columns: {}", p.bucket_columns);
    info("Learning constraints: Start, {}.", vt::iso_now());
    // The bucket names and split pairs collected in the prelude go to the single pass learner
    // along with the learning options.
    bound("ConstraintLearner")(self.attr("constraint_set"), self.attr("training_data"),
                               self.attr("feature_columns"), self.attr("categorical_columns"),
                               self.attr("callback"))
        .attr("learn_constraints")("bucket_columns"_a = p.bucket_columns, "buckets"_a = p.buckets,
                                   "enable_two_col_learner"_a = enable_two_col_learner,
                                   "max_distinct_categories"_a = max_distinct_categories,
                                   "user_overrides"_a = user_overrides);
    self.attr("constraint_set").attr("user_inputs") =
        user_inputs(enable_two_col_learner, categorical_unique_threshold, max_distinct_categories,
                    max_ranges_modifier, tail_discard_threshold, user_overrides);
    info("Learning constraints: Complete, {}.", vt::iso_now());
    return self.attr("constraint_set");
}

// ---------------------------------------------------------------------------
// Specialised learners

void special_init(py::object self, py::object ctrset, py::object training_data, py::object summary_df,
                  py::object feature_columns, py::object categorical_columns, py::object callback,
                  bool with_summary) {
    vt::check_list_arg("feature_columns", feature_columns);
    vt::check_list_arg("categorical_columns", categorical_columns);
    self.attr("constraint_set") = ctrset;
    self.attr("training_data") = training_data;
    // Only ColStatsComputer keeps a summary table; these initialisers skip entry_init, so none of
    // these objects has numerical_columns.
    if (with_summary) self.attr("summary_df") = summary_df;
    self.attr("feature_columns") = feature_columns;
    self.attr("categorical_columns") = categorical_columns;
    self.attr("callback") = callback;
}

const char *const HEADER_ONE_COLUMN = "(#/total) : Column,Constraint,Time(ms)";
const char *const HEADER_TWO_COLUMNS = "(#/total) : SourceColumn,TargetColumn,Constraint,Time(ms)";

// One loop of the single-column learner over `columns`.
void learn_single_columns(py::object self, const py::list &columns, const char *constraint_class, int item,
                          const char *status, const py::object &user_overrides) {
    py::object callback = self.attr("callback");
    py::int_ total(py::len(columns));
    info(HEADER_ONE_COLUMN);
    size_t n = 0;
    for (py::handle column : columns) {
        ++n;
        double start = now_ms();
        py::list names;
        names.append(column.attr("name"));
        auto allowed = override_pair(bound("check_user_override")(
            "column_names"_a = names, "constraint_kind"_a = bound("ConstraintKind").attr("SINGLE_COLUMN").attr("value"),
            "user_overrides"_a = user_overrides));
        // item picks the override flag that applies: 0 takes the first (category distributions), 1
        // the second (numeric ranges). A new constraint object is built for each column.
        py::object constraint = self.attr("_learn_constraints_helper")(
            "column"_a = column, "constraint"_a = bound(constraint_class)(),
            "is_learn_constraint"_a = item == 0 ? allowed.first : allowed.second);
        info("({}/{}) : {},{},{}", n, total, column.attr("name"), constraint.attr("name").attr("value"),
             now_ms() - start);
        // Example: with 12 columns, status is sent at 5 and 10 and then as 12/12 at the end; with
        // no columns only 0/0 is sent.
        if (n % 5 == 0) callback("status"_a = vt::format(status, n, total));
    }
    callback("status"_a = vt::format(status, total, total));
}

// When the buckets of `column` are held under a reserved name (a feature has the
// name of its bucket column), a learning call reads them through a stand-in
// description named STAND_IN on a frame that holds them as "STAND_IN_buckets";
// the names are put right afterwards. Returns the description and frame to use.
std::pair<py::object, py::object> bucket_reading(const py::object &column, const py::object &frame) {
    // Only Spark frames are checked; anything else is used unchanged.
    if (!py::isinstance(frame, py::module_::import("pyspark.sql").attr("DataFrame"))) return {column, frame};
    py::str held = vt::format(HELD_BUCKETS, column.attr("name"));
    if (!frame.attr("columns").contains(held)) return {column, frame};
    py::object stand_in = py::module_::import("copy").attr("copy")(column);
    stand_in.attr("name") = STAND_IN;
    return {stand_in, frame.attr("withColumn")(vt::format("{}_buckets", STAND_IN), vt::spark_col(held))};
}

py::object single_helper(py::object self, py::object column, py::object constraint, py::object is_learn_constraint) {
    // A constraint not to be learned is returned unlearned and is not added to the set.
    if (!vt::truthy(is_learn_constraint)) return constraint;
    auto reading = bucket_reading(column, self.attr("training_data"));
    constraint.attr("learn_constraints")(reading.first, reading.second);
    if (!reading.first.is(column)) {
        constraint.attr("columns") = py::list(py::make_tuple(column.attr("name")));
        constraint.attr("generate_id")();
    }
    self.attr("constraint_set").attr("add_ctr")(constraint);
    return constraint;
}

void single_learn(py::object self, py::object user_overrides) {
    user_overrides = own_overrides(user_overrides);
    py::list cat_columns, num_range_columns;
    // Columns are visited in the set's order, categorical ones into the first list and the rest
    // into the second.
    for (py::handle column : py::dict(self.attr("constraint_set").attr("columns")).attr("values")()) {
        if (vt::truthy(column.attr("sparse"))) continue;
        if (vt::truthy(column.attr("skip_learning"))) continue;
        if (is_categorical_type(column.attr("dtype")))
            cat_columns.append(column);
        else
            num_range_columns.append(column);
    }
    // All category distributions are learned before any numeric range.
    learn_single_columns(self, cat_columns, "CategoricalDistributionConstraint", 0, STATUS_CAT_DIST, user_overrides);
    learn_single_columns(self, num_range_columns, "NumericRangeConstraint", 1, STATUS_NUM_RANGE, user_overrides);
}

py::object two_helper(py::object self, py::object src_col, py::object tgt_col, py::object constraint,
                      py::object total_rows, py::object is_learn_constraint) {
    if (!vt::truthy(is_learn_constraint)) return constraint;
    py::object columns = self.attr("constraint_set").attr("columns");
    py::object target = columns[tgt_col];
    // Only the target's buckets can be redirected; the source description is passed as stored.
    auto reading = bucket_reading(target, self.attr("training_data"));
    constraint.attr("learn_constraints")("source_column"_a = columns[src_col], "target_column"_a = reading.first,
                                         "training_data"_a = reading.second, "total_rows"_a = total_rows);
    if (!reading.first.is(target)) {
        py::object name = target.attr("name");
        constraint.attr("target_column") = name;
        // The target name is put right in three places, target_column, the content dict and
        // columns, before the id is generated again.
        constraint.attr("content")["target_column"] = name;
        constraint.attr("columns") = py::list(py::make_tuple(constraint.attr("source_column"), name));
        constraint.attr("generate_id")();
    }
    self.attr("constraint_set").attr("add_ctr")(constraint);
    return constraint;
}

// One loop of the two-column learner over the (source, target) pairs.
void learn_pairs(py::object self, const py::list &pairs, const char *constraint_class, bool is_range,
                 const char *status, const py::object &total_rows, const py::object &user_overrides) {
    py::object callback = self.attr("callback");
    py::int_ total(py::len(pairs));
    info(HEADER_TWO_COLUMNS);
    size_t n = 0;
    for (py::handle pair : pairs) {
        ++n;
        double start = now_ms();
        py::object source = pair[py::int_(0)], target = pair[py::int_(1)];
        auto allowed = override_pair(bound("check_user_override")(
            "column_names"_a = py::list(py::reinterpret_borrow<py::object>(pair)), "constraint_kind"_a = bound("ConstraintKind").attr("TWO_COLUMN").attr("value"),
            "user_overrides"_a = user_overrides));
        py::object helper = self.attr("_learn_constraints_helper");
        py::object constraint = bound(constraint_class)();
        // Range pairs take the second override flag and no total_rows; distribution pairs take the
        // first flag and total_rows.
        if (is_range)
            constraint = helper("src_col"_a = source, "tgt_col"_a = target, "constraint"_a = constraint,
                                "is_learn_constraint"_a = allowed.second);
        else
            constraint = helper("src_col"_a = source, "tgt_col"_a = target, "constraint"_a = constraint,
                                "total_rows"_a = total_rows, "is_learn_constraint"_a = allowed.first);
        info("({}/{}) : {},{},{},{}", n, total, source, target, constraint.attr("name").attr("value"),
             now_ms() - start);
        if (n % 5 == 0) callback("status"_a = vt::format(status, n, total));
    }
    callback("status"_a = vt::format(status, total, total));
}

// Every unordered pair of two different names once, the earlier name as the source.
py::list unordered_pairs(const py::list &names) {
    py::list pairs;
    for (py::handle source : names)
        for (py::handle target : names) {
            // Example: names a, b and c give (a, b), (a, c) and (b, c); a name paired with an
            // equal one is skipped.
            if (source.equal(target)) continue;
            if (pairs.contains(py::make_tuple(target, source))) continue;
            pairs.append(py::make_tuple(source, target));
        }
    return pairs;
}

py::object approx_product(const py::object &columns, const py::handle &pair) {
    return columns[pair[py::int_(0)]].attr("approx_count_distinct") *
           columns[pair[py::int_(1)]].attr("approx_count_distinct");
}

const char *const CATCAT_BANNER = "******** CatCat Distribution Columns [{}]: {} ********";
const char *const SKIP_PAIR = "Skipping combination '{}' from constraint learning process as it has {} unique values.";

// The categorical column pairs of cat-cat learning: every unordered pair (logged
// as candidates), less those whose product of approximate distinct counts
// exceeds the limit (each logged as skipped).
py::list catcat_pairs(const py::object &columns, const py::list &names, const py::object &max_distinct_categories) {
    py::list candidates = unordered_pairs(names);
    info(CATCAT_BANNER, py::len(candidates), candidates);
    py::list kept;
    for (py::handle pair : candidates) {
        py::object product = approx_product(columns, pair);
        // Example: distinct counts of 20 and 30 give 600, which is skipped when
        // max_distinct_categories is 500 and kept when it is 600.
        if (product > max_distinct_categories) {
            info(SKIP_PAIR, pair, product);
            continue;
        }
        kept.append(pair);
    }
    return kept;
}

void two_learn(py::object self, py::object total_rows, py::object max_distinct_categories,
               py::object user_overrides) {
    user_overrides = own_overrides(user_overrides);
    py::object columns = self.attr("constraint_set").attr("columns");
    py::list cat_names, num_names;
    for (py::handle column : columns.attr("values")()) {
        if (vt::truthy(column.attr("skip_learning"))) continue;
        if (vt::truthy(column.attr("sparse"))) continue;
        if (is_categorical_type(column.attr("dtype")))
            cat_names.append(column.attr("name"));
        else
            num_names.append(column.attr("name"));
    }
    // Sorted names make the pair order fixed, and the categorical name is always the source.
    cat_names = sorted(cat_names);
    num_names = sorted(num_names);

    py::list catnum_range_columns;
    // Every categorical name is paired with every numerical one: 2 categorical and 3 numerical
    // columns give 6 pairs.
    for (py::handle source : cat_names)
        for (py::handle target : num_names) catnum_range_columns.append(py::make_tuple(source, target));
    info("******** CatNum Range Columns [{}]: {} ********", py::len(catnum_range_columns), catnum_range_columns);
    learn_pairs(self, catnum_range_columns, "CategoricalNumericRangeConstraint", true, STATUS_CAT_NUM, total_rows,
                user_overrides);

    py::list catcat_distribution_columns = catcat_pairs(columns, cat_names, max_distinct_categories);
    // Logged twice: first all candidates inside catcat_pairs, then only the pairs kept.
    info(CATCAT_BANNER, py::len(catcat_distribution_columns), catcat_distribution_columns);
    learn_pairs(self, catcat_distribution_columns, "CatCatDistributionConstraint", false, STATUS_CAT_CAT, total_rows,
                user_overrides);
}

// The frequent categories from the column description's value_counts, computed
// on the same frame by the column statistics; None when they cannot stand for
// the query's categories (values other than texts, numbers and truth values, or
// counts that are not the column's own).
py::object frequent_from_value_counts(const py::object &training_data, const py::object &column) {
    py::object T = py::module_::import("pyspark.sql.types");
    py::object data_type = training_data.attr("schema")[column.attr("name")].attr("dataType");
    py::tuple plain = py::make_tuple(T.attr("StringType"), T.attr("BooleanType"), T.attr("IntegralType"),
                                     T.attr("FloatType"), T.attr("DoubleType"));
    // Only string, boolean, integral, float and double columns qualify; IntegralType covers
    // Spark's integer types, and any other type takes the query route.
    if (!py::isinstance(data_type, plain)) return py::none();
    py::object value_counts = column.attr("value_counts");
    // Counts that are empty or whose total differs from the column's count are not used.
    if (py::len(value_counts) == 0 || !value_counts.attr("sum")().equal(column.attr("count"))) return py::none();
    std::vector<std::pair<py::object, long long>> counts;
    long long total = 0;
    for (auto kv : py::dict(value_counts.attr("to_dict")())) {
        counts.emplace_back(py::reinterpret_borrow<py::object>(kv.first), kv.second.cast<long long>());
        total += counts.back().second;
    }
    // ascending category, as the query sorts them (the values of one column meet
    // Python's order as Spark orders them: texts by code point, numbers by value)
    py::object key = py::module_::import("operator").attr("itemgetter")(0);
    py::list pairs;
    for (auto &c : counts) pairs.append(py::make_tuple(c.first, c.second));
    pairs.attr("sort")("key"_a = key);
    // Example: counts a 97, b 2 and c 1 give a total of 100 and a threshold of 2.0, so a and b are
    // frequent and c is not; the test is >=.
    double threshold = 0.02 * static_cast<double>(total);
    py::list frequent;
    for (py::handle pair : pairs)
        if (static_cast<double>(pair[py::int_(1)].cast<long long>()) >= threshold) frequent.append(pair[py::int_(0)]);
    return frequent;
}

// Frequent categories of one column: at least 2 % of its rows with a value, ascending.
py::list frequent_categories(const py::object &training_data, const py::object &column) {
    py::object known = frequent_from_value_counts(training_data, column);
    if (!known.is_none()) return known;
    py::object name = column.attr("name");
    py::object F = py::module_::import("pyspark.sql.functions");
    // Categories and their counts sit under reserved aliases so no feature name can clash; the
    // null category is dropped before the total is taken, and Spark sorts the categories.
    py::object counted = training_data.attr("groupBy")(vt::spark_col(name).attr("alias")(CATEGORY_ALIAS))
                             .attr("agg")(F.attr("count")(F.attr("lit")(1)).attr("alias")(FREQUENCY_ALIAS))
                             .attr("dropna")()
                             .attr("sort")(CATEGORY_ALIAS)
                             .attr("toPandas")()
                             .attr("set_index")(CATEGORY_ALIAS);
    py::object frequency = counted[py::str(FREQUENCY_ALIAS)];
    py::int_ total(frequency.attr("sum")());
    // The same 2 % rule as the value_counts route, applied to the pandas counts.
    py::object threshold = py::float_(0.02) * total;
    return frequency[frequency.attr("__ge__")(threshold)].attr("index").attr("tolist")();
}

// Rows of the training frame as far as the column statistics know them: the most
// values counted in any column.
long long estimated_rows(const py::object &constraint_set) {
    long long rows = 0;
    for (py::handle column : constraint_set.attr("columns").attr("values")()) {
        py::object count = column.attr("count");
        // Counts that are not int-like are passed over; with none left, the estimate is 0.
        if (py::isinstance<py::int_>(count) || py::hasattr(count, "__index__"))
            rows = std::max(rows, py::int_(count).cast<long long>());
    }
    return rows;
}

void single_pass_learn(py::object self, py::object bucket_columns, py::object buckets,
                       py::object enable_two_col_learner, py::object max_distinct_categories,
                       py::object user_overrides) {
    user_overrides = own_overrides(user_overrides);
    // The overrides are only logged; nothing below reads them.
    if (vt::truthy(user_overrides))
        vt::logf(g->logger, vt::WARNING,
                 "user_overrides are not applied when learning in a single pass; every learned constraint is "
                 "kept: {}",
                 user_overrides);
    py::object constraint_set = self.attr("constraint_set");
    py::object training_data = self.attr("training_data");
    bool two_columns = vt::truthy(enable_two_col_learner);

    info("Identifying columns for learning single column constraints");
    py::list cat_distribution_columns, categorical_columns, num_range_columns, num_columns;
    for (py::handle column : constraint_set.attr("columns").attr("values")()) {
        if (vt::truthy(column.attr("sparse"))) continue;
        if (vt::truthy(column.attr("skip_learning"))) continue;
        if (is_categorical_type(column.attr("dtype"))) {
            cat_distribution_columns.append(column);
            categorical_columns.append(column.attr("name"));
        } else {
            num_range_columns.append(column);
            num_columns.append(column.attr("name"));
        }
    }
    info("Identification complete.");
    info("Categorical Columns identified: {}", categorical_columns);
    info("Numerical Columns identified: {}", num_columns);

    info("Identifying columns for learning categorical-numerical range constraint");
    py::dict categorical_categories;
    // Frequent categories are looked up only when two-column learning is on; otherwise the dict
    // stays empty.
    if (two_columns)
        for (py::handle column : cat_distribution_columns)
            categorical_categories[column.attr("name")] =
                frequent_categories(training_data, py::reinterpret_borrow<py::object>(column));
    info("Identification complete.");
    info("Combinations identified: {}", categorical_categories);

    info("Identifying columns for learning categorical-categorical distribution constraint");
    py::list catcat_distribution_columns;
    if (two_columns)
        catcat_distribution_columns =
            catcat_pairs(constraint_set.attr("columns"), categorical_columns, max_distinct_categories);
    info("Identification complete.");
    info("Combinations identified: {}", catcat_distribution_columns);

    // The row fields follow this list, on both sides of the pass.
    py::list columns;
    // Features first, each name once, then the bucket columns; the partition function reads row
    // fields in this order.
    for (py::handle name : self.attr("feature_columns"))
        if (!columns.contains(name)) columns.append(name);
    for (py::handle name : bucket_columns) columns.append(name);

    py::object unified = bound("UnifiedConstraintLearner")(
        "columns"_a = columns, "bucket_columns"_a = bucket_columns, "buckets"_a = buckets,
        "categorical_columns"_a = categorical_columns.attr("copy")(), "categorical_categories"_a = categorical_categories,
        "numerical_range_columns"_a = num_range_columns, "catcat_distribution_columns"_a = catcat_distribution_columns);

    info("Calling partition function and collecting results: Start, {}.", vt::iso_now());
    py::list selected;
    for (py::handle name : self.attr("feature_columns"))
        if (!selected.contains(name)) selected.append(name);
    size_t n_features = selected.size();
    selected = py::list();
    for (py::handle name : columns) {
        // The first n_features entries are features, selected as they are; every later entry is a
        // bucket column.
        if (selected.size() < n_features) {
            selected.append(vt::spark_col(name));
            continue;
        }
        // a bucket column: held under a reserved name when a feature has its name
        py::object column = py::reinterpret_borrow<py::object>(name);
        for (py::handle key : buckets) {
            py::str held = vt::format(HELD_BUCKETS, key);
            // A bucket name is read from its reserved column when a feature holds the plain name,
            // and aliased back to that plain name.
            if (vt::format("{}_buckets", key).equal(name) && training_data.attr("columns").contains(held))
                column = held;
        }
        selected.append(vt::spark_col(column).attr("alias")(name));
    }
    // Each partition's partial results are added up on its executor, so the
    // collect brings one set per partition. A frame of fewer partitions than
    // Spark runs tasks at once (read from a few files, say) is spread over all of
    // them first when it holds at least a chunk of rows per task.
    py::object frame = training_data.attr("select")(selected);
    // Example: with a default parallelism of 8, a frame of 2 partitions and at least 80,000 rows
    // by estimated_rows is repartitioned to 8; with 50,000 rows it keeps 2.
    long long parallelism =
        training_data.attr("sparkSession").attr("sparkContext").attr("defaultParallelism").cast<long long>();
    if (frame.attr("rdd").attr("getNumPartitions")().cast<long long>() < parallelism &&
        estimated_rows(constraint_set) >= CHUNK_ROWS * parallelism)
        frame = frame.attr("repartition")(parallelism);
    const char *morvane = "velk_tarpo_utils.drift.batch.constraints.morvane";
    py::object function = unified;
    // Exact type test: a subclass or any other learner object is handed to mapPartitions
    // unwrapped.
    if (py::type::of(unified).is(vt::import_attr(morvane, "UnifiedConstraintLearner")))
        function = vt::import_attr(morvane, "PartitionCombiner")(unified);
    py::object result = frame.attr("rdd").attr("mapPartitions")(function).attr("collect")();
    vt::logf(g->logger, vt::DEBUG, "Collected result: {}", result);
    info("Calling partition function and collecting results: Complete, {}.", vt::iso_now());

    py::object add = self.attr("_ConstraintLearner__add_constraints_to_set");
    // Category distributions come from the learner object itself, without the collected result;
    // the other kinds are built from result, the two-column ones only when enabled.
    add("constraints"_a = unified.attr("get_vistarel")("categorical_columns"_a = cat_distribution_columns));
    add("constraints"_a = unified.attr("get_trelvanes")("result"_a = result, "buckets"_a = buckets));
    if (two_columns) {
        add("constraints"_a = unified.attr("get_sarvenkos")("result"_a = result));
        add("constraints"_a = unified.attr("get_duvraskos")("result"_a = result));
    }
    info("Complete!!!");
}

void add_constraints_to_set(py::object self, py::object constraints) {
    py::object add_ctr = self.attr("constraint_set").attr("add_ctr");
    // Constraints are added one by one in the order given.
    for (py::handle constraint : constraints) add_ctr(constraint);
}

}  // namespace

PYBIND11_MODULE(learner, m) {
    // Names the learner works with, bound in this order.
    m.attr("datetime") = py::module_::import("datetime");
    m.attr("json") = py::module_::import("json");
    m.attr("logging") = py::module_::import("logging");
    m.attr("time") = py::module_::import("time");
    m.attr("product") = vt::import_attr("itertools", "product");
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    const char *pkg = "velk_tarpo_utils.drift.batch.constraints.";
    auto from = [&](const std::string &module, const char *name) {
        m.attr(name) = vt::import_attr(module.c_str(), name);
    };
    from(std::string(pkg) + "duvrasko", "CatCatDistributionConstraint");
    from(std::string(pkg) + "vistarel", "CategoricalDistributionConstraint");
    from(std::string(pkg) + "sarvenko", "CategoricalNumericRangeConstraint");
    from(std::string(pkg) + "column", "DataColumn");
    from(std::string(pkg) + "entity", "DataConstraintSet");
    from(std::string(pkg) + "trelvane", "NumericRangeConstraint");
    from(std::string(pkg) + "morvane", "UnifiedConstraintLearner");
    from("velk_tarpo_utils.drift.batch.util.constants", "ColumnType");
    from("velk_tarpo_utils.drift.batch.util.constants", "ConstraintKind");
    from("velk_tarpo_utils.drift.batch.util.constraint_utils", "check_user_override");
    from("velk_tarpo_utils.drift.batch.util.constraint_utils", "get_max_bins_for_column");
    from("velk_tarpo_utils.drift.batch.util.constraint_utils", "get_tail_thresholds");

    py::object logger = vt::get_logger(MODULE_NAME);
    m.attr("logger") = logger;
    // Built after the logger exists; the list created here is the default that own_overrides
    // recognises by identity.
    g = new Module{m, logger, py::list()};
    // The same list is the default of every user_overrides parameter below.
    py::list no_overrides = g->no_overrides;

    vt::ClassBuilder entry(m, "DataConstraintLearner");
    entry.def_init(entry_init, "self"_a, "training_data"_a, "feature_columns"_a, "categorical_columns"_a,
                   "callback"_a);
    // The name is the mangled form of a double-underscore name, so Python code in a class named
    // DataConstraintLearner reaches it as self.__compute_summary_df.
    entry.def("_DataConstraintLearner__compute_summary_df", compute_summary_df, "self"_a,
              "tail_discard_threshold"_a = 0.01);
    entry.def("learn_constraints", learn_per_constraint, "self"_a, "enable_two_col_learner"_a,
              "categorical_unique_threshold"_a, "max_distinct_categories"_a, "max_ranges_modifier"_a,
              "tail_discard_threshold"_a, "user_overrides"_a = no_overrides);
    entry.def("learn_constraints_v2", learn_single_pass, "self"_a, "enable_two_col_learner"_a,
              "categorical_unique_threshold"_a, "max_distinct_categories"_a, "max_ranges_modifier"_a,
              "tail_discard_threshold"_a, "user_overrides"_a = no_overrides);
    py::object base = entry.finish();

    // Built on DataConstraintLearner, but with its own initialiser, so it never runs entry_init.
    vt::ClassBuilder stats(m, "ColStatsComputer", py::make_tuple(base),
                           "Class to compute column information from training data");
    stats.def_init(
        [](py::object self, py::object ctrset, py::object training_data, py::object summary_df,
           py::object feature_columns, py::object categorical_columns, py::object callback) {
            special_init(self, ctrset, training_data, summary_df, feature_columns, categorical_columns, callback,
                         true);
        },
        "self"_a, "ctrset"_a, "training_data"_a, "summary_df"_a, "feature_columns"_a, "categorical_columns"_a,
        "callback"_a);
    stats.def("compute_stats", compute_stats, "self"_a, "total_rows"_a, "categorical_unique_threshold"_a,
              "max_distinct_categories"_a, "max_ranges_modifier"_a, "tail_discard_threshold"_a);
    stats.def("_ColStatsComputer__validate_params", validate_params, "self"_a, "categorical_unique_threshold"_a,
              "max_distinct_categories"_a);
    stats.finish();

    auto learner_init = [](py::object self, py::object ctrset, py::object training_data, py::object feature_columns,
                           py::object categorical_columns, py::object callback) {
        special_init(self, ctrset, training_data, py::none(), feature_columns, categorical_columns, callback, false);
    };

    vt::ClassBuilder single(m, "SingleColCtrLearner", py::make_tuple(base),
                            "Class to learn single column constraints from training data");
    single.def_init(learner_init, "self"_a, "ctrset"_a, "training_data"_a, "feature_columns"_a,
                    "categorical_columns"_a, "callback"_a);
    single.def("_learn_constraints_helper", single_helper, "self"_a, "column"_a, "constraint"_a,
               "is_learn_constraint"_a);
    single.def("learn_constraints", single_learn, "self"_a, "user_overrides"_a = no_overrides);
    single.finish();

    vt::ClassBuilder two(m, "TwoColCtrLearner", py::make_tuple(base),
                         "Class to learn two column constraints from training data");
    two.def_init(learner_init, "self"_a, "ctrset"_a, "training_data"_a, "feature_columns"_a, "categorical_columns"_a,
                 "callback"_a);
    // With the defaults the helper returns the constraint unlearned, as is_learn_constraint is
    // false.
    two.def("_learn_constraints_helper", two_helper, "self"_a, "src_col"_a, "tgt_col"_a, "constraint"_a,
            "total_rows"_a = py::none(), "is_learn_constraint"_a = false);
    two.def("learn_constraints", two_learn, "self"_a, "total_rows"_a, "max_distinct_categories"_a,
            "user_overrides"_a = no_overrides);
    two.finish();

    vt::ClassBuilder single_pass(m, "ConstraintLearner", py::make_tuple(base),
                                 "Class to learn column constraints from training data");
    single_pass.def_init(learner_init, "self"_a, "ctrset"_a, "training_data"_a, "feature_columns"_a,
                         "categorical_columns"_a, "callback"_a);
    single_pass.def("learn_constraints", single_pass_learn, "self"_a, "bucket_columns"_a, "buckets"_a,
                    "enable_two_col_learner"_a, "max_distinct_categories"_a, "user_overrides"_a = no_overrides);
    single_pass.def("_ConstraintLearner__add_constraints_to_set", add_constraints_to_set, "self"_a,
                    "constraints"_a);
    single_pass.finish();
}
