// A WebDAV folder of 300,000 files listed by the real kova-service: PROPFIND Depth 1 answers 207
// with an element for every entry, though the document (some 140 MB) is larger than all the
// memory unread answers may hold; the service's peak memory meanwhile stays far below the
// document's size, for a client reading at full speed and for rclone listing the folder.
#include "router_service_support.h"
#include "stream_e2e_support.h"

#include "support/process_memory.h"
#include "support/scoped_env.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QXmlStreamReader>

#include <fcntl.h>
#include <unistd.h>

using namespace servicetest;
using namespace streamtest;

namespace {

constexpr int kFiles = 300000;

// Empty files, made with bare system calls: a few seconds for the lot.
bool makeFiles(const QString& folder, int files)
{
    if (!QDir().mkpath(folder))
        return false;
    const QByteArray base = QFile::encodeName(folder) + "/photo-";
    for (int i = 0; i < files; ++i) {
        const QByteArray name = base + QByteArray::number(i).rightJustified(6, '0') + ".jpg";
        const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
            return false;
        ::close(fd);
    }
    return true;
}

// The peak resident size starts over from what the process holds now.
bool resetPeakMemory(qint64 pid)
{
    QFile clear(QStringLiteral("/proc/%1/clear_refs").arg(pid));
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

struct Listing {
    int status = 0;
    qint64 bytes = 0;
    int responses = 0; // D:response elements
    bool wellFormed = false;
};

// PROPFIND Depth 1 through Qt's HTTP client, the document parsed as it arrives and never held.
Listing propfind(quint16 port, const QString& path)
{
    QNetworkAccessManager network;
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path)));
    request.setRawHeader("Depth", "1");
    QNetworkReply* reply = network.sendCustomRequest(request, "PROPFIND");
    Listing listing;
    QXmlStreamReader xml;
    const auto parse = [&] {
        const QByteArray bytes = reply->readAll();
        listing.bytes += bytes.size();
        xml.addData(bytes);
        while (!xml.atEnd()) {
            if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == QLatin1String("response")
                && xml.namespaceUri() == QLatin1String("DAV:"))
                ++listing.responses;
        }
    };
    QObject::connect(reply, &QIODevice::readyRead, parse);
    const bool finished = QTest::qWaitFor([reply] { return reply->isFinished(); }, 300000);
    EXPECT_TRUE(finished);
    parse();
    listing.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    listing.wellFormed = !xml.hasError() || xml.error() == QXmlStreamReader::PrematureEndOfDocumentError;
    listing.wellFormed = listing.wellFormed && xml.tokenType() == QXmlStreamReader::EndDocument;
    delete reply;
    return listing;
}

TEST(DavHugeListingE2ETest, AFolderOf300000FilesIsListedWholeWithinBoundedMemory)
{
    // The index's pass over every area every two minutes takes on memory of its own for the
    // 300,000 names; on a busy machine it could fall within what is measured here.
    const ScopedEnv noFullPass("KOVA_TEST_INDEX_FULL_PASS_MS", "3600000");
    ServiceRun service;
    // The files are there before the start: what the service takes on as it learns of them is
    // no part of the listing's memory.
    ASSERT_TRUE(makeFiles(storageRootOf(service) + QStringLiteral("/public/big"), kFiles));
    ASSERT_TRUE(service.start()) << service.output().toStdString();
    const quint16 davPort = service.webdavPort();
    ASSERT_NE(davPort, 0);
    const qint64 pid = servicePid(service);
    ASSERT_GT(pid, 0);
    // At rest: no change of a MiB over two seconds.
    qint64 restKiB = testprocess::processMemoryKiB(pid, "VmRSS");
    for (int i = 0; i < 60; ++i) {
        QTest::qWait(2000);
        const qint64 now = testprocess::processMemoryKiB(pid, "VmRSS");
        const bool settled = std::abs(now - restKiB) < 1024;
        restKiB = now;
        if (settled)
            break;
    }
    ASSERT_TRUE(resetPeakMemory(pid));

    QElapsedTimer clock;
    clock.start();
    const Listing listing = propfind(davPort, QStringLiteral("/dav/public/big/"));
    const qint64 peakKiB = testprocess::processMemoryKiB(pid, "VmHWM");
    std::cout << "PROPFIND of " << kFiles << " files: " << listing.status << ", " << listing.responses << " elements, "
              << listing.bytes / 1000000 << " MB in " << clock.elapsed() << " ms; the service at " << restKiB / 1024
              << " MiB before, at most " << peakKiB / 1024 << " MiB meanwhile" << std::endl;
    EXPECT_EQ(listing.status, 207);
    EXPECT_EQ(listing.responses, kFiles + 1) << "the folder itself and each of its files";
    EXPECT_TRUE(listing.wellFormed);
    EXPECT_GT(listing.bytes, 128LL * 1024 * 1024) << "the document should pass the ceiling of answers held whole";
    // What the service took on while it sent the document: a small part of it.
    EXPECT_LT((peakKiB - restKiB) * 1024, listing.bytes / 3) << "KiB at peak";

    // rclone lists the folder through its WebDAV backend, as the guest.
    ASSERT_TRUE(resetPeakMemory(pid));
    QProcess rclone;
    rclone.start(QStringLiteral("rclone"),
                 {QStringLiteral("lsf"), QStringLiteral("--config"), QStringLiteral("/dev/null"),
                  QStringLiteral(":webdav,url='http://127.0.0.1:%1/dav/public':big").arg(davPort)});
    ASSERT_TRUE(rclone.waitForStarted(10000));
    ASSERT_TRUE(rclone.waitForFinished(300000));
    const QByteArray names = rclone.readAllStandardOutput();
    std::cout << "rclone: exit " << rclone.exitCode() << ", " << names.count('\n') << " names; the service at most "
              << testprocess::processMemoryKiB(pid, "VmHWM") / 1024 << " MiB" << std::endl;
    EXPECT_EQ(rclone.exitCode(), 0) << rclone.readAllStandardError().toStdString();
    EXPECT_EQ(names.count('\n'), kFiles);
    EXPECT_TRUE(names.contains("photo-299999.jpg\n"));
    EXPECT_LT((testprocess::processMemoryKiB(pid, "VmHWM") - restKiB) * 1024, listing.bytes / 3) << "KiB at peak";
}

} // namespace
