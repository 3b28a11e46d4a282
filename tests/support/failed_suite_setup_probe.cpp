// A program whose suites fail or skip their set-up, for failed_suite_setup_check.cmake.
#include <gtest/gtest.h>

namespace {
class SetUpFails : public ::testing::Test {
protected:
    static void SetUpTestSuite() { FAIL() << "the suite's set-up fails"; }
};
TEST_F(SetUpFails, First) {}
TEST_F(SetUpFails, Second) {}

class CaseSkips : public ::testing::Test {
protected:
    void SetUp() override { GTEST_SKIP() << "nothing to run on here"; }
};
TEST_F(CaseSkips, Skipped) {}
} // namespace
