#pragma once
// A private data directory and storage root with two users (alice, bob) and an
// administrator (admin), their homes, a folder outside the storage root holding a
// secret, and helpers to lay out real files, links and odd names.
#include "common/paths.h"
#include "server/storage/file_service.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

inline const QString kAlice = QStringLiteral("alice");
inline const QString kBob = QStringLiteral("bob");
inline const QString kAdmin = QStringLiteral("admin");

class StorageFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(temp_.isValid());
        base_ = QDir(temp_.path()).canonicalPath();
        root_ = base_ + QStringLiteral("/storage");
        data_ = base_ + QStringLiteral("/data");
        outside_ = base_ + QStringLiteral("/outside");
        initPaths(data_, base_ + QStringLiteral("/web"));
        setStorageRoot(root_);
        ensureDataLayout();
        for (const QString& user : {kAlice, kBob, kAdmin})
            QDir().mkpath(homesDir() + QLatin1Char('/') + user);
        put(outside_ + QStringLiteral("/secret.txt"), "secret");
    }

    // Absolute path of something below the storage root.
    QString at(const QString& relative) const { return root_ + QLatin1Char('/') + relative; }
    QString home(const QString& user, const QString& relative = QString()) const
    {
        const QString folder = homesDir() + QLatin1Char('/') + user;
        return relative.isEmpty() ? folder : folder + QLatin1Char('/') + relative;
    }

    static void put(const QString& path, const QByteArray& bytes)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
        file.write(bytes);
    }
    static QByteArray contents(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    static void link(const QString& target, const QString& linkPath)
    {
        QDir().mkpath(QFileInfo(linkPath).absolutePath());
        ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(linkPath).constData()), 0)
            << linkPath.toStdString();
    }
    static void setModified(const QString& path, const QDateTime& time)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(time, QFileDevice::FileModificationTime));
    }
    static bool exists(const QString& path) { return QFileInfo::exists(path) || QFileInfo(path).isSymLink(); }

    QTemporaryDir temp_;
    QString base_;
    QString root_;
    QString data_;
    QString outside_;
    FileService files_;
};

// Marks a file immutable for the life of the object (ext4, needs CAP_LINUX_IMMUTABLE),
// the one way to make a deletion fail for root.
class ImmutableFile {
public:
    explicit ImmutableFile(const QString& path) : path_(path) { set(true); }
    ~ImmutableFile()
    {
        if (active_)
            set(false);
    }
    bool active() const { return active_; }

private:
    void set(bool on)
    {
        const int fd = ::open(QFile::encodeName(path_).constData(), O_RDONLY | O_NONBLOCK);
        if (fd < 0)
            return;
        int flags = 0;
        if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            active_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0 && on;
        }
        ::close(fd);
    }
    QString path_;
    bool active_ = false;
};
