// The binary list and capture caches byte by byte, their damage rules, and the list signature.
#include "server/photos/photo_cache_files.h"

#include "common/paths.h"

#include "support/file_bytes.h"
#include "support/temp_data_dir.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace {

// The numbers are size, modified, taken and duration, in that order, so item(path, 5, 6, 7, 8) has
// duration 8. Left-out values are 0, and metadataRead is false unless asked for. Callers store the
// entry under the same path they pass here.
PhotoIndexEntry item(const QString& path, qint64 size, qint64 mtime, qint64 taken = 0, qint64 duration = 0,
                     bool read = false)
{
    PhotoIndexEntry entry;
    entry.path = path;
    entry.size = size;
    entry.mtimeMs = mtime;
    entry.takenMs = taken;
    entry.durationMs = duration;
    entry.metadataRead = read;
    return entry;
}

// The two items differ on purpose: the photo has a capture time and metadataRead set, the video
// has a duration and the flag clear, so swapped fields or a lost flag would show after a round
// trip. The version must not be 0, because readScopeList refuses such a file.
ScopeListSnapshot sampleList()
{
    ScopeListSnapshot list;
    list.user = QStringLiteral("Alice");
    list.device = QStringLiteral("Pixel");
    list.version = 7;
    list.stale = true;
    list.dirStamps.insert(QStringLiteral("/s/backup/Alice/Pixel"), 1000);
    list.items.insert(QStringLiteral("/backup/Alice/Pixel/a.jpg"), item(QStringLiteral("/backup/Alice/Pixel/a.jpg"), 10, 20, 30, 0, true));
    list.items.insert(QStringLiteral("/backup/Alice/Pixel/v.mp4"), item(QStringLiteral("/backup/Alice/Pixel/v.mp4"), 11, 21, 0, 5000, false));
    return list;
}

class PhotoCacheFilesTest : public ::testing::Test {
protected:
    TempDataDir data_;
    // The key is lower case while sampleList() says "Alice". The file name comes from the key, and
    // the names inside the file keep their own spelling.
    const QString key_ = QStringLiteral("alice/pixel");
};

TEST_F(PhotoCacheFilesTest, ListFilesRoundTripAndKeepTheirLayout)
{
    // The name is the hex SHA-1 of the whole key, so the slash in "alice/pixel" makes no extra
    // folder level.
    EXPECT_EQ(photoCacheFilePath(QStringLiteral("lists"), key_),
              photoIndexDir() + QStringLiteral("/lists/") + QString::fromLatin1(QCryptographicHash::hash("alice/pixel", QCryptographicHash::Sha1).toHex())
                  + QStringLiteral(".bin"));
    ASSERT_TRUE(writeScopeList(key_, sampleList()));
    const QByteArray bytes = readFileBytes(photoCacheFilePath(QStringLiteral("lists"), key_));
    // The explicit lengths are needed because the literals contain zero bytes, where a plain C
    // string would end. Four magic bytes and a big-endian 1 fill bytes 0 to 7. The user name
    // follows at byte 8: a four-byte count of 0x0a and five two-byte characters, 14 bytes
    // together.
    EXPECT_EQ(bytes.left(8), QByteArray("LLST\0\0\0\1", 8));
    // "Alice" as UTF-16BE with its byte count.
    EXPECT_EQ(bytes.mid(8, 14), QByteArray("\0\0\0\x0a\0A\0l\0i\0c\0e", 14));

    ScopeListSnapshot read;
    ASSERT_TRUE(readScopeList(key_, &read));
    EXPECT_EQ(read.user, QStringLiteral("Alice"));
    EXPECT_EQ(read.version, 7);
    EXPECT_TRUE(read.stale);
    EXPECT_EQ(read.dirStamps.value(QStringLiteral("/s/backup/Alice/Pixel")), 1000);
    ASSERT_EQ(read.items.size(), 2);
    const PhotoIndexEntry video = read.items.value(QStringLiteral("/backup/Alice/Pixel/v.mp4"));
    EXPECT_EQ(video.durationMs, 5000);
    EXPECT_FALSE(video.metadataRead);
    EXPECT_TRUE(read.items.value(QStringLiteral("/backup/Alice/Pixel/a.jpg")).metadataRead);
}

