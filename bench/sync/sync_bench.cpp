// Block-delta sync against rsync: one large file with a few scattered changes, brought up to
// date through kova-service (the phone's side played by the test client: signature, with its own
// file hashed meanwhile, LMSD delta, streamed upload) and through rsync --no-whole-file against an
// rsync daemon, on loopback. The service writes the new file to disk (fsync) before it replaces
// the old one; the rsync daemon does not unless asked, so rsync runs twice: as it comes and with
// --fsync, the fair peer for the service.
// The four take turns for a number of rounds (ours cold, ours warm, rsync, rsync --fsync, ours
// cold, ...); the medians of the wall times, with their spread, give the ratios and the targets'
// verdicts. The whole comparison runs on the work folder's file system and again with both
// servers' files on an XFS loop image (extents shared by reflink), when mkfs.xfs, a loop device
// and the right to mount are there.
#include "support/free_port.h"
#include "support/gunzip.h"
#include "support/lmsd_client.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStorageInfo>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>


#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr qint64 kMiB = 1048576;
constexpr qint64 kChangeBytes = 32;  // bytes overwritten in each changed block
constexpr qint64 kBlockUnit = 65536; // the blocks whose 1% are changed: the signature's block size
constexpr int kWaitMs = 600000;
const QString kLogicalPath = QStringLiteral("/home/bench.bin");

struct Options {
    QString service;
    qint64 sizeMiB = 1024;
    double percent = 1.0;
    int rounds = 5;
    QString work;
};

constexpr double kColdTarget = 0.7;        // against plain rsync
constexpr double kWarmTarget = 0.5;        // against rsync --fsync
constexpr double kWarmReflinkTarget = 0.3; // against rsync --fsync, on XFS
constexpr qint64 kXfsImageSlackMiB = 1024; // beyond four copies of the file
constexpr qint64 kDiskSlackMiB = 256;      // beyond the copies a comparison holds at its peak

// Stopped and gone before this returns: the XFS image is unmounted right after.
void stopProcess(QProcess& process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished(30000);
    }
}

// The servers running now and the work folder: a run that ends early stops and removes them.
QVector<QProcess*> g_servers;
QString g_scratch;
QString g_serviceLog; // of the kova-service running now; its end is shown before it goes


[[noreturn]] void die(const QString& text)
{
    std::fprintf(stderr, "sync_bench: %s\n", qPrintable(text));
    std::fflush(stderr);
    for (QProcess* server : qAsConst(g_servers))
        stopProcess(*server);
    QFile log(g_serviceLog);
    if (!g_serviceLog.isEmpty() && log.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> lines = log.readAll().split('\n');
        std::fprintf(stderr, "kova-service's log ends:\n");
        for (int i = qMax(0, lines.size() - 40); i < lines.size(); ++i)
            std::fprintf(stderr, "  %s\n", lines[i].constData());
    }
    if (!g_scratch.isEmpty())
        QDir(g_scratch).removeRecursively(); // an XFS image still mounted there is detached at exit
    std::exit(1);
}

quint16 freePort() { return quint16(testports::freeTcpPort()); }

// ---- files

// Free bytes where `folder` lives. A disk that fills during a run does not always fail the write
// that filled it (a loop image fails later, a cache entry is dropped without a word), so the
// room is checked before.
qint64 freeBytes(const QString& folder) { return QStorageInfo(folder).bytesAvailable(); }

void writeRandomFile(const QString& path, qint64 size, quint64 seed)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        die(QStringLiteral("cannot write %1").arg(path));
    std::mt19937_64 random(seed);
    QByteArray chunk(int(8 * kMiB), '\0');
    for (qint64 done = 0; done < size; done += chunk.size()) {
        auto* words = reinterpret_cast<quint64*>(chunk.data());
        for (int i = 0; i < chunk.size() / 8; ++i)
            words[i] = random();
        if (file.write(chunk.constData(), qMin<qint64>(chunk.size(), size - done)) < 0)
            die(QStringLiteral("cannot write %1").arg(path));
    }
}

