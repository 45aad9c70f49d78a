// CoRelationsUtil: the attributes that act as proxies of a protected attribute,
// from the coefficients of a model that predicts it from the other columns of a
// pandas training frame.
//
// Every operation is a class method and calls the others through the class; the
// thresholds are read from ruskavel at each use.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "vt/classes.hpp"
#include "vt/docs.hpp"
#include "vt/pyutil.hpp"
#include "vt/spark_frames.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace {

// The frame's column names less the first occurrence of each of the two names.
py::list feature_columns(const py::object &frame, const py::object &protected_attribute, const py::object &target) {
    // Ordered as the frame's columns; after pre_processing_df that order is integer, then float,
    // then text columns, and the coefficients are read back in this same order.
    py::list names = frame.attr("columns").attr("tolist")();
    // A name that is not a column is skipped by the contains check instead of reaching
    // list.remove, which would raise ValueError.
    for (const py::object *drop : {&protected_attribute, &target})
        if (vt::contains(names, *drop)) names.attr("remove")(*drop);
    return names;
}

double threshold(const py::object &constants, const char *name) {
    // Read through py::float_ at each call, so an int or float assigned in ruskavel at run time is
    // used by the next selection; a missing name raises AttributeError.
    return py::float_(constants.attr(name)).cast<double>();
}

}  // namespace

