// IndirectBiasUtil: protected attributes and the indirect-bias decision, validity
// and carry-over of correlation information, the perturbation test, numeric range
// texts, and the in-memory distribution of one group's correlated values.
//
// Every operation is a class method and calls the others through the class, so a
// caller may replace one of them on the class.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "vt/classes.hpp"
#include "vt/docs.hpp"
#include "vt/pyutil.hpp"
#include "vt/rowmatch.hpp"
#include "vt/spark_frames.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace {

// Builds the Python module felgrim and its class IndirectBiasUtil, whose class methods read a
// fairness configuration and a subscription to find protected attributes, decide whether indirect
// bias must be processed, check correlated attributes against their majority and minority
// mappings, and turn range texts into number pairs. Each method reaches the others through cls, so
// a subclass or a replacement set on the class changes every caller of that method.
// compute_correlated_attr_distribution flags one group's rows, looks up that group's correlations
// and counts rows per correlated value and label. It takes a one-pass counting path only while the
// class still holds its own get_attr_value_disribution, recognised by the function object saved
// once the class is finished.
bool is_exact_list(const py::handle &v) { return PyList_CheckExact(v.ptr()); }

// round(rows / group_rows, 2) * 100
py::float_ percentage(int64_t rows, int64_t group_rows) {
    // The share is rounded to two places before scaling, so 3 rows of a 7-row group give 0.43 and
    // then about 43.0. The product is a float and can carry binary rounding. The distribution
    // returns early on an empty group, so group_rows reaching here is positive.
    double share = vt::py_round(py::float_(static_cast<double>(rows) / static_cast<double>(group_rows)), 2).cast<double>();
    return py::float_(share * 100.0);
}

// Builds one distribution record with the fixed keys that get_attr_value_disribution also
// produces, so both counting paths yield records of the same shape.
py::dict record(const py::object &value, int64_t count, const py::object &label, const py::object &percent,
                bool favourable) {
    py::dict r;
    r["correlated_feature_value"] = vt::plain(value);
    r["count"] = py::int_(count);
    r["label"] = vt::plain(label);
    r["total_rows_percent"] = percent;
    r["is_favourable"] = py::bool_(favourable);
    return r;
}

void add_selector(vt::RowMatcher &m, const py::object &value, bool ranges) {
    // Only an exact list counts as a range, from its element 0 to its element 1. Tuples and list
    // subclasses are matched by equality. Labels are always added with ranges set, so a label
    // given as a list is a range too.
    if (ranges && is_exact_list(value))
        m.add_range(value[py::int_(0)], value[py::int_(1)]);
    else
        m.add_equal(value);
}

// A group text longer or more deeply bracketed than this is no group value (a
// number, a text, or a list or pair of them): it is refused before the literal
// parser sees it, since the parser's recursion on a long or deep text can
// overflow the C stack and end the process.
constexpr Py_ssize_t kMaxGroupTextLength = 1000;
// A list of pairs needs only two bracket levels, so 32 leaves wide room for any real group value.
constexpr int kMaxGroupTextNesting = 32;

// Refuses a group text that is too long or too deeply nested to be a group
// value, naming the group (its start) and the attribute.
void check_group_text(const py::str &text, const py::object &attribute) {
    // Readies the string so the length, kind and data macros below are valid on it; a failure
    // leaves a Python error set, which is rethrown.
    if (PyUnicode_READY(text.ptr()) < 0) throw py::error_already_set();
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    // The message shows only the first 40 characters, adding "..." when the text is longer, so a
    // huge text never lands whole in an error.
    auto refuse = [&](const char *why) {
        py::object start = text[py::slice(0, 40, 1)];
        vt::raise(PyExc_ValueError, py::str("group {}{} of {} is {} to be a group value").format(
            vt::short_repr(start), n > 40 ? "..." : "", vt::short_repr(attribute), py::str(why)));
    };
    // For example, a 1001-character text is refused and its length is named in the message.
    if (n > kMaxGroupTextLength)
        refuse(("too long (" + std::to_string(n) + " characters; at most " + std::to_string(kMaxGroupTextLength) + ")").c_str());
    // brackets counted everywhere, quotes or not: conservative, and a group value
    // is at most a list of pairs
    int kind = PyUnicode_KIND(text.ptr());
    const void *data = PyUnicode_DATA(text.ptr());
    int depth = 0, deepest = 0;
    // Closing brackets are ignored at depth zero, so stray closers such as "]]]" cannot push the
    // count below zero and hide later nesting. For example, "[[1,2],[3,4]]" reaches a deepest of
    // 2.
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c == '(' || c == '[' || c == '{') deepest = std::max(deepest, ++depth);
        else if ((c == ')' || c == ']' || c == '}') && depth > 0) --depth;
    }
    if (deepest > kMaxGroupTextNesting)
        refuse(("too deeply nested (" + std::to_string(deepest) + " brackets deep; at most " +
                std::to_string(kMaxGroupTextNesting) + ")").c_str());
}