// Overwrites a few bytes at a random place inside `count` distinct random blocks.
void changeScatteredBlocks(const QString& path, qint64 size, qint64 count, quint64 seed)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite))
        die(QStringLiteral("cannot open %1").arg(path));
    std::vector<qint64> blocks(size_t(size / kBlockUnit));
    std::iota(blocks.begin(), blocks.end(), 0);
    std::mt19937_64 random(seed);
    std::shuffle(blocks.begin(), blocks.end(), random);
    QByteArray bytes(int(kChangeBytes), '\0');
    for (qint64 i = 0; i < count; ++i) {
        for (char& c : bytes)
            c = char(random());
        const qint64 at = blocks[size_t(i)] * kBlockUnit + qint64(random() % quint64(kBlockUnit - kChangeBytes));
        if (!file.seek(at) || file.write(bytes) != bytes.size())
            die(QStringLiteral("cannot change %1").arg(path));
    }
}

// Written out before a timed run starts, so that no run pays for writing the setup's files
// (the OS file cache stays warm).
void flushToDisk(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || ::fsync(file.handle()) != 0)
        die(QStringLiteral("cannot flush %1").arg(path));
}

// The pristine base with its timestamps, so that a signature cached for one copy fits the next.
void placeCopy(const QString& from, const QString& to)
{
    QDir().mkpath(QFileInfo(to).absolutePath());
    QFile::remove(to);
    if (QProcess::execute(QStringLiteral("cp"), {QStringLiteral("--preserve=timestamps"), from, to}) != 0)
        die(QStringLiteral("cannot copy %1 to %2").arg(from, to));
    flushToDisk(to);
}

bool sameContent(const QString& a, const QString& b)
{
    QFile left(a);
    QFile right(b);
    if (!left.open(QIODevice::ReadOnly) || !right.open(QIODevice::ReadOnly) || left.size() != right.size())
        return false;
    while (!left.atEnd()) {
        if (left.read(8 * kMiB) != right.read(8 * kMiB))
            return false;
    }
    return true;
}

// ---- HTTP over one plain socket per request, counting every byte both ways

struct Exchange {
    int status = 0;
    QByteArray body;
    QByteArray contentEncoding;
    qint64 sent = 0;
    qint64 received = 0;
};

Exchange httpRequest(quint16 port, const QByteArray& head, const QByteArray& body = QByteArray())
{
    Exchange exchange;
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(kWaitMs))
        return exchange;
    exchange.sent = head.size() + body.size();
    socket.write(head);
    for (qint64 at = 0; at < body.size(); at += 4 * kMiB) {
        socket.write(body.constData() + at, qMin<qint64>(4 * kMiB, body.size() - at));
        while (socket.bytesToWrite() > 8 * kMiB)
            socket.waitForBytesWritten(kWaitMs);
    }
    while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(kWaitMs)) {
    }
    QByteArray received;
    qint64 needed = -1;
    int headEnd = -1;
    while (needed < 0 || received.size() < needed) {
        if (!socket.waitForReadyRead(kWaitMs) && socket.bytesAvailable() == 0)
            break;
        received += socket.readAll();
        if (headEnd < 0 && (headEnd = received.indexOf("\r\n\r\n")) >= 0) {
            qint64 length = 0;
            for (const QByteArray& line : received.left(headEnd).split('\n')) {
                const QByteArray lower = line.trimmed().toLower();
                if (lower.startsWith("content-length:"))
                    length = lower.mid(15).trimmed().toLongLong();
                if (lower.startsWith("content-encoding:"))
                    exchange.contentEncoding = lower.mid(17).trimmed();
            }
            exchange.status = received.mid(9, 3).toInt();
            needed = headEnd + 4 + length;
        }
    }
    exchange.received = received.size();
    exchange.body = received.mid(headEnd + 4);
    if (exchange.contentEncoding == "gzip")
        exchange.body = gunzipWhole(exchange.body);
    return exchange;
}

QByteArray headFor(const QByteArray& method, const QByteArray& target, const QString& token, qint64 length,
                   const QByteArray& contentType)
{
    QByteArray head = method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: gzip\r\n";
    if (!token.isEmpty())
        head += "Authorization: Bearer " + token.toUtf8() + "\r\n";
    if (length >= 0)
        head += "Content-Type: " + contentType + "\r\nContent-Length: " + QByteArray::number(length) + "\r\n";
    return head + "\r\n";
}

