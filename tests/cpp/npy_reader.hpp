// Reads the real telemetry series: one-dimensional little-endian float32
// arrays in NumPy's .npy format (versions 1 to 3, C order).
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace orvane {

// The samples, or an empty vector when the file is missing or holds
// anything other than a float32 vector.
inline std::vector<float> read_npy_float32(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    const std::vector<char> raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (raw.size() < 12 || std::memcmp(raw.data(), "\x93NUMPY", 6) != 0) return {};
    const bool short_length = raw[6] == 1;
    const size_t preamble = short_length ? 10 : 12;
    size_t header_length = static_cast<uint8_t>(raw[8]) | (static_cast<size_t>(static_cast<uint8_t>(raw[9])) << 8);
    if (!short_length)
        header_length |= (static_cast<size_t>(static_cast<uint8_t>(raw[10])) << 16) |
                         (static_cast<size_t>(static_cast<uint8_t>(raw[11])) << 24);
    if (raw.size() < preamble + header_length) return {};
    const std::string header(raw.data() + preamble, header_length);
    if (header.find("'<f4'") == std::string::npos || header.find("'fortran_order': False") == std::string::npos)
        return {};
    const size_t data_offset = preamble + header_length;
    std::vector<float> samples((raw.size() - data_offset) / sizeof(float));
    std::memcpy(samples.data(), raw.data() + data_offset, samples.size() * sizeof(float));
    return samples;
}

// The real series of the project's shared data folder, by name.
inline std::vector<float> read_real_series(const std::string& name) {
#ifdef ORVANE_DATA_DIR
    return read_npy_float32(std::string(ORVANE_DATA_DIR) + "/" + name + ".npy");
#else
    (void)name;
    return {};
#endif
}

}  // namespace orvane
