/*
 * Gives each account test its own files and settings by pointing the global paths at a temporary
 * drive and resetting the shared Config. The file helpers work on dataDir(), so they need SetUp to
 * have run.
 */
#pragma once
// A private data directory, storage root and simulated machine for one account-store test.
#include "server/app/auth_service.h"
#include "server/app/config.h"
#include "server/app/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include "support/temp_system_drive.h"

class AccountFixture : public ::testing::Test {
protected:
    // A derived fixture with its own SetUp must call this one first. The paths are set before
    // mkpath, which asks dataDir() where to create the directory.
    void SetUp() override
    {
        root_ = QString::fromStdString(drive_.path());
        initPaths(root_ + QStringLiteral("/data"), QString());
        setStorageRoot(root_ + QStringLiteral("/storage"));
        QDir().mkpath(dataDir());
        // Config::root() is shared, so values left by an earlier test are replaced here.
        Config::root() = Config::builtinDefaults();
    }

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
        // A file that can't be opened reads as empty, which readArray turns into an empty array.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QJsonArray readArray(const QString& name) const { return QJsonDocument::fromJson(readDataFile(name)).array(); }

    // Names in the data directory that begin with the prefix.
    QStringList dataEntries(const QString& prefix) const
    {
        return QDir(dataDir()).entryList({prefix + QLatin1Char('*')}, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }

    QString root_;

private:
    TempSystemDrive drive_;
};
