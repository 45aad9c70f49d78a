// CategoricalNumericDistributionConstraint: for each frequent category of a
// source column, the fitted distribution of a numeric target column within that
// category, and the check that marks payload rows whose target value falls
// outside the distribution of their own category.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <string>
#include <unordered_map>
#include <vector>

#include "vt/classes.hpp"
#include "vt/pyutil.hpp"
#include "vt/constraints.hpp"
#include "vt/docs.hpp"
#include "vt/mapcheck.hpp"
#include "vt/service_checks.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace {

// Share of the training rows from which a category counts as frequent.
constexpr double FREQUENT_SHARE = 0.02;

using Deps = vt::ModuleNames;

void learn(const Deps &d, py::object self, py::object source, py::object target, py::object training_data) {
    py::object source_name = source.attr("name"), target_name = target.attr("name");
    self.attr("source_column") = source_name;
    self.attr("target_column") = target_name;
    self.attr("columns") = py::list(py::make_tuple(source_name, target_name));
    py::object content = self.attr("content");
    content["source_column"] = source_name;
    content["target_column"] = target_name;

    // every row counts toward the threshold, rows with nulls included
    py::float_ threshold(static_cast<double>(py::len(training_data)) * FREQUENT_SHARE);
    py::list frequent;
    for (py::handle item : source.attr("value_counts").attr("items")()) {
        py::object count = item[py::int_(1)];
        if (count >= threshold) frequent.append(vt::plain_scalar(item[py::int_(0)]));
    }

    py::object numpy = py::module_::import("numpy");
    py::list quartiles;
    for (int q : {25, 50, 75}) quartiles.append(q);
    py::dict distribution;
    py::object sources, targets;
    for (py::handle category : frequent) {
        if (!sources) {
            sources = training_data[source_name];
            targets = training_data[target_name];
        }
        py::object data = targets[sources.attr("__eq__")(category)].attr("dropna")();
        if (py::len(data) == 0) continue;
        py::object values;
        try {
            values = data.attr("to_numpy")("dtype"_a = "float64");
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
            // NumPy's own text quotes the value whole and names no column
            vt::raise(PyExc_ValueError, vt::format("Column {} holds values that are no numbers: a distribution is "
                                               "learned from real numbers only",
                                               vt::short_repr(target_name)));
        }
        py::list percentiles;
        for (py::handle p : numpy.attr("percentile")(values, quartiles))
            percentiles.append(py::float_(p.cast<double>()));
        data = d.get("remove_outliers")(data, percentiles);
        py::object fitted = d.get("get_best_distribution")(data);
        if (!vt::truthy(fitted)) continue;
        distribution[category] = fitted;
        self.attr("constraint_learned") = true;
    }
    content["distribution"] = distribution;
}

// How a stored key is read for the payload's source column: as a whole number
// (integer columns), a decimal number (other numeric columns), a boolean
// ("true"/"True", "false"/"False" for boolean columns, as JSON gives keys back),
// a time stamp or duration (a text key of a datetime or timedelta column, read as
// pandas reads it when comparing; a text it cannot read equals nothing), or as it
// is (any other column; a text key that reads as a number also meets the numeric
// cells equal to it, as a number key read back from JSON text).
enum class Rule { KEEP, INTEGER, FLOAT, BOOLEAN, DATETIME, TIMEDELTA };

Rule rule_for(py::object dtype) {
    if (py::isinstance(dtype, py::module_::import("pandas").attr("CategoricalDtype")))
        dtype = dtype.attr("categories").attr("dtype");
    if (!py::hasattr(dtype, "kind")) return Rule::KEEP;
    std::string kind = py::str(dtype.attr("kind"));
    if (kind == "i" || kind == "u") return Rule::INTEGER;
    if (kind == "f" || kind == "c") return Rule::FLOAT;
    if (kind == "b") return Rule::BOOLEAN;
    if (kind == "M") return Rule::DATETIME;
    if (kind == "m") return Rule::TIMEDELTA;
    return Rule::KEEP;
}

// The form of a number's text (an int's str, a float's repr or JSON text):
// -?digits(.digits)?([eE][+-]?digits)?, or an infinity. Read from the text's own
// characters, so any text (lone surrogates included) is simply no number.
enum class NumberText { NONE, INTEGER, DECIMAL, INFINITE };

