#pragma once
#include <QJsonArray>
#include <QString>

// One account file: a JSON array read once at start-up and rewritten whole, indented,
// through writeFileAtomic. A file that exists but cannot be read or is not a JSON array
// is kept aside as "<name>.bad-<timestamp>" before anything is saved over it; when even
// that fails, the file refuses every later write so that nothing is lost.
class AccountFile {
public:
    enum class ReadResult { Missing, Loaded, Unopenable, Malformed };

    explicit AccountFile(QString (*pathOf)());

    QString path() const { return pathOf_(); }
    ReadResult read(QJsonArray* out);
    bool write(const QJsonArray& array);

private:
    void keepAside(const QString& reason);

    QString (*pathOf_)();
    bool writesBlocked_ = false;
};
