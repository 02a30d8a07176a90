// Stream assembly: header, one framed and aligned record per block, optional
// index footer. The block bodies come from the coder of the codec's mode.
#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <span>
#include <stdexcept>
#include <vector>

#include "common/block_record.hpp"
#include "common/finite.hpp"
#include "common/index_footer.hpp"
#include "common/stream_header.hpp"
#include "encoder/block_coder.hpp"
#include "encoder/error_bounded_coder.hpp"
#include "encoder/rate_coder.hpp"
#include "model/predictor.hpp"
#include "orvane/codec.hpp"
#include "orvane/errors.hpp"
#include "parallel/thread_pool.hpp"

namespace orvane {

namespace {

// Reservation slack per block beyond its samples' bytes: its framing and fixed body (36 bytes), padding to the
// record alignment (at most 63) and an index entry (16), rounded up for the entropy payload's own header. Only a
// capacity hint: a stream that needs more grows its buffer.
constexpr uint64_t kReservedBytesPerBlock = 160;

// Position of the first NaN or infinity, or count when every sample is finite.
// The inner loop has no early exit so that it vectorises; only a chunk that
// holds a non-finite value is searched sample by sample.
size_t first_non_finite(const float* samples, size_t count) {
    constexpr size_t kChunk = 1024;
    for (size_t start = 0; start < count; start += kChunk) {
        const size_t end = count - start < kChunk ? count : start + kChunk;
        uint32_t any_non_finite = 0;
        for (size_t i = start; i < end; ++i) {
            const uint32_t bits = std::bit_cast<uint32_t>(samples[i]);
            any_non_finite |= static_cast<uint32_t>((bits & kFloatExponentMask) == kFloatExponentMask);
        }
        if (any_non_finite != 0) {
            for (size_t i = start; i < end; ++i)
                if (!is_finite_f32(samples[i])) return i;
        }
    }
    return count;
}

// The finiteness scan's share per task; inputs of fewer than two shares stay
// on the calling thread.
constexpr size_t kScanShare = size_t{1} << 20;

// first_non_finite, with the chunks scanned over the thread pool when it has
// more than one thread; the first position in sample order is the answer.
size_t first_non_finite_of(std::span<const float> samples) {
    const size_t count = samples.size();
    if (thread_count() <= 1 || count < 2 * kScanShare) return first_non_finite(samples.data(), count);
    const size_t chunks = (count + kScanShare - 1) / kScanShare;
    std::vector<size_t> found(chunks);
    parallel_for(chunks, [&](size_t chunk) {
        const size_t start = chunk * kScanShare;
        const size_t length = std::min(kScanShare, count - start);
        found[chunk] = start + first_non_finite(samples.data() + start, length);
    });
    for (size_t chunk = 0; chunk < chunks; ++chunk) {
        const size_t end = std::min(count, (chunk + 1) * kScanShare);
        if (found[chunk] != end) return found[chunk];
    }
    return count;
}

// 64 + n × k + 160 × blocks, or 0 when that would overflow (no reservation).
uint64_t output_reservation(uint64_t sample_count, uint64_t block_count, bool error_bounded) {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    const uint64_t bytes_per_sample = error_bounded ? 2 : 1;
    if (sample_count > kMax / bytes_per_sample) return 0;
    const uint64_t sample_part = sample_count * bytes_per_sample;
    if (block_count > kMax / kReservedBytesPerBlock) return 0;
    const uint64_t block_part = block_count * kReservedBytesPerBlock;
    if (sample_part > kMax - kStreamHeaderSize) return 0;
    const uint64_t partial = kStreamHeaderSize + sample_part;
    if (block_part > kMax - partial) return 0;
    return partial + block_part;
}

// Block b of the partition with the predictor chosen from its raw samples.
BlockInput prepare_block(std::span<const float> samples, uint64_t block_number) {
    const uint64_t first_sample = block_number * kSamplesPerBlock;
    const uint64_t remaining = samples.size() - first_sample;
    BlockInput block;
    block.samples = samples.data() + first_sample;
    block.count = static_cast<size_t>(remaining < kSamplesPerBlock ? remaining : kSamplesPerBlock);
    block.first_sample = first_sample;
    block.stream_samples = samples.size();
    block.predictor_parameter = 0.0f;
    block.predictor_mode = select_optimal_predictor(block.samples, block.count, block.predictor_parameter);
    return block;
}

// One record per block; its fixed fields are what the coder decided. At most 256 levels and one block of payload:
// always far below the body size limit, so every size fits its field.
void append_block_record(std::vector<uint8_t>& out, const BlockInput& block, const BlockBody& body) {
    BlockFields fields;
    fields.sample_count = static_cast<uint32_t>(block.count);
    fields.predictor_mode = static_cast<uint8_t>(body.predictor_mode);
    fields.quantization_mode = static_cast<uint8_t>(body.quantization_mode);
    fields.predictor_parameter = body.predictor_parameter;
    fields.model_scale = body.model_scale;
    fields.model_shape = body.model_shape;
    write_block_record(out, fields, body.codebook, body.payload);
}

// Spread over threads only from this many blocks on; smaller inputs stay on
// the calling thread.
constexpr uint64_t kSmallestParallelBlockCount = 8;
// Error-bounded blocks are independent; a task codes this many, as one group.
constexpr uint64_t kErrorBoundedBlocksPerTask = 8;

// What coding one block gave: its framed record, or why it failed.
struct BlockOutcome {
    BlockInput block;
    std::vector<uint8_t> record;
    QuantizationFailure failure = QuantizationFailure::None;
    std::exception_ptr error;
};

void code_error_bounded_task(std::span<const float> samples, const OrvaneCodec& codec, uint64_t first, uint64_t end,
                             std::vector<BlockOutcome>& outcomes) {
    for (uint64_t b = first; b < end; b += kErrorBoundedGroupLimit) {
        const uint64_t count = std::min<uint64_t>(kErrorBoundedGroupLimit, end - b);
        try {
            std::array<BlockInput, kErrorBoundedGroupLimit> blocks;
            for (uint64_t k = 0; k < count; ++k) outcomes[b + k].block = blocks[k] = prepare_block(samples, b + k);
            std::array<ErrorBoundedResult, kErrorBoundedGroupLimit> results;
            code_error_bounded_group(blocks.data(), count, codec, results.data());
            // The blocks after a failing one were not coded.
            for (uint64_t k = 0; k < count; ++k) {
                outcomes[b + k].failure = results[k].failure;
                if (results[k].failure != QuantizationFailure::None) break;
                append_block_record(outcomes[b + k].record, blocks[k], results[k].body);
            }
        } catch (...) {
            outcomes[b].error = std::current_exception();
        }
    }
}

// A run of rate blocks, in order, on the run's own state.
void code_rate_task(std::span<const float> samples, const OrvaneCodec& codec, uint64_t first, uint64_t end,
                    std::vector<BlockOutcome>& outcomes) {
    CommittedBytes run;
    for (uint64_t b = first; b < end; ++b) {
        BlockOutcome& outcome = outcomes[b];
        try {
            outcome.block = prepare_block(samples, b);
            append_block_record(outcome.record, outcome.block, code_rate_targeted_block(outcome.block, codec, run));
        } catch (...) {
            outcome.error = std::current_exception();
            return;  // the blocks after it depend on it and are never reached
        }
    }
}

// Every block coded, spread over the thread pool by independent tasks.
std::vector<BlockOutcome> code_blocks_in_parallel(std::span<const float> samples, const OrvaneCodec& codec,
                                                  uint64_t block_count, bool error_bounded) {
    std::vector<BlockOutcome> outcomes(block_count);
    const uint64_t per_task = error_bounded ? kErrorBoundedBlocksPerTask : kRateRunBlocks;
    const uint64_t tasks = (block_count + per_task - 1) / per_task;
    parallel_for(static_cast<size_t>(tasks), [&](size_t task) {
        const uint64_t first = task * per_task;
        const uint64_t end = std::min(block_count, first + per_task);
        if (error_bounded)
            code_error_bounded_task(samples, codec, first, end, outcomes);
        else
            code_rate_task(samples, codec, first, end, outcomes);
    });
    return outcomes;
}

}  // namespace

std::vector<uint8_t> OrvaneCodec::compress(std::span<const float> samples) const {
    const uint64_t sample_count = samples.size();
    if (first_non_finite_of(samples) != samples.size())
        throw std::invalid_argument("input contains a non-finite value");

    const uint64_t block_count = block_count_for(sample_count);
    if (block_count > kMaxBlockCount) throw std::length_error("input contains too many blocks");

    const bool error_bounded = absolute_error_ > 0.0f;
    if (!error_bounded && sample_count == 0)
        throw RateBudgetExceeded("an empty stream cannot satisfy a zero-byte rate budget");

    std::vector<uint8_t> out;
    const uint64_t reservation = output_reservation(sample_count, block_count, error_bounded);
    if (reservation != 0) out.reserve(reservation);

    const uint32_t flags = (enable_index_ ? kFlagIndexed : 0u) | (error_bounded ? kFlagErrorBounded : 0u);
    const StreamHeader header{
        .sample_count = sample_count, .block_count = static_cast<uint32_t>(block_count), .flags = flags};
    write_stream_header(out, header);

    std::vector<BlockIndexEntry> index;
    CommittedBytes committed{kStreamHeaderSize};
    if (enable_index_) {
        index.reserve(block_count);
        committed.value += index_footer_size(block_count);
    }

    const BlockCoder code_block = error_bounded ? &code_error_bounded_block : &code_rate_targeted_block;

    // Called right before a block's record is appended, so that the entry's
    // offset is where the record starts.
    const auto enter_in_index = [&](const BlockInput& block) {
        if (!enable_index_) return;
        if (block.first_sample >= kFirstUnindexableSample)
            throw std::length_error("indexed stream exceeds 32-bit sample positions");
        index.push_back(
            BlockIndexEntry{out.size(), static_cast<uint32_t>(block.first_sample), static_cast<uint32_t>(block.count)});
    };

    if (thread_count() > 1 && block_count >= kSmallestParallelBlockCount) {
        // The records are framed in block order afterwards, so failures are
        // reported for the first failing block, as coding one by one does.
        std::vector<BlockOutcome> outcomes = code_blocks_in_parallel(samples, *this, block_count, error_bounded);
        for (BlockOutcome& outcome : outcomes) {
            enter_in_index(outcome.block);
            if (outcome.error) std::rethrow_exception(outcome.error);
            if (outcome.failure != QuantizationFailure::None) raise_quantization_failure(outcome.failure);
            out.insert(out.end(), outcome.record.begin(), outcome.record.end());
            outcome.record = std::vector<uint8_t>{};
        }
        if (enable_index_) write_index_footer(out, index);
        return out;
    }

    uint64_t block_number = 0;
    while (block_number < block_count) {
        check_interruption();
        const BlockInput block = prepare_block(samples, block_number);

        // Error-bounded blocks are independent of each other, so several are
        // coded at once; their failures are reported in the order in which
        // coding them one by one would meet them.
        if (error_bounded && block_number + 1 < block_count) {
            const uint64_t count = std::min<uint64_t>(kErrorBoundedGroupLimit, block_count - block_number);
            std::array<BlockInput, kErrorBoundedGroupLimit> blocks;
            blocks[0] = block;
            for (uint64_t k = 1; k < count; ++k) blocks[k] = prepare_block(samples, block_number + k);
            std::array<ErrorBoundedResult, kErrorBoundedGroupLimit> results;
            code_error_bounded_group(blocks.data(), count, *this, results.data());
            for (uint64_t k = 0; k < count; ++k) {
                enter_in_index(blocks[k]);
                if (results[k].failure != QuantizationFailure::None) raise_quantization_failure(results[k].failure);
                append_block_record(out, blocks[k], results[k].body);
            }
            block_number += count;
            continue;
        }

        enter_in_index(block);
        const BlockBody body = code_block(block, *this, committed);
        append_block_record(out, block, body);
        ++block_number;
    }

    if (enable_index_) write_index_footer(out, index);
    return out;
}

}  // namespace orvane
