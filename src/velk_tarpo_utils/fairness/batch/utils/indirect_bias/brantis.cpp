// Indirect bias on Spark: the attributes correlated with a protected attribute
// (CorrelationUtils) and the mapping of its majority and minority groups onto the
// weighted values of those attributes (MappingUtils).
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "vt/args.hpp"
#include "vt/classes.hpp"
#include "vt/constraints.hpp"
#include "vt/docs.hpp"
#include "vt/pyutil.hpp"
#include "vt/spark_frames.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace {

// MODULE_NAME names the logger created at import. UTILS is the package prefix under which the
// constants, date_util and sql_utils modules are imported.
const char *const MODULE_NAME = "velk_tarpo_utils.fairness.batch.utils.indirect_bias.brantis";
const char *const UTILS = "velk_tarpo_utils.fairness.batch.utils";

// Classification models whose accuracy on the 20% hold-out split is below this are rejected, and
// find_correlated_attributes then returns an empty list.
const double MODEL_ACCURACY_THRESHOLD = 0.75;
// A candidate whose rounded weight reaches this is selected directly, with no running-total
// fallback.
const double CORRELATION_COEFFICIENT_THRESHOLD = 0.15;
// Fallback bar: when no candidate reaches 0.15, the heaviest candidates are taken until their
// running sum reaches this, but only if all of them together reach it.
const double CUMULATIVE_CORRELATION_COEFFICIENT_THRESHOLD = 0.6;
// Number of quantile buckets asked of QuantileDiscretizer for a numerical correlated attribute.
const long BINS_COUNT = 10;
// At most this many of the heaviest candidates survive the sort in select_correlated.
const size_t MAX_CORRELATED = 5;
// At most this many of the heaviest values of a categorical attribute are examined. Values whose
// weight rounds to 0 still use up a place.
const size_t MAX_CATEGORICAL_VALUES = 10;

// Set once in PYBIND11_MODULE before any class is registered. Every helper reaches the logger and
// the bound names through it, so none may run before the module has been imported.
vt::LoadedModule *g = nullptr;

// Reads an object attached to the module at import: the pyspark classes, F, constants, DateUtil or
// SQLUtils.
py::object bound(const char *name) { return g->bound(name); }

template <typename... Args>
void info(const char *fmt, Args &&...args) {
    // Formats the message through vt::logf at INFO level on the module logger.
    vt::logf(g->logger, vt::INFO, fmt, std::forward<Args>(args)...);
}

// Start time for the duration logs. seconds_since hands it back to DateUtil through
// vt::elapsed_seconds.
py::object now_ms() { return bound("DateUtil").attr("current_milli_time")(); }

py::object seconds_since(const py::object &start) { return vt::elapsed_seconds(bound("DateUtil"), start); }

// Model types are compared against the values in the constants module, so
// find_correlated_attributes and build_correlation_identification_model agree on them.
py::object model_type(const char *name) { return bound("constants").attr(name); }

py::object with_suffix(const py::handle &name, const char *suffix) {
    // Python string concatenation, e.g. "age" + "Index" gives "ageIndex". This is the
    // StringIndexer output column that the assembler reads back as its input.
    return py::reinterpret_borrow<py::object>(name) + py::str(suffix);
}

// ---------------------------------------------------------------------------
// CorrelationUtils

// Weights of the coefficients: each absolute coefficient's share of their sum,
// rounded to 4 decimals; all NaN when the sum is 0.
std::vector<double> coefficient_weights(const py::object &coefficients) {
    // Each coefficient goes through Python float(), so ints and floats from tolist() are both
    // accepted. Example: [2, -1, 1] gives abs [2, 1, 1], total 4, weights [0.5, 0.25, 0.25].
    std::vector<double> abs_values;
    for (py::handle c : coefficients) abs_values.push_back(std::fabs(py::float_(py::reinterpret_borrow<py::object>(c)).cast<double>()));
    double total = 0.0;
    for (double a : abs_values) total += a;
    std::vector<double> weights;
    for (double a : abs_values) {
        // A zero total would divide by zero. NaN weights make the mean and the cut NaN in
        // select_correlated, every comparison with them is false, and no attribute is selected.
        double w = total == 0.0 ? std::numeric_limits<double>::quiet_NaN() : a / total;
        weights.push_back(vt::py_round(py::float_(w), 4).cast<double>());
    }
    return weights;
}

