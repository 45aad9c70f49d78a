// DataConstraintSet: the column descriptions, constraints and learning arguments of
// one batch learning run, with its versioned JSON-ready map.
#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "vt/classes.hpp"
#include "vt/pyutil.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace {

// Package prefix used to import the sibling constraint modules.
const char *const PKG = "velk_tarpo_utils.drift.batch.constraints";

// Imported names are module globals, looked up when an operation runs.
struct Globals {
    // Because `get` reads `m.attr` when called, replacing a module attribute changes what later
    // calls use.
    py::module_ m;
    py::object get(const char *name) const { return m.attr(name); }
};

// An OrderedDict, so `to_json` and the filters list entries in insertion order.
py::object new_map(const Globals &g) { return g.get("OrderedDict")(); }

void del_key(const py::object &map, const py::handle &key) {
    // A missing key raises the mapping's KeyError as a Python exception.
    if (PyObject_DelItem(map.ptr(), key.ptr()) != 0) throw py::error_already_set();
}

// Compares by identity: a value equal to the enum member but not the same object does not count.
bool is_member(const py::object &obj, const char *attr, const py::object &member) {
    return py::object(obj.attr(attr)).is(member);
}

// The constraints whose `attr` is `member` itself, in order.
py::object filter(const Globals &g, const py::object &self, const char *attr, const char *enum_name,
                  const char *member_name) {
    py::object member = g.get(enum_name).attr(member_name);
    py::object out = new_map(g);
    for (auto item : self.attr("constraints").attr("items")()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        if (is_member(kv[1], attr, member)) out[kv[0]] = kv[1];
    }
    return out;
}

// The captured `const char*` values point to string literals, which live for the whole program.
void add_filter(vt::ClassBuilder &cls, const Globals &g, const char *method, const char *attr,
                const char *enum_name, const char *member_name) {
    cls.def(
        method,
        [g, attr, enum_name, member_name](py::object self) {
            return filter(g, self, attr, enum_name, member_name);
        },
        "self"_a);
}

[[noreturn]] void type_error(const std::string &what, const py::handle &value, const char *expected) {
    // Example message: `column must be a str, got int`.
    throw py::type_error(vt::format("{} must be a {}, got {}", what, expected,
                                    py::type::of(value).attr("__name__"))
                             .cast<std::string>());
}

py::object list_entry(const py::dict &json_obj, const char *key) {
    // An absent key reads as an empty list. Any non-list, tuple included, raises TypeError.
    if (!json_obj.contains(key)) return py::list();
    py::object value = json_obj[key];
    if (!py::isinstance<py::list>(value)) type_error("\"" + std::string(key) + "\"", value, "list");
    return value;
}

}  // namespace