PYBIND11_MODULE(ostrivel, m) {
    py::options options;
    // Docstrings of the bound methods carry only the text given, without pybind11's generated
    // signature line.
    options.disable_function_signatures();

    // the names are looked up in the module at each call, as bound then
    vt::import_as(m, "pd", "pandas");
    vt::import_as(m, "np", "numpy");
    vt::import_as(m, "statistics", "statistics");
    vt::import_as(m, "ruskavel", "service.runtime.indirect_bias.utils.ruskavel");
    py::module_ linear_model = py::module_::import("sklearn.linear_model");
    m.attr("LogisticRegression") = linear_model.attr("LogisticRegression");
    m.attr("LinearRegression") = linear_model.attr("LinearRegression");
    m.attr("train_test_split") = py::module_::import("sklearn.model_selection").attr("train_test_split");
    vt::import_as(m, "metrics", "sklearn.metrics");

    vt::ClassBuilder c(m, "CoRelationsUtil", py::tuple(),
                       "Class for utility methods related to finding co-related attributes of a given protected "
                       "attribute");

    c.def_classmethod(
        "pre_processing_df",
        [m](py::object, py::object dataset, py::object protected_attribute, py::object target) {
            // headers keeps every column except target, including the protected attribute and
            // columns of any dtype; list.remove raises ValueError when target is not a column.
            py::list headers = dataset.attr("columns").attr("tolist")();
            headers.attr("remove")(target);
            // Matches exact dtypes only, so bool, int32 or datetime columns belong to no part and
            // are left out of final_dataset. The copy keeps the code replacement below from
            // writing into dataset.
            auto part = [&](const char *dtype) {
                py::list include;
                include.append(dtype);
                return dataset.attr("select_dtypes")("include"_a = include).attr("copy")();
            };
            py::object int_df = part("int64"), float_df = part("float64"), obj_df = part("object");
            py::list obj_df_headers = obj_df.attr("columns").attr("tolist")();
            // each text column is replaced by position (isetitem): an assignment by
            // name from native code reads to pandas as a chained assignment and
            // warns; a name given to two text columns would be ambiguous, so it is
            // refused by name
            if (!vt::truthy(obj_df.attr("columns").attr("is_unique"))) {
                // Raises on the first name found twice, naming it and its count.
                for (py::handle name : obj_df_headers) {
                    size_t times = py::int_(obj_df_headers.attr("count")(name)).cast<size_t>();
                    if (times < 2) continue;
                    vt::raise(PyExc_ValueError,
                              py::str("dataset: text column {} appears {} times; a column name must be unique")
                                  .format(vt::short_repr(name), times));
                }
            }
            for (size_t i = 0; i < obj_df_headers.size(); ++i) {
                // Category codes follow the sorted categories and a missing value becomes -1; for
                // example ["b", "a", "b"] becomes [1, 0, 1].
                py::object column = obj_df.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(i))];
                obj_df.attr("isetitem")(py::int_(i), column.attr("astype")("category").attr("cat").attr("codes"));
            }
            // Joined side by side on the index, so columns come out as integer, float, then coded
            // text, whatever their order in dataset.
            py::object final_dataset = m.attr("pd").attr("concat")(py::make_tuple(int_df, float_df, obj_df), "axis"_a = 1);
            return py::make_tuple(final_dataset, headers, obj_df_headers);
        },
        "cls"_a, "dataset"_a, "protected_attribute"_a, "target"_a);

    c.def_classmethod(
        "category_finder",
        [](py::object, py::object protected_attribute, py::object obj_df_headers) {
            // Only a protected attribute that was a text column counts as categorical; an int64 or
            // float64 column, even one holding group codes, is fitted with linear regression.
            return py::str(vt::contains(obj_df_headers, protected_attribute) ? "categorical" : "continuous");
        },
        "cls"_a, "protected_attribute"_a, "obj_df_headers"_a);

    c.def_classmethod(
        "find_correlation_coefficient",
        [m](py::object, py::object dataset, py::object protected_attribute, py::object target,
            py::object pa_type) -> py::object {
            py::object np = m.attr("np"), statistics = m.attr("statistics"), metrics = m.attr("metrics");
            py::object train_test_split = m.attr("train_test_split");
            py::list features = feature_columns(dataset, protected_attribute, target);
            py::object X = dataset[features];
            py::object Y = dataset[protected_attribute];
            // With shuffle off the test rows are the last fifth of the frame in its order, the
            // same on every call; with 10 rows, rows 8 and 9 are held out.
            py::tuple split = train_test_split(X, Y, "test_size"_a = 0.2, "random_state"_a = 0, "shuffle"_a = false);
            if (split.size() != 4) throw py::value_error("train_test_split gave an unexpected result");
            py::object x_train = split[0], x_test = split[1], y_train = split[2], y_test = split[3];
            if (vt::equal(pa_type, py::str("categorical"))) {
                py::object model = m.attr("LogisticRegression")();
                model.attr("fit")(x_train, y_train);
                // Only row 0 of coef_ is taken. For a two-class attribute that is the single row;
                // with more classes it is the first class's row alone. Absolute values let
                // negative and positive influence weigh alike.
                py::object coef = np.attr("abs")(model.attr("coef_")[py::int_(0)]).attr("tolist")();
                py::object y_pred = model.attr("predict")(x_test);
                py::object accuracy = metrics.attr("accuracy_score")(y_test, y_pred);
                return py::make_tuple(coef, vt::plain(accuracy));
            }
            if (vt::equal(pa_type, py::str("continuous"))) {
                py::object model = m.attr("LinearRegression")();
                model.attr("fit")(x_train, y_train);
                py::object coef = np.attr("abs")(model.attr("coef_")).attr("tolist")();
                py::object y_pred = model.attr("predict")(x_test);
                double rmse = py::float_(np.attr("sqrt")(metrics.attr("mean_squared_error")(y_test, y_pred))).cast<double>();
                // statistics.stdev raises when the test part holds fewer than two values. A ratio
                // of 0.5 means the error is half the spread of the test values.
                double std_deviation = py::float_(statistics.attr("stdev")(y_test.attr("tolist")())).cast<double>();
                return py::make_tuple(coef, py::float_(rmse / std_deviation));  // inf or nan when the spread is 0
            }
            // category_finder yields only the two strings handled above, so None is reached only
            // by a direct call with another pa_type.
            return py::none();
        },
        "cls"_a, "dataset"_a, "protected_attribute"_a, "target"_a, "pa_type"_a,
        py::doc("Builds logistic regression for categorical protected_attribute and linear regression for numerical "
                "protected_attribute and returns co-relation coefficients of all the features"));

    c.def_classmethod(
        "co_related_attributes_identifier",
        [m](py::object cls, py::object final_dataset, py::object headers,
                               py::object obj_df_headers, py::object protected_attribute,
                               py::object target) -> py::object {
            (void)headers;
            py::object ruskavel = m.attr("ruskavel"), statistics = m.attr("statistics");
            // Steps are looked up on cls, so a subclass that redefines one of them changes this
            // path.
            py::object pa_type = cls.attr("category_finder")(protected_attribute, obj_df_headers);
            py::list features = feature_columns(final_dataset, protected_attribute, target);
            // Happens when final_dataset holds only the protected attribute and target among its
            // int, float and coded text columns.
            if (features.size() == 0) return py::list();  // nothing to select from, nothing to fit

            py::object fitted =
                cls.attr("find_correlation_coefficient")(final_dataset, protected_attribute, target, pa_type);
            py::tuple pair = py::tuple(fitted);
            if (pair.size() != 2) throw py::value_error("find_correlation_coefficient must give (coefficients, quality)");
            py::list coef(pair[0]);
            double quality = py::float_(pair[1]).cast<double>();
            // only a figure below the accuracy limit, or an error above
            // 1, fails; a figure that is not a number is neither, so the selection
            // runs (an infinite error is above 1 and fails)
            if (vt::equal(pa_type, py::str("categorical"))) {
                // With ruskavel's 0.75, an accuracy of 0.7 yields an empty list before any weights
                // are computed.
                if (quality < threshold(ruskavel, "MODEL_ACCURACY_THRESHOLD")) return py::list();
            } else if (quality > 1) {
                return py::list();
            }
            if (coef.size() != features.size())
                throw py::value_error("find_correlation_coefficient gave " + std::to_string(coef.size()) +
                                      " coefficients for " + std::to_string(features.size()) + " feature columns");

            size_t n = coef.size();
            std::vector<double> weights(n);
            double total = 0;
            // Normalising by the sum of absolute coefficients makes the weights add up to 1;
            // coefficients [3, 1] give weights 0.75 and 0.25.
            for (size_t i = 0; i < n; ++i) total += py::float_(coef[i]).cast<double>();
            py::list weight_list;
            for (size_t i = 0; i < n; ++i) {
                weights[i] = py::float_(coef[i]).cast<double>() / total;  // nan when every coefficient is 0
                weight_list.append(py::float_(weights[i]));
            }

            std::vector<size_t> kept;
            if (n == 1) {
                // one feature column: no spread to cut at; it is the whole model
                if (!std::isnan(weights[0])) kept.push_back(0);
            } else {
                // The mean of n weights is 1/n whenever the total is non-zero, so the cut depends
                // on their spread.
                double mean = py::float_(statistics.attr("mean")(weight_list)).cast<double>();
                double sd = py::float_(statistics.attr("stdev")(weight_list)).cast<double>();
                // When mean minus sd is not positive the cut rises to mean plus sd. Weights [0.9,
                // 0.05, 0.05] give mean 0.333 and sd 0.491, so tau is 0.824 and only 0.9 is kept;
                // [0.5, 0.3, 0.2] give tau 0.181 and all three stay.
                double tau = mean - sd > 0 ? mean - sd : mean + sd;
                for (size_t i = 0; i < n; ++i)
                    if (weights[i] > tau) kept.push_back(i);
            }
            // Descending by weight; equal weights keep column order, and at most five survive the
            // next line.
            std::stable_sort(kept.begin(), kept.end(), [&](size_t x, size_t y) { return weights[x] > weights[y]; });
            if (kept.size() > 5) kept.resize(5);
            std::vector<double> rounded;
            // Rounded to four places before the thresholds are compared, and these rounded figures
            // are the values reported.
            for (size_t i : kept) rounded.push_back(vt::py_round(py::float_(weights[i]), 4).cast<double>());

            py::dict selection;
            double alone = threshold(ruskavel, "CO_RELATED_ATTR_COEFF_THRESHOLD");
            for (size_t k = 0; k < kept.size(); ++k)
                if (rounded[k] >= alone) selection[features[kept[k]]] = py::float_(rounded[k]);
            // No single feature reached the individual threshold, so features are added from the
            // heaviest down until their sum reaches the cumulative one.
            if (selection.size() == 0) {
                double cumulative = threshold(ruskavel, "CUMULATIVE_CO_RELATION_COEFF_THRESHOLD");
                double total_weight = 0;
                for (size_t k = 0; k < kept.size(); ++k) {
                    total_weight += rounded[k];
                    selection[features[kept[k]]] = py::float_(rounded[k]);
                    // With 0.75, weights [0.2, 0.2, 0.2, 0.2, 0.1] stop after the fourth, at a sum
                    // of 0.8.
                    if (total_weight >= cumulative) break;
                }
                // If even all kept features fall short, nothing is selected at all rather than a
                // partial set.
                if (total_weight < cumulative) selection = py::dict();
            }
            return cls.attr("get_co_relation_information")(selection);
        },
        "cls"_a, "final_dataset"_a, "headers"_a, "obj_df_headers"_a, "protected_attribute"_a, "target"_a);

    c.def_classmethod(
        "get_co_relation_information",
        [](py::object, py::object co_related_features) {
            // An empty selection becomes an empty list; otherwise each pair becomes a map under
            // the keys feature and correlation_value.
            if (vt::length(co_related_features) == 0) return py::list();
            return vt::items_as_maps(co_related_features, "feature", "correlation_value");
        },
        "cls"_a, "co_related_features"_a);

    c.def_classmethod(
        "get_co_related_attributes_list",
        [](py::object, py::object correlations) {
            py::list out;
            // Collects the feature names from maps shaped like those of
            // get_co_relation_information, keeping their order, heaviest first.
            for (py::handle c : correlations) out.append(vt::get_or_none(c, "feature"));
            return out;
        },
        "cls"_a, "correlations"_a);

    c.def_classmethod(
        "find_co_related_attributes",
        [](py::object cls, py::object dataset, py::object protected_attribute, py::object target) {
            // pre_processing_df must run first: co_related_attributes_identifier expects the coded
            // frame and the text column names it returns.
            py::tuple prepared = py::tuple(cls.attr("pre_processing_df")(dataset, protected_attribute, target));
            if (prepared.size() != 3) throw py::value_error("pre_processing_df must give three items");
            return cls.attr("co_related_attributes_identifier")(prepared[0], prepared[1], prepared[2],
                                                                protected_attribute, target);
        },
        "cls"_a, "dataset"_a, "protected_attribute"_a, "target"_a);

    c.finish();
}