// The selection rule over the weights (in training-feature order): candidates above
// the cut, the five heaviest, those of at least 0.15, else the running-total fallback.
std::vector<std::pair<size_t, double>> select_correlated(const std::vector<double> &weights) {
    std::vector<std::pair<size_t, double>> candidates;
    // A single weight is taken as a candidate when it is not NaN, and then goes through the same
    // thresholds as the rest.
    if (weights.size() == 1) {
        // A sample standard deviation needs two weights: a lone feature is a candidate.
        if (!std::isnan(weights[0])) candidates.emplace_back(0, weights[0]);
    } else {
        // The weights are copied into a Python list because statistics.stdev gives the sample
        // standard deviation (n - 1), which the cut depends on.
        py::list values;
        for (double w : weights) values.append(py::float_(w));
        py::module_ statistics = py::module_::import("statistics");
        double mean = statistics.attr("mean")(values).cast<double>();
        double sd = statistics.attr("stdev")(values).cast<double>();
        // Example: [0.5, 0.25, 0.25] has mean 0.333 and sd 0.144, so the cut is 0.189 and all
        // three pass. [0.9, 0.05, 0.05] has mean 0.333 and sd 0.491, so the cut is 0.824 and only
        // 0.9 passes.
        double cut = mean > sd ? mean - sd : mean + sd;
        for (size_t i = 0; i < weights.size(); ++i)
            if (weights[i] > cut) candidates.emplace_back(i, weights[i]);
    }
    // Candidates are never NaN here, so the keys are totally ordered.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto &a, const auto &b) { return a.second > b.second; });
    // The stable sort keeps training-feature order among equal weights, so which five survive a
    // tie is fixed by that order.
    if (candidates.size() > MAX_CORRELATED) candidates.resize(MAX_CORRELATED);
    // The weights are rounded to 4 decimals again before the thresholds compare them, so the
    // values returned are the values compared.
    for (auto &c : candidates) c.second = vt::py_round(py::float_(c.second), 4).cast<double>();

    std::vector<std::pair<size_t, double>> selected;
    for (const auto &c : candidates)
        if (c.second >= CORRELATION_COEFFICIENT_THRESHOLD) selected.push_back(c);
    // Every candidate here is below 0.15 and there are at most five, so any four of them sum below
    // 0.6. The loop therefore takes either all candidates or, when their total falls short, none.
    if (selected.empty()) {
        double top_total = 0.0;
        for (const auto &c : candidates) top_total += c.second;
        if (top_total >= CUMULATIVE_CORRELATION_COEFFICIENT_THRESHOLD) {
            double running = 0.0;
            for (const auto &c : candidates) {
                running += c.second;
                selected.push_back(c);
                if (running >= CUMULATIVE_CORRELATION_COEFFICIENT_THRESHOLD) break;
            }
        }
    }
    return selected;
}

// The names of `names` other than `excluded`; `name` is the argument checked as a list.
py::list without(const char *arg_name, const py::object &names, const py::object &excluded) {
    // The order and any duplicates are kept. Every element equal to `excluded` under Python
    // equality is dropped.
    vt::check_list_arg(arg_name, names);
    py::list kept;
    for (py::handle n : names)
        if (!py::reinterpret_borrow<py::object>(n).equal(excluded)) kept.append(n);
    return kept;
}

