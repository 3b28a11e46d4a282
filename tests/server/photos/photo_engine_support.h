/*
 * Gives tests a running photo engine over a temporary storage root, and a way to read or set its
 * internal state between steps. The fixture makes the engine for each test, writes real files into
 * a user's device folder and asks the engine for timelines as alice on phone. The probe works on
 * the same engine: it locks the engine's mutex where it touches the shared maps and calls the
 * rescan, metadata, scheduling and save steps without it. Files written through the fixture are
 * not announced to the engine, so a test must trigger a scan or a notification itself.
 */
#pragma once
// A photo engine over a private storage root with real backup folders, and a probe into the
// engine's version and rescan steps.
#include "common/paths.h"
#include "server/photos/photo_cache_files.h"
#include "server/photos/photo_classifier.h"

#include "photo_test_support.h"
#include "support/temp_data_dir.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <memory>

class PhotoClassifierProbe {
public:
    static qint64 bump(PhotoClassifier& engine, const QString& key, const QByteArray& sig, qint64 candidate)
    {
        QMutexLocker lock(&engine.mutex_);
        return engine.bumpScopeVersion(key, sig, candidate);
    }
    static FileListVersion storedVersion(PhotoClassifier& engine, const QString& key)
    {
        QMutexLocker lock(&engine.mutex_);
        // The stored versions are loaded before the lookup, so the answer doesn't depend on an
        // earlier call having read them. A key with no record gives a default FileListVersion.
        engine.readFileListVersions();
        return engine.fileListVersions_.value(key);
    }
    static QList<ScopeChange> changeLog(PhotoClassifier& engine, const QString& key)
    {
        QMutexLocker lock(&engine.mutex_);
        // The log is returned by value, so the caller can go through it after the lock is
        // released. An unknown key gives an empty list.
        return engine.changeLogs_.value(key);
    }
    static PhotoScopeList list(PhotoClassifier& engine, const QString& key)
    {
        QMutexLocker lock(&engine.mutex_);
        return engine.scopeLists_.value(key);
    }
    // Replaces the whole list under the key. This step itself gives out no version and logs no
    // change, so a test can set up a state the engine has not recorded.
    static void putList(PhotoClassifier& engine, const QString& key, const PhotoScopeList& list)
    {
        QMutexLocker lock(&engine.mutex_);
        engine.scopeLists_.insert(key, list);
    }
    // One single-file change recorded against the resident list.
    static void recordChange(PhotoClassifier& engine, const QString& key, const PhotoIndexEntry& entry)
    {
        QMutexLocker lock(&engine.mutex_);
        auto it = engine.scopeLists_.find(key);
        // The pointer leads into the engine's own map, so it holds only while the mutex is locked
        // and the list stays in place. Without a resident list the engine gets nullptr.
        engine.recordEntryChange(key, it == engine.scopeLists_.end() ? nullptr : &it.value(), entry, false);
    }
    static void rescan(PhotoClassifier& engine, const QString& user, const QString& device, bool force)
    {
        engine.rescanScope(user, device, force);
    }
    static void resolveMetadata(PhotoClassifier& engine, const QString& user, const QString& device)
    {
        engine.resolveEntryMetadata(user, device);
    }
    static void applyBatch(PhotoClassifier& engine, QVector<PhotoIndexEntry> batch, const QString& key)
    {
        engine.applyMetadataBatch(batch, key);
    }
    static void schedule(PhotoClassifier& engine, const QString& user, const QString& device)
    {
        engine.scheduleScopeRescan(user, device);
    }
    // Sets the mark without starting a job, so requests made meanwhile find the scope busy. No job
    // will clear it, so releaseRunning is there to do so.
    static void markRunning(PhotoClassifier& engine, const QString& key)
    {
        QMutexLocker lock(&engine.mutex_);
        engine.rescanRunning_.insert(key);
    }
    // Ends a hand-made "running" mark and starts the rescan that was asked for meanwhile.
    static void releaseRunning(PhotoClassifier& engine, const QString& user, const QString& device)
    {
        const QString key = scopeKey(user, device);
        bool pending = false;
        {
            QMutexLocker lock(&engine.mutex_);
            engine.rescanRunning_.remove(key);
            // remove() tells whether the key was there, so the request is read and cleared in one
            // step under the same lock as the running mark.
            pending = engine.rescanPending_.remove(key);
        }
        // The inner block has ended by now, so scheduleScopeRescan runs without the mutex held,
        // just as in schedule().
        if (pending)
            engine.scheduleScopeRescan(user, device);
    }
    static bool rescanRunning(PhotoClassifier& engine, const QString& key)
    {
        QMutexLocker lock(&engine.mutex_);
        return engine.rescanRunning_.contains(key);
    }
    static bool rescanPending(PhotoClassifier& engine, const QString& key)
    {
        QMutexLocker lock(&engine.mutex_);
        return engine.rescanPending_.contains(key);
    }
    static void save(PhotoClassifier& engine) { engine.saveListsAndCaptures(); }
    static void setArcFace(PhotoClassifier& engine, bool arcFace) { engine.embedderIsArcFace_ = arcFace; }
    static CaptureMap captures(PhotoClassifier& engine, const QString& key)
    {
        QMutexLocker lock(&engine.mutex_);
        return engine.captureMapFor(key);
    }
};