NumberText number_text(const py::handle &key) {
    PyObject *k = key.ptr();
    if (!PyUnicode_Check(k) || PyUnicode_READY(k) < 0 || !PyUnicode_IS_ASCII(k)) {
        PyErr_Clear();
        return NumberText::NONE;
    }
    const char *c = static_cast<const char *>(PyUnicode_DATA(k));
    size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(k)), i = 0;
    if (i < n && c[i] == '-') ++i;
    std::string rest(c + i, n - i);
    if (rest == "Infinity" || rest == "inf") return NumberText::INFINITE;
    auto digits = [&]() {
        size_t from = i;
        while (i < n && c[i] >= '0' && c[i] <= '9') ++i;
        return i > from;
    };
    if (!digits()) return NumberText::NONE;
    NumberText form = NumberText::INTEGER;
    if (i < n && c[i] == '.') {
        ++i;
        if (!digits()) return NumberText::NONE;
        form = NumberText::DECIMAL;
    }
    if (i < n && (c[i] == 'e' || c[i] == 'E')) {
        ++i;
        if (i < n && (c[i] == '+' || c[i] == '-')) ++i;
        if (!digits()) return NumberText::NONE;
        form = NumberText::DECIMAL;
    }
    return i == n ? form : NumberText::NONE;
}

// A text key of an integer column: the whole number it reads as (int's own
// reading first, then a number text with a whole value, read exactly), or none
// when it reads as no whole number: such a key equals no integer.
std::optional<py::object> whole_number(const py::handle &key) {
    try {
        return py::module_::import("builtins").attr("int")(key);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
    }
    if (number_text(key) != NumberText::DECIMAL) return std::nullopt;
    py::object value = py::module_::import("decimal").attr("Decimal")(key);
    // beyond 10**19 the key equals no int64 and no uint64
    if (value.attr("adjusted")().cast<long long>() > 19) return std::nullopt;
    if (!vt::equal(value, value.attr("to_integral_value")())) return std::nullopt;
    return py::module_::import("builtins").attr("int")(value);
}

// A stored key as the column's rule reads it. `value` none: the key equals no
// value of the column. `number`: a number key read back as text, also met by the
// numeric cells of an object column.
struct Converted {
    std::optional<py::object> value;
    py::object number;
};

Converted convert_key(Rule rule, const py::handle &key, const py::object &column) {
    py::object builtins = py::module_::import("builtins");
    py::object same = py::reinterpret_borrow<py::object>(key);
    bool text = py::isinstance<py::str>(key);
    try {
        switch (rule) {
            case Rule::INTEGER:
                if (text) return {whole_number(key), py::object()};
                return {builtins.attr("int")(key), py::object()};
            case Rule::FLOAT:
                return {builtins.attr("float")(key), py::object()};
            case Rule::BOOLEAN:
                if (text) {
                    // compared as texts: no conversion that a text could fail
                    for (const char *t : {"true", "True"})
                        if (PyUnicode_CompareWithASCIIString(key.ptr(), t) == 0) return {py::bool_(true), {}};
                    for (const char *t : {"false", "False"})
                        if (PyUnicode_CompareWithASCIIString(key.ptr(), t) == 0) return {py::bool_(false), {}};
                }
                return {same, py::object()};
            case Rule::DATETIME:
            case Rule::TIMEDELTA:
                if (text) {
                    const char *type = rule == Rule::DATETIME ? "Timestamp" : "Timedelta";
                    py::object parse = py::module_::import("pandas").attr(type);
                    try {
                        return {parse(key), py::object()};
                    } catch (py::error_already_set &e) {
                        if (!e.matches(PyExc_ValueError)) throw;
                    }
                }
                return {same, py::object()};
            default: {
                NumberText form = number_text(key);
                if (form == NumberText::NONE) return {same, py::object()};
                py::object number = builtins.attr(form == NumberText::INTEGER ? "int" : "float")(key);
                return {same, number};
            }
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError) && !e.matches(PyExc_OverflowError)) throw;
        py::raise_from(e, PyExc_ValueError,
                       vt::format("Stored category {} cannot be compared with the {} values of column {}",
                                  vt::short_repr(key), rule == Rule::INTEGER ? "integer" : "numeric",
                                  vt::short_repr(column))
                           .cast<std::string>()
                           .c_str());
        throw py::error_already_set();
    }
}