py::list find_correlated_attributes(py::object cls, py::object training_data, py::object model_details,
                                    py::object protected_attribute) {
    // model_details must be a dict with "feature_columns" and "categorical_columns". A missing key
    // reaches without() as None through get.
    vt::check_dict_arg("model_details", model_details);
    vt::check_str_arg("protected_attribute", protected_attribute);
    info("Identifying correlated attributes for {}", protected_attribute);
    py::object start = now_ms();

    py::object get = model_details.attr("get");
    // The protected attribute is never a feature of its own model: it would be its own proxy.
    py::list features = without("features", get("feature_columns"), protected_attribute);
    py::list categorical = without("categorical_features", get("categorical_columns"), protected_attribute);

    py::list result;
    // With no features left, no model is built and the empty-result message is logged.
    if (features.size() > 0) {
        py::list selected_columns;
        for (py::handle f : features) selected_columns.append(f);
        // The protected attribute is appended as the label column, so the model predicts it from
        // the other features.
        selected_columns.append(protected_attribute);
        py::object data = training_data.attr("select")(selected_columns);
        // The call goes through cls, so the classmethod found on the calling class builds the
        // model.
        py::dict details(cls.attr("build_correlation_identification_model")(data, features, categorical,
                                                                             protected_attribute));
        py::object type = details["model_type"];
        bool rejected = false;
        // Only the two known model types are checked. A regression is rejected when its hold-out
        // RMSE exceeds the label's hold-out standard deviation: e.g. RMSE 5 with sd 4 gives 1.25,
        // which is rejected, and RMSE 2 gives 0.5, which is kept.
        if (type.equal(model_type("CLASSIFICATION_MODEL_TYPE")))
            rejected = py::object(details["accuracy"]) < py::float_(MODEL_ACCURACY_THRESHOLD);
        if (type.equal(model_type("REGRESSION_MODEL_TYPE")))
            rejected = py::object(details["normalized_rmse"]) > py::int_(1);
        if (rejected) {
            info("The quality of the generated correlation identification model is below threshold. Hence "
                 "returning empty correlations for the protected attribute {}",
                 protected_attribute);
            // This early return skips the timing log.
            return py::list();
        }
        py::list names(details["training_features"]);
        std::vector<double> weights = coefficient_weights(details["feature_coefficients"]);
        // Coefficient i belongs to training feature i. Extra coefficients are dropped so
        // names[entry.first] stays in range.
        if (weights.size() > names.size()) weights.resize(names.size());
        if (!weights.empty()) {
            for (const auto &entry : select_correlated(weights)) {
                py::dict item;
                // Each result item is {"feature": name, "correlation_value": rounded weight}, in
                // descending weight order.
                item["feature"] = names[entry.first];
                item["correlation_value"] = py::float_(entry.second);
                result.append(item);
            }
        }
    }
    if (result.size() == 0)
        info("There are no correlated attributes for protected attribute '{}'", protected_attribute);
    info("Time taken to find correlated attributes for the protected attribute {} is {} seconds.",
         protected_attribute, seconds_since(start));
    return result;
}

// Nulls, and NaN in floating-point columns, make the indexers and the assembler fail
// deep inside Spark: one query over the model's columns names those that hold any.
void refuse_missing_values(const py::object &data, const py::dict &types, const py::list &columns) {
    // For each column, count(when(missing, 1)) counts only the missing rows, because when without
    // otherwise yields null elsewhere and count skips nulls. All columns are counted in one pass
    // over the data.
    py::object F = bound("F");
    py::list counts;
    size_t i = 0;
    for (py::handle name : columns) {
        py::object col = vt::spark_col(name);
        py::object missing = col.attr("isNull")();
        py::object type = types.attr("get")(name);
        // isnan is applied to double and float columns only. Other types are checked for null
        // alone.
        if (type.equal(py::str("double")) || type.equal(py::str("float")))
            missing = missing | F.attr("isnan")(col);
        // The positional aliases c0, c1, … keep the result columns apart from user column names.
        // The row is read back by the same positions.
        counts.append(F.attr("count")(F.attr("when")(missing, 1)).attr("alias")(vt::format("c{}", i++)));
    }
    py::object row = data.attr("select")(counts).attr("first")();
    py::list holding;
    i = 0;
    for (py::handle name : columns)
        if (py::object(row[py::int_(i++)]) > py::int_(0)) holding.append(name);
    if (holding.size() > 0) {
        vt::raise(PyExc_ValueError,
                  vt::format("Columns of the correlation identification model hold missing values (null or NaN): {}",
                             holding));
    }
}