// ---- the two sides

struct Run {
    QString name;
    qint64 sent = 0;
    qint64 received = 0;
    double seconds = 0;
    QString detail;
    QString spread; // of the runs a median stands for
};

class KovaSide {
public:
    KovaSide(const QString& service, const QString& work) : work_(work)
    {
        drive_ = work + QStringLiteral("/drive");
        data_ = work + QStringLiteral("/data");
        QDir().mkpath(drive_);
        QDir().mkpath(data_);
        port_ = freePort();
        QFile config(data_ + QStringLiteral("/lumo.json"));
        if (!config.open(QIODevice::WriteOnly))
            die(QStringLiteral("cannot write the configuration"));
        config.write(QJsonDocument(QJsonObject{{QStringLiteral("httpPort"), int(port_)},
                                               {QStringLiteral("httpLanPort"), 0},
                                               {QStringLiteral("tls"), QJsonObject{{QStringLiteral("enabled"), false}}},
                                               {QStringLiteral("webdav"), QJsonObject{{QStringLiteral("enabled"), false},
                                                                                      {QStringLiteral("port"), 0}}}})
                         .toJson());
        config.close();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("KOVA_SYSTEM_DRIVE"), drive_);
        process_.setProcessEnvironment(environment);
        process_.setStandardOutputFile(work + QStringLiteral("/kova-service.log"));
        g_serviceLog = work + QStringLiteral("/kova-service.log");
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start(service, {QStringLiteral("--console"), QStringLiteral("--data-root"), data_});
        g_servers.append(&process_);
        if (!process_.waitForStarted(kWaitMs))
            die(QStringLiteral("kova-service does not start"));
        // A start on a busy machine (its account mirror included) can take a while: wait for it
        // as long as the process lives, within two minutes.
        QElapsedTimer starting;
        starting.start();
        while (process_.state() == QProcess::Running && starting.elapsed() < 120000
               && httpRequest(port_, headFor("GET", "/api/health", QString(), -1, "")).status != 200)
            QThread::msleep(50);
        const QByteArray login = QJsonDocument(QJsonObject{{QStringLiteral("username"), QStringLiteral("admin")},
                                                           {QStringLiteral("password"), QStringLiteral("maple735")}})
                                     .toJson(QJsonDocument::Compact);
        token_ = QJsonDocument::fromJson(
                     httpRequest(port_, headFor("POST", "/api/auth/login", QString(), login.size(), "application/json"), login).body)
                     .object()
                     .value(QStringLiteral("token"))
                     .toString();
        if (token_.isEmpty())
            die(QStringLiteral("cannot log in to kova-service"));
    }
    ~KovaSide()
    {
        g_servers.removeAll(&process_);
        g_serviceLog.clear();
        stopProcess(process_);
    }

    QString serverFile() const { return drive_ + QStringLiteral("/kova_storage/homes/admin/bench.bin"); }

    void clearSignatureCache() const
    {
        QDir sig(data_ + QStringLiteral("/sync-meta/sig"));
        for (const QString& name : sig.entryList(QDir::Files))
            sig.remove(name);
    }

    // What the service holds for the file, for a run that found the cache other than meant.
    QString cacheState() const
    {
        const QFileInfo file(serverFile());
        return QStringLiteral("%1 cache entries; the file: %2 B, modified %3 ms")
            .arg(QDir(data_ + QStringLiteral("/sync-meta/sig")).entryList(QDir::Files).size())
            .arg(file.size())
            .arg(file.lastModified().toMSecsSinceEpoch());
    }

    // Fills the cache with the base's block list; a failure here would show as a cold cache later.
    void primeSignatureCache() const
    {
        Exchange reply;
        const QJsonObject list = signature(&reply);
        if (reply.status != 200 || list.value(QStringLiteral("blocks")).toArray().isEmpty())
            die(QStringLiteral("the signature that fills the cache failed: HTTP %1 %2")
                    .arg(reply.status)
                    .arg(QString::fromUtf8(reply.body.left(200))));
    }

    QJsonObject signature(Exchange* exchange = nullptr) const
    {
        const Exchange reply = httpRequest(
            port_, headFor("GET", "/api/sync/signature?path=" + QUrl::toPercentEncoding(kLogicalPath), token_, -1, ""));
        if (exchange)
            *exchange = reply;
        return QJsonDocument::fromJson(reply.body).object();
    }

    // Signature, delta, streamed upload and the server's apply: what a phone waits for.
    Run sync(const QString& name, const QString& clientFile, bool expectCached) const
    {
        Run run;
        run.name = name;
        QElapsedTimer timer;
        timer.start();
        // Like a phone, the client hashes its own file while the signature is on its way, for the
        // block size the signature most likely has (used only if it has).
        lmsdclient::GridDigests grid;
        std::thread hasher([&grid, &clientFile] {
            grid = lmsdclient::gridDigestsOfFile(clientFile,
                                                 lmsdclient::likelySignatureBlockSize(QFileInfo(clientFile).size()));
        });
        Exchange signatureExchange;
        const QJsonObject list = signature(&signatureExchange);
        const qint64 signatureMs = timer.elapsed();
        hasher.join();
        const qint64 hashedMs = timer.elapsed();
        if (signatureExchange.status != 200 || !list.value(QStringLiteral("cached")).isBool())
            die(QStringLiteral("%1: no signature: HTTP %2 %3")
                    .arg(name)
                    .arg(signatureExchange.status)
                    .arg(QString::fromUtf8(signatureExchange.body.left(200))));
        if (list.value(QStringLiteral("cached")).toBool() != expectCached)
            die(QStringLiteral("%1: signature cache %2 where %3 was meant (%4)")
                    .arg(name, list.value(QStringLiteral("cached")).toBool() ? "warm" : "cold",
                         expectCached ? "warm" : "cold", cacheState()));
        QByteArray delta;
        QBuffer out(&delta);
        out.open(QIODevice::WriteOnly);
        lmsdclient::DeltaStats stats;
        if (!lmsdclient::buildDeltaFromFile(clientFile, list.value(QStringLiteral("blocks")).toArray(), &out, &stats,
                                            &grid))
            die(QStringLiteral("cannot build the delta"));
        const qint64 deltaMs = timer.elapsed() - signatureMs;
        const Exchange applied = httpRequest(
            port_,
            headFor("POST", "/api/sync/delta?path=" + QUrl::toPercentEncoding(kLogicalPath), token_, delta.size(),
                    "application/octet-stream"),
            delta);
        run.seconds = timer.elapsed() / 1000.0;
        if (applied.status != 200)
            die(QStringLiteral("%1: delta refused: %2").arg(name, QString::fromUtf8(applied.body)));
        run.sent = signatureExchange.sent + applied.sent;
        run.received = signatureExchange.received + applied.received;
        blockSize_ = list.value(QStringLiteral("blockSize")).toInt();
        blockListBytes_ = signatureExchange.received;
        literalBytes_ = stats.literalBytes;
        run.detail = QStringLiteral("signature %1 ms (%2 blocks, %3 B on the wire; own file hashed alongside, done "
                                    "after %9 ms), delta built in %4 ms (%5 B: %6 B literal in %7 pieces), "
                                    "upload and apply %8 ms")
                         .arg(signatureMs)
                         .arg(list.value(QStringLiteral("blocks")).toArray().size())
                         .arg(signatureExchange.received)
                         .arg(deltaMs)
                         .arg(delta.size())
                         .arg(stats.literalBytes)
                         .arg(stats.literalOps)
                         .arg(timer.elapsed() - signatureMs - deltaMs)
                         .arg(hashedMs);
        return run;
    }

    int blockSize() const { return blockSize_; }
    qint64 blockListBytes() const { return blockListBytes_; }
    qint64 literalBytes() const { return literalBytes_; }

