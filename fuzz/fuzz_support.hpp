// What every fuzz target shares: the failures a reader may report for damaged
// input, and a hard stop for anything else. A target that returns normally has
// seen the reader either succeed or reject the input with its documented class.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "orvane/errors.hpp"

namespace orvane::fuzz {

[[noreturn]] inline void fail(const std::string& what) {
    std::fprintf(stderr, "fuzz oracle failed: %s\n", what.c_str());
    std::abort();
}

inline void require(bool condition, const char* what) {
    if (!condition) {
        fail(what);
    }
}

// The outcome of one call: empty when it succeeded, else the exception's class and message.
struct Outcome {
    bool failed = false;
    std::string message;

    bool operator==(const Outcome&) const = default;
};

// Runs `call`; a malformed stream is an accepted outcome, any other exception is a finding.
template <typename Call>
Outcome reading(Call&& call) {
    try {
        call();
        return {};
    } catch (const UnsupportedWireFormatException& error) {
        return {true, std::string("unsupported: ") + error.what()};
    } catch (const DeprecatedWireFormatException& error) {
        return {true, std::string("deprecated: ") + error.what()};
    } catch (const CorruptedStreamException& error) {
        return {true, std::string("corrupted: ") + error.what()};
    } catch (const std::exception& error) {
        fail(std::string("reader raised an undocumented exception: ") + error.what());
    }
}

}  // namespace orvane::fuzz
