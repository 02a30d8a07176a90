// Every method of a bound class runs on a constructed object, and an object is
// constructed once. The binding library allows both to fail quietly: an
// instance made by Cls.__new__(Cls) whose __init__ never ran would have its
// methods handed freshly allocated, unconstructed storage, and a second
// __init__ is skipped without a word, so invalid settings seem accepted.
#pragma once

#include <utility>

#include "module/bindings.hpp"

namespace orvane::module {

// TypeError unless `instance` holds a constructed object.
void require_initialised(const py::detail::value_and_holder& instance);

// The argument caster of a class whose methods refuse uninitialised instances:
// the library's own caster, with the check before the object is used.
template <typename T>
class InitialisedCaster : public py::detail::type_caster_base<T> {
public:
    bool load(py::handle source, bool convert) {
        return this->template load_impl<InitialisedCaster<T>>(source, convert);
    }

    void load_value(py::detail::value_and_holder&& instance) {
        require_initialised(instance);
        py::detail::type_caster_base<T>::load_value(std::move(instance));
    }
};

// Wraps the class's __init__: on an instance that is already initialised it
// raises TypeError; otherwise it runs the library's constructor. The help text
// stays the constructor's own.
void refuse_second_init(const py::handle& cls);

}  // namespace orvane::module

// Declares InitialisedCaster the caster of T; must precede every use of T in
// the translation unit that binds it.
#define ORVANE_REFUSE_UNINITIALISED(T)                                     \
    namespace pybind11::detail {                                           \
    template <>                                                            \
    class type_caster<T> : public orvane::module::InitialisedCaster<T> {}; \
    }
