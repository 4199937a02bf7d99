// The Windows test programs' entry: GoogleTest alone (the window's tests bring their own event loop).
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
