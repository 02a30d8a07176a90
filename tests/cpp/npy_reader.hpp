// Reads the real telemetry series: one-dimensional little-endian float32
// arrays in NumPy's .npy format (versions 1 to 3, C order). The one reader of
// the tests, the benchmarks and any seed generator.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace orvane {

namespace npy_detail {

constexpr char kMagic[] = "\x93NUMPY";
constexpr size_t kMagicSize = 6;
constexpr size_t kVersionOneHeaderOffset = 10;  // magic, version, 2-byte header length
constexpr size_t kLaterHeaderOffset = 12;       // magic, version, 4-byte header length

// The N of a header's "'shape': (N,)", or false when the shape is not one
// dimension written that way.
inline bool vector_length(const std::string& header, size_t& length) {
    const std::string key = "'shape': (";
    const size_t at = header.find(key);
    if (at == std::string::npos) return false;
    size_t position = at + key.size();
    if (position >= header.size() || !std::isdigit(static_cast<unsigned char>(header[position]))) return false;
    length = 0;
    while (position < header.size() && std::isdigit(static_cast<unsigned char>(header[position])))
        length = length * 10 + static_cast<size_t>(header[position++] - '0');
    return header.compare(position, 2, ",)") == 0;
}

}  // namespace npy_detail

// The samples, or an empty vector when the file is missing or holds anything
// other than a C-ordered little-endian float32 vector whose data is exactly
// the length its header gives.
inline std::vector<float> read_npy_float32(const std::string& path) {
    using namespace npy_detail;
    std::ifstream file(path, std::ios::binary);
    const std::vector<char> raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (raw.size() < kLaterHeaderOffset || std::memcmp(raw.data(), kMagic, kMagicSize) != 0) return {};
    const uint8_t major = static_cast<uint8_t>(raw[6]);
    if (major < 1 || major > 3) return {};
    const bool short_length = major == 1;
    const size_t header_offset = short_length ? kVersionOneHeaderOffset : kLaterHeaderOffset;
    size_t header_length = static_cast<uint8_t>(raw[8]) | (static_cast<size_t>(static_cast<uint8_t>(raw[9])) << 8);
    if (!short_length)
        header_length |= (static_cast<size_t>(static_cast<uint8_t>(raw[10])) << 16) |
                         (static_cast<size_t>(static_cast<uint8_t>(raw[11])) << 24);
    if (raw.size() - header_offset < header_length) return {};
    const std::string header(raw.data() + header_offset, header_length);
    size_t length = 0;
    if (header.find("'descr': '<f4'") == std::string::npos ||
        header.find("'fortran_order': False") == std::string::npos || !vector_length(header, length))
        return {};
    const size_t data_offset = header_offset + header_length;
    if ((raw.size() - data_offset) / sizeof(float) != length || (raw.size() - data_offset) % sizeof(float) != 0)
        return {};
    std::vector<float> samples(length);
    if (length != 0) std::memcpy(samples.data(), raw.data() + data_offset, length * sizeof(float));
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
