// DriftTrainer: the notebook-facing driver of the drift side. Validates the input
// map, trains the drift detection model and drops it when its quality check fails,
// learns data constraints through the service constraint manager and returns the
// drift archive as bytes or has the model write it to a file.
#include <pybind11/pybind11.h>

#include <string>

#include "vt/archive.hpp"
#include "vt/args.hpp"
#include "vt/classes.hpp"
#include "vt/docs.hpp"
#include "vt/pyutil.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace {

// Raised as a UserWarning and stored in ddm_message when the trained model fails the accuracy-gap
// check; it is also copied into ddm_properties["message"] when data drift stays on.
const char *const QUALITY_MESSAGE =
    "The trained drift detection model did not meet quality standards . Drop in accuracy cannot be detected.";
// create_archive raises this when neither a drift model nor constraints are set, while get_archive
// returns None in the same case.
const char *const ARCHIVE_MESSAGE =
    "Archive creation cannot proceed as drift detection model or constraints json does not exist";
// Issued as a DeprecationWarning by the static create_model_tar before it delegates.
const char *const DEPRECATED_MESSAGE = "Call to deprecated method. This method will be removed in the next release.";

// The two imported names are module globals, looked up when an operation runs.
struct Globals {
    // The module itself, which holds DriftDetectionModel and DataConstraintMgr; get reads them by
    // name at each call, so replacing either module attribute takes effect on the next operation.
    py::module_ m;
    // The only user is warn_of_dropped_rows.
    py::object logger;
    py::object get(const char *name) const { return m.attr(name); }
};

// Every validation message that is not a type mismatch is raised as a plain Exception.
[[noreturn]] void raise_general(const py::str &message) { vt::raise(PyExc_Exception, message); }

// For example, type_error("'model_drift'", 5, "a dict") raises a TypeError reading "'model_drift'
// must be a dict, got ..." followed by the value's type name passed through vt::brief.
[[noreturn]] void type_error(const char *what, const py::handle &value, const char *expected) {
    py::str message = vt::format("{} must be {}, got {}", what, expected, vt::brief(py::type::of(value).attr("__name__")));
    vt::raise(PyExc_TypeError, message);
}

// Calls the map's own get method, so a key that is present with the value None gives None and not
// the fallback.
py::object get_or(const py::handle &map, const char *key, py::object fallback) {
    return map.attr("get")(key, fallback);
}

// A dict or any type registered as collections.abc.Mapping passes; an object that only has a get
// method fails.
bool is_mapping(const py::handle &value) {
    return py::isinstance(value, py::module_::import("collections.abc").attr("Mapping"));
}

// A nested map of the input ("model_drift", "data_drift"); absent gives an empty map.
py::object nested_map(const py::handle &input, const char *key) {
    // A key that is present with the value None fails the check below, because None is not a
    // Mapping; only an absent key reads as empty.
    py::object value = get_or(input, key, py::dict());
    if (!is_mapping(value)) type_error(("'" + std::string(key) + "'").c_str(), value, "a dict");
    return value;
}

// Uses Python ==, so 0 == False and 0.0 == False are both true; an exception raised by __eq__ or
// by vt::truthy propagates.
bool equals(const py::handle &a, const py::handle &b) {
    py::object r = py::reinterpret_steal<py::object>(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ));
    if (!r) throw py::error_already_set();
    return vt::truthy(r);
}

// "check_for_ddm_quality" is off only for a value equal to False, "false", "False" or 0.
bool read_quality_switch(const py::handle &value) {
    // For texts, only the exact "false" and "False" turn the check off; "0", "FALSE" and " false"
    // all read as on.
    if (PyUnicode_Check(value.ptr())) {
        // Compared as code points, so a text of any content (lone surrogates too) reads as on.
        return PyUnicode_CompareWithASCIIString(value.ptr(), "false") != 0 &&
               PyUnicode_CompareWithASCIIString(value.ptr(), "False") != 0;
    }
    try {
        // For anything that is not a text, Python equality with False decides: False, 0 and 0.0
        // turn the check off, while None and an empty list read as on.
        return !equals(value, py::bool_(false));
    } catch (py::error_already_set &) {
        return true;  // a value whose comparison has no single truth (an array) is not false
    }
}

