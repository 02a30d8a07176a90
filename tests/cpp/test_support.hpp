// Assertions shared by the C++ test files.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <string>
#include <typeinfo>

namespace orvane {

// Runs fn and checks that it throws exactly Expected (not a subclass) with
// exactly this message.
template <typename Expected>
void expect_exact_throw(const std::function<void()>& fn, const std::string& message) {
    try {
        fn();
    } catch (const std::exception& e) {
        EXPECT_EQ(typeid(e), typeid(Expected)) << "caught " << typeid(e).name() << ": " << e.what();
        EXPECT_EQ(std::string(e.what()), message);
        return;
    }
    ADD_FAILURE() << "nothing thrown, expected " << message;
}

}  // namespace orvane
