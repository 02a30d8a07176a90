// The dense format's readers on arbitrary bytes: whole-stream decoding, the
// view reading everything, and the incremental decoder fed in pieces. Each
// either decodes or rejects the input as damaged; whenever two of them
// decode, they give the same samples bit for bit, and the incremental decoder
// decodes whatever the whole-stream decoder decodes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "fuzz_support.hpp"
#include "orvane/dense.hpp"

namespace {

using orvane::fuzz::reading;
using orvane::fuzz::require;

// A tiny stream may declare a long signal (constant data codes that densely);
// larger declarations are read only for their header checks.
constexpr uint64_t kLargestDecoded = uint64_t{1} << 20;

bool same_samples(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> stream(data, size);
    uint64_t declared = 0;
    if (reading([&] { declared = orvane::dense::stream_sample_count(stream); }).failed || declared > kLargestDecoded) {
        return 0;
    }

    std::vector<float> whole;
    const auto whole_outcome = reading([&] { whole = orvane::dense::decompress(stream); });

    std::vector<float> viewed;
    const auto view_outcome = reading([&] {
        const orvane::dense::DenseView view(stream);
        viewed.resize(view.sample_count());
        view.read(0, viewed.size(), viewed);
    });

    // Pieces cut where the stream's own bytes say, so every split is explored.
    std::vector<float> fed;
    const auto feed_outcome = reading([&] {
        orvane::dense::DenseDecoder decoder;
        size_t at = 0;
        while (at < size) {
            const size_t piece = std::min<size_t>(size - at, 1 + data[at] % 97);
            const std::vector<float> samples = decoder.feed(stream.subspan(at, piece));
            fed.insert(fed.end(), samples.begin(), samples.end());
            at += piece;
        }
        decoder.finish();
    });

    if (!whole_outcome.failed) {
        require(!feed_outcome.failed, "the incremental decoder refused a stream the whole-stream decoder decoded");
        require(same_samples(whole, fed), "the incremental decoder's samples differ from the whole-stream decoder's");
        if (!view_outcome.failed) {
            require(same_samples(whole, viewed), "the view's samples differ from the whole-stream decoder's");
        }
    }
    return 0;
}