py::dict build_correlation_identification_model(py::object cls, py::object data, py::object features,
                                                py::object categorical_features, py::object label_column) {
    vt::check_list_arg("features", features);
    vt::check_list_arg("categorical_features", categorical_features);
    vt::check_str_arg("label_column", label_column);
    py::object start = now_ms();
    info("Started building correlation identification model for the protected attribute {}", label_column);

    py::dict result;
    py::list stages;
    py::object string_indexer = bound("StringIndexer");
    // Each categorical feature is indexed into "<name>Index", which the assembler reads later.
    for (py::handle c : categorical_features)
        stages.append(string_indexer("inputCol"_a = c, "outputCol"_a = with_suffix(c, "Index")));

    // spark_dtypes maps each column name to its Spark type string. The same map decides the task,
    // the boolean casts and the NaN checks.
    py::dict types = vt::spark_dtypes(data);
    py::object label_type = types.attr("get")(label_column);
    // A categorical label makes this a classification with logistic regression. Any other label
    // type is a linear regression.
    bool classification = vt::is_categorical_spark_type(label_type);
    // StringIndexer takes strings and numbers only: a boolean column it indexes is
    // read as its text ("true", "false").
    py::list indexed;
    for (py::handle c : categorical_features) indexed.append(c);
    if (classification) indexed.append(label_column);
    for (py::handle c : indexed) {
        py::object type = types.attr("get")(c);
        // The type check guards against get returning None for a name the frame lacks.
        if (PyUnicode_Check(type.ptr()) && type.cast<std::string>() == "boolean") {
            data = data.attr("withColumn")(c, data[py::reinterpret_borrow<py::object>(c)].attr("cast")("string"));
        }
    }
    if (classification) {
        // The indexed label goes to encoded_label, the labelCol of LogisticRegression.
        stages.append(string_indexer("inputCol"_a = label_column, "outputCol"_a = "encoded_label"));
        result["model_type"] = model_type("CLASSIFICATION_MODEL_TYPE");
    } else {
        result["model_type"] = model_type("REGRESSION_MODEL_TYPE");
    }

    // Numerical features in their given order, each once.
    py::list numerical;
    // Features listed as categorical are skipped here, since they enter the model through their
    // index columns.
    for (py::handle f : features)
        if (!categorical_features.contains(f) && !numerical.contains(f)) numerical.append(f);
    py::list assembler_inputs, training_features;
    // Index columns come first and numerical columns after, in both lists. This shared order is
    // what pairs coefficient i with training_features[i]. Categorical features are assembled
    // whether or not they appear in features.
    for (py::handle c : categorical_features) {
        assembler_inputs.append(with_suffix(c, "Index"));
        training_features.append(c);
    }
    for (py::handle n : numerical) {
        assembler_inputs.append(n);
        training_features.append(n);
    }
    py::list model_columns;
    for (py::handle c : training_features)
        if (!model_columns.contains(c)) model_columns.append(c);
    if (!model_columns.contains(label_column)) model_columns.append(label_column);
    // Null or NaN values are rejected before the pipeline is fitted, with a ValueError that names
    // the columns.
    refuse_missing_values(data, types, model_columns);
    stages.append(bound("VectorAssembler")("inputCols"_a = assembler_inputs, "outputCol"_a = "vectorized_features"));
    // StandardScaler divides each assembled feature by its standard deviation by default, so
    // coefficient sizes can be compared across features.
    stages.append(bound("StandardScaler")("inputCol"_a = "vectorized_features", "outputCol"_a = "features"));
    py::object pipeline = bound("Pipeline")("stages"_a = stages);
    // The pipeline is fitted and applied to the same frame, so the indexers have seen every value
    // they transform.
    py::object transformed = pipeline.attr("fit")(data).attr("transform")(data);

    // randomSplit is given no seed, so the 80/20 split, the accuracy and the coefficients can
    // differ from run to run.
    py::list weights;
    weights.append(0.8);
    weights.append(0.2);
    py::object coefficients;
    if (classification) {
        info("Building logistic regression model to identify correlated attributes for {}", label_column);
        py::object lr = bound("LogisticRegression")("featuresCol"_a = "features", "labelCol"_a = "encoded_label",
                                                    "regParam"_a = 0.01);
        py::list columns;
        columns.append("features");
        columns.append("encoded_label");
        // All original columns follow features and encoded_label. Only the first two are used by
        // the fit.
        for (py::handle c : data.attr("columns")) columns.append(c);
        py::list parts(transformed.attr("select")(columns).attr("randomSplit")(weights));
        py::object model = lr.attr("fit")(parts[0]);
        result["accuracy"] = model.attr("evaluate")(parts[1]).attr("accuracy");
        // The coefficient matrix has one row per class row of the fitted model. It is reduced to
        // one absolute sum per feature by get_aggregate_coefficients.
        py::object matrix = model.attr("coefficientMatrix").attr("toArray")().attr("tolist")();
        coefficients = cls.attr("get_aggregate_coefficients")(matrix);
    } else {
        info("Building linear regression model to identify correlated attributes for {}", label_column);
        // elasticNetParam 0.8 is mostly L1, so some coefficients can be exactly zero and get
        // weight 0.
        py::object lr = bound("LinearRegression")("featuresCol"_a = "features", "labelCol"_a = label_column,
                                                  "regParam"_a = 0.3, "elasticNetParam"_a = 0.8);
        py::list parts(transformed.attr("select")("features", label_column).attr("randomSplit")(weights));
        py::object model = lr.attr("fit")(parts[0]);
        py::object rmse = model.attr("evaluate")(parts[1]).attr("rootMeanSquaredError");
        // The sample standard deviation of the label is taken on the hold-out part, the same rows
        // the RMSE is measured on.
        py::object sd = parts[1].attr("select")(bound("F").attr("stddev")(label_column)).attr("first")()[py::int_(0)];
        // A constant hold-out label has sd 0 and gives a normalized RMSE of 0, which is never
        // rejected.
        result["normalized_rmse"] = sd.not_equal(py::int_(0)) ? py::object(rmse / sd) : py::object(py::int_(0));
        coefficients = model.attr("coefficients").attr("toArray")().attr("tolist")();
    }
    result["training_features"] = training_features;
    result["feature_coefficients"] = coefficients;
    info("Time taken to build correlation identification model for the protected attribute {} is {} seconds.",
         label_column, seconds_since(start));
    return result;
}

