// The check that a bound instance's __init__ ran before any method uses it.
#include "module/initialised_instance.hpp"

#include <string>

namespace orvane::module {

namespace {

// The type check must come first: the cast to pybind11's instance layout is valid only for objects
// of a bound class. Python subclasses of cls pass it too.
bool is_initialised(PyObject* object, PyTypeObject* cls) {
    if (!PyObject_TypeCheck(object, cls)) return false;
    auto* instance = reinterpret_cast<py::detail::instance*>(object);
    return instance->get_value_and_holder(py::detail::get_type_info(cls), false).holder_constructed();
}

// One per bound class, kept for the life of the process like the class itself.
struct GuardedInit {
    PyTypeObject* cls;
    py::object constructor;
    // The definition's help text points into this string, so a filled guard must stay at one
    // address and keep doc unchanged.
    std::string doc;
    PyMethodDef definition;
};

PyObject* guarded_init(PyObject* capsule, PyObject* args, PyObject* kwargs) {
    const auto* guard = static_cast<const GuardedInit*>(PyCapsule_GetPointer(capsule, nullptr));
    if (guard == nullptr) return nullptr;
    // A call without arguments goes on to the constructor, which reports the missing instance
    // itself.
    if (PyTuple_GET_SIZE(args) > 0 && is_initialised(PyTuple_GET_ITEM(args, 0), guard->cls)) {
        PyErr_Format(PyExc_TypeError, "%s instance is already initialized", guard->cls->tp_name);
        return nullptr;
    }
    return PyObject_Call(guard->constructor.ptr(), args, kwargs);
}

}  // namespace

void require_initialised(const py::detail::value_and_holder& instance) {
    if (!instance.holder_constructed()) {
        throw py::type_error(std::string(Py_TYPE(reinterpret_cast<PyObject*>(instance.inst))->tp_name) +
                             " instance is not initialized: its __init__ was never called");
    }
}

void refuse_second_init(const py::handle& cls) {
    auto* guard = new GuardedInit{reinterpret_cast<PyTypeObject*>(cls.ptr()),
                                  cls.attr("__dict__")["__init__"],
                                  py::str(cls.attr("__init__").attr("__doc__")),
                                  {}};
    guard->definition = {"__init__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&guarded_init)),
                         METH_VARARGS | METH_KEYWORDS, guard->doc.c_str()};
    const auto data = py::reinterpret_steal<py::object>(PyCapsule_New(guard, nullptr, nullptr));
    if (!data) throw py::error_already_set();
    const auto function = py::reinterpret_steal<py::object>(PyCFunction_NewEx(&guard->definition, data.ptr(), nullptr));
    if (!function) throw py::error_already_set();
    // A built-in function does not bind to an instance on attribute access. This wrapper makes it
    // do so, which puts the instance at args[0], where guarded_init looks for it.
    const auto method = py::reinterpret_steal<py::object>(PyInstanceMethod_New(function.ptr()));
    if (!method) throw py::error_already_set();
    cls.attr("__init__") = method;
}

}  // namespace orvane::module
