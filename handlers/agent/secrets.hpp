// The secrets that an operation handles (the customer key, passwords) kept out of the errors that
// it lets pass: an outside error (the INI parser's, a command runner's) may quote the value it
// failed on, escaped or in part. Its texts are masked in place, so that its type and its other
// attributes stay what the caller knows.
#pragma once

#include <array>
#include <vector>

#include "python.hpp"

namespace agent {

class Secrets {
public:
    // Remembers `value` when it is text; anything else is no secret of ours.
    void add(PyObject* value);

    // Runs `body`; an error that leaves it goes on with every form of each secret masked.
    template <class Body>
    py::Object guard(Body&& body) {
        try {
            return body();
        } catch (const py::PythonError&) {
            mask_pending();
        }
    }

private:
    [[noreturn]] void mask_pending() const;

    // The one or two that an operation has, held without an allocation; any further ones after them.
    std::array<py::Object, 2> first_;
    std::vector<py::Object> more_;
    size_t count_ = 0;
};

}  // namespace agent
