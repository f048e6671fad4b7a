/*
 * Passes without calling any store code, so it proves only that the test program builds and
 * starts.
 */
#include <gtest/gtest.h>
TEST(FileStoreSmoke, Builds) { SUCCEED(); }