// Names of `names` that are not in `known`, each once, in the order given.
py::list missing_names(const py::object &names, const py::object &known) {
    // Building the sets needs hashable names, so an unhashable entry such as a nested list raises
    // TypeError.
    py::set known_set(known);
    py::set seen;
    py::list out;
    // Example: names [a, b, b, c] with known [a] gives [b, c].
    for (py::handle name : names) {
        if (known_set.contains(name) || seen.contains(name)) continue;
        seen.add(name);
        out.append(name);
    }
    return out;
}

// `left op right` of two Python objects; a TypeError of the comparison names `argument`.
bool compare(const py::handle &left, const py::handle &right, int op, const char *argument) {
    // op is a Py_ comparison constant such as Py_GT or Py_LE; only a TypeError is rewritten, and
    // the rewritten message reports the type of right, so right must be the caller-supplied value.
    py::object r = py::reinterpret_steal<py::object>(PyObject_RichCompare(left.ptr(), right.ptr(), op));
    if (!r) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        // For example, a threshold given as the text "0.3" makes abs(gap) > "0.3" raise, and this
        // reports it as a TypeError naming ddm_quality_check_threshold.
        type_error(argument, right, "a number");
    }
    return vt::truthy(r);
}

bool is_batch_size(const py::handle &value) {
    // bool is a subclass of int and True equals 1, so without this test True would pass.
    if (py::isinstance<py::bool_>(value)) return false;
    // An int or an integer-like value registered with numbers.Integral passes; a float such as
    // 5000.0 fails here.
    if (!py::isinstance(value, py::module_::import("numbers").attr("Integral"))) return false;
    py::object one = py::int_(1);
    py::object r = py::reinterpret_steal<py::object>(PyObject_RichCompare(value.ptr(), one.ptr(), Py_GE));
    if (!r) throw py::error_already_set();
    return vt::truthy(r);
}

void validate(py::object self, py::object frame, py::object input) {
    // The checks run in this order and the first failure raises, so only one problem is reported
    // per call.
    if (!is_mapping(input)) type_error("drift_detection_input", input, "a dict");

    py::list model_types, data_types;
    model_types.append("binary");
    model_types.append("multiclass");
    data_types.append("binary");
    data_types.append("multiclass");
    data_types.append("regression");
    py::object problem_type = get_or(input, "problem_type", py::none());
    // Example: "regression" turns on only data drift, while "binary" turns on both. The flags are
    // only ever set to true here and never reset.
    if (model_types.contains(problem_type)) self.attr("_enable_model_drift") = true;
    if (data_types.contains(problem_type)) self.attr("_enable_data_drift") = true;
    // Any other problem_type, including a missing one (None), raises here.
    if (!vt::truthy(self.attr("_enable_model_drift")) && !vt::truthy(self.attr("_enable_data_drift")))
        raise_general(vt::format("Drift detection is not supported for {}. Supported types for model drift are: {}. "
                                 "Supported types for data drift are: {}",
                                 vt::brief(problem_type), model_types, data_types));

    // Only the presence of a columns attribute is checked.
    if (!py::hasattr(frame, "columns"))
        type_error("training_data_frame", frame, "a pandas DataFrame with column names");
    py::list columns(frame.attr("columns"));

    py::object label = get_or(input, "label_column", py::none());
    // A missing label_column reads as None and raises unless None is itself a column name.
    if (!columns.contains(label)) raise_general(vt::format("'label_column':{} missing in training data", vt::brief(label)));

    py::object features = get_or(input, "feature_columns", py::none());
    // A tuple or any other sequence that is not a list is rejected, as is an empty list.
    if (!py::isinstance<py::list>(features) || py::len(features) == 0)
        raise_general(py::str("'feature_columns should be a non empty list"));
    py::list missing = missing_names(features, columns);
    if (py::len(missing) > 0) raise_general(vt::format("Feature columns missing in training data.Details:{}", vt::brief(missing)));

    py::object categorical = get_or(input, "categorical_columns", py::none());
    if (!categorical.is_none()) {
        // When given, categorical_columns must be a list whose entries are all among
        // feature_columns; None skips this check.
        if (!py::isinstance<py::list>(categorical)) raise_general(py::str("'categorical_columns' should be a list of values"));
        py::list outside = missing_names(categorical, features);
        if (py::len(outside) > 0)
            raise_general(vt::format("'categorical_columns' should be subset of feature columns.Details:{}", vt::brief(outside)));
    }

    // Scoring advances by batch_size rows per call; anything but a whole number >= 1 cannot work.
    // Only a drift model is scored in batches.
    py::object batch_size = get_or(nested_map(input, "model_drift"), "batch_size", py::int_(5000));
    // When only data drift is on, a bad batch_size is accepted; a non-map "model_drift" is still
    // rejected, because nested_map runs before this test.
    if (vt::truthy(self.attr("_enable_model_drift")) && !is_batch_size(batch_size))
        raise_general(vt::format("'batch_size' should be an integer of at least 1, got {}", vt::brief(batch_size, true)));
}

