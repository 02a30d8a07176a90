// BlockIndex: the index footer read from a stream's two ends, and slices decoded through it.
#include "orvane/block_index.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/block_record.hpp"
#include "common/corrupted.hpp"
#include "common/index_footer.hpp"
#include "common/stream_header.hpp"
#include "format/block_decoder.hpp"
#include "parallel/thread_pool.hpp"

namespace orvane {
namespace {

// Reads and checks the index of a stream from its header and footer bytes, then decodes chosen
// sample ranges without touching other records. The footer's size is worked out from the header
// first, so a caller can fetch exactly that many bytes from the end and pass both to the
// constructor. The constructor accepts entries only when they are contiguous in samples and rising
// in offset, and the lookups rely on this without checking it again. A slice is then served by
// finding its blocks, decoding each whole, and copying out the overlap.
constexpr uint64_t kEmptyIndexedStreamSize = kStreamHeaderSize + kIndexFooterFixedSize;
// Slices spread over threads only from this many blocks on, a task taking this many.
constexpr size_t kSmallestParallelBlockCount = 8;
constexpr size_t kBlocksPerTask = 8;

// Runs of kBlocksPerTask entries over the pool; the first failing block in stream order is reported, as decoding
// one by one reports it.
template <typename Decode>
void decode_entries_in_parallel(size_t first, size_t last, const Decode& decode_entries) {
    // Rounds up so a short last run still gets a task: entries 2 to 19 (end excluded) are 17
    // blocks, giving (17 + 7) / 8 = 3 tasks of 8, 8 and 1.
    const size_t tasks = (last - first + kBlocksPerTask - 1) / kBlocksPerTask;
    // One slot per task, so threads never write to the same element and no lock is needed.
    std::vector<std::exception_ptr> failures(tasks);
    parallel_for(tasks, [&](size_t task) {
        const size_t first_entry = first + task * kBlocksPerTask;
        try {
            decode_entries(first_entry, std::min(last, first_entry + kBlocksPerTask));
        } catch (...) {
            failures[task] = std::current_exception();
        }
    });
    // A task stops at its first failing entry and the runs are in stream order, so the lowest
    // filled slot holds the earliest failure.
    for (const std::exception_ptr& failure : failures) {
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
}

}  // namespace

// Needs only the header and the total length. Corrupted-stream errors describe the data, while
// invalid_argument means the caller passed too few header bytes.
uint64_t BlockIndex::footer_size(std::span<const uint8_t> header, uint64_t stream_length) {
    if (stream_length < kEmptyIndexedStreamSize) {
        throw_corrupted("indexed stream is too short");
    }
    if (header.size() < kStreamHeaderSize) {
        throw std::invalid_argument("indexed stream header must be 64 bytes");
    }
    const StreamHeader fields = check_stream_header_prefix(header.data(), header.size());
    check_stream_header_padding(header.data(), header.size());
    // Tested before the unknown flags, so a stream without an index is reported as such even if it
    // also carries flags not known here.
    if (!fields.indexed()) {
        throw_corrupted("stream does not contain a block index");
    }
    if (fields.has_unknown_flags()) {
        throw_corrupted("unsupported global stream flags");
    }
    const uint64_t sample_count = fields.sample_count;
    const uint32_t block_count = fields.block_count;
    if (sample_count >= kFirstUnindexableSample) {
        throw_corrupted("indexed sample count is unsupported");
    }
    if (block_count != block_count_for(sample_count)) {
        throw_corrupted("inconsistent indexed block count");
    }
    const uint64_t size = index_footer_size(block_count);
    // Also guarantees that the constructor's stream_length - footer_size cannot wrap below zero.
    if (stream_length < size) {
        throw_corrupted("invalid block index footer length");
    }
    return size;
}

// Runs all of footer_size's checks again, so the header fields can be read afterwards without
// repeating them. Any failure throws, so no partly checked index ever exists.
BlockIndex::BlockIndex(std::span<const uint8_t> header, std::span<const uint8_t> footer, uint64_t stream_length) {
    const uint64_t footer_size = BlockIndex::footer_size(header, stream_length);
    // The exact length is what keeps the checksum and the block_count entry reads below inside the
    // caller's buffer.
    if (footer.size() != footer_size) {
        throw std::invalid_argument("index footer has the wrong length");
    }
    const StreamHeader fields = read_stream_header(header.data());
    const uint64_t sample_count = fields.sample_count;
    const uint32_t block_count = fields.block_count;
    const uint64_t footer_start = stream_length - footer_size;
    const uint8_t* data = footer.data();
    // The checksum is verified before any footer field is believed.
    if (!index_crc_matches(data, block_count)) {
        throw_corrupted("block index CRC32-C mismatch");
    }
    if (read_index_block_count(data) != block_count || read_index_magic(data) != kIndexMagic) {
        throw_corrupted("invalid block index header");
    }

    // block_count is bounded by the footer's length (one entry per block), which the caller holds.
    entries_.reserve(block_count);
    uint64_t covered = 0;
    for (uint32_t k = 0; k < block_count; ++k) {
        const BlockIndexEntry entry = read_index_entry(data, k);
        // Every block but the last must be full. The subtraction cannot wrap, because covered
        // grows only by amounts already capped at what remains.
        const uint64_t expected_samples = std::min(sample_count - covered, kSamplesPerBlock);
        // Strictly rising offsets below footer_start give every record a non-empty extent, and
        // first_sample equal to covered leaves no gap or overlap between blocks. The order matters
        // to first_block_of, which searches by first_sample.
        if (entry.sample_count != expected_samples || entry.offset < kStreamHeaderSize ||
            entry.first_sample != covered || entry.offset >= footer_start || entry.offset % kRecordAlignment != 0 ||
            (k > 0 && entry.offset <= entries_.back().offset)) {
            throw_corrupted("invalid block index entry");
        }
        entries_.push_back(entry);
        covered += entry.sample_count;
    }
    // The first record must follow the header directly; the loop alone would accept a later
    // aligned offset.
    if (covered != sample_count || (!entries_.empty() && entries_.front().offset != kStreamHeaderSize)) {
        throw_corrupted("inconsistent block index coverage");
    }
    sample_count_ = sample_count;
    footer_start_ = footer_start;
    flags_ = fields.flags;
}

BlockIndex::BlockIndex(const BlockIndex&) = default;
BlockIndex::BlockIndex(BlockIndex&&) noexcept = default;
BlockIndex& BlockIndex::operator=(const BlockIndex&) = default;
BlockIndex& BlockIndex::operator=(BlockIndex&&) noexcept = default;
BlockIndex::~BlockIndex() = default;

uint64_t BlockIndex::sample_count() const {
    return sample_count_;
}

size_t BlockIndex::block_count() const {
    return entries_.size();
}

// The block that holds `sample` (< sample_count): the entry before the first one that starts after it.
size_t BlockIndex::first_block_of(uint64_t sample) const {
    // With blocks starting at samples 0, 100 and 200, sample 100 finds the entry at 200 (position
    // 2) and yields block 1; sample 250 finds the end (position 3) and yields block 2.
    const auto after =
        std::upper_bound(entries_.begin(), entries_.end(), sample,
                         [](uint64_t value, const BlockIndexEntry& entry) { return value < entry.first_sample; });
    // The first entry begins at sample 0, so at least one entry precedes `after`.
    return static_cast<size_t>(after - entries_.begin()) - 1;
}

// A record runs to the next record, the last one to the footer.
uint64_t BlockIndex::extent_end(size_t block) const {
    return block + 1 < entries_.size() ? entries_[block + 1].offset : footer_start_;
}

// Returns the half-open byte range of the records a slice needs. Those bytes, with the range's
// start as records_offset, are enough for decompress_slice.
std::pair<uint64_t, uint64_t> BlockIndex::record_range(uint64_t start, uint64_t count) const {
    // Written as a subtraction because start + count could wrap for huge arguments and pass the
    // test.
    if (start > sample_count_ || sample_count_ - start < count) {
        throw std::out_of_range("requested slice exceeds stream sample range");
    }
    // Must come before the lookup: count - 1 would wrap, and an empty stream has no entries to
    // search.
    if (count == 0) {
        return {0, 0};
    }
    // Looks up the last wanted sample, not the one after it, so a slice ending on a block boundary
    // does not pull in the next record.
    return {entries_[first_block_of(start)].offset, extent_end(first_block_of(start + count - 1))};
}

// Blocks write straight into out as they decode, so after a failure out may hold some blocks'
// samples and not others.
void BlockIndex::decompress_slice(std::span<const uint8_t> records, uint64_t records_offset, uint64_t start,
                                  uint64_t count, std::span<float> out) const {
    if (out.size() != count) {
        throw std::invalid_argument("slice output length must equal count");
    }
    if (start > sample_count_ || sample_count_ - start < count) {
        throw std::out_of_range("requested slice exceeds stream sample range");
    }
    if (count == 0) {
        return;
    }
    const uint64_t end = start + count;
    const size_t first = first_block_of(start);
    size_t last = first;
    while (last < entries_.size() && entries_[last].first_sample < end) {
        ++last;
    }
    // Each block copies its part of the slice to its own place: the entries are contiguous in sample order.
    const auto decode_entries = [&](size_t first_entry, size_t end_entry) {
        // Local to each call, so parallel tasks never share it. It holds a full block because a
        // record is always decoded whole, even when the slice wants a few samples.
        std::array<float, kSamplesPerBlock> scratch{};
        for (size_t index = first_entry; index < end_entry; ++index) {
            check_interruption();
            decode_entry(records, records_offset, index, scratch.data());
            const BlockIndexEntry& entry = entries_[index];
            // Widened before adding, so the sum is formed in 64 bits.
            const uint64_t block_end = uint64_t{entry.first_sample} + entry.sample_count;
            const uint64_t copy_begin = std::max<uint64_t>(start, entry.first_sample);
            const uint64_t copy_end = std::min(end, block_end);
            // For a slice of samples 150 to 250 over blocks of 100, the block at 100 copies its
            // samples from 50 on to out[0], and the block at 200 copies its first 50 to out[50].
            std::copy_n(scratch.data() + (copy_begin - entry.first_sample), copy_end - copy_begin,
                        out.data() + (copy_begin - start));
        }
    };
    // The samples the blocks hold of the slice, checked once they have all decoded.
    uint64_t covered = 0;
    // Every block in this range overlaps the slice, so no difference here can wrap.
    for (size_t index = first; index < last; ++index) {
        const uint64_t block_end = uint64_t{entries_[index].first_sample} + entries_[index].sample_count;
        covered += std::min(end, block_end) - std::max<uint64_t>(start, entries_[index].first_sample);
    }
    if (thread_count() <= 1 || last - first < kSmallestParallelBlockCount) {
        decode_entries(first, last);
    } else {
        decode_entries_in_parallel(first, last, decode_entries);
    }
    if (covered != count) {
        throw_corrupted("block index did not cover requested slice");
    }
}

// Decodes one record into scratch, which needs room for the entry's sample_count, and holds the
// result against the index. Nothing reaches the caller's output until all checks pass.
void BlockIndex::decode_entry(std::span<const uint8_t> records, uint64_t records_offset, size_t index,
                              float* scratch) const {
    const BlockIndexEntry& entry = entries_[index];
    const uint64_t extent_stop = extent_end(index);
    if (entry.offset >= extent_stop) {
        throw_corrupted("invalid indexed block extent");
    }
    // The left test comes first so that extent_stop - records_offset cannot wrap.
    if (entry.offset < records_offset || extent_stop - records_offset > records.size()) {
        throw std::invalid_argument("records do not cover the slice");
    }
    const uint64_t extent_size = extent_stop - entry.offset;
    // Starts from history 0, 0, as whole-stream decoding does for each block, which is why a block
    // can be decoded without its predecessors.
    const internal::BlockDecodeResult result =
        internal::decode_block_record(records.data() + (entry.offset - records_offset), extent_size,
                                      std::span<float>(scratch, entry.sample_count), 0.0f, 0.0f);
    // The record must fill its extent exactly, so stray bytes between records or before the footer
    // are rejected.
    if (result.sample_count != entry.sample_count || result.record_size != extent_size) {
        throw_corrupted("indexed block metadata mismatch");
    }
    const uint8_t expected_mode = (flags_ & kFlagErrorBounded) != 0 ? 1 : 0;
    if (result.quantization_mode != expected_mode) {
        throw_corrupted("quantization mode disagrees with stream flags");
    }
}

}  // namespace orvane