private:
    QString work_;
    QString drive_;
    QString data_;
    quint16 port_ = 0;
    QString token_;
    QProcess process_;
    mutable int blockSize_ = 0;
    mutable qint64 blockListBytes_ = 0;
    mutable qint64 literalBytes_ = 0;
};

class RsyncSide {
public:
    explicit RsyncSide(const QString& work)
    {
        dest_ = work + QStringLiteral("/rsync-dest");
        QDir().mkpath(dest_);
        port_ = freePort();
        const QString config = work + QStringLiteral("/rsyncd.conf");
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly))
            die(QStringLiteral("cannot write rsyncd.conf"));
        // As root the daemon would switch to nobody unless told whom to run as; any other user
        // cannot switch at all, and naming a user makes it try (setgroups) and refuse every client.
        const QString runAs =
            ::getuid() == 0 ? QStringLiteral("uid = %1\ngid = %2\n").arg(::getuid()).arg(::getgid()) : QString();
        file.write(QStringLiteral("use chroot = no\n%1[bench]\n  path = %2\n  read only = no\n")
                       .arg(runAs, dest_)
                       .toUtf8());
        file.close();
        daemon_.setStandardOutputFile(work + QStringLiteral("/rsyncd.log"));
        daemon_.setProcessChannelMode(QProcess::MergedChannels);
        daemon_.start(QStringLiteral("rsync"), {QStringLiteral("--daemon"), QStringLiteral("--no-detach"),
                                                QStringLiteral("--address=127.0.0.1"), QStringLiteral("--port=%1").arg(port_),
                                                QStringLiteral("--config=%1").arg(config)});
        g_servers.append(&daemon_);
        if (!daemon_.waitForStarted(kWaitMs))
            die(QStringLiteral("the rsync daemon does not start"));
        for (int i = 0; i < 200; ++i) {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, port_);
            if (probe.waitForConnected(100))
                break;
            QThread::msleep(50);
        }
    }
    ~RsyncSide()
    {
        g_servers.removeAll(&daemon_);
        stopProcess(daemon_);
    }

    QString destFile() const { return dest_ + QStringLiteral("/bench.bin"); }

    // With fsync, the daemon flushes the rebuilt file before it renames it into place, as ours does.
    Run sync(const QString& clientFile, bool fsync) const
    {
        Run run;
        run.name = fsync ? QStringLiteral("rsync --fsync") : QStringLiteral("rsync --no-whole-file");
        QProcess rsync;
        rsync.setProcessChannelMode(QProcess::MergedChannels);
        QStringList arguments{QStringLiteral("--no-whole-file"), QStringLiteral("--ignore-times"),
                              QStringLiteral("--stats")};
        if (fsync)
            arguments << QStringLiteral("--fsync");
        arguments << clientFile << QStringLiteral("rsync://127.0.0.1:%1/bench/bench.bin").arg(port_);
        QElapsedTimer timer;
        timer.start();
        rsync.start(QStringLiteral("rsync"), arguments);
        if (!rsync.waitForFinished(kWaitMs) || rsync.exitCode() != 0)
            die(QStringLiteral("rsync failed: %1").arg(QString::fromUtf8(rsync.readAll())));
        run.seconds = timer.elapsed() / 1000.0;
        const QString output = QString::fromUtf8(rsync.readAll());
        auto number = [&output](const char* label) {
            const QRegularExpressionMatch match =
                QRegularExpression(QStringLiteral("%1: ([0-9,.]+)").arg(QLatin1String(label))).match(output);
            return match.captured(1).remove(QLatin1Char(',')).toLongLong();
        };
        run.sent = number("Total bytes sent");
        run.received = number("Total bytes received");
        run.detail = QStringLiteral("literal data %1 B, matched data %2 B")
                         .arg(number("Literal data"))
                         .arg(number("Matched data"));
        return run;
    }

