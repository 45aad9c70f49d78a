/*
 * Assembles a Python class from C++ functions. ClassBuilder collects a namespace dict holding the
 * module name, qualified name, doc and members. finish passes that dict to builtins.type and binds
 * the result on the module under the class name. Calls chain; finish comes last, since type copies
 * the namespace and later additions do not reach the created class.
 */
#include "vt/classes.hpp"

namespace vt {

ClassBuilder::ClassBuilder(py::module_ module, std::string name, py::tuple bases, const char *doc)
    : module_(std::move(module)), name_(std::move(name)), bases_(std::move(bases)) {
    ns_["__module__"] = module_.attr("__name__");
    ns_["__qualname__"] = py::str(name_);
    // A null doc leaves __doc__ as None.
    ns_["__doc__"] = doc ? py::object(py::str(doc)) : py::object(py::none());
}

ClassBuilder &ClassBuilder::add_method(const char *name, py::cpp_function &fn) {
    // An instancemethod wrapper makes the builtin function bind `self` like a Python function.
    PyObject *wrapped = PyInstanceMethod_New(fn.ptr());
    if (!wrapped) throw py::error_already_set();
    ns_[name] = py::reinterpret_steal<py::object>(wrapped);
    return *this;
}

// `wrapper` names a builtin such as staticmethod, classmethod or property, applied to the function
// before storing it.
ClassBuilder &ClassBuilder::add_wrapped(const char *name, py::cpp_function &fn, const char *wrapper) {
    ns_[name] = py::module_::import("builtins").attr(wrapper)(fn);
    return *this;
}

ClassBuilder &ClassBuilder::attr(const char *name, py::object value) {
    ns_[name] = std::move(value);
    return *this;
}

py::object ClassBuilder::finish() {
    py::object type = py::module_::import("builtins").attr("type");
    // An empty bases tuple gives a class derived from object alone.
    py::object bases = bases_.empty() ? py::object(py::make_tuple()) : py::object(bases_);
    py::object cls = type(py::str(name_), bases, ns_);
    module_.attr(name_.c_str()) = cls;
    return cls;
}

py::object import_attr(const char *module, const char *name) {
    return py::module_::import(module).attr(name);
}

}  // namespace vt