// Payload rows grouped by the stored key they equal, in one pass.
struct Grouping {
    // per stored key: its groups (none when it matches nothing); a key's rows are
    // the union of its groups' rows
    std::vector<std::vector<long>> key_groups;
    std::vector<std::vector<size_t>> rows;  // per group: row positions in row order
    // a key that cannot be converted: its error; key_groups covers the keys before it
    std::optional<py::error_already_set> error;
};

// One pass over a typed column: `keys` are the stored keys as column values (none
// for a key that no value can equal).
template <typename T>
Grouping typed_groups(const std::vector<std::optional<T>> &keys, const py::object &series, const char *dtype) {
    Grouping g;
    std::unordered_map<T, long> group_of;
    for (const auto &k : keys) {
        if (!k) {
            g.key_groups.emplace_back();
            continue;
        }
        auto it = group_of.emplace(*k, static_cast<long>(group_of.size())).first;
        g.key_groups.push_back({it->second});
    }
    g.rows.resize(group_of.size());
    py::array_t<T, py::array::c_style | py::array::forcecast> a(series.attr("to_numpy")("dtype"_a = dtype));
    if (a.ndim() != 1 || a.shape(0) != static_cast<py::ssize_t>(py::len(series)))
        throw py::value_error("source column values do not match its length");
    const T *v = a.data();
    for (py::ssize_t i = 0; i < a.shape(0); ++i) {
        T x = v[i];
        if constexpr (std::is_floating_point<T>::value) x = x == 0 ? 0.0 : x;  // one key for -0.0 and 0.0
        auto it = group_of.find(x);
        if (it != group_of.end()) g.rows[static_cast<size_t>(it->second)].push_back(static_cast<size_t>(i));
    }
    return g;
}

Grouping group_converted(const std::vector<Converted> &converted, const py::object &series);

Grouping group_rows(const py::list &keys, const py::object &series, const py::object &column) {
    py::object dtype = series.attr("dtype");
    Rule rule = rule_for(dtype);
    // an object column of booleans (as a boolean column with missing values
    // becomes) meets "true"/"false" keys as a boolean column does
    if (rule == Rule::KEEP) {
        py::object values = series;
        if (py::isinstance(dtype, py::module_::import("pandas").attr("CategoricalDtype")))
            values = dtype.attr("categories");
        py::object infer = py::module_::import("pandas.api.types").attr("infer_dtype");
        if (std::string(py::str(values.attr("dtype").attr("kind"))) == "O" &&
            std::string(py::str(infer(values, "skipna"_a = true))) == "boolean")
            rule = Rule::BOOLEAN;
    }
    std::vector<Converted> converted;
    std::optional<py::error_already_set> error;
    for (py::handle key : keys) {
        try {
            converted.push_back(convert_key(rule, key, column));
        } catch (py::error_already_set &e) {
            error = e;  // raised once the keys before it are checked
            break;
        }
    }
    Grouping g = group_converted(converted, series);
    g.error = error;
    return g;
}

// A cell that a number key read back as text meets: a number, not a truth value.
bool numeric_cell(PyObject *v, const py::handle &number_type, const py::handle &bool_types) {
    if (PyLong_CheckExact(v) || PyFloat_CheckExact(v)) return true;
    if (PyUnicode_Check(v) || PyBool_Check(v)) return false;
    int number = PyObject_IsInstance(v, number_type.ptr());
    int truth = number == 1 ? PyObject_IsInstance(v, bool_types.ptr()) : 0;
    if (number < 0 || truth < 0) throw py::error_already_set();
    return number == 1 && truth == 0;
}

