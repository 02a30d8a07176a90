// Bytes-like arguments of the newer entry points: any object that exports a
// C-contiguous buffer (bytes, bytearray, memoryview, a NumPy array of any
// shape), read in place as raw bytes. The view is held, so the exporter
// cannot resize or free the storage while the codec reads it unlocked.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <span>

namespace orvane::module {

class ContiguousBuffer {
public:
    // Raises the exporter's BufferError for objects without a C-contiguous
    // buffer (or without a writable one, when asked).
    ContiguousBuffer(const pybind11::handle& object, bool writable) {
        const int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
        if (PyObject_GetBuffer(object.ptr(), &view_, flags) != 0) throw pybind11::error_already_set();
    }
    ContiguousBuffer(const ContiguousBuffer&) = delete;
    ContiguousBuffer& operator=(const ContiguousBuffer&) = delete;
    ~ContiguousBuffer() { PyBuffer_Release(&view_); }

    std::span<const uint8_t> bytes() const {
        return {static_cast<const uint8_t*>(view_.buf), static_cast<size_t>(view_.len)};
    }
    std::span<uint8_t> writable_bytes() const {
        return {static_cast<uint8_t*>(view_.buf), static_cast<size_t>(view_.len)};
    }
    const Py_buffer& view() const { return view_; }

private:
    Py_buffer view_{};
};

}  // namespace orvane::module
