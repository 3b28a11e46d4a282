#include "support/failed_suite_setup.h"

#include <gtest/gtest.h>

namespace {
class FailedSuiteSetUp : public ::testing::EmptyTestEventListener {
    // GoogleTest skips every case of a suite whose set-up failed; a failure reported as the
    // case starts comes before its skip, and a failed case is never counted as skipped.
    void OnTestStart(const ::testing::TestInfo&) override
    {
        const ::testing::TestSuite* suite = ::testing::UnitTest::GetInstance()->current_test_suite();
        if (suite && suite->ad_hoc_test_result().Failed())
            ADD_FAILURE() << "not run: the suite's SetUpTestSuite() failed (see above)";
    }
};
} // namespace

void failCasesOfFailedSuiteSetUp()
{
    ::testing::UnitTest::GetInstance()->listeners().Append(new FailedSuiteSetUp);
}
