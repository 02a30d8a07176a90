#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "format/block_decoder.hpp"
#include "format/stream_format.hpp"
#include "orvane/codec.hpp"
#include "orvane/errors.hpp"

namespace orvane {
namespace {

[[noreturn, gnu::cold, gnu::noinline]] void throw_corrupted(const char* message)
{
    throw CorruptedStreamException(message);
}

void require_bytes(uint64_t available, uint64_t needed)
{
    if (available < needed) {
        throw_corrupted("OrvaneStream buffer overrun");
    }
}

constexpr uint32_t kIndexFlag = 2;
constexpr uint32_t kErrorBoundedFlag = 1;
constexpr uint64_t kSamplesPerBlockLimit = 2048;

// Where the walk found each record; the footer must repeat exactly these.
struct WalkedBlock {
    uint64_t offset;
    uint32_t first_sample;
    uint32_t sample_count;
};

// The index footer is only trusted as far as it agrees with the records the walk actually decoded.
void verify_index_footer(const uint8_t* data, uint64_t size, uint64_t footer_start, uint32_t block_count,
                         const std::vector<WalkedBlock>& walked)
{
    const uint64_t available = size - footer_start;
    const uint8_t* footer = data + footer_start;
    require_bytes(available, 4);
    if (load_u32(footer) != block_count) {
        throw_corrupted("invalid block index header");
    }
    require_bytes(available, 8);
    if (load_u32(footer + 4) != kIndexMagic) {
        throw_corrupted("invalid block index header");
    }
    for (uint64_t k = 0; k < block_count; ++k) {
        const uint64_t entry_offset = 8 + 16 * k;
        require_bytes(available, entry_offset + 16);
        const uint8_t* entry = footer + entry_offset;
        const WalkedBlock& expected = walked[k];
        if (load_u64(entry) != expected.offset || load_u32(entry + 8) != expected.first_sample ||
            load_u32(entry + 12) != expected.sample_count) {
            throw_corrupted("block index entry disagrees with stream");
        }
    }
    const uint64_t crc_offset = 8 + 16 * uint64_t{block_count};
    require_bytes(available, crc_offset + 4);
    if (load_u32(footer + crc_offset) != crc32c(footer, crc_offset)) {
        throw_corrupted("block index CRC32-C mismatch");
    }
    if (crc_offset + 4 != available) {
        throw_corrupted("invalid block index footer length");
    }
}

}  // namespace

void OrvaneCodec::decompress(std::span<const uint8_t> stream, std::span<float> out) const
{
    const uint8_t* data = stream.data();
    const uint64_t size = stream.size();

    require_bytes(size, 4);
    if (load_u32(data) != kStreamMagic) {
        throw_corrupted("invalid OrvaneStream magic");
    }
    require_bytes(size, 8);
    if (load_u16(data + 6) != 0) {
        throw_corrupted("unsupported stream header extension");
    }
    require_bytes(size, 16);
    const uint64_t sample_count = load_u64(data + 8);
    require_bytes(size, 24);
    const uint32_t flags = load_u32(data + 20);
    const uint16_t version = load_u16(data + 4);
    if (version == 5 && (flags & kIndexFlag) != 0) {
        throw DeprecatedWireFormatException("Wire format v5 indexed footers are deprecated. Re-encode using v6.");
    }
    if (version != 5 && version != 6) {
        throw UnsupportedWireFormatException("unsupported OrvaneStream wire format version");
    }
    require_bytes(size, 64);
    for (uint64_t offset = 24; offset < 64; ++offset) {
        if (data[offset] != 0) {
            throw_corrupted("non-zero stream-header padding");
        }
    }
    const uint32_t block_count = load_u32(data + 16);
    if (flags > 3) {
        throw_corrupted("unsupported global stream flags");
    }
    if (out.size() != sample_count) {
        throw_corrupted("output length does not match stream");
    }
    if (block_count != block_count_for(sample_count)) {
        throw_corrupted("inconsistent block count");
    }

    const bool indexed = (flags & kIndexFlag) != 0;
    const uint8_t expected_mode = (flags & kErrorBoundedFlag) != 0 ? 1 : 0;
    std::vector<WalkedBlock> walked;
    if (indexed) {
        // block_count matches the caller's output length, so this is bounded by memory the caller already holds.
        walked.reserve(block_count);
    }

    // Blocks are rebuilt two at a time where possible (see PreparedBlock). A prepared block may wait for its
    // partner; whenever anything fails meanwhile, the waiting block is rebuilt first, so the failure reported is
    // the one a block-by-block walk meets first.
    auto slots = std::make_unique<std::array<internal::PreparedBlock, 2>>();
    internal::PreparedBlock* waiting = nullptr;
    float* waiting_out = nullptr;
    auto rebuild_waiting = [&] {
        if (waiting != nullptr) {
            internal::PreparedBlock* const block = waiting;
            waiting = nullptr;
            internal::rebuild_block(*block, waiting_out, 0.0f, 0.0f);
        }
    };

    uint64_t position = 64;
    uint64_t decoded = 0;
    for (uint32_t index = 0; index < block_count; ++index) {
        const uint64_t remaining = sample_count - decoded;
        const uint64_t expected_samples = remaining < kSamplesPerBlockLimit ? remaining : kSamplesPerBlockLimit;
        internal::PreparedBlock& block = (*slots)[waiting == &(*slots)[0] ? 1 : 0];
        float* const block_out = out.data() + decoded;
        try {
            // position never passes size: each record_size was checked against the bytes left.
            internal::prepare_block_record(data + position, size - position, expected_samples, block);
        } catch (...) {
            rebuild_waiting();
            throw;
        }
        if (block.sample_count != expected_samples || block.quantization_mode != expected_mode) {
            rebuild_waiting();
            internal::rebuild_block(block, block_out, 0.0f, 0.0f);
            throw_corrupted(block.sample_count != expected_samples
                                ? "invalid block sample count"
                                : "quantization mode disagrees with stream flags");
        }
        if (indexed) {
            walked.push_back(WalkedBlock{position, static_cast<uint32_t>(decoded), block.sample_count});
        }
        position += block.record_size;
        decoded += block.sample_count;

        if (waiting == nullptr) {
            waiting = &block;
            waiting_out = block_out;
        } else if (internal::can_rebuild_as_pair(*waiting, block)) {
            internal::PreparedBlock* const first = waiting;
            waiting = nullptr;
            internal::rebuild_block_pair(*first, waiting_out, block, block_out);
        } else {
            rebuild_waiting();
            waiting = &block;
            waiting_out = block_out;
        }
    }
    rebuild_waiting();

    if (!indexed) {
        if (decoded != sample_count || position != size) {
            throw_corrupted("inconsistent stream framing");
        }
        return;
    }
    verify_index_footer(data, size, position, block_count, walked);
    if (decoded != sample_count) {
        throw_corrupted("inconsistent stream framing");
    }
}

}  // namespace orvane
