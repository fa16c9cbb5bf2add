/*
 * Passes once the test binary has been built, linked and started.
 */
#include <gtest/gtest.h>

#include "lib.hpp"

TEST(Entry, Links) { SUCCEED(); }