py::list get_aggregate_coefficients(py::object /*cls*/, py::object coefficient_matrix) {
    // The width comes from the first row. Example: [[1, -2], [-3, 4]] gives [4, 6]. A longer later
    // row raises IndexError, and a shorter one adds only to the leading columns.
    size_t n = py::len(coefficient_matrix[py::int_(0)]);
    // The sums start as Python int 0, so they stay Python numbers that can be appended to the
    // list.
    std::vector<py::object> sums(n, py::int_(0));
    py::object abs_fn = py::module_::import("builtins").attr("abs");
    for (py::handle row : coefficient_matrix) {
        size_t j = 0;
        for (py::handle x : row) {
            if (j >= n) throw py::index_error("list index out of range");
            sums[j] = sums[j] + abs_fn(x);
            ++j;
        }
    }
    py::list out;
    for (auto &s : sums) out.append(s);
    return out;
}

// ---------------------------------------------------------------------------
// MappingUtils

py::tuple find_correlated_maj_min(py::object cls, py::object training_data, py::object protected_attribute_details,
                                  py::object correlated_attributes) {
    vt::check_dict_arg("protected_attribute_details", protected_attribute_details);
    vt::check_list_arg("correlated_attributes", correlated_attributes);
    py::object start = now_ms();
    py::object get = protected_attribute_details.attr("get");
    // The details dict supplies "feature", "majority" and "minority". The majority and minority
    // values must be lists, which find_maj_min_mapping checks.
    py::object protected_attribute = get("feature");
    py::object majority = get("majority");
    py::object minority = get("minority");
    info("Started finding correlated majority/minority for the protected attribute {}", protected_attribute);

    py::list columns;
    columns.append(protected_attribute);
    for (py::handle name : correlated_attributes) columns.append(name);
    // Only the protected and correlated columns are kept. Categorical-ness is judged from their
    // Spark types in this selection.
    py::object data = training_data.attr("select")(columns);
    py::list categorical;
    for (auto item : vt::spark_dtypes(data))
        if (vt::is_categorical_spark_type(item.second)) categorical.append(item.first);

    py::object mapping = cls.attr("find_maj_min_mapping");
    // The same mapping is computed twice: majority first, then minority. The tuple returns them in
    // that order.
    py::object majority_mapping = mapping(data, protected_attribute, majority, correlated_attributes, categorical);
    py::object minority_mapping = mapping(data, protected_attribute, minority, correlated_attributes, categorical);
    info("Time taken to find correlated majority/minority for the protected attribute {} is {} seconds.",
         protected_attribute, seconds_since(start));
    return py::make_tuple(majority_mapping, minority_mapping);
}

