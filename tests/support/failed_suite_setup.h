#pragma once

// When a test suite's SetUpTestSuite() fails, GoogleTest runs none of its cases and reports
// each as skipped, and CTest (which takes "[  SKIPPED ]" in the output for a skip) then counts
// the program as passed. With this listener each such case fails instead, naming why.
// Genuine skips (GTEST_SKIP) stay skipped. Call after InitGoogleTest.
void failCasesOfFailedSuiteSetUp();