Grouping group_converted(const std::vector<Converted> &converted, const py::object &series) {
    py::object dtype = series.attr("dtype");

    bool numpy_dtype = py::isinstance(dtype, py::module_::import("numpy").attr("dtype"));
    std::string kind = numpy_dtype ? std::string(py::str(dtype.attr("kind"))) : "";
    long itemsize = numpy_dtype ? dtype.attr("itemsize").cast<long>() : 0;

    if (kind == "i" || (kind == "u" && itemsize < 8)) {
        std::vector<std::optional<int64_t>> typed;
        for (const Converted &c : converted) {
            if (!c.value) {
                typed.push_back(std::nullopt);
                continue;
            }
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(c.value->ptr(), &overflow);
            if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
            // a key beyond int64 equals no value of the column
            typed.push_back(overflow ? std::nullopt : std::optional<int64_t>(v));
        }
        return typed_groups(typed, series, "int64");
    }
    if (kind == "f") {
        // a narrower float column compares with the key cast to its own type, as NumPy does
        py::object narrow = itemsize < 8 ? dtype.attr("type") : py::object();
        std::vector<std::optional<double>> typed;
        for (const Converted &c : converted) {
            if (!c.value) {
                typed.push_back(std::nullopt);
                continue;
            }
            double v = c.value->cast<double>();
            if (narrow) {
                double n = py::float_(narrow(*c.value)).cast<double>();
                if (std::isfinite(n) || !std::isfinite(v)) v = n;
            }
            typed.push_back(std::isnan(v) ? std::nullopt : std::optional<double>(v));  // NaN equals nothing
        }
        return typed_groups(typed, series, "float64");
    }
    Grouping g;
    // Any other column: its values as Python objects, met by Python equality; the
    // numbers of number keys read back as text meet numeric cells only.
    py::dict group_of, number_of;
    auto group_in = [](py::dict &groups, const py::object &k, long next) {
        if (!groups.contains(k)) groups[k] = py::int_(next);
        return groups[k].cast<long>();
    };
    long n_groups = 0;
    for (const Converted &c : converted) {
        std::vector<long> groups;
        if (c.value) {
            long group = group_in(group_of, *c.value, n_groups);
            n_groups = std::max(n_groups, group + 1);
            groups.push_back(group);
        }
        if (c.number) {
            long group = group_in(number_of, c.number, n_groups);
            n_groups = std::max(n_groups, group + 1);
            groups.push_back(group);
        }
        g.key_groups.push_back(groups);
    }
    g.rows.resize(static_cast<size_t>(n_groups));
    bool numbers = py::len(number_of) > 0;
    py::object number_type = py::module_::import("numbers").attr("Number");
    py::object bool_types = py::make_tuple(py::module_::import("builtins").attr("bool"),
                                           py::module_::import("numpy").attr("bool_"));
    // the group of `v` in `groups`, or -1; an unhashable value equals no stored key
    auto lookup = [](const py::dict &groups, PyObject *v) -> long {
        PyObject *found = PyDict_GetItemWithError(groups.ptr(), v);
        if (found) return PyLong_AsLong(found);
        if (PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
            PyErr_Clear();
        }
        return -1;
    };
    vt::RowValues values(series);
    // A column repeats the same text objects: each object's group is looked up
    // once (the array holds the objects, and a text equals by its value).
    std::unordered_map<PyObject *, long> text_group;
    for (size_t i = 0; i < values.size(); ++i) {
        PyObject *raw = values.borrowed(i);
        bool text = raw && PyUnicode_CheckExact(raw);
        if (text) {
            auto it = text_group.find(raw);
            if (it != text_group.end()) {
                if (it->second >= 0) g.rows[static_cast<size_t>(it->second)].push_back(i);
                continue;
            }
        }
        py::object v = values.at(i);
        long group = lookup(group_of, v.ptr());
        if (text) text_group.emplace(raw, group);
        if (group >= 0) g.rows[static_cast<size_t>(group)].push_back(i);
        if (numbers && !text && numeric_cell(v.ptr(), number_type, bool_types)) {
            long number = lookup(number_of, v.ptr());
            if (number >= 0) g.rows[static_cast<size_t>(number)].push_back(i);
        }
    }
    return g;
}

// The rows of a stored key: its groups' rows merged in row order.
std::vector<size_t> key_rows(const Grouping &g, size_t k) {
    const std::vector<long> &groups = g.key_groups[k];
    if (groups.size() == 1) return g.rows[static_cast<size_t>(groups[0])];
    std::vector<size_t> rows;
    for (long group : groups) {
        const std::vector<size_t> &more = g.rows[static_cast<size_t>(group)];
        std::vector<size_t> merged;
        std::merge(rows.begin(), rows.end(), more.begin(), more.end(), std::back_inserter(merged));
        rows.swap(merged);
    }
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    return rows;
}