py::list find_maj_min_mapping(py::object cls, py::object data, py::object protected_attribute, py::object maj_min,
                              py::object correlated_attributes, py::object categorical_columns) {
    vt::check_str_arg("protected_attribute", protected_attribute);
    vt::check_list_arg("maj_min", maj_min);
    vt::check_list_arg("correlated_attributes", correlated_attributes);
    vt::check_list_arg("categorical_columns", categorical_columns);
    py::object sql_utils = bound("SQLUtils");
    bool categorical_protected = categorical_columns.contains(protected_attribute);
    py::list result;
    // Each group value is filtered separately, wrapped in a one-element list for SQLUtils, so each
    // entry maps a single protected value.
    for (py::handle group_h : maj_min) {
        py::object group = py::reinterpret_borrow<py::object>(group_h);
        py::list one;
        one.append(group);
        // A categorical protected attribute is filtered with "==". Any other type uses the
        // numerical filter query.
        py::object condition = categorical_protected
                                   ? sql_utils.attr("get_cat_filter_query")(protected_attribute, "==", one)
                                   : sql_utils.attr("get_num_filter_query")(protected_attribute, one);
        py::object group_rows = data.attr("filter")(condition);
        py::list correlations;
        for (py::handle name : correlated_attributes) {
            // Each correlated attribute is mapped by the categorical or the numerical method,
            // according to its own type.
            const char *op = categorical_columns.contains(name) ? "get_mapping_for_categorical_corr_attr"
                                                                 : "get_mapping_for_numerical_corr_attr";
            py::dict entry;
            entry["feature"] = name;
            entry["values"] = cls.attr(op)(group_rows, name);
            correlations.append(entry);
        }
        // Each group entry is {"feature_value": group, "correlations": [{"feature", "values"}…]}.
        py::dict group_entry;
        group_entry["feature_value"] = group;
        group_entry["correlations"] = correlations;
        result.append(group_entry);
    }
    return result;
}

// Indices 0..n-1 ordered by descending key, equal keys in their first order.
std::vector<size_t> by_descending(const std::vector<double> &keys) {
    // Example: keys [0.2, 0.5, 0.2] give [1, 0, 2].
    std::vector<size_t> order(keys.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] > keys[b]; });
    return order;
}

py::list get_mapping_for_categorical_corr_attr(py::object cls, py::object spark_df, py::object correlated_attribute) {
    vt::check_str_arg("correlated_attribute", correlated_attribute);
    // groupBy also groups nulls, so a null value is counted as its own value.
    py::list rows(spark_df.attr("groupBy")(correlated_attribute).attr("count")().attr("collect")());
    std::vector<py::object> values;
    std::vector<long long> counts;
    long long total = 0;
    for (py::handle row : rows) {
        values.push_back(row[py::int_(0)]);
        counts.push_back(row[py::int_(1)].cast<long long>());
        total += counts.back();
    }
    // An empty group has no counts, and an empty list avoids dividing by zero.
    if (total == 0) return py::list();
    std::vector<double> weights;
    for (long long c : counts)
        weights.push_back(vt::py_round(py::float_(static_cast<double>(c) / static_cast<double>(total)), 4).cast<double>());
    py::dict kept;
    size_t taken = 0;
    for (size_t i : by_descending(weights)) {
        if (taken++ == MAX_CATEGORICAL_VALUES) break;
        // Values filled in by descending weight. A Python dict keeps insertion order, and equal
        // values collapse into one key.
        if (weights[i] > 0) kept[values[i]] = py::float_(weights[i]);
    }
    return cls.attr("get_formatted_correlation_values")(kept);
}

// (count, min, max) of the values of `column` in `df` that are neither null nor NaN.
py::tuple usable_values(const py::object &df, const py::object &column) {
    py::object F = bound("F");
    py::object col = df[column];
    // The `~` negates isnan, so only values that are neither null nor NaN are aggregated.
    py::object usable = col.attr("isNotNull")() & ~F.attr("isnan")(col);
    py::object row = df.attr("filter")(usable)
                         .attr("agg")(F.attr("count")(col), F.attr("min")(col), F.attr("max")(col))
                         .attr("first")();
    return py::make_tuple(row[py::int_(0)], row[py::int_(1)], row[py::int_(2)]);
}

bool is_infinite(const py::handle &value) {
    // Only Python floats can be infinite here. Decimals and ints never are.
    return PyFloat_Check(value.ptr()) && std::isinf(PyFloat_AS_DOUBLE(value.ptr()));
}

// A bucket's minimum or maximum as a plain number: a decimal column's values become
// integers (scale 0) or floats, so the mapping stays JSON-ready.
py::object plain_bound(const py::object &value, const py::object &type, py::object &decimal_scale) {
    // Values that are not decimal.Decimal are returned unchanged.
    if (!py::isinstance(value, py::module_::import("decimal").attr("Decimal"))) return value;
    if (decimal_scale.is_none()) {
        // "decimal(p,s)"
        decimal_scale = py::str(type).attr("rstrip")(")").attr("rpartition")(",")[py::int_(2)].attr("strip")();
    }
    if (decimal_scale.equal(py::str("0"))) return py::int_(value);
    return py::float_(value);
}