// Training leaves out the rows with a missing value in a feature column: says
// how many, and which columns hold the missing values.
void warn_of_dropped_rows(const py::object &logger, const py::object &frame, const py::object &feature_columns) {
    // When warnings are off, the missing-value scan is skipped entirely.
    if (!vt::log_enabled(logger, vt::WARNING)) return;
    py::object missing;
    try {
        // An error while selecting the feature columns, such as an unknown column name, is
        // swallowed here.
        missing = frame[feature_columns].attr("isna")();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return;  // training reports what is wrong with the frame
    }
    // any(axis=1) marks each row with at least one missing feature and the sum counts them.
    // Example: 3 rows where one row has a NaN in one feature gives dropped = 1.
    long long dropped = missing.attr("any")("axis"_a = 1).attr("sum")().cast<long long>();
    if (dropped == 0) return;
    py::object columns = missing.attr("columns");
    // missing.any() gives one flag per column, the boolean mask picks the columns that have any
    // gap, and unique drops repeated names.
    py::list holding(columns[missing.attr("any")().attr("to_numpy")()].attr("unique")());
    vt::logf(logger, vt::WARNING,
             "{} of {} training rows have a missing value in a feature column and are left out of the drift "
             "detection model's training. Columns with missing values: {}",
             dropped, py::len(frame), vt::brief(holding));
}

py::object constraints_json(const py::object &constraints) {
    // A falsy constraints object, None included, becomes None, so the model's writer receives a
    // map or None.
    return vt::truthy(constraints) ? constraints.attr("to_json")() : py::object(py::none());
}

bool has_something_to_archive(const py::object &self) {
    // A kept model or a truthy constraints object is enough on its own.
    return vt::truthy(self.attr("quellor")) || vt::truthy(self.attr("constraints"));
}

}  // namespace