TEST_F(PhotoCacheFilesTest, DamagedListFilesAreRejectedWhole)
{
    const QString path = photoCacheFilePath(QStringLiteral("lists"), key_);
    ScopeListSnapshot unversioned = sampleList();
    // Writing version 0 succeeds and only the read fails, so the refusal belongs to readScopeList.
    unversioned.version = 0;
    ASSERT_TRUE(writeScopeList(key_, unversioned));
    ScopeListSnapshot read;
    EXPECT_FALSE(readScopeList(key_, &read)) << "version 0";

    const QByteArray whole = serializeScopeList(sampleList());
    // In the layout streamed by hand below, an item ends with an eight-byte number and a one-byte
    // flag. Five bytes less therefore takes the flag and half of that number.
    ASSERT_TRUE(writeFileBytes(path, whole.left(whole.size() - 5)));
    EXPECT_FALSE(readScopeList(key_, &read)) << "cut inside an item";
    // Only the first four bytes change. The rest is a valid file, so the magic alone must cause
    // the refusal.
    ASSERT_TRUE(writeFileBytes(path, QByteArray("LLSX") + whole.mid(4)));
    EXPECT_FALSE(readScopeList(key_, &read)) << "foreign magic";
    EXPECT_FALSE(readScopeList(QStringLiteral("no/such"), &read)) << "missing";

    // A count of four billion items with three present ends at the data, without reserving for them.
    QByteArray huge;
    QDataStream out(&huge, QIODevice::WriteOnly);
    // The stream version fixes how strings are encoded, so these hand-made bytes don't shift with
    // the Qt library in use.
    out.setVersion(QDataStream::Qt_5_12);
    // The order is the file's own: magic "LLST", format 1, user, device, list version, stale flag,
    // number of directory stamps, number of items. The casts matter, since the stream writes as
    // many bytes as the type has.
    out << qint32(0x4C4C5354) << qint32(1) << QStringLiteral("u") << QStringLiteral("d") << qint64(3) << false
        << qint32(0) << quint32(0xFFFFFFF0u);
    // These three items are complete, so the read can fail only when it reaches for a fourth.
    for (int i = 0; i < 3; ++i)
        out << QStringLiteral("/backup/u/d/%1.jpg").arg(i) << qint64(1) << qint64(2) << qint64(3) << qint64(0) << true;
    ASSERT_TRUE(writeFileBytes(path, huge));
    EXPECT_FALSE(readScopeList(key_, &read));

    // An item with an empty path is skipped, the rest read.
    ScopeListSnapshot withEmpty = sampleList();
    // The check below holds whether the writer or the reader drops this item. It asks only that
    // the sample's two remain.
    withEmpty.items.insert(QString(), item(QString(), 1, 1));
    ASSERT_TRUE(writeScopeList(key_, withEmpty));
    ASSERT_TRUE(readScopeList(key_, &read));
    EXPECT_EQ(read.items.size(), 2);
}

