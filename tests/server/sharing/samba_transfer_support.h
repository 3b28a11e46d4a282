#pragma once
// Copies held in flight over SMB, and a "phone" in a network namespace of its own: smbclient
// reads its upload from a FIFO and writes its download into one, and the test feeds and drains
// them, so a copy stops at a chosen size until the test lets it go on.
#include "samba_e2e_support.h"

#include <QRandomGenerator>

#include <atomic>
#include <csignal>
#include <mutex>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace sambatest {

inline QByteArray randomBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(0x5eed);
    for (int i = 0; i + 4 <= size; i += 4) {
        const quint32 value = generator.generate();
        std::memcpy(bytes.data() + i, &value, 4);
    }
    return bytes;
}

// A file under the storage root.
inline QString stored(const QString& relative) { return storageRoot() + QLatin1Char('/') + relative; }

inline bool writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

inline QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A veth pair: the box side keeps 10.213.N.1 in the test's namespace, the phone gets
// 10.213.N.2 in "smbt-<pid>".
class PhoneNamespace {
public:
    PhoneNamespace()
        : name_(QStringLiteral("smbt-%1").arg(::getpid())), boxLink_(QStringLiteral("smbt%1b").arg(::getpid() % 100000)),
          subnet_(QStringLiteral("10.213.%1.").arg(20 + ::getpid() % 200))
    {
        ok_ = run({"netns", "add", name_}) && run({"link", "add", boxLink_, "type", "veth", "peer", "name", phoneLink()}) &&
              run({"link", "set", phoneLink(), "netns", name_}) && run({"addr", "add", boxAddress() + "/24", "dev", boxLink_}) &&
              run({"link", "set", boxLink_, "up"}) && run({"-n", name_, "addr", "add", subnet_ + "2/24", "dev", phoneLink()}) &&
              run({"-n", name_, "link", "set", phoneLink(), "up"}) && run({"-n", name_, "link", "set", "lo", "up"});
    }
    ~PhoneNamespace()
    {
        run({"link", "del", boxLink_});
        run({"netns", "del", name_});
    }
    PhoneNamespace(const PhoneNamespace&) = delete;
    PhoneNamespace& operator=(const PhoneNamespace&) = delete;

    bool ok() const { return ok_; }
    QString boxAddress() const { return subnet_ + QLatin1Char('1'); }
    // A program run from the phone.
    QStringList command(const QString& program, const QStringList& arguments) const
    {
        return QStringList{QStringLiteral("netns"), QStringLiteral("exec"), name_, program} + arguments;
    }

private:
    QString phoneLink() const { return boxLink_.left(boxLink_.size() - 1) + QLatin1Char('p'); }
    static bool run(std::initializer_list<QString> arguments)
    {
        return QProcess::execute(QStringLiteral("ip"), QStringList(arguments)) == 0;
    }

    QString name_;
    QString boxLink_;
    QString subnet_;
    bool ok_ = false;
};

// One smbclient `put` or `get` through a FIFO, held after `holdAt` bytes until release().
class HeldCopy {
public:
    enum class Way { Put, Get };

    // `smbclient` is the program and its arguments up to the commands; `remote` the file on
    // the share (backslashes).
    HeldCopy(Way way, const QString& program, QStringList arguments, const QString& remote, const QByteArray& bytes,
             qint64 holdAt, const QString& folder)
        : way_(way), bytes_(bytes), holdAt_(holdAt), fifo_(folder + QStringLiteral("/copy-%1.fifo").arg(++counter()))
    {
        ::signal(SIGPIPE, SIG_IGN); // a copy cut short leaves the FIFO without its reader
        QFile::remove(fifo_);
        ::mkfifo(QFile::encodeName(fifo_).constData(), 0600);
        const QString command = way == Way::Put ? QStringLiteral("put %1 %2").arg(fifo_, remote)
                                                : QStringLiteral("get %1 %2").arg(remote, fifo_);
        arguments << QStringLiteral("-c") << command;
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start(program, arguments);
        process_.waitForStarted(10000);
        worker_ = std::thread([this] { pump(); });
    }
    ~HeldCopy()
    {
        release();
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
        stop_ = true;
        // A worker still blocked in open() is freed by opening the other end once.
        const int fd = ::open(QFile::encodeName(fifo_).constData(), (way_ == Way::Put ? O_RDONLY : O_WRONLY) | O_NONBLOCK);
        worker_.join();
        if (fd >= 0)
            ::close(fd);
        QFile::remove(fifo_);
    }
    HeldCopy(const HeldCopy&) = delete;
    HeldCopy& operator=(const HeldCopy&) = delete;

    // The copy has moved `holdAt` bytes and waits.
    bool held(int waitMs = 30000) const
    {
        return QTest::qWaitFor([&] { return moved_.load() >= holdAt_ || process_.state() == QProcess::NotRunning; }, waitMs) &&
               moved_.load() >= holdAt_;
    }
    // Lets the copy go on, at most `bytesPerSecond` when given.
    void release(qint64 bytesPerSecond = 0)
    {
        pace_ = bytesPerSecond;
        released_ = true;
    }
    bool running() const { return process_.state() != QProcess::NotRunning; }

    // Waits for smbclient to end; true when it ended with 0 and, for a get, every byte came.
    bool finish(QString* output, int waitMs = 120000)
    {
        release();
        const bool ended = QTest::qWaitFor([&] { return process_.state() == QProcess::NotRunning; }, waitMs);
        *output = QString::fromUtf8(process_.readAll());
        stop_ = true;
        return ended && process_.exitStatus() == QProcess::NormalExit && process_.exitCode() == 0 &&
               (way_ == Way::Put || received() == bytes_);
    }
    QByteArray received() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return got_;
    }

private:
    static int& counter()
    {
        static int value = 0;
        return value;
    }

    void pump()
    {
        const int fd = ::open(QFile::encodeName(fifo_).constData(), way_ == Way::Put ? O_WRONLY : O_RDONLY);
        if (fd < 0)
            return;
        constexpr qint64 kChunk = 256 * 1024;
        char buffer[kChunk];
        std::chrono::steady_clock::time_point paceFrom;
        while (!stop_) {
            if (moved_ >= holdAt_ && !released_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                paceFrom = std::chrono::steady_clock::now();
                continue;
            }
            if (pace_ > 0 && moved_ > holdAt_) {
                const auto due = paceFrom + std::chrono::milliseconds((moved_ - holdAt_) * 1000 / pace_);
                std::this_thread::sleep_until(due);
            }
            ssize_t n = 0;
            if (way_ == Way::Put) {
                const qint64 left = bytes_.size() - moved_;
                if (left <= 0)
                    break;
                n = ::write(fd, bytes_.constData() + moved_, size_t(std::min(left, kChunk)));
            } else {
                n = ::read(fd, buffer, sizeof buffer);
                if (n > 0) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    got_.append(buffer, int(n));
                }
            }
            if (n <= 0)
                break;
            moved_ += n;
        }
        ::close(fd);
    }

    Way way_;
    QByteArray bytes_;
    qint64 holdAt_;
    QString fifo_;
    QProcess process_;
    std::thread worker_;
    std::atomic<qint64> moved_{0};
    std::atomic<bool> released_{false};
    std::atomic<qint64> pace_{0};
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    QByteArray got_;
};

} // namespace sambatest