// Whether the text is a decimal number as float() reads it.
bool reads_as_number(const py::str &text) {
    // Texts such as "inf", "nan" or " 2 " pass, since float() accepts them. The parse error is
    // cleared so the check only answers yes or no.
    PyObject *f = PyFloat_FromString(text.ptr());
    if (!f) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(f);
    return true;
}

}  // namespace

// The three modules are bound as attributes of this module; get_distinct_attribute_values looks up
// general_utils there at each call.
PYBIND11_MODULE(felgrim, m) {
    vt::import_as(m, "np", "numpy");
    py::module_ ast = vt::import_as(m, "ast", "ast");
    vt::import_as(m, "general_utils", "service.runtime.utils.general_utils");

    // The class's own get_attr_value_disribution; while it is in place, the
    // distribution counts every value and label in one pass over the group.
    auto own_record_op = std::make_shared<py::object>();

    vt::ClassBuilder c(m, "IndirectBiasUtil");

    c.def_classmethod(
        "get_protected_attributes",
        [](py::object, py::object fairness_config, py::object subscription) {
            // For each configured feature, only the first schema field with the same name is
            // consulted. The feature is protected only if that field's metadata has modeling_role
            // equal to "meta-field".
            py::object features = fairness_config["features"];
            py::object fields =
                subscription["entity"]["asset_properties"]["output_data_schema"]["fields"];
            py::list result;
            for (py::handle entry : features) {
                py::object name = entry["feature"];
                for (py::handle field : fields) {
                    if (!vt::equal(field["name"], name)) continue;
                    if (vt::contains(field, py::str("metadata"))) {
                        py::object metadata = field["metadata"];
                        if (vt::contains(metadata, py::str("modeling_role")) &&
                            vt::equal(metadata["modeling_role"], py::str("meta-field")))
                            result.append(name);
                    }
                    // Stops at the first name match even when that field has no metadata, so a
                    // later field with the same name is never checked.
                    break;
                }
            }
            return result;
        },
        "cls"_a, "fairness_config"_a, "subscription"_a);

    c.def_classmethod(
        "get_feature_details",
        [](py::object, py::object attribute, py::object features) -> py::object {
            // The matching entry itself is returned, not a copy, so callers that write into it
            // change the configuration's feature list.
            for (py::handle entry : features)
                if (vt::equal(entry["feature"], attribute)) return py::reinterpret_borrow<py::object>(entry);
            return py::none();
        },
        "cls"_a, "attribute"_a, "features"_a);

    c.def_classmethod(
        "is_protected_attr_config_modified",
        [](py::object cls, py::object existing_config, py::object new_config, py::object protected_attributes) {
            py::str stored_key("protected_attributes");
            // With no protected attributes, any stored list is deleted from existing_config and
            // the config is reported unchanged.
            if (protected_attributes.is_none() || vt::length(protected_attributes) == 0) {
                if (vt::contains(existing_config, stored_key)) existing_config.attr("__delitem__")(stored_key);
                return false;
            }
            if (!vt::contains(existing_config, stored_key)) return true;
            py::object stored = existing_config[stored_key];
            // The length check catches duplicates that the set comparison would merge. For
            // example, ["a","a"] against ["a"] differ in length, so this counts as a change.
            if (vt::length(stored) != vt::length(protected_attributes)) return true;
            if (!vt::equal(py::set(stored), py::set(protected_attributes))) return true;
            for (py::handle name : protected_attributes) {
                py::object old_entry = cls.attr("get_feature_details")(name, existing_config["features"]);
                py::object new_entry = cls.attr("get_feature_details")(name, new_config["features"]);
                // an attribute without an entry on one side is a change, not a failure
                if (old_entry.is_none() || new_entry.is_none()) return true;
                for (const char *groups : {"majority", "minority"}) {
                    // Reading the new entry first means a group key missing from the new entry
                    // raises before the old entry is read.
                    py::object new_groups = new_entry[groups];  // the new entry is read first
                    py::object old_groups = old_entry[groups];
                    if (!vt::equal(new_groups, old_groups)) return true;
                }
                // Keys from the old entry that the new entry lacks, such as earlier correlation
                // data, are carried into new_config. This runs per attribute, so attributes
                // checked before a later change is found have already been merged.
                for (py::handle key : old_entry)
                    if (!vt::contains(new_entry, key)) new_entry[key] = old_entry[key];
            }
            return false;
        },
        "cls"_a, "existing_config"_a, "new_config"_a, "protected_attributes"_a);

    c.def_classmethod(
        "get_formatted_range",
        [](py::object, py::object range) {
            // For example, [18, 25] becomes "18-25", and a negative bound gives "-5-3", which
            // get_numerical_range reads back.
            return py::str("{0}-{1}").format(range[py::int_(0)], range[py::int_(1)]);
        },
        "cls"_a, "range"_a);

    c.def_classmethod(
        "is_protected_attribute",
        [](py::object, py::object fairness_configuration, py::object fairness_attribute) {
            py::object parameters = fairness_configuration["parameters"];
            py::str key("protected_attributes");
            // A configuration without a protected_attributes list has no protected attribute.
            if (!vt::contains(parameters, key)) return false;
            return vt::contains(parameters[key], fairness_attribute);
        },
        "cls"_a, "fairness_configuration"_a, "fairness_attribute"_a);

    c.def_classmethod(
        "co_related_attributes_exist",
        [](py::object cls, py::object fairness_configuration, py::object fairness_attribute,
           py::object feature_details) {
            // An empty dict counts as falsy just as None does, so it also triggers a fresh lookup
            // in the parameters' features.
            if (!vt::truthy(feature_details))
                feature_details = cls.attr("get_feature_details")(
                    fairness_attribute, fairness_configuration["parameters"]["features"]);
            if (feature_details.is_none()) return false;
            py::str key("correlated_attributes");
            // At least one correlated attribute is needed; an empty list counts as none.
            return vt::contains(feature_details, key) && vt::length(feature_details[key]) >= 1;
        },
        "cls"_a, "fairness_configuration"_a, "fairness_attribute"_a, "feature_details"_a = py::none());

    c.def_classmethod(
        "skip_perturbation",
        [](py::object cls, py::object fairness_configuration, py::object fairness_attribute,
           py::object feature_details) {
            // Attributes that are not protected are never skipped. Protected ones are skipped only
            // when they have no correlated attributes.
            if (!vt::truthy(cls.attr("is_protected_attribute")(fairness_configuration, fairness_attribute)))
                return false;
            return !vt::truthy(cls.attr("co_related_attributes_exist")(
                fairness_configuration, fairness_attribute, "feature_details"_a = feature_details));
        },
        "cls"_a, "fairness_configuration"_a, "fairness_attribute"_a, "feature_details"_a = py::none());

    c.def_classmethod(
        "compute_correlated_attr_distribution",
        [ast, own_record_op](py::object cls, py::object data, py::object fairness_configuration, py::object inputs,
                             py::object fairness_attribute, py::object maj_min, py::object is_majority) {
            py::object label_column = inputs["class_label"];
            py::object favourable = inputs["favourable_class"];
            py::object unfavourable = inputs["unfavourable_class"];

            py::object column = vt::single_column(data, fairness_attribute, "data");
            py::object dtype = column.attr("dtype");
            // An object column holds texts, so the group is compared as its str; for example, 1
            // becomes "1".
            if (vt::equal(dtype, py::str("object"))) {
                maj_min = py::str(maj_min);
            } else if (vt::equal(dtype, py::str("bool"))) {
                // In a bool column only the exact texts "True" and "False" become booleans; other
                // texts stay as given.
                if (PyUnicode_Check(maj_min.ptr())) {
                    if (vt::equal(maj_min, py::str("True"))) maj_min = py::bool_(true);
                    else if (vt::equal(maj_min, py::str("False"))) maj_min = py::bool_(false);
                }
            } else if (PyUnicode_CheckExact(maj_min.ptr())) {
                // Only exact str values are bounded and then parsed; for example, "[18, 25]"
                // becomes [18, 25] for a numeric column.
                check_group_text(maj_min, fairness_attribute);
                maj_min = ast.attr("literal_eval")(maj_min);  // literals only, never code
            }

            // the group's rows, as flags over the data; the group's frame is made
            // only when an operation needs it
            vt::ColumnView group_column(column, "data[" + vt::str(vt::brief(fairness_attribute)) + "]");
            vt::RowMatcher group_match(group_column, "maj_min");
            // A numeric column treats the group as a range from its element 0 to its element 1;
            // other columns match it by equality.
            if (vt::is_numeric_column(column))
                group_match.add_range(maj_min[py::int_(0)], maj_min[py::int_(1)]);
            else
                group_match.add_equal(maj_min);
            // One flag per row of data for selector 0; their sum gives the group's size.
            std::vector<char> in_group = group_match.flags(0);
            int64_t group_rows = 0;
            for (char f : in_group) group_rows += f;
            py::dict result;
            // An empty group returns an empty result before any configuration is read.
            if (group_rows == 0) return result;
            py::object group_frame;
            // The group's frame is built on first use and then reused by every later call.
            auto group = [&]() {
                if (!group_frame) group_frame = vt::select_rows(data, vt::bool_array(in_group));
                return group_frame;
            };

            py::object entry = cls.attr("get_feature_details")(
                fairness_attribute, fairness_configuration["parameters"]["features"]);
            // The mapping is chosen by is_majority. The group is matched against its stored
            // feature_value only after the conversions above, so the types must agree.
            py::str mapping_key(vt::truthy(is_majority) ? "correlated_majority" : "correlated_minority");
            if (entry.is_none() || !vt::contains(entry, mapping_key)) return result;
            py::object correlations = cls.attr("get_correlations_for_maj_min_group")(entry[mapping_key], maj_min);
            if (correlations.is_none()) return result;

            // For example, favourable ["yes"] and unfavourable ["no"] give labels ["yes","no"]
            // with favourable_count 1. An index below that count marks a label favourable.
            py::list labels;  // favourable labels first
            for (py::handle l : favourable) labels.append(l);
            size_t favourable_count = vt::length(labels);
            for (py::handle l : unfavourable) labels.append(l);

            py::object record_op = cls.attr("get_attr_value_disribution");
            // The override test compares the function behind the classmethod, so binding through a
            // subclass still counts as the class's own.
            bool own = py::hasattr(record_op, "__func__") && py::object(record_op.attr("__func__")).is(*own_record_op);

            for (py::handle attribute_correlations : correlations) {
                py::object attribute = vt::get_or_none(attribute_correlations, "feature");
                py::object values = vt::get_or_none(attribute_correlations, "values");
                // Missing or empty values fall back to the group's distinct values, which are
                // numeric bins when the group has more than four rows.
                if (!vt::truthy(values)) values = cls.attr("get_distinct_attribute_values")(group(), attribute);
                py::list value_list;
                for (py::handle v : values) value_list.append(vt::get_or_none(v, "feature_value"));

                py::object attr_column = data[attribute];
                // Whether list values are read as ranges depends on the attribute column being
                // numeric in the full data.
                bool numeric = vt::is_numeric_column(attr_column);
                std::string what = "feature_value of " + vt::str(vt::brief(attribute));

                py::list records;
                if (own) {
                    // every value and label counted in one pass over the group's rows
                    vt::ColumnView view(attr_column, "data[" + vt::str(vt::brief(attribute)) + "]");
                    // The value selectors match over the whole data column, and count_cross counts
                    // only rows flagged in in_group.
                    vt::RowMatcher value_match(view, what, value_list.size());
                    for (py::handle v : value_list) add_selector(value_match, py::reinterpret_borrow<py::object>(v), numeric);
                    vt::ColumnView label_view(data[label_column], "label column " + vt::str(vt::short_repr(label_column)));
                    vt::RowMatcher label_match(label_view, "label", labels.size());
                    for (py::handle l : labels) add_selector(label_match, py::reinterpret_borrow<py::object>(l), true);
                    vt::CrossCounts counts = vt::count_cross(value_match, label_match, &in_group);
                    for (size_t v = 0; v < value_list.size(); ++v) {
                        // Values with no group rows give no records. Each record's percent is its
                        // value's share of the group, not the pair's share. For example, 20 of 50
                        // rows give 40.0 on every label record for that value.
                        if (counts.per_value[v] == 0) continue;
                        py::float_ percent = percentage(counts.per_value[v], group_rows);
                        for (size_t l = 0; l < counts.labels; ++l) {
                            // per_pair is laid out row-major: value index times label count, plus
                            // label index.
                            int64_t n = counts.per_pair[v * counts.labels + l];
                            if (n > 0) records.append(record(value_list[v], n, labels[l], percent, l < favourable_count));
                        }
                    }
                } else {
                    // the caller's record operation gets each value's rows of the group
                    vt::ColumnView group_view(group()[attribute], "data[" + vt::str(vt::brief(attribute)) + "]");
                    vt::RowMatcher group_value_match(group_view, what, value_list.size());
                    for (py::handle v : value_list)
                        add_selector(group_value_match, py::reinterpret_borrow<py::object>(v), numeric);
                    for (size_t v = 0; v < value_list.size(); ++v) {
                        py::object rows = vt::select_rows(group(), group_value_match.mask(v));
                        int64_t value_rows = static_cast<int64_t>(vt::length(rows));
                        if (value_rows == 0) continue;
                        py::float_ percent = percentage(value_rows, group_rows);
                        for (size_t l = 0; l < labels.size(); ++l) {
                            py::object r = record_op(rows, value_list[v], labels[l], label_column,
                                                     py::bool_(l < favourable_count), percent);
                            // A None from the record operation means no record for that pair.
                            if (!r.is_none()) records.append(r);
                        }
                    }
                }
                // Two correlation entries naming the same feature share one key, so the later one
                // replaces the earlier.
                result[attribute] = records;
            }
            return result;
        },
        "cls"_a, "data"_a, "fairness_configuration"_a, "inputs"_a, "fairness_attribute"_a, "maj_min"_a,
        "is_majority"_a = false);

    c.def_classmethod(
        "get_attr_value_disribution",
        [](py::object, py::object df, py::object attr_value, py::object label, py::object label_column,
           py::object is_favourable, py::object total_rows_percent) -> py::object {
            // Counts the rows of df whose label matches; a zero count gives None, so the
            // distribution drops that pair.
            vt::ColumnView view(df[label_column], "label column " + vt::str(vt::short_repr(label_column)));
            vt::RowMatcher match(view, "label");
            add_selector(match, label, true);
            int64_t n = vt::count_matches(match)[0];
            if (n == 0) return py::none();
            py::dict r = record(attr_value, n, label, vt::plain(total_rows_percent), false);
            // The caller's is_favourable object is stored as given, replacing the placeholder
            // False that record wrote.
            r["is_favourable"] = is_favourable;
            return std::move(r);
        },
        "cls"_a, "df"_a, "attr_value"_a, "label"_a, "label_column"_a, "is_favourable"_a, "total_rows_percent"_a);

    c.def_classmethod(
        "get_numerical_range",
        [](py::object cls, py::object range_str) {
            // the text stays a Python text throughout: any text (lone surrogates
            // included) is read, and a bad one gives get_numeric_value's error
            py::str text;
            if (PyUnicode_Check(range_str.ptr())) {
                // its characters as an exact text (a subclass's methods play no part)
                PyObject *exact = PyUnicode_FromObject(range_str.ptr());
                if (!exact) throw py::error_already_set();
                text = py::reinterpret_steal<py::str>(exact);
            } else {
                text = py::str(range_str);
            }
            if (PyUnicode_READY(text.ptr()) < 0) throw py::error_already_set();
            Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
            // The separator is the hyphen with a number on either side, so negative
            // bounds and exponents ("-5-3", "1e-05-2") read back. A number as float()
            // reads it holds at most two hyphens (its sign and its exponent's), so
            // the separator is among the first three and among the last three
            // hyphens: at most three splits are tried, each a copy of the text.
            std::vector<Py_ssize_t> first, last;
            // Collects up to three hyphen positions scanning from the left. A result of -2 signals
            // a Python error.
            for (Py_ssize_t from = 0; first.size() < 3;) {
                Py_ssize_t i = PyUnicode_FindChar(text.ptr(), '-', from, n, 1);
                if (i == -2) throw py::error_already_set();
                if (i < 0) break;
                first.push_back(i);
                from = i + 1;
            }
            // A text without any hyphen raises IndexError, the error of indexing a missing second
            // part.
            if (first.empty()) throw py::index_error("list index out of range");
            // Collects up to three hyphen positions scanning from the right, each search ending
            // just before the last one found.
            for (Py_ssize_t to = n; last.size() < 3;) {
                Py_ssize_t i = PyUnicode_FindChar(text.ptr(), '-', 0, to, -1);
                if (i == -2) throw py::error_already_set();
                if (i < 0) break;
                last.push_back(i);
                to = i;
            }
            auto part = [&](Py_ssize_t from, Py_ssize_t to) -> py::str {
                return text[py::slice(from, to, 1)].attr("strip")();
            };
            py::object get_numeric_value = cls.attr("get_numeric_value");
            auto pair = [&](const py::str &low, const py::str &high) {
                py::list result;
                result.append(get_numeric_value(low));
                result.append(get_numeric_value(high));
                return result;
            };
            // For example, in "-5-3" the hyphens are at 0 and 2. The split at 0 fails, since "" is
            // no number, and the split at 2 gives [-5, 3]. In "1e-05-2" the split at 5 gives
            // [1e-05, 2].
            for (Py_ssize_t i : first) {
                if (std::find(last.begin(), last.end(), i) == last.end()) continue;  // more than two hyphens after it
                py::str low = part(0, i), high = part(i + 1, n);
                if (reads_as_number(low) && reads_as_number(high)) return pair(low, high);
            }
            // no split reads: report the conversion error of the first split
            return pair(part(0, first[0]), part(first[0] + 1, n));
        },
        "cls"_a, "range_str"_a);

    c.def_classmethod(
        "get_numeric_value",
        [](py::object, py::object value) -> py::object {
            // Anything float() accepts is taken, including numeric texts. A finite whole result
            // becomes an int: "25" gives 25, "2.5" stays 2.5 and "inf" stays a float.
            PyObject *f = PyNumber_Float(value.ptr());
            if (!f) throw py::error_already_set();
            py::float_ number = py::reinterpret_steal<py::float_>(f);
            double d = number.cast<double>();
            if (std::isfinite(d) && std::floor(d) == d) {
                PyObject *i = PyLong_FromDouble(d);
                if (!i) throw py::error_already_set();
                return py::reinterpret_steal<py::object>(i);
            }
            return std::move(number);
        },
        "cls"_a, "value"_a);

    c.def_classmethod(
        "process_indirect_bias",
        [](py::object cls, py::object fairness_config, py::object subscription) {
            py::object parameters = fairness_config["parameters"];
            py::str flag("process_indirect_bias");
            // A flag whose text is "true" in any case answers at once and leaves the configuration
            // untouched.
            if (vt::contains(parameters, flag) &&
                vt::equal(py::str(parameters[flag]).attr("lower")(), py::str("true")))
                return true;
            // parameters is passed in the fairness_config position, because
            // get_protected_attributes reads its "features" key directly.
            py::object protected_attributes = cls.attr("get_protected_attributes")(parameters, subscription);
            if (!vt::truthy(protected_attributes)) return false;
            // The found attributes are written back into parameters, which later runs of
            // is_protected_attribute read.
            parameters["protected_attributes"] = protected_attributes;
            for (py::handle name : protected_attributes) {
                py::object entry = cls.attr("get_feature_details")(name, parameters["features"]);
                entry["is_protected_attribute"] = true;
                // Any protected attribute lacking valid correlation information means processing
                // is needed. Attributes after it are then not marked as protected.
                if (!vt::truthy(cls.attr("does_correlation_information_exist")(entry))) return true;
            }
            return false;
        },
        "cls"_a, "fairness_config"_a, "subscription"_a);

    c.def_classmethod(
        "does_correlation_information_exist",
        [](py::object cls, py::object attribute_details) {
            py::object correlated = vt::get_or_none(attribute_details, "correlated_attributes");
            // A missing correlated_attributes list fails validation, so the information does not
            // exist.
            if (!vt::truthy(cls.attr("validate_correlated_attributes")(correlated))) return false;
            // An empty correlated list needs no group mappings, so it is complete as it stands.
            if (vt::length(correlated) == 0) return true;
            if (!vt::truthy(cls.attr("validate_maj_min_mapping")(vt::get_or_none(attribute_details, "correlated_majority"),
                                                                 vt::get_or_none(attribute_details, "majority"),
                                                                 correlated)))
                return false;
            return vt::truthy(cls.attr("validate_maj_min_mapping")(vt::get_or_none(attribute_details, "correlated_minority"),
                                                                   vt::get_or_none(attribute_details, "minority"),
                                                                   correlated));
        },
        "cls"_a, "attribute_details"_a);

    c.def_classmethod(
        "validate_correlated_attributes",
        [](py::object, py::object correlated_attributes) {
            // Every entry must be a dict, subclasses included, with a non-None correlation_value;
            // an empty list passes.
            if (correlated_attributes.is_none()) return false;
            for (py::handle a : correlated_attributes) {
                if (!PyDict_Check(a.ptr())) return false;
                if (vt::get_or_none(a, "correlation_value").is_none()) return false;
            }
            return true;
        },
        "cls"_a, "correlated_attributes"_a);

    c.def_classmethod(
        "validate_maj_min_mapping",
        [](py::object cls, py::object correlated_maj_min, py::object maj_min, py::object correlated_attributes) {
            if (correlated_maj_min.is_none()) return false;
            // The mapping needs one entry per group, each holding exactly one correlation per
            // correlated attribute. For example, correlated zip and age, majority ["A"], and an
            // "A" entry listing age and zip pass.
            if (vt::length(correlated_maj_min) != vt::length(maj_min)) return false;
            size_t expected = vt::length(correlated_attributes);
            for (py::handle group : maj_min) {
                py::object correlations = cls.attr("get_correlations_for_maj_min_group")(correlated_maj_min, group);
                if (correlations.is_none()) return false;
                if (vt::length(correlations) != expected) return false;
                size_t found = 0;
                for (py::handle a : correlated_attributes) {
                    py::object feature = vt::get_or_none(a, "feature");
                    for (py::handle corr : correlations) {
                        if (vt::equal(vt::get_or_none(corr, "feature"), feature)) {
                            ++found;
                            break;
                        }
                    }
                }
                if (found != expected) return false;
            }
            return true;
        },
        "cls"_a, "correlated_maj_min"_a, "maj_min"_a, "correlated_attributes"_a);

    c.def_classmethod(
        "get_correlations_for_maj_min_group",
        [](py::object, py::object correlated_maj_min, py::object maj_min_group) -> py::object {
            // Returns the correlations of the first entry whose feature_value equals the group. A
            // matched entry without correlations also gives None.
            if (correlated_maj_min.is_none()) return py::none();
            for (py::handle entry : correlated_maj_min)
                if (vt::equal(maj_min_group, vt::get_or_none(entry, "feature_value")))
                    return vt::get_or_none(entry, "correlations");
            return py::none();
        },
        "cls"_a, "correlated_maj_min"_a, "maj_min_group"_a);

    c.def_classmethod(
        "get_distinct_attribute_values",
        [m](py::object, py::object df, py::object attribute) {
            py::object column = vt::single_column(df, attribute, "df");
            py::object values;
            // A numeric column with more than four rows is binned by general_utils; otherwise each
            // distinct value stands alone. Either way every value is wrapped as {"feature_value":
            // value}.
            if (vt::is_numeric_column(column) && vt::length(df) > 4)
                values = m.attr("general_utils").attr("get_numerical_bins")(df, attribute);  // bound at call time
            else
                values = column.attr("unique")();
            py::list out;
            for (py::handle v : values) {
                py::dict d;
                d["feature_value"] = vt::plain(v);
                out.append(d);
            }
            return out;
        },
        "cls"_a, "df"_a, "attribute"_a);

    // The function behind the finished class's own get_attr_value_disribution is saved for the
    // identity test in the distribution.
    py::object cls = c.finish();
    *own_record_op = cls.attr("__dict__")["get_attr_value_disribution"].attr("__func__");
}