PYBIND11_MODULE(kelvaro, m) {
    // Stored on the module so that Globals::get finds them by name.
    m.attr("DriftDetectionModel") = vt::import_attr("service.core.entity.quellor", "DriftDetectionModel");
    m.attr("DataConstraintMgr") = vt::import_attr("service.core.constraints.manager", "DataConstraintMgr");

    Globals g{m, vt::get_logger(m.attr("__name__").cast<std::string>())};
    vt::ClassBuilder cls(m, "DriftTrainer");

    cls.def_init(
        [](py::object self, py::object frame, py::object input) {
            if (!is_mapping(input)) type_error("drift_detection_input", input, "a dict");
            // When enable_drift is falsy, only the defaults below are set; training_data_frame and
            // the other settings stay unset, and run returns None before it needs them.
            self.attr("enable_drift") = get_or(input, "enable_drift", py::bool_(true));
            self.attr("_enable_model_drift") = false;
            self.attr("_enable_data_drift") = false;
            self.attr("quellor") = py::none();
            self.attr("constraints") = py::none();
            self.attr("ddm_message") = py::none();
            self.attr("ddm_properties") = py::none();
            if (!vt::truthy(self.attr("enable_drift"))) return;

            // Called through self, so a subclass override is used; validate is also what turns on
            // the two _enable_ flags.
            self.attr("_validate_drift_input")(frame, input);

            // Stored as given: generate_quellor trains on a copy, while learn_constraints receives
            // this same object.
            self.attr("training_data_frame") = frame;
            self.attr("label_column") = get_or(input, "label_column", py::none());
            self.attr("feature_columns") = get_or(input, "feature_columns", py::none());
            self.attr("categorical_columns") = get_or(input, "categorical_columns", py::none());

            py::object model_drift = nested_map(input, "model_drift");
            self.attr("optimise") = get_or(model_drift, "optimise", py::bool_(true));
            self.attr("score") = get_or(model_drift, "score", py::none());
            self.attr("batch_size") = get_or(model_drift, "batch_size", py::int_(5000));
            // Reduced to a real bool here, so run passes a bool on; a direct call to
            // generate_quellor judges its own argument by plain truthiness instead.
            self.attr("check_for_ddm_quality") =
                read_quality_switch(get_or(model_drift, "check_for_ddm_quality", py::bool_(true)));
            self.attr("ddm_quality_check_threshold") = get_or(model_drift, "ddm_quality_check_threshold", py::float_(0.3));

            py::object data_drift = nested_map(input, "data_drift");
            self.attr("two_column_learner_limit") = get_or(data_drift, "two_column_learner_limit", py::int_(200));
            self.attr("categorical_unique_threshold") = get_or(data_drift, "categorical_unique_threshold", py::float_(0.8));
            self.attr("user_overrides") = get_or(data_drift, "user_overrides", py::list());
        },
        "self"_a, "training_dataframe"_a, "drift_detection_input"_a);

    cls.def(
        "_validate_drift_input",
        [](py::object self, py::object frame, py::object input) { validate(self, frame, input); },
        "self"_a, "training_data_frame"_a, "drift_detection_input"_a);

    cls.def(
        "generate_quellor",
        [g](py::object self, py::object score, py::object optimise, py::object callback, py::object progress_bar,
            py::object batch_size, py::object check_for_ddm_quality, py::object threshold) {
            // Returns silently when model drift is off, leaving quellor as it was.
            if (!vt::truthy(self.attr("_enable_model_drift"))) return;
            // The model trains on a copy, so it never receives the stored frame object that
            // learn_constraints uses.
            py::object input_df = self.attr("training_data_frame").attr("copy")();
            py::object model = g.get("DriftDetectionModel")(self.attr("label_column"), self.attr("feature_columns"),
                                                            self.attr("categorical_columns"));
            // Set before training so the model exists during generate; the handler below clears it
            // again if training raises.
            self.attr("quellor") = model;
            warn_of_dropped_rows(g.logger, input_df, self.attr("feature_columns"));
            try {
                model.attr("generate")(score, input_df, optimise, callback, progress_bar, batch_size);
            } catch (...) {
                // A model whose training failed is not kept: no archive may carry it.
                self.attr("quellor") = py::none();
                throw;
            }
            // With the check off, the model is kept whatever its accuracy.
            if (!vt::truthy(check_for_ddm_quality)) return;

            // gap = |base_client_accuracy - base_predicted_accuracy|. Example: 0.9 and 0.55 give
            // 0.35, which exceeds 0.3, so the model is dropped; 0.9 and 0.7 give 0.2, so it is
            // kept.
            py::object gap = py::reinterpret_steal<py::object>(PyNumber_Subtract(
                model.attr("base_client_accuracy").ptr(), model.attr("base_predicted_accuracy").ptr()));
            if (!gap) throw py::error_already_set();
            gap = py::reinterpret_steal<py::object>(PyNumber_Absolute(gap.ptr()));
            if (!gap) throw py::error_already_set();
            // The comparison is strict, so a gap equal to the threshold keeps the model.
            if (!compare(gap, threshold, Py_GT, "ddm_quality_check_threshold")) return;

            py::str message(QUALITY_MESSAGE);
            self.attr("ddm_message") = message;
            // ddm_properties is recorded only when data drift is on, since only then can an
            // archive still be built from constraints.
            if (vt::truthy(self.attr("_enable_data_drift"))) {
                py::dict properties;
                // Stored as the text "false", not as a boolean.
                properties["model_drift_enabled"] = "false";
                properties["base_model_accuracy"] = vt::plain_scalar(model.attr("base_client_accuracy"));
                properties["base_predicted_accuracy"] = vt::plain_scalar(model.attr("base_predicted_accuracy"));
                properties["message"] = message;
                self.attr("ddm_properties") = properties;
            }
            // After this, has_something_to_archive depends on the constraints alone, and run still
            // goes on to learn_constraints.
            self.attr("quellor") = py::none();
            self.attr("_enable_model_drift") = false;
            // The state is updated before warning, so if warnings are turned into errors the model
            // is already dropped.
            py::module_::import("warnings").attr("warn")(message, py::handle(PyExc_UserWarning));
        },
        "self"_a, "score"_a, "optimise"_a = true, "callback"_a = py::none(), "progress_bar"_a = true,
        "batch_size"_a = 5000, "check_for_ddm_quality"_a = true, "ddm_quality_check_threshold"_a = 0.3);

    // The default user_overrides list is created once, with the class, and shared by every call.
    cls.def(
        "learn_constraints",
        [g](py::object self, py::object progress_bar, py::object limit, py::object unique_threshold, py::object debug,
            py::object user_overrides) {
            if (!vt::truthy(self.attr("_enable_data_drift"))) return;
            py::object manager = g.get("DataConstraintMgr")();
            py::object n_features = py::int_(py::len(self.attr("feature_columns")));
            // The two-column learner is enabled when the feature count is at or below the limit.
            // Example: 150 features with a limit of 200 gives true; 250 gives false.
            bool two_col = compare(n_features, limit, Py_LE, "two_column_learner_limit");
            self.attr("constraints") = manager.attr("learn_constraints")(
                self.attr("training_data_frame"), self.attr("feature_columns"), self.attr("categorical_columns"),
                progress_bar, "enable_two_col_learner"_a = two_col,
                "categorical_unique_threshold"_a = unique_threshold, "debug"_a = debug, "user_overrides"_a = user_overrides);
        },
        "self"_a, "progress_bar"_a = true, "two_column_learner_limit"_a = 200, "categorical_unique_threshold"_a = 0.8,
        "debug"_a = false, "user_overrides"_a = py::list());

    cls.def(
        "create_archive",
        [g](py::object self, py::object path_prefix, py::object file_name) {
            // Raises where get_archive would return None.
            if (!has_something_to_archive(self)) raise_general(py::str(ARCHIVE_MESSAGE));
            // Passes the constraints as their JSON map, not the object, along with any
            // ddm_properties recorded by the quality check.
            g.get("DriftDetectionModel")
                .attr("create_model_tar")(self.attr("quellor"), constraints_json(self.attr("constraints")),
                                          self.attr("ddm_properties"), path_prefix, file_name);
        },
        "self"_a, "path_prefix"_a = ".", "file_name"_a = "quellor.tar.gz");

    cls.def(
        "run",
        [](py::object self, py::object persist_archive, py::object path_prefix, py::object file_name,
           py::object callback, py::object debug, py::object progress_bar) -> py::object {
            // Both path arguments are checked before enable_drift, so a bad path raises even when
            // drift is off.
            vt::check_str_arg("path_prefix", path_prefix);
            vt::check_str_arg("file_name", file_name);
            if (!vt::truthy(self.attr("enable_drift"))) return py::none();

            // Both steps are called through self, so overrides apply. Each returns early when its
            // flag is off, and a model dropped by the quality check does not stop constraint
            // learning.
            self.attr("generate_quellor")(
                "score"_a = self.attr("score"), "batch_size"_a = self.attr("batch_size"),
                "check_for_ddm_quality"_a = self.attr("check_for_ddm_quality"),
                "ddm_quality_check_threshold"_a = self.attr("ddm_quality_check_threshold"),
                "optimise"_a = self.attr("optimise"), "callback"_a = callback, "progress_bar"_a = progress_bar);
            self.attr("learn_constraints")(
                "two_column_learner_limit"_a = self.attr("two_column_learner_limit"),
                "categorical_unique_threshold"_a = self.attr("categorical_unique_threshold"), "debug"_a = debug,
                "user_overrides"_a = self.attr("user_overrides"), "progress_bar"_a = progress_bar);
            // With persist_archive set, the archive is written to a file and None is returned;
            // otherwise the bytes from get_archive are returned, or None when there is nothing to
            // archive.
            if (vt::truthy(persist_archive)) {
                self.attr("create_archive")("path_prefix"_a = path_prefix, "file_name"_a = file_name);
                return py::none();
            }
            return self.attr("get_archive")();
        },
        "self"_a, "persist_archive"_a = false, "path_prefix"_a = ".", "file_name"_a = "quellor.tar.gz",
        "callback"_a = py::none(), "debug"_a = false, "progress_bar"_a = true);

    // The archive of the file writer, built in memory: same members, order and headers.
    cls.def(
        "get_archive",
        [](py::object self) -> py::object {
            // Returns None here, where create_archive would raise.
            if (!has_something_to_archive(self)) return py::none();
            py::module_ io = py::module_::import("io");
            py::list members;
            py::object model = self.attr("quellor");
            // The pickled model is added only when it is kept.
            if (vt::truthy(model))
                members.append(py::make_tuple("quellor.pkl", py::module_::import("pickle").attr("dumps")(model)));

            // Mutates self: ddm_properties is created when absent and stamped with the model
            // version on every call.
            if (self.attr("ddm_properties").is_none()) self.attr("ddm_properties") = py::dict();
            self.attr("ddm_properties")["drift_model_version"] = vt::drift_model_version();
            py::bytes properties = vt::json_document(self.attr("ddm_properties"));
            // Keeps a BytesIO of the same JSON bytes on self as a side effect.
            self.attr("ddm_properties_json") = io.attr("BytesIO")(properties);
            // The properties member is always present, even when there is no model.
            members.append(py::make_tuple("ddm_properties.json", properties));

            // Unlike the file writer, a truthy constraints object is archived even when its map is empty.
            py::object constraints = self.attr("constraints");
            if (vt::truthy(constraints))
                members.append(py::make_tuple("data_drift_constraints.json",
                                              vt::json_document(constraints.attr("to_json")())));
            return vt::gzip_tar(members, py::str(""));
        },
        "self"_a);

    cls.def_static(
        "create_model_tar",
        [g](py::object quellor, py::object constraints, py::object path_prefix, py::object file_name) {
            // Delegates with ddm_properties as None, so no quality details are written.
            py::module_::import("warnings").attr("warn")(DEPRECATED_MESSAGE, py::handle(PyExc_DeprecationWarning));
            g.get("DriftDetectionModel")
                .attr("create_model_tar")(quellor, constraints_json(constraints), py::none(), path_prefix, file_name);
        },
        "quellor"_a, "constraints"_a = py::none(), "path_prefix"_a = ".", "file_name"_a = "quellor.tar.gz");

    cls.finish();
}
