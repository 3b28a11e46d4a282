// A browser trusts the box the way the README tells a household to: Chromium with a profile whose
// NSS database holds the box's authority (imported once with certutil) loads its pages without a
// certificate error, also after the box issued a new certificate for a new LAN address.
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "namespaced_service.h"
#include "support/qt_gtest_print.h"

using namespace certtest;

namespace {

const QString kBrowser = QStringLiteral("/usr/bin/chromium");
const QString kCertutil = QStringLiteral("/usr/bin/certutil");
constexpr int kWaitMs = 30000;
constexpr int kBrowserMs = 90000;

class CertBrowserTest : public NamespacedServiceTest {
protected:
    // A home folder whose NSS database (the one Chromium reads on Linux) trusts `authority`,
    // or nothing when it is empty.
    QString homeTrusting(const QString& authority)
    {
        const QString home = scratch_.path() + QStringLiteral("/home-%1").arg(++homes_);
        const QString db = QStringLiteral("sql:") + home + QStringLiteral("/.pki/nssdb");
        QDir().mkpath(home + QStringLiteral("/.pki/nssdb"));
        bool ok = false;
        mustRun(kCertutil, {QStringLiteral("-d"), db, QStringLiteral("-N"), QStringLiteral("--empty-password")}, &ok);
        EXPECT_TRUE(ok);
        if (!authority.isEmpty()) {
            const QByteArray out = mustRun(kCertutil, {QStringLiteral("-d"), db, QStringLiteral("-A"), QStringLiteral("-t"),
                                                       QStringLiteral("C,,"), QStringLiteral("-n"), QStringLiteral("KOVA"),
                                                       QStringLiteral("-i"), authority},
                                           &ok);
            EXPECT_TRUE(ok) << out.toStdString();
        }
        return home;
    }

    // The page as headless Chromium shows it; empty when it refused the connection.
    QString pageSeenFrom(const QString& home, const QString& address)
    {
        const QString profile = scratch_.path() + QStringLiteral("/profile-%1").arg(++profiles_);
        const ProgramResult result = runProgram(
            QStringLiteral("env"),
            {QStringLiteral("HOME=") + home, kBrowser, QStringLiteral("--headless"), QStringLiteral("--no-sandbox"),
             QStringLiteral("--disable-gpu"), QStringLiteral("--no-first-run"), QStringLiteral("--user-data-dir=") + profile,
             QStringLiteral("--dump-dom"), QStringLiteral("https://%1:%2/api/health").arg(address).arg(apiPort_)},
            QByteArray(), kBrowserMs);
        return QString::fromUtf8(result.out);
    }

    QTemporaryDir scratch_;
    int homes_ = 0;
    int profiles_ = 0;
};

TEST_F(CertBrowserTest, ChromiumTrustsTheBoxOnceItsAuthorityIsImported)
{
    if (!QFileInfo(kBrowser).isExecutable() || !QFileInfo(kCertutil).isExecutable())
        GTEST_SKIP() << "needs chromium and certutil (libnss3-tools), which scripts/deps.sh installs";
    ASSERT_TRUE(startWithDefaultSettings()) << service_.output().toStdString();
    const QString authority = data_ + QStringLiteral("/certs/ca.crt");
    ASSERT_TRUE(QFileInfo::exists(authority));
    const QString trusting = homeTrusting(authority);
    const QString health = QStringLiteral("\"ok\":true");

    EXPECT_TRUE(pageSeenFrom(trusting, QStringLiteral("192.168.1.20")).contains(health));
    EXPECT_FALSE(pageSeenFrom(homeTrusting(QString()), QStringLiteral("192.168.1.20")).contains(health))
        << "a browser that imported nothing must not load the page";

    // A new LAN address: a new certificate under the same authority, no new import.
    ASSERT_TRUE(readdress(QStringLiteral("lan0"), QStringLiteral("192.168.1.20"), QStringLiteral("192.168.1.21")));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return log().contains(QStringLiteral("Reloading HTTPS listeners after LAN IP certificate update")); }, kWaitMs))
        << log().toStdString();
    EXPECT_TRUE(pageSeenFrom(trusting, QStringLiteral("192.168.1.21")).contains(health));
}

} // namespace
