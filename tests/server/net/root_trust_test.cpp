/*
 * Runs the root trust calls against certificate stores held in a JSON machine state and checks the
 * returned result and error, the log, and what is left in the stores. A test seeds stores with
 * roots that share one subject, may drop elevation or inject failure codes, and then makes the
 * call. Most log checks compare whole lists of lines, so a reworded, reordered or additional line
 * breaks them. The last test also goes through CertManager, which takes its certificate from files
 * in the data directory.
 */
#include "server/net/root_trust.h"

#include "server/net/cert_manager.h"
#include "platform/cert_store.h"
#include "platform/machine_state.h"

#include <gtest/gtest.h>

#include "cert_test_support.h"
#include "support/log_capture.h"
#include "support/qt_gtest_print.h"
#include "support/temp_data_dir.h"

using namespace certtest;

namespace {

const std::string kMachine = "LocalMachine\\Root";
const std::string kUser = "CurrentUser\\Root";

// The full DER bytes serve as a certificate's identity here, because the fixture's roots share a
// subject and could not be told apart by it.
std::string derOf(const QSslCertificate& certificate) { return certificate.toDer().toStdString(); }

// The store's entries as "<friendly name>" per certificate, in store order, with "=current" marking ours.
std::vector<std::string> storeNames(const std::string& store, const QSslCertificate& current)
{
    std::vector<platform::StoredCertificate> entries;
    platform::CertStore::list(store, &entries);
    std::vector<std::string> names;
    for (const auto& entry : entries)
        names.push_back(entry.friendlyName + (entry.der == derOf(current) ? "=current" : ""));
    return names;
}

// The ASSERT macros return from this helper only, so after a failed seed the calling test is
// marked as failed but still runs on.
void seed(const std::string& store, const QSslCertificate& certificate, const std::string& friendlyName)
{
    ASSERT_EQ(platform::CertStore::add(store, derOf(certificate)), 0u);
    // An empty name leaves the property unset, and storeNames then shows the entry as "".
    if (!friendlyName.empty()) {
        ASSERT_EQ(platform::CertStore::setFriendlyName(store, derOf(certificate), friendlyName), 0u);
    }
}

// The operation may carry a store after a colon, as in
// "CertSetCertificateContextProperty:LocalMachine\\Root", to fail in that store alone; without it
// the failure applies to both stores.
void injectFailure(const std::string& operation, unsigned code)
{
    platform::MachineState::update([&](nlohmann::json& state) {
        state["failures"][operation] = code;
        return true;
    });
}

class RootTrustTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each CA gets its own directory, ca0 to ca3, but the same subject, so code that matched
        // roots by subject would sweep or trust the wrong ones.
        for (int i = 0; i < 4; ++i) {
            TestCa ca(data_.root() + QStringLiteral("/ca%1").arg(i), QStringLiteral("KOVA-Home"));
            ASSERT_TRUE(ca.ok());
            certs_ << ca.certificate();
        }
    }
    // The environment belongs to the whole process, so a value left set would carry over into the
    // tests that run next.
    void TearDown() override { qunsetenv("KOVA_ELEVATED"); }

    TempDataDir data_;
    LogCapture log_;
    QList<QSslCertificate> certs_; // self-signed, same subject, other keys
};

TEST_F(RootTrustTest, ImportGoesMachineWideAndSweepsOnlyOurStaleRoots)
{
    const QSslCertificate& current = certs_[0];
    seed(kMachine, certs_[1], "LUMO Local HTTPS");   // ours, older: removed
    seed(kMachine, certs_[2], "lumo local https");   // other letter case: stays
    seed(kMachine, certs_[3], "");                    // same subject, no name: stays

    QString error;
    ASSERT_TRUE(ensureRootTrust(current, &error)) << error.toStdString();
    // Of the three seeded roots only certs_[1] is gone; the two others keep their order and the
    // import is appended after them.
    EXPECT_EQ(storeNames(kMachine, current),
              (std::vector<std::string>{"lumo local https", "", "LUMO Local HTTPS=current"}));
    // The sweep is logged before the import is reported as done.
    EXPECT_EQ(log_.linesWithoutTime(),
              (QStringList{"[INFO] TLS system trust: missing from Root store — importing",
                           "[INFO] TLS system trust: removed 1 stale LUMO root(s) from LocalMachine\\Root",
                           "[INFO] TLS system trust: imported into LocalMachine\\Root"}));
    QString location;
    EXPECT_TRUE(isTrustedInRootStore(current, &location));
    EXPECT_EQ(location, QStringLiteral("LocalMachine\\Root"));
    // The same variable is passed on purpose: it still holds the machine store's name from the
    // successful check, so the empty value below shows that a miss clears it.
    EXPECT_FALSE(isTrustedInRootStore(QSslCertificate(), &location));
    EXPECT_FALSE(isTrustedInRootStore(certs_[1], &location));
    EXPECT_EQ(location, QString());
}

