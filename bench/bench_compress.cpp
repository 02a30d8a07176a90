// Error-bounded compression: throughput (MB/s of float32 input) and
// compression ratio on the shared telemetry series and a synthetic signal, at
// bounds of 1e-2, 1e-3 and 1e-4 of each signal's range, beside a memcpy baseline.
// The closed-loop quantization alone is timed too, to show where the time goes,
// and the decompression of the same stream.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <time.h>
#include <vector>

#include "encoder/error_bounded_coder.hpp"
#include "format/stream_format.hpp"
#include "model/predictor.hpp"
#include "orvane/codec.hpp"

namespace {

// CPU time of this thread: the machine is shared, and the figure that
// matters is the throughput of one core.
double thread_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

double median_seconds(const std::function<void()>& body, int repeats) {
    body();  // warm-up
    std::vector<double> times;
    for (int r = 0; r < repeats; ++r) {
        const double start = thread_seconds();
        body();
        times.push_back(thread_seconds() - start);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Reads a little-endian float32 one-dimensional .npy array (format versions
// 1 to 3); anything else is reported and skipped.
std::optional<std::vector<float>> read_npy(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    char magic[8];
    if (!file.read(magic, 8) || std::memcmp(magic, "\x93NUMPY", 6) != 0) return std::nullopt;
    const int major = static_cast<unsigned char>(magic[6]);
    uint32_t header_length = 0;
    unsigned char length_bytes[4] = {0, 0, 0, 0};
    if (major == 1) {
        if (!file.read(reinterpret_cast<char*>(length_bytes), 2)) return std::nullopt;
        header_length = length_bytes[0] | (length_bytes[1] << 8);
    } else {
        if (!file.read(reinterpret_cast<char*>(length_bytes), 4)) return std::nullopt;
        header_length = orvane::load_u32(length_bytes);
    }
    std::string header(header_length, '\0');
    if (!file.read(header.data(), header_length)) return std::nullopt;
    if (header.find("'descr': '<f4'") == std::string::npos ||
        header.find("'fortran_order': False") == std::string::npos)
        return std::nullopt;
    const size_t shape_at = header.find("'shape': (");
    if (shape_at == std::string::npos) return std::nullopt;
    // "(N,)" for a vector; any second number means more dimensions.
    const std::string shape = header.substr(shape_at + 10, header.find(')', shape_at) - shape_at - 10);
    if (shape.empty() || !std::isdigit(static_cast<unsigned char>(shape[0]))) return std::nullopt;
    size_t digits = 0;
    const size_t count = std::stoull(shape, &digits);
    if (shape.find_first_of("0123456789", digits) != std::string::npos) return std::nullopt;
    std::vector<float> samples(count);
    if (!file.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(count * sizeof(float))))
        return std::nullopt;
    return samples;
}

std::vector<float> synthetic(size_t count) {
    std::mt19937 rng(42);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> samples(count);
    for (size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i);
        samples[i] = static_cast<float>(10.0 * std::sin(t / 50.0) + 2.0 * std::sin(t / 7.3)) + noise(rng);
    }
    return samples;
}

// Closed-loop quantization of every block with its chosen predictor, nothing else.
void quantize_all(const std::vector<float>& samples, float bound, std::vector<int32_t>& quanta,
                  std::vector<float>& rebuilt) {
    for (size_t first = 0; first < samples.size(); first += orvane::kSamplesPerBlock) {
        const size_t length = std::min<size_t>(orvane::kSamplesPerBlock, samples.size() - first);
        float parameter = 0.0f;
        const orvane::PredictorMode mode = orvane::select_optimal_predictor(samples.data() + first, length, parameter);
        orvane::quantize_error_bounded(samples.data() + first, length, mode, parameter, bound, quanta.data() + first,
                                       rebuilt.data() + first);
    }
}

void run(const char* name, const std::vector<float>& samples) {
    const auto [low, high] = std::minmax_element(samples.begin(), samples.end());
    const double range = static_cast<double>(*high) - static_cast<double>(*low);
    const double megabytes = static_cast<double>(samples.size() * sizeof(float)) / 1e6;
    const int repeats = samples.size() > 400000 ? 11 : 21;

    std::vector<float> copy(samples.size());
    const double memcpy_time =
        median_seconds([&] { std::memcpy(copy.data(), samples.data(), samples.size() * sizeof(float)); }, repeats);
    std::printf("%-22s %9zu samples  memcpy %9.1f MB/s\n", name, samples.size(), megabytes / memcpy_time);

    std::vector<int32_t> quanta(samples.size());
    for (const double fraction : {1e-2, 1e-3, 1e-4}) {
        const float bound = static_cast<float>(fraction * (range > 0.0 ? range : 1.0));
        const orvane::OrvaneCodec codec(4.0f, 0.3f, bound);
        std::vector<uint8_t> stream;
        const double compress_time = median_seconds([&] { stream = codec.compress(samples); }, repeats);
        const double quantize_time = median_seconds([&] { quantize_all(samples, bound, quanta, copy); }, repeats);
        std::vector<float> decoded(samples.size());
        const double decompress_time = median_seconds([&] { codec.decompress(stream, decoded); }, repeats);
        const double ratio = static_cast<double>(samples.size() * sizeof(float)) / static_cast<double>(stream.size());
        const double bits = 8.0 * static_cast<double>(stream.size()) / static_cast<double>(samples.size());
        std::printf("  bound %.0e x range  compress %8.1f MB/s  ratio %6.2f (%5.2f bits/sample)  "
                    "quantize alone, block by block %8.1f MB/s  decompress %8.1f MB/s\n",
                    fraction, megabytes / compress_time, ratio, bits, megabytes / quantize_time,
                    megabytes / decompress_time);
    }
}

}  // namespace

// With arguments, only the series named by them run (for profiling).
int main(int argc, char** argv) {
    const auto wanted = [&](const std::string& name) {
        if (argc < 2) return true;
        for (int a = 1; a < argc; ++a) {
            if (name == argv[a]) return true;
        }
        return false;
    };
    const std::string data_dir = ORVANE_DATA_DIR;
    for (const char* series : {"gas_sensor", "household_power", "ppg_wrist", "machine_temperature"}) {
        if (!wanted(series)) continue;
        const std::string path = data_dir + "/" + series + ".npy";
        const std::optional<std::vector<float>> samples = read_npy(path);
        if (!samples) {
            std::printf("%-22s skipped (%s missing or not a float32 vector)\n", series, path.c_str());
            continue;
        }
        run(series, *samples);
    }
    if (wanted("synthetic")) run("synthetic", synthetic(1 << 20));
    return 0;
}