PYBIND11_MODULE(entity, m) {
    // These module globals are what `Globals::get` reads when methods run.
    m.attr("uuid") = py::module_::import("uuid");
    m.attr("OrderedDict") = vt::import_attr("collections", "OrderedDict");
    m.attr("CatCatDistributionConstraint") =
        vt::import_attr((std::string(PKG) + ".duvrasko").c_str(), "CatCatDistributionConstraint");
    m.attr("CategoricalDistributionConstraint") =
        vt::import_attr((std::string(PKG) + ".vistarel").c_str(), "CategoricalDistributionConstraint");
    m.attr("CategoricalNumericRangeConstraint") =
        vt::import_attr((std::string(PKG) + ".sarvenko").c_str(), "CategoricalNumericRangeConstraint");
    m.attr("DataColumn") = vt::import_attr((std::string(PKG) + ".column").c_str(), "DataColumn");
    m.attr("NumericRangeConstraint") =
        vt::import_attr((std::string(PKG) + ".trelvane").c_str(), "NumericRangeConstraint");
    const char *constants = "velk_tarpo_utils.drift.batch.util.constants";
    m.attr("ColumnType") = vt::import_attr(constants, "ColumnType");
    m.attr("ConstraintKind") = vt::import_attr(constants, "ConstraintKind");
    m.attr("ConstraintName") = vt::import_attr(constants, "ConstraintName");

    Globals g{m};
    vt::ClassBuilder cls(m, "DataConstraintSet");

    cls.def_init(
        [g](py::object self) {
            // Each new set gets a fresh uuid4. The version ends in "batch", which `from_json`
            // requires.
            self.attr("id") = g.get("uuid").attr("uuid4")();
            self.attr("version") = py::str("0.02_batch");
            self.attr("columns") = new_map(g);
            self.attr("constraints") = new_map(g);
            self.attr("summary_stats") = py::none();
            self.attr("user_inputs") = py::dict();
        },
        "self"_a);

    cls.def(
        "add_ctr",
        [](py::object self, py::object ct) {
            // An unlearned constraint is dropped silently. A learned one with an id already
            // present replaces the older entry.
            if (vt::truthy(ct.attr("constraint_learned")))
                self.attr("constraints")[ct.attr("id")] = ct;
        },
        "self"_a, "ct"_a);
    cls.def(
        "del_ctr", [](py::object self, py::object id) { del_key(self.attr("constraints"), id); },
        "self"_a, "id"_a);
    cls.def(
        "add_cl", [](py::object self, py::object cl) { self.attr("columns")[cl.attr("name")] = cl; },
        "self"_a, "cl"_a);
    cls.def(
        "del_cl", [](py::object self, py::object name) { del_key(self.attr("columns"), name); },
        "self"_a, "name"_a);

    // The first two filters select by `kind`, the other four by `name`, each by enum identity.
    add_filter(cls, g, "single_column_constraints", "kind", "ConstraintKind", "SINGLE_COLUMN");
    add_filter(cls, g, "two_column_constraints", "kind", "ConstraintKind", "TWO_COLUMN");
    add_filter(cls, g, "get_trelvanes", "name", "ConstraintName", "TRELVANE");
    add_filter(cls, g, "get_vistarels", "name", "ConstraintName", "VISTAREL");
    add_filter(cls, g, "get_sarvenkos", "name", "ConstraintName", "CAT_NUM_RANGE_CONSTRAINT");
    add_filter(cls, g, "get_duvraskos", "name", "ConstraintName", "CAT_CAT_DISTRIBUTION_CONSTRAINT");

    cls.def(
        "get_constraints_for_column",
        [g](py::object self, py::object column) {
            if (!py::isinstance<py::str>(column)) type_error("column", column, "str");
            // Case-insensitive: "Age" matches a constraint over "AGE". A non-str argument raises
            // TypeError.
            py::object wanted = column.attr("lower")();
            py::object out = new_map(g);
            for (auto item : self.attr("constraints").attr("items")()) {
                py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
                for (py::handle name : kv[1].attr("columns")) {
                    // a name that is not text cannot equal a column name
                    if (py::isinstance<py::str>(name) && name.attr("lower")().equal(wanted)) {
                        out[kv[0]] = kv[1];
                        // Stops at the first match, so a constraint whose columns both match is
                        // added only once.
                        break;
                    }
                }
            }
            return out;
        },
        "self"_a, "column"_a);

    cls.def(
        "get_constraints_for_name",
        [g](py::object self, py::object name) -> py::object {
            py::object names = g.get("ConstraintName");
            static const std::pair<const char *, const char *> dispatch[] = {
                {"VISTAREL", "get_vistarels"},
                {"TRELVANE", "get_trelvanes"},
                {"CAT_NUM_RANGE_CONSTRAINT", "get_sarvenkos"},
                {"CAT_CAT_DISTRIBUTION_CONSTRAINT", "get_duvraskos"},
            };
            // Unlike the filters, this uses `==`, so any value equal to a member selects it. A
            // comparison error propagates. Names not in the table, including the two kinds, give
            // None.
            for (const auto &d : dispatch) {
                py::object member = names.attr(d.first);
                py::object eq = py::reinterpret_steal<py::object>(
                    PyObject_RichCompare(name.ptr(), member.ptr(), Py_EQ));
                if (!eq) throw py::error_already_set();
                if (vt::truthy(eq)) return self.attr(d.second)();
            }
            return py::none();
        },
        "self"_a, "name"_a);

    cls.def(
        "to_json",
        [](py::object self) {
            py::object id = self.attr("id");
            py::dict out;
            // The UUID is written as text, and None is kept as None.
            out["id"] = id.is_none() ? id : py::object(py::str(id));
            out["version"] = self.attr("version");
            py::list columns;
            for (py::handle cl : self.attr("columns").attr("values")()) columns.append(cl.attr("to_json")());
            out["columns"] = columns;
            py::list constraints;
            for (py::handle ct : self.attr("constraints").attr("values")()) {
                py::object j = ct.attr("to_json")();
                // A constraint whose `to_json` returns None is left out of the list.
                if (!j.is_none()) constraints.append(j);
            }
            out["constraints"] = constraints;
            out["user_inputs"] = self.attr("user_inputs");
            return out;
        },
        "self"_a);

    // All entries are built into new objects and new maps first; the set changes
    // only once every entry has loaded, so a bad entry leaves it as it was.
    cls.def(
        "from_json",
        [g](py::object self, py::object json_obj) {
            if (!py::isinstance<py::dict>(json_obj)) type_error("A constraint set map", json_obj, "dict");
            py::dict map = py::reinterpret_borrow<py::dict>(json_obj);

            // A missing version defaults to "" and fails the check. "0.02_batch" passes, while
            // "0.02" or a non-str value raises a plain Exception.
            py::object version = map.attr("get")("version", "");
            if (!py::isinstance<py::str>(version) || !vt::truthy(version.attr("endswith")("batch"))) {
                py::str msg = vt::format("This version of constraints json - {} - is not supported.", vt::brief(version));
                vt::raise(PyExc_Exception, msg);
            }
            py::object id = map.attr("get")("id");
            py::object user_inputs = map.contains("user_inputs") ? py::object(map["user_inputs"]) : py::dict();
            py::object column_maps = list_entry(map, "columns");
            py::object constraint_maps = list_entry(map, "constraints");

            // Working on copies means loaded columns merge into the existing ones, same names
            // replaced, and nothing changes on `self` until the final assignments.
            py::object columns = self.attr("columns").attr("copy")();
            py::object column_type = g.get("ColumnType"), data_column = g.get("DataColumn");
            for (py::handle cm : column_maps) {
                if (!py::isinstance<py::dict>(cm)) type_error("A column map", cm, "dict");
                // A column map without "name" raises KeyError here.
                py::object name = cm["name"];
                py::object cl = data_column(name, column_type(cm.attr("get")("dtype")));
                cl.attr("from_json")(cm);
                columns[cl.attr("name")] = cl;
            }

            py::object constraints = self.attr("constraints").attr("copy")();
            py::object names = g.get("ConstraintName");
            const std::pair<const char *, const char *> kinds[] = {
                {"TRELVANE", "NumericRangeConstraint"},
                {"VISTAREL", "CategoricalDistributionConstraint"},
                {"CAT_CAT_DISTRIBUTION_CONSTRAINT", "CatCatDistributionConstraint"},
                {"CAT_NUM_RANGE_CONSTRAINT", "CategoricalNumericRangeConstraint"},
            };
            for (py::handle cm : constraint_maps) {
                if (!py::isinstance<py::dict>(cm)) type_error("A constraint map", cm, "dict");
                // The name is converted through `ConstraintName`. A name matching none of the four
                // kinds is skipped without error.
                py::object member = names(cm.attr("get")("name"));
                for (const auto &k : kinds) {
                    if (!member.is(names.attr(k.first))) continue;
                    py::object ct = g.get(k.second)();
                    ct.attr("from_json")(cm);
                    // As in `add_ctr`, only learned constraints are kept, keyed by their id.
                    if (vt::truthy(ct.attr("constraint_learned"))) constraints[ct.attr("id")] = ct;
                    break;
                }
            }

            // The commit point. It is reached only after every column and constraint map has
            // loaded.
            self.attr("id") = id;
            self.attr("version") = version;
            self.attr("user_inputs") = user_inputs;
            self.attr("columns") = columns;
            self.attr("constraints") = constraints;
        },
        "self"_a, "json_obj"_a);

    cls.finish();
}