private:
    QString dest_;
    quint16 port_ = 0;
    QProcess daemon_;
};

Options parseOptions(const QStringList& arguments)
{
    Options options;
    for (int i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        const QString value = arguments.value(i + 1);
        if (argument == QLatin1String("--service"))
            options.service = value;
        else if (argument == QLatin1String("--size-mib"))
            options.sizeMiB = value.toLongLong();
        else if (argument == QLatin1String("--percent"))
            options.percent = value.toDouble();
        else if (argument == QLatin1String("--work"))
            options.work = value;
        else if (argument == QLatin1String("--rounds"))
            options.rounds = qMax(1, value.toInt());
        else
            die(QStringLiteral("unknown argument %1").arg(argument));
        ++i;
    }
    if (options.service.isEmpty() || options.sizeMiB <= 0 || options.percent <= 0)
        die(QStringLiteral("usage: sync_bench --service <kova-service> [--size-mib N] [--percent P] [--rounds N] [--work DIR]"));
    return options;
}

// The run of median wall time, with the spread of all the runs beside it.
Run medianRun(QVector<Run> runs)
{
    std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.seconds < b.seconds; });
    Run median = runs[runs.size() / 2];
    if (runs.size() % 2 == 0)
        median.seconds = (runs[runs.size() / 2 - 1].seconds + runs[runs.size() / 2].seconds) / 2;
    median.spread = QStringLiteral("%1..%2 s over %3 runs").arg(runs.first().seconds, 0, 'f', 2).arg(runs.last().seconds, 0, 'f', 2).arg(runs.size());
    return median;
}

