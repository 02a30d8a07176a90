// The fixed messages of the dense readers and writer, named once.
#pragma once

namespace orvane::dense {

// Fixed texts for the exceptions the dense code throws, kept in one place so that the one-shot,
// view and incremental readers report the same fault in the same words. The first group covers
// faults found in stream bytes, and ends with the text for an encoder used after it has finished.
// The second group covers arguments passed in by a caller.
inline constexpr const char* kErrorTruncated = "dense stream is truncated";
inline constexpr const char* kErrorNotDense = "not a dense stream";
inline constexpr const char* kErrorVersion = "unsupported dense stream version";
inline constexpr const char* kErrorHeaderChecksum = "dense stream header checksum mismatch";
inline constexpr const char* kErrorHeader = "dense stream header is invalid";
inline constexpr const char* kErrorFooterMissing = "dense stream footer is missing";
inline constexpr const char* kErrorIndexChecksum = "dense stream index checksum mismatch";
inline constexpr const char* kErrorIndex = "dense stream index is inconsistent";
inline constexpr const char* kErrorFrame = "dense segment frame does not match the index";
inline constexpr const char* kErrorSegmentChecksum = "dense segment checksum mismatch";
inline constexpr const char* kErrorSegment = "dense segment is malformed";
inline constexpr const char* kErrorTrailing = "dense stream has bytes after its footer";
inline constexpr const char* kErrorFinished = "dense stream is already finished";

inline constexpr const char* kErrorBound = "error bound must be finite and positive";
// The limits in this text are 2^8 and 2^16, the values of kMinSegmentLog2 and kMaxSegmentLog2, so
// it has to change together with them.
inline constexpr const char* kErrorSegmentSize = "segment size must be a power of two from 256 to 65536";
inline constexpr const char* kErrorTooLong = "too many samples for one dense stream";
inline constexpr const char* kErrorRate = "rate must be finite and positive";
inline constexpr const char* kErrorBudget = "no error bound fits the rate budget";
inline constexpr const char* kErrorSlice = "slice is out of range";
inline constexpr const char* kErrorDestination = "destination length does not match the slice";

}  // namespace orvane::dense
