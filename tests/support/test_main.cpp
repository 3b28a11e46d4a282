// Test main for code that needs no Qt application object.
#include "support/failed_suite_setup.h"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    failCasesOfFailedSuiteSetUp();
    return RUN_ALL_TESTS();
}
