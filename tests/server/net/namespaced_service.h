#pragma once
// The real kova-service in a network namespace of the test's own (root needed), whose one LAN
// adapter, a veth named like a physical one ("lan0"), holds 192.168.1.20; the service's 30-second
// LAN certificate check comes round every 300 ms. The data directory is <drive>/data.
#include <QString>

#include <gtest/gtest.h>

#include "cert_test_support.h"
#include "support/service_process.h"
#include "support/temp_system_drive.h"

class NamespacedServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!certtest::enterPrivateNetwork())
            GTEST_SKIP() << "needs root for a network namespace of its own";
        ASSERT_TRUE(certtest::addAdapter(QStringLiteral("lan0"), QStringLiteral("192.168.1.20")));
        drive_ = QString::fromStdString(systemDrive_.path());
        data_ = drive_ + QStringLiteral("/data");
        qputenv("KOVA_LAN_CERT_CHECK_MS", "300");
    }
    void TearDown() override { qunsetenv("KOVA_LAN_CERT_CHECK_MS"); }

    // Starts the service with the default TLS settings on a free port (and `extra` in lumo.json);
    // true once runtime.json is there.
    bool startWithDefaultSettings(const QJsonObject& extra = QJsonObject())
    {
        constexpr int kStartWaitMs = 30000;
        for (int attempt = 0; attempt < 3; ++attempt) {
            QFile::remove(data_ + QStringLiteral("/runtime.json"));
            QJsonObject settings = privatePortSettings();
            for (auto it = extra.begin(); it != extra.end(); ++it)
                settings.insert(it.key(), it.value());
            apiPort_ = QString::number(settings.value(QStringLiteral("httpPort")).toInt());
            if (!writeServiceSettings(data_, settings) || !service_.launch(data_))
                return false;
            if (QTest::qWaitFor([&] { return !service_.running() || QFile::exists(data_ + QStringLiteral("/runtime.json")); },
                                kStartWaitMs)
                && service_.running())
                return true;
            service_.stop();
        }
        return false;
    }

    QString certPath() const { return data_ + QStringLiteral("/certs/server.crt"); }
    QString log() const { return QString::fromUtf8(certtest::readText(data_ + QStringLiteral("/logs/lumo.log"))); }

    TempSystemDrive systemDrive_;
    QString drive_;
    QString data_;
    ServiceProcess service_;
    QString apiPort_;
};
