// The codec's error hierarchy. Every failure carries only its fixed message.
#pragma once

#include <stdexcept>
#include <string>

namespace orvane {

// Modelling failures and the base of every codec-specific error.
class StreamError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A malformed stream: any reader rejects damaged bytes with this class.
class CorruptedStreamException : public StreamError {
public:
    using StreamError::StreamError;
};

// A rate budget that no quantizer can meet.
class RateBudgetExceeded : public StreamError {
public:
    using StreamError::StreamError;
};

// A wire format version this library neither writes nor reads.
class UnsupportedWireFormatException : public CorruptedStreamException {
public:
    using CorruptedStreamException::CorruptedStreamException;
};

// A version 5 stream with the retired index footer.
class DeprecatedWireFormatException : public CorruptedStreamException {
public:
    using CorruptedStreamException::CorruptedStreamException;
};

}  // namespace orvane