TEST_F(RootTrustTest, HandEditedStoreEntriesOfTheWrongTypeAreSkipped)
{
    // The machine file is there to be read and edited by people: a store entry with a number
    // for its bytes or name must not bring the service down at its first trust check.
    platform::MachineState::update([](nlohmann::json& state) {
        // Three kinds of damage: wrong types in both fields, an entry that is no object at all,
        // and an object without "der" whose name is a number.
        state["certStores"][kMachine] = nlohmann::json::array(
            {nlohmann::json{{"der", 5}, {"friendlyName", true}}, "junk", nlohmann::json{{"friendlyName", 7}}});
        return true;
    });
    const QSslCertificate& current = certs_[0];
    // The check has to answer "not trusted" rather than throw, and the import that follows has to
    // work on the same damaged array.
    EXPECT_FALSE(isTrustedInRootStore(current));
    QString error;
    ASSERT_TRUE(ensureRootTrust(current, &error)) << error.toStdString();
    QString location;
    EXPECT_TRUE(isTrustedInRootStore(current, &location));
    EXPECT_EQ(location, QStringLiteral("LocalMachine\\Root"));
}

TEST_F(RootTrustTest, WithoutElevationTheCurrentUserStoreTakesIt)
{
    // With "0" the machine store still opens but refuses the add with code 5, which is what
    // triggers the fallback to the user store.
    qputenv("KOVA_ELEVATED", "0");
    QString error;
    ASSERT_TRUE(ensureRootTrust(certs_[0], &error));
    EXPECT_EQ(log_.linesWithoutTime(),
              (QStringList{"[INFO] TLS system trust: missing from Root store — importing",
                           "[WARN] TLS system trust: add to LocalMachine\\Root failed (err=0x00000005)",
                           "[INFO] TLS system trust: LocalMachine\\Root failed, trying CurrentUser\\Root",
                           "[INFO] TLS system trust: imported into CurrentUser\\Root"}));
    EXPECT_TRUE(storeNames(kMachine, certs_[0]).empty());
    EXPECT_EQ(storeNames(kUser, certs_[0]), std::vector<std::string>{"LUMO Local HTTPS=current"});
}

TEST_F(RootTrustTest, AlreadyTrustedInTheUserStoreSweepsBothStores)
{
    // The current root is already in the user store, so nothing is imported, yet one stale root is
    // removed from each store, the machine store first.
    seed(kUser, certs_[0], "LUMO Local HTTPS");
    seed(kUser, certs_[1], "LUMO Local HTTPS");
    seed(kMachine, certs_[2], "LUMO Local HTTPS");
    ASSERT_TRUE(ensureRootTrust(certs_[0]));
    EXPECT_EQ(log_.linesWithoutTime(),
              (QStringList{"[INFO] TLS system trust: already present in CurrentUser\\Root",
                           "[INFO] TLS system trust: removed 1 stale LUMO root(s) from LocalMachine\\Root",
                           "[INFO] TLS system trust: removed 1 stale LUMO root(s) from CurrentUser\\Root"}));
    EXPECT_TRUE(storeNames(kMachine, certs_[0]).empty());
    EXPECT_EQ(storeNames(kUser, certs_[0]), std::vector<std::string>{"LUMO Local HTTPS=current"});
}