TEST_F(PhotoCacheFilesTest, CaptureFilesBelongToOneScope)
{
    // The time needs more than 32 bits, so a narrowed field would not come back equal. The entry
    // with the empty path must be gone after reading, while the write still succeeds.
    const CaptureMap map{{QStringLiteral("/backup/a/p/x.jpg"), 1690000000000LL}, {QString(), 5}};
    ASSERT_TRUE(writeCaptureMap(key_, map));
    EXPECT_EQ(readCaptureMap(key_), (CaptureMap{{QStringLiteral("/backup/a/p/x.jpg"), 1690000000000LL}}));
    // The same bytes under another scope's name are ignored.
    const QString other = photoCacheFilePath(QStringLiteral("captures"), QStringLiteral("bob/phone"));
    ASSERT_TRUE(writeFileBytes(other, readFileBytes(photoCacheFilePath(QStringLiteral("captures"), key_))));
    EXPECT_TRUE(readCaptureMap(QStringLiteral("bob/phone")).isEmpty());
    // A cut file gives the entries before the cut.
    CaptureMap two{{QStringLiteral("/a"), 1}, {QStringLiteral("/b"), 2}};
    // The three missing bytes belong to the last entry, so one of two is left. Unlike a list file,
    // which is refused whole, a cut capture file keeps what was complete.
    const QByteArray bytes = serializeCaptureMap(key_, two);
    ASSERT_TRUE(writeFileBytes(photoCacheFilePath(QStringLiteral("captures"), key_), bytes.left(bytes.size() - 3)));
    EXPECT_EQ(readCaptureMap(key_).size(), 1);
    // An empty map removes the file, and succeeds when there is none.
    EXPECT_TRUE(writeCaptureMap(key_, CaptureMap()));
    EXPECT_FALSE(QFileInfo::exists(photoCacheFilePath(QStringLiteral("captures"), key_)));
    EXPECT_TRUE(writeCaptureMap(key_, CaptureMap()));
}

TEST_F(PhotoCacheFilesTest, SignatureFollowsContentNotOrderOrReadState)
{
    PhotoItems items;
    items.insert(QStringLiteral("/b"), item(QStringLiteral("/b"), 1, 2, 3, 4));
    items.insert(QStringLiteral("/a"), item(QStringLiteral("/a"), 5, 6, 7, 8));
    PhotoItems reversed;
    reversed.insert(QStringLiteral("/a"), items.value(QStringLiteral("/a")));
    reversed.insert(QStringLiteral("/b"), items.value(QStringLiteral("/b")));
    const QByteArray base = scopeListSignature(items);
    // SHA-256 gives 32 bytes, written as 64 hex digits.
    EXPECT_EQ(base.size(), 64);
    EXPECT_EQ(scopeListSignature(reversed), base);
    EXPECT_EQ(scopeListSignature(PhotoItems()), QCryptographicHash::hash(QByteArray(), QCryptographicHash::Sha256).toHex());
    // "/a" "5" "6" "7" "8" "/b" "1" "2" "3" "4", nothing between.
    EXPECT_EQ(base, QCryptographicHash::hash("/a5678/b1234", QCryptographicHash::Sha256).toHex());

    // Only the read flag and the scene change here. Neither is part of the hashed text, so
    // recognising or reading a photo leaves the signature as it was.
    PhotoItems readOnly = items;
    readOnly[QStringLiteral("/a")].metadataRead = true;
    readOnly[QStringLiteral("/a")].sceneId = QStringLiteral("beach");
    EXPECT_EQ(scopeListSignature(readOnly), base);
    // Each edit works on a fresh copy of the items, so the edits don't add up and each is compared
    // with the same base.
    const auto changed = [&](void (*edit)(PhotoIndexEntry&)) {
        PhotoItems copy = items;
        edit(copy[QStringLiteral("/a")]);
        return scopeListSignature(copy) != base;
    };
    EXPECT_TRUE(changed([](PhotoIndexEntry& e) { e.size = -1; }));
    // The hashed text goes from "/a5678/b1234" to "/a5778/b1234", as the modified time of "/a"
    // rises from 6 to 7.
    EXPECT_TRUE(changed([](PhotoIndexEntry& e) { e.mtimeMs++; }));
    EXPECT_TRUE(changed([](PhotoIndexEntry& e) { e.takenMs++; }));
    EXPECT_TRUE(changed([](PhotoIndexEntry& e) { e.durationMs++; }));
}

} // namespace
