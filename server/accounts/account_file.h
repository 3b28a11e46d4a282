#pragma once
#include "server/accounts/background_writer.h"

#include <QJsonArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

class StateFileBatch;
struct JsonShape;

// One account file: a JSON array read once at start-up and rewritten whole, indented,
// through saveWithPreviousCopy: once a save is verified whole, "<name>.prev" (0600) holds the
// same bytes, so a file lost or damaged later comes back as it was last saved.
// A file that exists but cannot be read or is not of its shape (json_file.h) is kept aside as
// "<name>.bad-<timestamp>"; when the previous copy is good it takes the file's place,
// otherwise the file is replaced by a fresh one; when even keeping it aside fails, the file
// refuses every later write so that nothing is lost. A file that must never be replaced by
// a fresh one (the users) is left in place instead and refuses writes.
// A missing file whose previous copy is good is restored from it, as a damaged one is; with a
// previous copy that cannot be read it starts afresh only once that copy is kept aside.
class AccountFile {
public:
    enum class ReadResult { Missing, Loaded, Unopenable, Malformed };
    enum class OnBadFile { KeepAside, LeaveInPlace };
    // What a save that fails leaves on disk: the file as it was, or (for a file whose old
    // content must never come back, like ended sessions) no file and no previous copy at all
    // until a later save goes through. Remove acts only while a save that ends records has not
    // reached the disk: one that only adds leaves the old file, which holds nothing ended.
    enum class OnFailedSave { KeepOld, Remove };
    // Whether a save drops records of the file (they must not come back) or only adds or
    // changes others.
    enum class Ends { Records, Nothing };

    // `shape` must outlive the file.
    AccountFile(QString (*pathOf)(), const JsonShape& shape, OnBadFile onBadFile = OnBadFile::KeepAside,
                OnFailedSave onFailedSave = OnFailedSave::KeepOld);

    QString path() const { return pathOf_(); }
    static QString previousPathOf(const QString& path);
    // Loaded also when the previous good copy stood in for a damaged file.
    ReadResult read(QJsonArray* out);
    // On failure `error` gets saveFailureText with the cause.
    bool write(const QJsonArray& array, QString* error = nullptr);
    // Hands the write to `writer`; `records` runs on the writer's thread, so it must own
    // what it reads. False only when the file refuses writes. `spacing` as the writer takes it.
    bool post(BackgroundWriter& writer, std::function<QJsonArray()> records,
              std::chrono::milliseconds spacing = std::chrono::milliseconds(0), Ends ends = Ends::Records);
    // As post, but returns once the write was tried: true when the records are on disk, or when
    // the file was removed since it could not take them (OnFailedSave::Remove); false with the
    // cause in `error` otherwise.
    bool postAndWait(BackgroundWriter& writer, std::function<QJsonArray()> records, QString* error = nullptr);
    // Adds the records to a batch of files saved together; false with the cause in `error`.
    bool stage(StateFileBatch& batch, const QJsonArray& array, QString* error = nullptr);

private:
    ReadResult readMissing(QJsonArray* out);
    bool restorePrevious(const QString& reason, QJsonArray* out);
    void setAsideOrBlock(const QString& reason);
    bool refusesWrites(QString* error) const;
    BackgroundWriter::Save saveOf(std::function<QJsonArray()> records, Ends ends) const;

    QString (*pathOf_)();
    const JsonShape& shape_;
    OnBadFile onBadFile_;
    OnFailedSave onFailedSave_;
    bool writesBlocked_ = false;
    // Saves that end records, as asked and as on disk: each save knows how many it holds.
    struct Endings {
        std::atomic<quint64> asked{0};
        std::atomic<quint64> onDisk{0};
    };
    std::shared_ptr<Endings> endings_ = std::make_shared<Endings>();
};
