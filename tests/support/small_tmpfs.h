#pragma once
// A tiny tmpfs mounted for one test, to see what happens when a disk fills up mid-write.
// Needs root (as the test command runs); unmounted lazily when the object goes.
#include <QDir>
#include <QProcess>
#include <QString>

class SmallTmpfs {
public:
    // Mounts a tmpfs of `size` (as mount(8) reads it, "1m") on `folder`, made when missing.
    SmallTmpfs(const QString& folder, const QString& size = QStringLiteral("1m")) : folder_(folder)
    {
        QDir().mkpath(folder_);
        mounted_ = QProcess::execute(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"),
                                                               QStringLiteral("-o"), QStringLiteral("size=") + size,
                                                               QStringLiteral("tmpfs"), folder_}) == 0;
    }
    ~SmallTmpfs()
    {
        if (mounted_)
            QProcess::execute(QStringLiteral("umount"), {QStringLiteral("-l"), folder_});
    }
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;

    bool mounted() const { return mounted_; }
    const QString& folder() const { return folder_; }

private:
    QString folder_;
    bool mounted_ = false;
};