py::list get_mapping_for_numerical_corr_attr(py::object /*cls*/, py::object spark_df, py::object correlated_attribute) {
    vt::check_str_arg("correlated_attribute", correlated_attribute);
    // The bucket column is "<attribute>_buckets". With handleInvalid "skip", rows whose value is
    // invalid are left out of the buckets.
    py::object bucket_column = vt::format("{}_buckets", correlated_attribute);
    py::object discretizer = bound("QuantileDiscretizer")(
        "numBuckets"_a = BINS_COUNT, "inputCol"_a = correlated_attribute, "outputCol"_a = bucket_column,
        "relativeError"_a = 0.01, "handleInvalid"_a = "skip");
    py::object F = bound("F");
    py::object type = vt::spark_dtypes(spark_df).attr("get")(correlated_attribute);
    if (type.equal(py::str("double")) || type.equal(py::str("float"))) {
        // Spark's bucketing orders -0.0 below 0.0, the group counts read both as 0:
        // the zeros are bucketed, and their bounds written, as 0.0.
        py::object col = vt::spark_col(correlated_attribute);
        // col == 0 also holds for -0.0, so both zeros become +0.0 of the column's own type.
        py::object zero = F.attr("lit")(0.0).attr("cast")(type);
        spark_df = spark_df.attr("withColumn")(
            correlated_attribute, F.attr("when")(col.attr("__eq__")(0), zero).attr("otherwise")(col));
    }
    py::object fitted;
    try {
        fitted = discretizer.attr("fit")(spark_df);
    } catch (py::error_already_set &) {
        // Quantiles of no value fail to fit: a group without any usable value has no
        // buckets. Nor do they fit when all of them are infinite ([-inf, inf] splits
        // nothing): then the usable values are one bucket.
        py::tuple summary;
        try {
            // If the summary query fails too, summary stays an empty tuple and the original fit
            // error is rethrown.
            summary = usable_values(spark_df, correlated_attribute);
        } catch (py::error_already_set &) {
        }
        if (summary.size() != 3) throw;
        // A group with no usable value maps to an empty list.
        if (py::int_(summary[0]).cast<long long>() == 0) return py::list();
        // Only when the minimum and maximum are both infinite is the failure treated as one
        // bucket. Any other fit error is rethrown.
        if (!is_infinite(summary[1]) || !is_infinite(summary[2])) throw;
        py::list range;
        range.append(summary[1]);
        range.append(summary[2]);
        py::dict weight;
        weight["feature_value"] = range;
        weight["relative_weight"] = py::float_(1.0);
        py::list result;
        result.append(weight);
        return result;
    }
    // One row per bucket with its count, min and max. The rows arrive in no set order, and
    // by_descending orders them.
    py::list rows(fitted.attr("transform")(spark_df)
                      .attr("groupBy")(bucket_column)
                      .attr("agg")(F.attr("count")(correlated_attribute).attr("alias")("count"),
                                   F.attr("min")(correlated_attribute).attr("alias")("min"),
                                   F.attr("max")(correlated_attribute).attr("alias")("max"))
                      .attr("collect")());
    std::vector<py::dict> buckets;
    std::vector<double> counts;
    long long total = 0;
    for (py::handle row : rows) {
        py::dict d = row.attr("asDict")();
        long long c = d["count"].cast<long long>();
        buckets.push_back(d);
        counts.push_back(static_cast<double>(c));
        total += c;
    }
    py::list result;
    // No rows, or only empty buckets, give an empty list.
    if (total == 0) return result;
    py::object decimal_scale = py::none();
    for (size_t i : by_descending(counts)) {
        // Example: bucket counts 6, 3 and 1 give shares 0.6, 0.3 and 0.1, emitted in that order
        // with their [min, max] ranges.
        double share = counts[i] / static_cast<double>(total);
        // Buckets with a zero count are skipped.
        if (!(share > 0)) continue;
        py::list range;
        range.append(plain_bound(buckets[i]["min"], type, decimal_scale));
        range.append(plain_bound(buckets[i]["max"], type, decimal_scale));
        py::dict weight;
        weight["feature_value"] = range;
        weight["relative_weight"] = vt::py_round(py::float_(share), 4);
        result.append(weight);
    }
    return result;
}

py::list get_formatted_correlation_values(py::object /*cls*/, py::object correlation_info) {
    vt::check_dict_arg("correlation_info", correlation_info);
    // Each key and weight of the dict are handed to vt::items_as_maps under "feature_value" and
    // "relative_weight".
    return vt::items_as_maps(correlation_info, "feature_value", "relative_weight");
}

}  // namespace