namespace phototest {

class EngineFixture : public ::testing::Test {
protected:
    void SetUp() override { engine_ = std::make_unique<PhotoClassifier>(); }
    void TearDown() override { engine_.reset(); }

    // Destroys the engine (it saves) and makes a new one over the same files, as a restart does.
    void restart()
    {
        // The old engine must be gone first. A plain assignment would build the new engine before
        // destroying the old one, and it would start from files the old one had not yet saved.
        engine_.reset();
        engine_ = std::make_unique<PhotoClassifier>();
    }

    PhotoClassifier& engine() { return *engine_; }

    QString scopeFolder(const QString& user = QStringLiteral("alice"), const QString& device = QStringLiteral("phone"))
    {
        return backupDir() + QLatin1Char('/') + user + QLatin1Char('/') + device;
    }
    // Writes a file into the scope folder; returns its logical path.
    QString put(const QString& relative, const QByteArray& bytes = plainJpeg(),
                const QString& user = QStringLiteral("alice"), const QString& device = QStringLiteral("phone"))
    {
        // A failed write is reported but doesn't stop the test: this function returns a value, and
        // the ASSERT macros work only in functions returning void.
        EXPECT_TRUE(writeFileBytes(scopeFolder(user, device) + QLatin1Char('/') + relative, bytes));
        // The three names are filled in at once, so a "%1" inside a file name is not replaced in
        // turn. For "sub/a.jpg" the result is "/backup/alice/phone/sub/a.jpg".
        return QStringLiteral("/backup/%1/%2/%3").arg(user, device, relative);
    }

    QJsonObject delta(qint64 since, bool asDelta = true)
    {
        return engine().timelineDelta(QStringLiteral("alice"), QStringLiteral("phone"), since, asDelta);
    }
    QJsonObject page(int offset, int limit)
    {
        return engine().timeline(QStringLiteral("alice"), QStringLiteral("phone"), offset, limit);
    }
    qint64 version() { return engine().scopeVersion(QStringLiteral("alice"), QStringLiteral("phone")); }
    PhotoScopeList list() { return PhotoClassifierProbe::list(engine(), QStringLiteral("alice/phone")); }

    // An item without a name adds an empty string, so the result has as many entries as the array.
    static QStringList names(const QJsonArray& items)
    {
        QStringList out;
        for (const QJsonValue& item : items)
            out << item.toObject().value(QStringLiteral("name")).toString();
        return out;
    }

    TempDataDir data_;
    // Declared after data_, so it is destroyed first and the engine can still save into the
    // folder.
    std::unique_ptr<PhotoClassifier> engine_;
};

} // namespace phototest
