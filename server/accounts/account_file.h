#pragma once
#include <QJsonArray>
#include <QString>

#include <chrono>
#include <functional>

class BackgroundWriter;

// One account file: a JSON array read once at start-up and rewritten whole, indented,
// through saveWithPreviousCopy: once a save is verified whole, "<name>.prev" (0600) holds the
// same bytes, so a file lost or damaged later comes back as it was last saved.
// A file that exists but cannot be read or is not a JSON array is kept aside as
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

    explicit AccountFile(QString (*pathOf)(), OnBadFile onBadFile = OnBadFile::KeepAside);

    QString path() const { return pathOf_(); }
    static QString previousPathOf(const QString& path);
    // Loaded also when the previous good copy stood in for a damaged file.
    ReadResult read(QJsonArray* out);
    // On failure `error` gets saveFailureText with the cause.
    bool write(const QJsonArray& array, QString* error = nullptr);
    // Hands the write to `writer`; `records` runs on the writer's thread, so it must own
    // what it reads. False only when the file refuses writes. `spacing` as the writer takes it.
    bool post(BackgroundWriter& writer, std::function<QJsonArray()> records,
              std::chrono::milliseconds spacing = std::chrono::milliseconds(0));

private:
    ReadResult readMissing(QJsonArray* out);
    bool restorePrevious(const QString& reason, QJsonArray* out);
    void setAsideOrBlock(const QString& reason);

    QString (*pathOf_)();
    OnBadFile onBadFile_;
    bool writesBlocked_ = false;
};
