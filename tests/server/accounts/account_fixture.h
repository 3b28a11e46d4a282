#pragma once
// A private data directory, storage root and simulated machine for one account-store test.
#include "server/accounts/auth_service.h"
#include "common/config.h"
#include "common/paths.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include "support/temp_data_dir.h"

class AccountFixture : public ::testing::Test {
protected:
    void SetUp() override { Config::root() = Config::builtinDefaults(); }

    QString dataFile(const QString& name) const { return dataDir() + QLatin1Char('/') + name; }

    void writeDataFile(const QString& name, const QByteArray& bytes) const
    {
        QFile file(dataFile(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }

    QByteArray readDataFile(const QString& name) const
    {
        QFile file(dataFile(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QJsonArray readArray(const QString& name) const { return QJsonDocument::fromJson(readDataFile(name)).array(); }

    // Names in the data directory that begin with the prefix.
    QStringList dataEntries(const QString& prefix) const
    {
        return QDir(dataDir()).entryList({prefix + QLatin1Char('*')}, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }

private:
    TempDataDir data_;
};

// An account store over the fixture's files whose clock the test moves by hand.
class ClockedStoreFixture : public AccountFixture {
protected:
    explicit ClockedStoreFixture(const QDateTime& start) : clock_(start) {}

    void SetUp() override
    {
        AccountFixture::SetUp();
        store_.setClock([this] { return clock_; });
        store_.initialize();
    }

    int sessionsInFile()
    {
        store_.waitForWrites();
        return readArray(QStringLiteral("sessions.json")).size();
    }

    AuthService store_;
    QDateTime clock_;
};