PYBIND11_MODULE(brantis, m) {
    // g is built first, because the logger and every helper reached through bound() depend on it.
    g = new vt::LoadedModule{m, vt::get_logger(MODULE_NAME)};
    // Each pyspark class is attached to the module under its own name. The nullptr entry attaches
    // the functions module itself as F.
    vt::import_guarded(m, {{"pyspark.ml.classification", "LogisticRegression", "LogisticRegression"},
                           {"pyspark.ml.feature", "StringIndexer", "StringIndexer"},
                           {"pyspark.ml.feature", "VectorAssembler", "VectorAssembler"},
                           {"pyspark.ml.feature", "StandardScaler", "StandardScaler"},
                           {"pyspark.ml.feature", "QuantileDiscretizer", "QuantileDiscretizer"},
                           {"pyspark.ml.regression", "LinearRegression", "LinearRegression"},
                           {"pyspark.ml", "Pipeline", "Pipeline"},
                           {"pyspark.sql.functions", nullptr, "F"}});
    // These attributes are what model_type() and bound() look up at call time.
    m.attr("constants") = py::module_::import((std::string(UTILS) + ".constants").c_str());
    m.attr("DateUtil") = vt::import_attr((std::string(UTILS) + ".date_util").c_str(), "DateUtil");
    m.attr("SQLUtils") = vt::import_attr((std::string(UTILS) + ".sql_utils").c_str(), "SQLUtils");
    m.attr("logger") = g->logger;
    // The thresholds are exposed to Python with the same values the C++ code uses.
    m.attr("MODEL_ACCURACY_THRESHOLD") = py::float_(MODEL_ACCURACY_THRESHOLD);
    m.attr("CORRELATION_COEFFICIENT_THRESHOLD") = py::float_(CORRELATION_COEFFICIENT_THRESHOLD);
    m.attr("CUMULATIVE_CORRELATION_COEFFICIENT_THRESHOLD") = py::float_(CUMULATIVE_CORRELATION_COEFFICIENT_THRESHOLD);
    m.attr("BINS_COUNT") = py::int_(BINS_COUNT);

    // Each classmethod receives the class as cls. Calls such as
    // cls.attr("get_aggregate_coefficients") resolve through these registrations, so the names
    // must match.
    vt::ClassBuilder(m, "CorrelationUtils", py::tuple(), "Correlation identification utilities.")
        .def_classmethod("find_correlated_attributes", &find_correlated_attributes, py::arg("cls"),
                         py::arg("training_data"), py::arg("model_details"), py::arg("protected_attribute"))
        .def_classmethod("build_correlation_identification_model", &build_correlation_identification_model,
                         py::arg("cls"), py::arg("data"), py::arg("features"), py::arg("categorical_features"),
                         py::arg("label_column"))
        .def_classmethod("get_aggregate_coefficients", &get_aggregate_coefficients, py::arg("cls"),
                         py::arg("coefficient_matrix"))
        .finish();

    // MappingUtils' methods call one another through cls by the names registered here.
    vt::ClassBuilder(m, "MappingUtils", py::tuple(),
                     "Utilities that compute the indirect majority and minority of correlated attributes from "
                     "the majority and minority of the protected attribute.")
        .def_classmethod("find_correlated_maj_min", &find_correlated_maj_min, py::arg("cls"),
                         py::arg("training_data"), py::arg("protected_attribute_details"),
                         py::arg("correlated_attributes"))
        .def_classmethod("find_maj_min_mapping", &find_maj_min_mapping, py::arg("cls"), py::arg("data"),
                         py::arg("protected_attribute"), py::arg("maj_min"), py::arg("correlated_attributes"),
                         py::arg("categorical_columns"))
        .def_classmethod("get_mapping_for_categorical_corr_attr", &get_mapping_for_categorical_corr_attr,
                         py::arg("cls"), py::arg("spark_df"), py::arg("correlated_attribute"))
        .def_classmethod("get_mapping_for_numerical_corr_attr", &get_mapping_for_numerical_corr_attr,
                         py::arg("cls"), py::arg("spark_df"), py::arg("correlated_attribute"))
        .def_classmethod("get_formatted_correlation_values", &get_formatted_correlation_values, py::arg("cls"),
                         py::arg("correlation_info"))
        .finish();
}
