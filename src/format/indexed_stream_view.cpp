#include "orvane/indexed_stream_view.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <stdexcept>

#include "format/block_decoder.hpp"
#include "format/stream_format.hpp"
#include "orvane/errors.hpp"
#include "parallel/thread_pool.hpp"

namespace orvane {
namespace {

[[noreturn, gnu::cold, gnu::noinline]] void throw_corrupted(const char* message)
{
    throw CorruptedStreamException(message);
}

constexpr uint32_t kIndexFlag = 2;
constexpr uint32_t kErrorBoundedFlag = 1;
constexpr uint64_t kSamplesPerBlockLimit = 2048;
constexpr uint64_t kEmptyIndexedStreamSize = 64 + 12;
// Slices spread over threads only from this many blocks on, a task taking this many.
constexpr size_t kSmallestParallelBlockCount = 8;
constexpr size_t kBlocksPerTask = 8;

// Runs of kBlocksPerTask entries over the pool; the first failing block in stream order is reported, as decoding
// one by one reports it.
template <typename Decode>
void decode_entries_in_parallel(size_t first, size_t last, const Decode& decode_entries)
{
    const size_t tasks = (last - first + kBlocksPerTask - 1) / kBlocksPerTask;
    std::vector<std::exception_ptr> failures(tasks);
    parallel_for(tasks, [&](size_t task) {
        const size_t first_entry = first + task * kBlocksPerTask;
        try {
            decode_entries(first_entry, std::min(last, first_entry + kBlocksPerTask));
        } catch (...) {
            failures[task] = std::current_exception();
        }
    });
    for (const std::exception_ptr& failure : failures) {
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
}


}  // namespace

IndexedStreamView::IndexedStreamView(std::span<const uint8_t> stream) : stream_(stream)
{
    const uint8_t* data = stream.data();
    const uint64_t size = stream.size();
    if (size < kEmptyIndexedStreamSize) {
        throw_corrupted("indexed stream is too short");
    }
    if (load_u32(data) != kStreamMagic) {
        throw_corrupted("invalid OrvaneStream magic");
    }
    if (load_u16(data + 6) != 0) {
        throw_corrupted("unsupported stream header extension");
    }
    const uint64_t sample_count = load_u64(data + 8);
    const uint32_t block_count = load_u32(data + 16);
    const uint32_t flags = load_u32(data + 20);
    const uint16_t version = load_u16(data + 4);
    if (version == 5 && (flags & kIndexFlag) != 0) {
        throw DeprecatedWireFormatException("Wire format v5 indexed footers are deprecated. Re-encode using v6.");
    }
    if (version != 5 && version != 6) {
        throw UnsupportedWireFormatException("unsupported OrvaneStream wire format version");
    }
    for (uint64_t offset = 24; offset < 64; ++offset) {
        if (data[offset] != 0) {
            throw_corrupted("non-zero stream-header padding");
        }
    }
    if ((flags & kIndexFlag) == 0) {
        throw_corrupted("stream does not contain a block index");
    }
    if (flags > 3) {
        throw_corrupted("unsupported global stream flags");
    }
    if (sample_count >= (uint64_t{1} << 32)) {
        throw_corrupted("indexed sample count is unsupported");
    }
    if (block_count != block_count_for(sample_count)) {
        throw_corrupted("inconsistent indexed block count");
    }
    const uint64_t footer_size = 16 * uint64_t{block_count} + 12;
    if (size < footer_size) {
        throw_corrupted("invalid block index footer length");
    }
    const uint64_t footer_start = size - footer_size;
    const uint8_t* footer = data + footer_start;
    // The checksum is verified before any footer field is believed.
    if (load_u32(footer + footer_size - 4) != crc32c(footer, footer_size - 4)) {
        throw_corrupted("block index CRC32-C mismatch");
    }
    if (load_u32(footer) != block_count || load_u32(footer + 4) != kIndexMagic) {
        throw_corrupted("invalid block index header");
    }

    // block_count is bounded by the stream length here (the footer holds one entry per block).
    entries_.reserve(block_count);
    uint64_t covered = 0;
    for (uint32_t k = 0; k < block_count; ++k) {
        const uint8_t* raw = footer + 8 + 16 * uint64_t{k};
        const BlockIndexEntry entry{load_u64(raw), load_u32(raw + 8), load_u32(raw + 12)};
        const uint64_t remaining = sample_count - covered;
        const uint64_t expected_samples = std::min(remaining, kSamplesPerBlockLimit);
        if (entry.sample_count != expected_samples || entry.offset < 64 || entry.first_sample != covered ||
            entry.offset >= footer_start || entry.offset % 64 != 0 ||
            (k > 0 && entry.offset <= entries_.back().offset)) {
            throw_corrupted("invalid block index entry");
        }
        entries_.push_back(entry);
        covered += entry.sample_count;
    }
    if (covered != sample_count || (!entries_.empty() && entries_.front().offset != 64)) {
        throw_corrupted("inconsistent block index coverage");
    }
    sample_count_ = sample_count;
    footer_start_ = footer_start;
    flags_ = flags;
}

IndexedStreamView::IndexedStreamView(const IndexedStreamView&) = default;
IndexedStreamView::IndexedStreamView(IndexedStreamView&&) noexcept = default;
IndexedStreamView& IndexedStreamView::operator=(const IndexedStreamView&) = default;
IndexedStreamView& IndexedStreamView::operator=(IndexedStreamView&&) noexcept = default;
IndexedStreamView::~IndexedStreamView() = default;

uint64_t IndexedStreamView::sample_count() const
{
    return sample_count_;
}

size_t IndexedStreamView::block_count() const
{
    return entries_.size();
}

void IndexedStreamView::decompress_slice(uint64_t start, uint64_t count, std::span<float> out) const
{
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
    const auto after = std::upper_bound(entries_.begin(), entries_.end(), start,
                                        [](uint64_t sample, const BlockIndexEntry& entry) {
                                            return sample < entry.first_sample;
                                        });
    // start < N and the first entry begins at sample 0, so at least one entry precedes `after`.
    size_t index = static_cast<size_t>(after - entries_.begin()) - 1;

    size_t last = index;
    while (last < entries_.size() && entries_[last].first_sample < end) {
        ++last;
    }
    // Each block copies its part of the slice to where it belongs: the entries are contiguous in sample order.
    const auto decode_entries = [&](size_t first_entry, size_t end_entry) {
        std::array<float, kSamplesPerBlockLimit> scratch{};
        for (size_t k = first_entry; k < end_entry; ++k) {
            decode_entry(k, scratch.data());
            const BlockIndexEntry& entry = entries_[k];
            const uint64_t block_end = uint64_t{entry.first_sample} + entry.sample_count;
            const uint64_t copy_begin = std::max<uint64_t>(start, entry.first_sample);
            const uint64_t copy_end = std::min(end, block_end);
            std::copy_n(scratch.data() + (copy_begin - entry.first_sample), copy_end - copy_begin,
                        out.data() + (copy_begin - start));
        }
    };
    // The samples the blocks hold of the slice, checked once they have all decoded.
    uint64_t covered = 0;
    for (size_t k = index; k < last; ++k) {
        const uint64_t block_end = uint64_t{entries_[k].first_sample} + entries_[k].sample_count;
        covered += std::min(end, block_end) - std::max<uint64_t>(start, entries_[k].first_sample);
    }
    const size_t blocks = last - index;
    if (thread_count() <= 1 || blocks < kSmallestParallelBlockCount) {
        decode_entries(index, last);
    } else {
        decode_entries_in_parallel(index, last, decode_entries);
    }
    if (covered != count) {
        throw_corrupted("block index did not cover requested slice");
    }
}


void IndexedStreamView::decode_entry(size_t index, float* scratch) const
{
    const BlockIndexEntry& entry = entries_[index];
    const uint64_t extent_end = index + 1 < entries_.size() ? entries_[index + 1].offset : footer_start_;
    if (entry.offset >= extent_end) {
        throw_corrupted("invalid indexed block extent");
    }
    const uint64_t extent_size = extent_end - entry.offset;
    const internal::BlockDecodeResult result = internal::decode_block_record(
        stream_.data() + entry.offset, extent_size, std::span<float>(scratch, entry.sample_count), 0.0f, 0.0f);
    if (result.sample_count != entry.sample_count || result.record_size != extent_size) {
        throw_corrupted("indexed block metadata mismatch");
    }
    const uint8_t expected_mode = (flags_ & kErrorBoundedFlag) != 0 ? 1 : 0;
    if (result.quantization_mode != expected_mode) {
        throw_corrupted("quantization mode disagrees with stream flags");
    }
}

void decompress_slice(std::span<const uint8_t> stream, uint64_t start, uint64_t count, std::span<float> out)
{
    const IndexedStreamView view(stream);
    view.decompress_slice(start, count, out);
}

}  // namespace orvane
