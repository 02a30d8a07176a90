// Out of line so that no caller inlines the construction of the exception.
#include "common/corrupted.hpp"

#include "orvane/errors.hpp"

namespace orvane {

void throw_corrupted(const char* message) {
    throw CorruptedStreamException(message);
}

}  // namespace orvane