void printRun(const Run& run)
{
    std::printf("  %-24s %14lld %14lld %10.2f   (%s)\n", qPrintable(run.name), run.sent, run.received, run.seconds,
                qPrintable(run.spread));
}

// ---- the XFS loop image

QString g_mounted; // unmounted at exit, also when die() ends the run

void unmountAtExit()
{
    if (!g_mounted.isEmpty())
        QProcess::execute(QStringLiteral("umount"), {QStringLiteral("-l"), g_mounted});
}

bool runQuietly(const QString& program, const QStringList& arguments, QString* output)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    const bool ok = process.waitForFinished(kWaitMs) && process.exitStatus() == QProcess::NormalExit
                    && process.exitCode() == 0;
    *output = QString::fromUtf8(process.readAll()).trimmed();
    return ok;
}

// Makes and mounts a sparse XFS image with reflink under `work`; the mount point, or empty with
// the reason when this machine cannot.
QString mountXfsImage(const QString& work, qint64 imageBytes, QString* reason)
{
    const QString mkfs = QStandardPaths::findExecutable(QStringLiteral("mkfs.xfs"));
    if (mkfs.isEmpty()) {
        *reason = QStringLiteral("mkfs.xfs missing (apt-get install xfsprogs)");
        return QString();
    }
    if (::geteuid() != 0) {
        *reason = QStringLiteral("mounting a loop image needs root");
        return QString();
    }
    if (!QFileInfo::exists(QStringLiteral("/dev/loop-control"))) {
        *reason = QStringLiteral("no loop devices (/dev/loop-control)");
        return QString();
    }
    const QString image = work + QStringLiteral("/xfs.img");
    const QString mountPoint = work + QStringLiteral("/xfs");
    QFile file(image);
    if (!file.open(QIODevice::WriteOnly) || !file.resize(imageBytes)) {
        *reason = QStringLiteral("cannot make %1").arg(image);
        return QString();
    }
    file.close();
    QDir().mkpath(mountPoint);
    QString output;
    if (!runQuietly(mkfs, {QStringLiteral("-q"), QStringLiteral("-m"), QStringLiteral("reflink=1"), image}, &output)) {
        *reason = QStringLiteral("mkfs.xfs failed: %1").arg(output);
        return QString();
    }
    if (!runQuietly(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("loop"), image, mountPoint}, &output)) {
        *reason = QStringLiteral("cannot mount the image: %1").arg(output);
        QFile::remove(image);
        return QString();
    }
    g_mounted = mountPoint;
    return mountPoint;
}

void unmountXfsImage(const QString& work)
{
    if (g_mounted.isEmpty())
        return;
    // A process the servers started may still be closing its files there for a moment.
    QString output;
    bool unmounted = false;
    for (int attempt = 0; attempt < 60 && !unmounted; ++attempt) {
        unmounted = runQuietly(QStringLiteral("umount"), {g_mounted}, &output);
        if (!unmounted)
            QThread::msleep(500);
    }
    if (!unmounted)
        die(QStringLiteral("cannot unmount %1: %2").arg(g_mounted, output)); // unmountAtExit detaches it
    g_mounted.clear();
    QFile::remove(work + QStringLiteral("/xfs.img"));
}