py::object check(const Deps &d, py::object self, py::object payload, py::object result_df) {
    py::object distribution = self.attr("content").attr("get")("distribution");
    if (distribution.is_none() || py::len(distribution) == 0) return py::dict();
    py::list keys(distribution.attr("keys")());
    py::list descriptions(distribution.attr("values")());
    if (py::len(descriptions) != py::len(keys))
        throw py::value_error("the stored distribution lists a different number of keys and descriptions");
    py::object source_name = self.attr("source_column"), target_name = self.attr("target_column");
    Grouping groups = group_rows(keys, vt::frame_column(payload, source_name, "payload"), source_name);

    vt::RowValues targets(vt::frame_column(payload, target_name, "payload"));
    std::vector<char> seen(targets.size(), 0);
    std::vector<size_t> outliers;
    // keys are checked in stored order: when one fails, the marks of the keys
    // before it are written before the error is raised
    auto mark = [&]() {
        if (!outliers.empty()) vt::mark_by_scoring_id(payload, outliers, result_df, self.attr("id"));
    };
    try {
        for (size_t k = 0; k < groups.key_groups.size(); ++k) {
            if (groups.key_groups[k].empty()) continue;
            std::vector<size_t> rows = key_rows(groups, k);
            if (rows.empty()) continue;
            // outlier rows are taken by position: duplicate index labels lose nothing
            for (size_t p :
                 vt::flagged_positions(d.get("is_distribution_outlier"), targets, rows, descriptions[k])) {
                if (!seen[p]) outliers.push_back(p);
                seen[p] = 1;
            }
        }
    } catch (py::error_already_set &) {
        mark();
        throw;
    }
    mark();
    if (groups.error) throw *groups.error;
    if (outliers.empty()) return py::dict();
    return self.attr("get_violation_info")("ZEVDD9004E", self.attr("columns"));
}

// The rows (positions) that the check selects for each stored key, the keys read
// for `series` as the check reads them; a key it cannot read raises its error.
py::list key_positions(const py::list &keys, const py::object &series) {
    if (!py::isinstance(series, py::module_::import("pandas").attr("Series")))
        throw py::type_error("series must be a pandas Series");
    Grouping g = group_rows(keys, series, series.attr("name"));
    if (g.error) throw *g.error;
    py::list out;
    for (size_t k = 0; k < g.key_groups.size(); ++k) {
        std::vector<size_t> rows = key_rows(g, k);
        py::array_t<int64_t> positions(static_cast<py::ssize_t>(rows.size()));
        int64_t *p = positions.mutable_data();
        for (size_t i = 0; i < rows.size(); ++i) p[i] = static_cast<int64_t>(rows[i]);
        out.append(positions);
    }
    return out;
}

// "columns" is written from the two name attributes, not from `columns`; the
// service constraint map has the form of the batch one.
py::dict to_json(py::object self) {
    return vt::batch_constraint_map(self,
                                      py::list(py::make_tuple(self.attr("source_column"), self.attr("target_column"))));
}

}  // namespace

PYBIND11_MODULE(ginthera, m) {
    py::module_::import("numpy");
    py::module_::import("pandas");
    vt::bind_service_names(m);
    Deps d{m};

    vt::ClassBuilder cls = vt::service_kind_class(
        m, "CategoricalNumericDistributionConstraint",
        "Fitted distributions of a numeric column for each frequent category of another column.",
        "CAT_NUM_DISTRIBUTION_CONSTRAINT", "TWO_COLUMN", [](py::object self) {
            self.attr("source_column") = py::none();
            self.attr("target_column") = py::none();
        });
    cls.def(
        "learn_constraints",
        [d](py::object self, py::object source_column, py::object target_column, py::object training_data) {
            learn(d, self, source_column, target_column, training_data);
        },
        "self"_a, "source_column"_a, "target_column"_a, "training_data"_a);
    vt::def_kind_check(cls, m, &check);
    cls.def("to_json", &to_json, "self"_a);
    cls.def(
        "from_json",
        [d](py::object self, py::object json_obj, py::object /*columns*/) {
            // the kind's own part is checked before the base changes anything
            if (py::isinstance<py::dict>(json_obj)) {
                py::object content = json_obj.attr("get")("content");
                if (py::isinstance<py::dict>(content)) {
                    py::object distribution = content.attr("get")("distribution");
                    if (!distribution.is_none() && !py::isinstance<py::dict>(distribution))
                        throw py::value_error(
                            vt::format("Constraint content key \"distribution\" must be a map, got {}", vt::short_repr(distribution))
                                .cast<std::string>());
                }
            }
            d.get("DataConstraint").attr("from_json")(self, json_obj);
            py::object content = self.attr("content");
            self.attr("source_column") = content.attr("get")("source_column");
            self.attr("target_column") = content.attr("get")("target_column");
        },
        "self"_a, "json_obj"_a, "columns"_a = py::dict());
    cls.finish();
    m.def("_key_positions", &key_positions, "keys"_a, "series"_a,
          "The rows the check selects for each stored key (arrays of positions).");
}
