// BusyFlag: one instance shared between interpreter threads must never be
// coded on by two of them at once. The codec work runs with the interpreter
// lock released, so a second caller is refused at the door (RuntimeError)
// instead of being queued: no lock is held while coding, and a misused
// instance costs a clear error rather than the process.
#pragma once

#include <atomic>
#include <stdexcept>
#include <string>

namespace orvane::module {

class BusyFlag {
public:
    // A claim held by one writer: no other claim may exist meanwhile.
    class Exclusive {
    public:
        Exclusive(BusyFlag& flag, const char* class_name) : flag_(flag) {
            int idle = kIdle;
            if (!flag_.users_.compare_exchange_strong(idle, kWriter)) refuse(class_name);
        }
        ~Exclusive() { flag_.users_.store(kIdle); }
        Exclusive(const Exclusive&) = delete;
        Exclusive& operator=(const Exclusive&) = delete;

    private:
        BusyFlag& flag_;
    };

    // A claim held by one of any number of readers, refused while a writer works.
    class Shared {
    public:
        Shared(BusyFlag& flag, const char* class_name) : flag_(flag) {
            int users = flag_.users_.load();
            do {
                if (users == kWriter) refuse(class_name);
            } while (!flag_.users_.compare_exchange_weak(users, users + 1));
        }
        ~Shared() { flag_.users_.fetch_sub(1); }
        Shared(const Shared&) = delete;
        Shared& operator=(const Shared&) = delete;

    private:
        BusyFlag& flag_;
    };

private:
    static constexpr int kIdle = 0;
    static constexpr int kWriter = -1;

    [[noreturn]] static void refuse(const char* class_name) {
        throw std::runtime_error(std::string(class_name) + " instance is already in use by another thread");
    }

    // kIdle, kWriter, or the number of readers.
    std::atomic<int> users_{kIdle};
};

}  // namespace orvane::module