TEST_F(RootTrustTest, RefusalsAreReportedAndPartialFailuresOnlyLogged)
{
    // One row of the table: the failures to inject and the outcome they must lead to.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, unsigned>> failures;
        bool result;
        QStringList lines; // after the "importing" line
        // Empty does not mean an empty store; it stands for the seeded root being left alone.
        std::vector<std::string> machineStore;
    };
    // The first two rows fail in both stores, so the fallback is tried and the call returns false.
    // The third fails only steps around the import, so the call still succeeds in the machine
    // store. Codes are logged as eight hex digits: 87 becomes 0x00000057.
    const std::vector<Case> cases = {
        {"both stores refuse to open",
         {{"CertOpenStore", 5}},
         false,
         {"[WARN] TLS system trust: open LocalMachine\\Root failed (err=0x00000005)",
          "[INFO] TLS system trust: LocalMachine\\Root failed, trying CurrentUser\\Root",
          "[WARN] TLS system trust: open CurrentUser\\Root failed (err=0x00000005)",
          "[WARN] TLS system trust: import_failed: open CurrentUser\\Root failed (err=0x00000005)"},
         {}},
        {"no certificate context",
         {{"CertCreateCertificateContext", 0x8009310B}},
         false,
         {"[WARN] TLS system trust: CertCreateCertificateContext failed (err=0x8009310b)",
          "[INFO] TLS system trust: LocalMachine\\Root failed, trying CurrentUser\\Root",
          "[WARN] TLS system trust: CertCreateCertificateContext failed (err=0x8009310b)",
          "[WARN] TLS system trust: import_failed: CertCreateCertificateContext failed (err=0x8009310b)"},
         {}},
        {"friendly name refused",
         {{"CertSetCertificateContextProperty:LocalMachine\\Root", 87}},
         true,
         {"[WARN] TLS system trust: set friendly name on LocalMachine\\Root failed (err=0x00000057)",
          "[WARN] TLS system trust: failed to remove stale LUMO root from LocalMachine\\Root (err=0x00000005)",
          "[INFO] TLS system trust: imported into LocalMachine\\Root"},
         {"LUMO Local HTTPS", "=current"}},
    };
    for (const Case& c : cases) {
        TempDataDir drive; // a fresh machine for each case
        LogCapture log;
        // Seeding comes before the injection, so that the setup itself does not run into the
        // failures.
        seed(kMachine, certs_[1], "LUMO Local HTTPS");
        for (const auto& [operation, code] : c.failures)
            injectFailure(operation, code);
        // Deletion is refused as well in the succeeding case, so the old root stays listed ahead
        // of the new one, whose name is empty because naming failed.
        if (c.result)
            injectFailure("CertDeleteCertificateFromStore", 5);
        QString error;
        EXPECT_EQ(ensureRootTrust(certs_[0], &error), c.result) << c.name;
        QStringList lines = log.linesWithoutTime();
        // takeFirst below needs a non-empty list.
        ASSERT_FALSE(lines.isEmpty()) << c.name;
        EXPECT_EQ(lines.takeFirst(), QStringLiteral("[INFO] TLS system trust: missing from Root store — importing")) << c.name;
        EXPECT_EQ(lines, c.lines) << c.name;
        if (!c.result) {
            // The error must equal the last log line after its prefix, for example "import_failed:
            // open CurrentUser\\Root failed (err=0x00000005)".
            EXPECT_EQ(error, c.lines.last().section(QStringLiteral("TLS system trust: "), 1)) << c.name;
        }
        // The failures are cleared first so that listing the store is not hit by them.
        platform::MachineState::update([](nlohmann::json& state) { return state.erase("failures") > 0; });
        EXPECT_EQ(storeNames(kMachine, certs_[0]),
                  c.machineStore.empty() ? std::vector<std::string>{"LUMO Local HTTPS"} : c.machineStore)
            << c.name;
    }
}

TEST_F(RootTrustTest, OnlyAReadySelfSignedCertificateIsTrusted)
{
    QString error;
    EXPECT_FALSE(ensureRootTrust(QSslCertificate(), &error));
    EXPECT_EQ(error, QStringLiteral("cert_empty"));
    // No certificate files have been placed in this test's data directory yet, so the manager has
    // nothing ready to trust.
    CertManager::instance().loadFromDisk();
    EXPECT_FALSE(CertManager::instance().ensureSystemTrust(&error));
    EXPECT_EQ(error, QStringLiteral("cert_not_ready"));

    // A certificate signed by someone else is skipped without opening any store.
    TestCa ca(data_.root() + QStringLiteral("/public"), QStringLiteral("Public CA"));
    ASSERT_TRUE(ca.issue(QStringLiteral("site"), QStringLiteral("/CN=nas.example.org"), QStringLiteral("DNS:nas.example.org")));
    // QFile::copy does not create missing directories.
    ASSERT_TRUE(QDir().mkpath(certsDir()));
    ASSERT_TRUE(QFile::copy(ca.leafCert(QStringLiteral("site")), serverCertPath()));
    ASSERT_TRUE(QFile::copy(ca.leafKey(QStringLiteral("site")), serverKeyPath()));
    ASSERT_TRUE(CertManager::instance().loadFromDisk());
    // An attempt to open a store would now fail, and the table above shows that this makes the
    // import return false; success with no error therefore means the stores were left out.
    injectFailure("CertOpenStore", 5);
    // Still holds "cert_not_ready" from the earlier call.
    error.clear();
    EXPECT_TRUE(CertManager::instance().ensureSystemTrust(&error));
    EXPECT_TRUE(error.isEmpty());
    EXPECT_TRUE(log_.hasLine("INFO", QStringLiteral("TLS system trust: skipped (public or non-self-signed certificate)")));
    EXPECT_EQ(win32ErrorCode(5), QStringLiteral("err=0x00000005"));
}

} // namespace
