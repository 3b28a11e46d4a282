// Test main for code that needs a Qt application object and an event loop.
#include "support/failed_suite_setup.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    // SMB stays in machine.json (no smbd on port 445) unless a test starts the Samba backend
    // on a port of its own; the services these tests launch inherit the setting.
    if (qEnvironmentVariableIsEmpty("KOVA_SMB_BACKEND"))
        qputenv("KOVA_SMB_BACKEND", "off");
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    failCasesOfFailedSuiteSetUp();
    return RUN_ALL_TESTS();
}
