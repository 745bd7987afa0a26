#pragma once
// The seed of a randomised test: ZARVO_TEST_SEED when set, else a fresh one, printed either way so
// that a failure found by chance can be run again exactly.

#include <cstdlib>
#include <iostream>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace zarvo::test {

inline unsigned testSeed() {
    unsigned seed = 0;
    if (const char* text = std::getenv("ZARVO_TEST_SEED"); text && *text) {
        seed = static_cast<unsigned>(std::strtoul(text, nullptr, 10));
    } else {
        seed = std::random_device{}();
    }
    std::cout << "seed " << seed << " (ZARVO_TEST_SEED=" << seed << " runs this again)" << std::endl;
    ::testing::Test::RecordProperty("seed", std::to_string(seed));
    return seed;
}

}  // namespace zarvo::test
