#pragma once
#include <QJsonArray>
#include <QString>

#include <functional>

class BackgroundWriter;

// One account file: a JSON array read once at start-up and rewritten whole, indented,
// through writeFileAtomic. A file that exists but cannot be read or is not a JSON array
// is kept aside as "<name>.bad-<timestamp>" before anything is saved over it; when even
// that fails, the file refuses every later write so that nothing is lost. A file that must
// never be replaced by a fresh one (the users) is left in place instead and refuses writes.
class AccountFile {
public:
    enum class ReadResult { Missing, Loaded, Unopenable, Malformed };
    enum class OnBadFile { KeepAside, LeaveInPlace };

    explicit AccountFile(QString (*pathOf)(), OnBadFile onBadFile = OnBadFile::KeepAside);

    QString path() const { return pathOf_(); }
    ReadResult read(QJsonArray* out);
    bool write(const QJsonArray& array);
    // Hands the write to `writer`; `records` runs on the writer's thread, so it must own
    // what it reads. False only when the file refuses writes.
    bool post(BackgroundWriter& writer, std::function<QJsonArray()> records);

private:
    void setAsideOrBlock(const QString& reason);

    QString (*pathOf_)();
    OnBadFile onBadFile_;
    bool writesBlocked_ = false;
};
