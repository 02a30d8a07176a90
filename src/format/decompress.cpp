// Whole-stream decompression: the header checks, the record walk and the blocks, one by one or in parallel.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "format/decompress.hpp"

#include "common/block_record.hpp"
#include "common/corrupted.hpp"
#include "common/index_footer.hpp"
#include "common/stream_header.hpp"
#include "format/block_decoder.hpp"
#include "parallel/thread_pool.hpp"

namespace orvane::internal {
namespace {

// Decoding spreads over threads only from this many blocks on. A task takes a
// run of blocks, about a quarter of a thread's share, kept between the two
// bounds: long enough that a task's setup and hand-off are small beside its
// work, short enough that the threads finish together.
constexpr uint32_t kSmallestParallelBlockCount = 8;
constexpr uint64_t kFewestBlocksPerTask = 8;
constexpr uint64_t kMostBlocksPerTask = 32;
constexpr uint64_t kTasksPerThread = 4;

// Where the walk found each record; the footer must repeat exactly these.
using WalkedBlock = BlockIndexEntry;

// The index footer is only trusted as far as it agrees with the records the walk actually decoded.
void verify_index_footer(const uint8_t* data, uint64_t size, uint64_t footer_start, uint32_t block_count,
                         const std::vector<WalkedBlock>& walked) {
    const uint64_t available = size - footer_start;
    const uint8_t* footer = data + footer_start;
    require_bytes(available, kIndexMagicOffset);
    if (read_index_block_count(footer) != block_count) {
        throw_corrupted("invalid block index header");
    }
    require_bytes(available, kIndexEntriesOffset);
    if (read_index_magic(footer) != kIndexMagic) {
        throw_corrupted("invalid block index header");
    }
    for (uint64_t k = 0; k < block_count; ++k) {
        require_bytes(available, kIndexEntriesOffset + kIndexEntrySize * (k + 1));
        if (read_index_entry(footer, k) != walked[k]) {
            throw_corrupted("block index entry disagrees with stream");
        }
    }
    require_bytes(available, index_footer_size(block_count));
    if (!index_crc_matches(footer, block_count)) {
        throw_corrupted("block index CRC32-C mismatch");
    }
    if (index_footer_size(block_count) != available) {
        throw_corrupted("invalid block index footer length");
    }
}

// What every block of one stream shares while it is decoded.
struct BlockRange {
    const uint8_t* data;
    uint64_t size;
    uint64_t sample_count;
    uint8_t expected_mode;
    float* out;
    WalkedBlock* walked;  // null unless the stream is indexed
};

// Decodes blocks [first, end), the first starting at `position`, and returns
// where the record after the last one starts. Every block before `first` must
// have held its full expected count.
//
// Blocks are rebuilt several at a time where possible (see PreparedBlock). Prepared blocks may wait for their
// partners; whenever anything fails meanwhile, the waiting blocks are rebuilt first, so the failure reported is the
// one a block-by-block walk meets first.
uint64_t decode_blocks(const BlockRange& range, uint32_t first, uint32_t end, uint64_t position) {
    constexpr size_t kGroup = internal::kRebuildGroupLimit;
    const uint8_t* const data = range.data;
    const uint64_t size = range.size;
    // Default-initialised (not value-initialised): the quanta, tokens and levels are written before they are read,
    // and zeroing them would cost as much as decoding a small stream. One slot per block that can wait, and one for
    // the block prepared ahead; no more than the range needs, so that a short stream takes little memory.
    const size_t slot_count = std::min<size_t>(kGroup, end - first) + 1;
    const std::unique_ptr<internal::PreparedBlock[]> slots(new internal::PreparedBlock[slot_count]);
    // The blocks waiting to be rebuilt are order[0, waiting), in stream order, with their outputs; the next block
    // is prepared in order[waiting]. At most slot_count - 1 blocks are ever waiting or being prepared.
    std::array<internal::PreparedBlock*, kGroup> order{};
    std::array<float*, kGroup> outputs{};
    for (size_t k = 0; k + 1 < slot_count; ++k) {
        order[k] = &slots[k];
    }
    size_t waiting = 0;
    auto rebuild_waiting = [&] {
        const size_t count = waiting;
        waiting = 0;
        internal::rebuild_block_group(order.data(), outputs.data(), count);
    };

    // Blocks are prepared two at a time (see prepare_block_pair); the second waits here, with its failure, until
    // the walk reaches it.
    internal::PreparedBlock* ahead = &slots[slot_count - 1];
    bool ahead_ready = false;
    std::exception_ptr ahead_failure;

    uint64_t decoded = uint64_t{first} * kSamplesPerBlock;
    for (uint32_t index = first; index < end; ++index) {
        check_interruption();
        const uint64_t remaining = range.sample_count - decoded;
        const uint64_t expected_samples = remaining < kSamplesPerBlock ? remaining : kSamplesPerBlock;
        float* const block_out = range.out + decoded;
        try {
            // position never passes size: each record_size was checked against the bytes left.
            if (ahead_ready) {
                ahead_ready = false;
                std::swap(order[waiting], ahead);
                if (ahead_failure) {
                    std::rethrow_exception(std::exchange(ahead_failure, nullptr));
                }
            } else if (index + 1 < end && remaining > expected_samples) {
                // The second block is only used once the first has held its full expected count.
                const uint64_t after = remaining - expected_samples;
                const uint64_t next_expected = after < kSamplesPerBlock ? after : kSamplesPerBlock;
                internal::prepare_block_pair(data + position, size - position, expected_samples, next_expected,
                                             *order[waiting], *ahead, ahead_failure);
                ahead_ready = true;
            } else {
                internal::prepare_block_record(data + position, size - position, expected_samples, *order[waiting]);
            }
        } catch (...) {
            rebuild_waiting();
            throw;
        }
        internal::PreparedBlock& block = *order[waiting];
        if (block.sample_count != expected_samples || block.quantization_mode != range.expected_mode) {
            rebuild_waiting();
            internal::rebuild_block(block, block_out, 0.0f, 0.0f);
            throw_corrupted(block.sample_count != expected_samples ? "invalid block sample count"
                                                                   : "quantization mode disagrees with stream flags");
        }
        if (range.walked != nullptr) {
            range.walked[index] = WalkedBlock{position, static_cast<uint32_t>(decoded), block.sample_count};
        }
        position += block.record_size;
        decoded += block.sample_count;

        const size_t at = waiting;
        if (at != 0 && !internal::can_rebuild_together(*order[0], block)) {
            rebuild_waiting();
            std::swap(order[0], order[at]);
        }
        outputs[waiting] = block_out;
        ++waiting;
        if (waiting == kGroup) {
            rebuild_waiting();
        }
    }
    rebuild_waiting();
    return position;
}

// The records' extents from their length prefixes alone, as far as they can be
// trusted: the start of every run of `per_task` blocks, and the number of
// records walked before one whose prefix or extent is bad (block_count when
// none is). That record's own decode then reports what is wrong with it.
struct RecordWalk {
    std::vector<uint64_t> run_starts;
    uint32_t walked = 0;
    uint64_t end = 0;
};

RecordWalk walk_records(const uint8_t* data, uint64_t size, uint32_t block_count, uint32_t per_task) {
    RecordWalk walk;
    uint64_t position = kStreamHeaderSize;
    for (; walk.walked < block_count; ++walk.walked) {
        if (walk.walked % per_task == 0) {
            walk.run_starts.push_back(position);
        }
        const uint64_t available = size - position;
        if (available < kBodySizePrefixBytes) {
            break;
        }
        const uint64_t body_size = read_body_size(data + position);
        if (!is_valid_body_size(body_size)) {
            break;
        }
        const uint64_t record_size = record_size_for_body(body_size);
        if (available < record_size) {
            break;
        }
        position += record_size;
    }
    walk.end = position;
    return walk;
}

// The runs decoded on the thread pool; the first failing block in stream order
// is reported, as decoding one by one reports it.
uint64_t decode_blocks_in_parallel(const BlockRange& range, uint32_t block_count) {
    const uint64_t share = block_count / (kTasksPerThread * thread_count());
    const auto per_task = static_cast<uint32_t>(std::clamp(share, kFewestBlocksPerTask, kMostBlocksPerTask));
    const RecordWalk walk = walk_records(range.data, range.size, block_count, per_task);
    // A record the walk could not pass is decoded too, for its own message.
    const uint32_t to_decode = walk.walked < block_count ? walk.walked + 1 : block_count;
    const size_t tasks = (to_decode + per_task - 1) / per_task;
    std::vector<std::exception_ptr> failures(tasks);
    parallel_for(tasks, [&](size_t task) {
        const auto first = static_cast<uint32_t>(task * per_task);
        const uint32_t end = std::min<uint32_t>(to_decode, first + per_task);
        try {
            (void)decode_blocks(range, first, end, walk.run_starts[task]);
        } catch (...) {
            failures[task] = std::current_exception();
        }
    });
    for (const std::exception_ptr& failure : failures) {
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
    if (walk.walked < block_count) {
        throw_corrupted("OrvaneStream block buffer overrun");  // not reached: that record's decode failed
    }
    return walk.end;
}

}  // namespace

void decompress_stream(std::span<const uint8_t> stream, std::span<float> out) {
    const uint8_t* data = stream.data();
    const uint64_t size = stream.size();

    const StreamHeader header = check_whole_stream_header(data, size);
    if (out.size() != header.sample_count) {
        throw_corrupted("output length does not match stream");
    }
    if (header.block_count != block_count_for(header.sample_count)) {
        throw_corrupted("inconsistent block count");
    }
    const uint64_t sample_count = header.sample_count;
    const uint32_t block_count = header.block_count;

    const bool indexed = header.indexed();
    const uint8_t expected_mode = header.error_bounded() ? 1 : 0;
    // block_count matches the caller's output length, so this is bounded by memory the caller already holds.
    std::vector<WalkedBlock> walked(indexed ? block_count : 0);
    const BlockRange whole{data, size, sample_count, expected_mode, out.data(), indexed ? walked.data() : nullptr};

    uint64_t position = kStreamHeaderSize;
    if (thread_count() > 1 && block_count >= kSmallestParallelBlockCount) {
        position = decode_blocks_in_parallel(whole, block_count);
    } else {
        position = decode_blocks(whole, 0, block_count, position);
    }
    // Every block has decoded exactly its expected count, so the samples are complete; only the bytes after the
    // last record are left to check.
    if (!indexed) {
        if (position != size) {
            throw_corrupted("inconsistent stream framing");
        }
        return;
    }
    verify_index_footer(data, size, position, block_count, walked);
}

}  // namespace orvane::internal
