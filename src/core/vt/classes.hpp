// Classes defined in C++ that are real Python classes.
//
// A class is created with type(name, bases, namespace); its methods are C++
// functions wrapped so that they bind like Python functions. The class gets
// __module__ and __qualname__ so pickle finds it by reference, instances keep
// their state in plain attributes, and a class may derive from any Python base
// (a stand-in base class, Exception, enum.Enum, an estimator).
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

namespace vt {

namespace py = pybind11;

class ClassBuilder {
public:
    ClassBuilder(py::module_ module, std::string name, py::tuple bases = py::tuple(),
                 const char *doc = nullptr);

    // Instance method: the C++ function takes the instance as its first argument.
    template <typename F, typename... Extra>
    ClassBuilder &def(const char *name, F &&f, const Extra &...extra) {
        py::cpp_function fn(std::forward<F>(f), py::name(name), extra...);
        return add_method(name, fn);
    }

    // __init__ is registered under an internal name (pybind11 treats a function
    // named __init__ as a constructor of its own types) and then bound to __init__.
    template <typename F, typename... Extra>
    ClassBuilder &def_init(F &&f, const Extra &...extra) {
        py::cpp_function fn(std::forward<F>(f), py::name("_vt_init"), extra...);
        return add_method("__init__", fn);
    }

    // Class-level operation: the C++ function takes the class as its first argument.
    template <typename F, typename... Extra>
    ClassBuilder &def_classmethod(const char *name, F &&f, const Extra &...extra) {
        py::cpp_function fn(std::forward<F>(f), py::name(name), extra...);
        return add_wrapped(name, fn, "classmethod");
    }

    template <typename F, typename... Extra>
    ClassBuilder &def_static(const char *name, F &&f, const Extra &...extra) {
        py::cpp_function fn(std::forward<F>(f), py::name(name), extra...);
        return add_wrapped(name, fn, "staticmethod");
    }

    ClassBuilder &attr(const char *name, py::object value);

    // Creates the class, binds it in the module and returns it.
    py::object finish();

private:
    ClassBuilder &add_method(const char *name, py::cpp_function &fn);
    ClassBuilder &add_wrapped(const char *name, py::cpp_function &fn, const char *wrapper);

    py::module_ module_;
    std::string name_;
    py::tuple bases_;
    py::dict ns_;
};

// Imports `module` and returns its attribute `name`.
py::object import_attr(const char *module, const char *name);

}  // namespace vt