// ---- one comparison: both servers keep their files under `serverWork`

struct Setup {
    Options options;
    QString pristine;
    QString client;
    qint64 changed = 0;
    qint64 blocks = 0;
};

void compareOn(const QString& label, const Setup& setup, const QString& serverWork, double warmTarget)
{
    KovaSide kova(setup.options.service, serverWork);
    RsyncSide rsync(serverWork);

    QVector<Run> colds;
    QVector<Run> warms;
    QVector<Run> plainRuns;
    QVector<Run> fsyncRuns;
    for (int round = 0; round < setup.options.rounds; ++round) {
        placeCopy(setup.pristine, kova.serverFile());
        kova.clearSignatureCache();
        colds.append(kova.sync(QStringLiteral("ours, cache cold"), setup.client, false));
        if (!sameContent(kova.serverFile(), setup.client))
            die(QStringLiteral("ours (cold): the server's file differs from the client's"));

        placeCopy(setup.pristine, kova.serverFile());
        kova.primeSignatureCache();
        warms.append(kova.sync(QStringLiteral("ours, cache warm"), setup.client, true));
        if (!sameContent(kova.serverFile(), setup.client))
            die(QStringLiteral("ours (warm): the server's file differs from the client's"));

        for (const bool fsync : {false, true}) {
            placeCopy(setup.pristine, rsync.destFile());
            (fsync ? fsyncRuns : plainRuns).append(rsync.sync(setup.client, fsync));
            if (!sameContent(rsync.destFile(), setup.client))
                die(QStringLiteral("rsync: the daemon's file differs from the client's"));
        }
    }
    const Run cold = medianRun(colds);
    const Run warm = medianRun(warms);
    const Run plain = medianRun(plainRuns);
    const Run flushed = medianRun(fsyncRuns);

    const qint64 floorBytes = setup.changed * kova.blockSize() + kova.blockListBytes();
    std::printf("\n== %s\n%lld MiB file, %lld of %lld blocks changed (%.2f%%), loopback, OS file cache warm\n",
                qPrintable(label), setup.options.sizeMiB, setup.changed, setup.blocks,
                100.0 * double(setup.changed) / double(setup.blocks));
    std::printf("  %-24s %14s %14s %10s\n", "", "bytes sent", "bytes received", "wall (s)");
    for (const Run* run : {&cold, &warm, &plain, &flushed})
        printRun(*run);
    std::printf("\n  ours, cold: %s\n  ours, warm: %s\n  rsync: %s\n", qPrintable(cold.detail), qPrintable(warm.detail),
                qPrintable(plain.detail));
    std::printf("\nProtocol floor: %lld changed blocks x %d B + block list %lld B = %lld B\n", setup.changed,
                kova.blockSize(), kova.blockListBytes(), floorBytes);
    std::printf("  ours (warm) sent+received / floor: %.3f   literal bytes / (changed x block size): %.3f\n",
                double(warm.sent + warm.received) / double(floorBytes),
                double(kova.literalBytes()) / double(setup.changed * kova.blockSize()));
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3)
        std::printf("load average %.1f %.1f %.1f on %d cores\n", load[0], load[1], load[2], QThread::idealThreadCount());
    std::printf("Ratios ours/peer            bytes sent   sent+received   wall time (medians)\n");
    struct Verdict {
        const Run* ours;
        const Run* peer;
        double target; // 0: no target for this pair
    };
    for (const Verdict& v : {Verdict{&cold, &plain, kColdTarget}, Verdict{&cold, &flushed, 0},
                             Verdict{&warm, &plain, 0}, Verdict{&warm, &flushed, warmTarget}}) {
        const double ratio = v.ours->seconds / v.peer->seconds;
        const QString pair = QStringLiteral("%1 / %2").arg(v.ours == &cold ? "cold" : "warm",
                                                           v.peer == &plain ? "rsync" : "rsync --fsync");
        std::printf("  %-25s %10.3f %15.3f %11.3f", qPrintable(pair), double(v.ours->sent) / double(v.peer->sent),
                    double(v.ours->sent + v.ours->received) / double(v.peer->sent + v.peer->received), ratio);
        if (v.target > 0)
            std::printf("   (target <= %.1f: %s)", v.target, ratio <= v.target ? "met" : "MISSED");
        std::printf("\n");
    }
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    Setup setup;
    setup.options = parseOptions(app.arguments());
    const Options& options = setup.options;
    // A work folder named on the command line may not exist yet.
    if (!options.work.isEmpty() && !QDir().mkpath(options.work))
        die(QStringLiteral("cannot make the work folder %1").arg(options.work));
    QTemporaryDir scratch(options.work.isEmpty() ? QDir::tempPath() + QStringLiteral("/kova-sync-bench-XXXXXX")
                                                 : options.work + QStringLiteral("/kova-sync-bench-XXXXXX"));
    if (!scratch.isValid())
        die(QStringLiteral("cannot make a work folder under %1: %2").arg(options.work.isEmpty() ? QDir::tempPath() : options.work, scratch.errorString()));
    const QString work = scratch.path();
    g_scratch = work;
    const qint64 size = options.sizeMiB * kMiB;
    setup.blocks = size / kBlockUnit;
    setup.changed = qMax<qint64>(1, qint64(setup.blocks * options.percent / 100.0 + 0.5));

    // At the peak: the base and the client's copy, each server's file, and the new file one of
    // them is writing.
    const qint64 needed = 5 * size + kDiskSlackMiB * kMiB;
    if (freeBytes(work) < needed)
        die(QStringLiteral("%1 MiB of free disk needed under %2, %3 MiB there")
                .arg(needed / kMiB)
                .arg(work)
                .arg(freeBytes(work) / kMiB));
    std::printf("Preparing a %lld MiB file and a copy with %lld of its %lld blocks of %lld B changed...\n",
                options.sizeMiB, setup.changed, setup.blocks, kBlockUnit);
    std::fflush(stdout);
    setup.pristine = work + QStringLiteral("/pristine.bin");
    setup.client = work + QStringLiteral("/client.bin");
    writeRandomFile(setup.pristine, size, 1);
    const timeval fixed{1700000000, 0};
    const timeval times[2] = {fixed, fixed};
    ::utimes(QFile::encodeName(setup.pristine).constData(), times);
    flushToDisk(setup.pristine);
    placeCopy(setup.pristine, setup.client);
    changeScatteredBlocks(setup.client, size, setup.changed, 2);
    flushToDisk(setup.client);

    QString fsType = QStringLiteral("work folder");
    QString output;
    if (runQuietly(QStringLiteral("stat"), {QStringLiteral("-f"), QStringLiteral("-c"), QStringLiteral("%T"), work}, &output))
        fsType = output;
    compareOn(QStringLiteral("servers' files on %1 (%2)").arg(work, fsType), setup, work + QStringLiteral("/local"),
              kWarmTarget);
    QDir(work + QStringLiteral("/local")).removeRecursively(); // its two servers' files make room for the image

    std::atexit(unmountAtExit);
    QString reason;
    // What the sparse image grows to: each server's file and a new one.
    const qint64 imageNeeds = 3 * size + kDiskSlackMiB * kMiB;
    QString xfs;
    if (freeBytes(work) < imageNeeds)
        reason = QStringLiteral("%1 MiB of free disk needed for the image, %2 MiB there")
                     .arg(imageNeeds / kMiB)
                     .arg(freeBytes(work) / kMiB);
    else
        xfs = mountXfsImage(work, 4 * size + kXfsImageSlackMiB * kMiB, &reason);
    if (xfs.isEmpty()) {
        std::printf("\n== XFS with reflink: skipped, %s\n", qPrintable(reason));
        return 0;
    }
    compareOn(QStringLiteral("servers' files on an XFS loop image with reflink"), setup, xfs, kWarmReflinkTarget);
    unmountXfsImage(work);
    return 0;
}
