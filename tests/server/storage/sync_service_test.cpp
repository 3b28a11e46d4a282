/*
 * Checks the sync service through its answers and the bytes it leaves on disk. Most tests write a
 * file past the service, ask for a manifest, signature or diff, or send a block, and compare the
 * JSON with a block list computed independently by the test client. The signature cache is a
 * second subject: tests edit or remove its entry files and watch the "cached" flag. Since a miss
 * stores a fresh entry, asking is itself a step, and the order of calls matters. The threaded
 * tests check file versions, write turns, totals and cache entries under contention.
 */
#include "support/log_capture.h"
#include "server/storage/file_version.h"
#include "server/storage/file_write_turn.h"
#include "server/storage/signature_cache.h"
#include "support/gunzip.h"
#include "support/lmsd_client.h"
#include "sync_fixture.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonDocument>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <memory>
#include <vector>

#include <sys/stat.h>

namespace {
// The service's block size for signatures when neither the request nor the configuration names
// one, and the lower limit for manifests. Sizes written as multiples of it make the expected block
// counts easy to read off.
constexpr int kSmallBlock = 65536;

// The hex digits are lower case, which matters because the service compares and stores hashes as
// text.
QString sha256Text(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Opens for reading and writing because the time can be set only on an open file, and WriteOnly
// alone would truncate it.
bool setModified(const QString& path, const QDateTime& when)
{
    QFile file(path);
    return file.open(QIODevice::ReadWrite) && file.setFileTime(when, QFileDevice::FileModificationTime);
}

using SyncService = SyncFixture;

// The fixture's constructor has already run init() once, so the folders are checked first and the
// second call below is what meets the leftover file.
TEST_F(SyncService, InitCreatesTheMetaFoldersAndSaysSo)
{
    EXPECT_TRUE(QFileInfo(syncMetaDir() + QStringLiteral("/sig")).isDir());
    EXPECT_TRUE(QFileInfo(syncMetaDir() + QStringLiteral("/tmp")).isDir());
    EXPECT_EQ(DiffSyncService::tempDeltaDir(), syncMetaDir() + QStringLiteral("/tmp"));
    // A delta file an earlier run left behind goes; anything else in the folder stays.
    const QString leftover = DiffSyncService::tempDeltaDir() + QStringLiteral("/0123456789abcdef0123456789abcdef.delta");
    const QString other = DiffSyncService::tempDeltaDir() + QStringLiteral("/notes.txt");
    for (const QString& path : {leftover, other}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("x");
    }
    LogCapture log;
    sync_.init(); // again: harmless
    EXPECT_TRUE(log.hasLine("INFO", QStringLiteral("Diff sync service ready (rsync-lite)")));
    EXPECT_FALSE(QFileInfo::exists(leftover));
    EXPECT_TRUE(QFileInfo::exists(other));
}

// The file is 3 * 65536 + 100 = 196708 bytes, so the list holds three full blocks and a fourth of
// 100 bytes.
TEST_F(SyncService, ManifestOfAnExistingFileListsItsBlocks)
{
    const QByteArray content = patternBytes(3 * kSmallBlock + 100);
    writeFile("/home/docs/a.bin", content);
    // The 250 milliseconds are there to be dropped: the answer gives the time in whole seconds.
    const QDateTime when = QDateTime::fromString(QStringLiteral("2024-03-05T06:07:08.250Z"), Qt::ISODateWithMs);
    ASSERT_TRUE(setModified(absolute("/home/docs/a.bin"), when));

    const QJsonObject answer = sync_.manifest(alice_, "/home/docs/a.bin", kSmallBlock);
    EXPECT_EQ(answer.keys(), (QStringList{"blockSize", "blocks", "cached", "exists", "mtime", "ok", "size", "version"}));
    EXPECT_EQ(answer.value("ok"), true);
    EXPECT_EQ(answer.value("exists"), true);
    EXPECT_EQ(answer.value("size").toDouble(), content.size());
    EXPECT_EQ(answer.value("blockSize"), kSmallBlock);
    EXPECT_EQ(answer.value("mtime").toString(), QStringLiteral("2024-03-05T06:07:08Z"));
    EXPECT_EQ(answer.value("cached"), true); // always, cache or not
    EXPECT_EQ(answer.value("blocks").toArray(), lmsdclient::clientBlockList(content, kSmallBlock));

    // Without a request the manifest uses 1 MiB blocks: one block for this file.
    const QJsonObject byDefault = sync_.manifest(alice_, "/home/docs/a.bin", 0);
    EXPECT_EQ(byDefault.value("blockSize"), 1048576);
    EXPECT_EQ(byDefault.value("blocks").toArray().size(), 1);
}

// A folder is answered like a missing file, not as an error. The cases also show how a manifest's
// block size is chosen: 0 takes the default of 1048576, 1000 is raised to 65536 and 20000000 is
// lowered to 8388608.
TEST_F(SyncService, MissingFilesAndFoldersAnswerExistsFalse)
{
    QDir().mkpath(absolute("/home/folder"));
    struct Case {
        const char* path;
        qint64 requested;
        int blockSize;
    };
    for (const Case& c : {Case{"/home/none.bin", 0, 1048576}, Case{"/home/none.bin", 1000, 65536},
                          Case{"/home/folder", 20000000, 8388608}}) {
        SCOPED_TRACE(c.path);
        const QJsonObject manifest = sync_.manifest(alice_, c.path, c.requested);
        // Comparing the whole object also proves that no "mtime", "version" or "cached" key is
        // sent for a missing file.
        EXPECT_EQ(manifest, (QJsonObject{{"ok", true}, {"exists", false}, {"blocks", QJsonArray()}, {"size", 0},
                                         {"blockSize", c.blockSize}}));
    }
    // The signature of a missing file differs from the manifest: its default block size is 65536
    // and it does carry "cached", as false.
    EXPECT_EQ(sync_.signature(alice_, "/home/none.bin", 0),
              (QJsonObject{{"ok", true}, {"exists", false}, {"size", 0}, {"blockSize", 65536}, {"cached", false},
                           {"blocks", QJsonArray()}}));
}

// Each entry point must hand on the resolver's code unchanged. The delta file named here does not
// exist, so the answer also shows that the path is resolved before a missing delta can be
// reported.
TEST_F(SyncService, ResolutionErrorsAreAnsweredWithTheirCode)
{
    const QJsonObject unknown{{"ok", false}, {"error", "unknown_root"}};
    EXPECT_EQ(sync_.manifest(alice_, "/photos/x", 0), unknown);
    EXPECT_EQ(sync_.signature(alice_, "/photos/x", 0), unknown);
    EXPECT_EQ(sync_.diff(alice_, "/photos/x", QJsonArray(), 0), unknown);
    EXPECT_EQ(sync_.writeBlock(alice_, "/photos/x", 0, 0, "x", false, -1), unknown);
    EXPECT_EQ(sync_.applyDelta(alice_, "/photos/x", root_ + "/nothing.delta"), unknown);
    // A path without a root name is invalid, while one with a parent step is refused as unsafe
    // even though it would stay inside the root.
    EXPECT_EQ(sync_.manifest(alice_, "//", 0), (QJsonObject{{"ok", false}, {"error", "invalid_path"}}));
    EXPECT_EQ(sync_.signature(alice_, "/home/a/../b", 0), (QJsonObject{{"ok", false}, {"error", "unsafe_path"}}));
    // Administrators sync within the same roots as everybody else.
    EXPECT_EQ(sync_.writeBlock("admin", "/all/public/x", 0, 0, "x", false, -1),
              (QJsonObject{{"ok", false}, {"error", "forbidden"}}));
    // A refusal must come before anything is created on disk.
    EXPECT_FALSE(QFileInfo::exists(publicDir() + "/x"));

    // A resolver that refuses without naming a reason still gives a code.
    DiffSyncService silent([](const QString&, const QString&, QString*) { return QString(); });
    EXPECT_EQ(silent.manifest(alice_, "/home/a", 0), (QJsonObject{{"ok", false}, {"error", "invalid_path"}}));
}

// A request of 0 means the configured size, or 65536 without one. With 131072 the 300000 bytes
// make two full blocks and one of 37856, so three. A size in the request wins over the
// configuration and need not be a power of two.
TEST_F(SyncService, SignatureUsesTheConfiguredBlockSize)
{
    writeFile("/home/s.bin", patternBytes(300000));
    EXPECT_EQ(sync_.signature(alice_, "/home/s.bin", 0).value("blockSize"), 65536);
    Config::root().insert("sync", QJsonObject{{"rsyncBlockSize", 131072}});
    const QJsonObject answer = sync_.signature(alice_, "/home/s.bin", 0);
    EXPECT_EQ(answer.value("blockSize"), 131072);
    EXPECT_EQ(answer.value("blocks").toArray().size(), 3);
    EXPECT_EQ(sync_.signature(alice_, "/home/s.bin", 100000).value("blockSize"), 100000);
}

TEST_F(SyncService, SignatureCacheIsColdThenWarmAndFollowsEveryChange)
{
    const QString logical = "/home/cache.bin";
    writeFile(logical, patternBytes(200000));
    // Asking changes the state: a miss stores the entry, so the same question is a hit the next
    // time. That is why the checks below come in pairs, false and then true; the first shows that
    // the old entry was dropped and the second that a new one took its place.
    auto cached = [&] { return sync_.signature(alice_, logical, 0).value("cached").toBool(); };
    // Cold and warm answers differ in "cached" only.
    QJsonObject cold = sync_.signature(alice_, logical, 0);
    const QJsonObject warm = sync_.signature(alice_, logical, 0);
    EXPECT_EQ(cold.value("cached"), false);
    EXPECT_EQ(warm.value("cached"), true);
    EXPECT_EQ(cold.value("blocks").toArray(), lmsdclient::clientBlockList(patternBytes(200000), kSmallBlock));
    // With the one expected difference evened out, the two answers must serialise to the same
    // text, so a stored answer can stand in for a computed one.
    cold.insert("cached", true);
    EXPECT_EQ(QJsonDocument(warm).toJson(), QJsonDocument(cold).toJson());

    // Our own block write drops every entry of the file.
    ASSERT_EQ(sync_.writeBlock(alice_, logical, 0, 0, "XY", false, -1).value("ok"), true);
    EXPECT_FALSE(cached());
    EXPECT_TRUE(cached());

    // Touched outside the service: same content, new time.
    ASSERT_TRUE(setModified(absolute(logical), QDateTime::currentDateTimeUtc().addSecs(-3600)));
    EXPECT_FALSE(cached());
    EXPECT_TRUE(cached());

    // Changed outside the service with a new length: the fresh blocks are served.
    const QByteArray grown = patternBytes(250000, 2);
    // The new bytes go past the service, which therefore gets no chance to drop the entry itself;
    // it must notice the change when asked.
    writeFile(logical, grown);
    const QJsonObject answer = sync_.signature(alice_, logical, 0);
    EXPECT_FALSE(answer.value("cached").toBool());
    EXPECT_EQ(answer.value("blocks").toArray(), lmsdclient::clientBlockList(grown, kSmallBlock));

    // Through a delta, too.
    const QString delta = root_ + QStringLiteral("/d.delta");
    {
        QFile file(delta);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        lmsdclient::LmsdWriter writer(&file);
        writer.header(5);
        writer.literal("fresh");
    }
    // The signature of the grown file was stored above. Checking that it is a hit makes sure that
    // the miss after applyDelta comes from the delta and not from an entry that was missing
    // anyway.
    EXPECT_TRUE(cached());
    ASSERT_EQ(sync_.applyDelta(alice_, logical, delta).value("ok"), true);
    EXPECT_FALSE(cached());
}

// Replacements of the same size that keep the modification time to the millisecond (renamed
// over, or written in place and the time set back) are other versions: the signature and the
// manifest are of the new bytes, the diff weighs them, and nothing of the old file's blocks is
// kept for the new one.
TEST_F(SyncService, ASameSizeReplacementKeepingItsTimeIsSignedAnew)
{
    const QString logical = "/home/kept-time.bin";
    const QString path = absolute(logical);
    const QDateTime kept = QDateTime::fromMSecsSinceEpoch(1700000000000, Qt::UTC);
    // The two ways leave different traces: a rename puts another file under the name, while
    // writing in place keeps the file and changes its contents. Size and modification time are
    // equal in both, so neither can give the change away.
    const struct {
        const char* name;
        bool inPlace;
    } replacements[] = {{"renamed over", false}, {"written in place", true}};
    // Raised before each use, so the four contents come from seeds 31 to 34 and no two versions
    // share a pattern.
    int seed = 30;
    for (const auto& replacement : replacements) {
        SCOPED_TRACE(replacement.name);
        const QByteArray v1 = patternBytes(3 * kSmallBlock + 5, ++seed);
        const QByteArray v2 = patternBytes(3 * kSmallBlock + 5, ++seed);
        writeFile(logical, v1);
        ASSERT_TRUE(setModified(path, kept));
        const QJsonObject oldSignature = sync_.signature(alice_, logical, 0);
        // Both the signature and the manifest are asked for before the replacement, so that old
        // blocks are at hand to be served wrongly if the version were ignored.
        ASSERT_EQ(sync_.signature(alice_, logical, 0).value("cached"), true);
        ASSERT_EQ(sync_.manifest(alice_, logical, kSmallBlock).value("blocks").toArray(),
                  lmsdclient::clientBlockList(v1, kSmallBlock));

        if (replacement.inPlace) {
            // ReadWrite does not truncate, and v2 is as long as v1, so the length stays the same
            // throughout the rewrite.
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::ReadWrite));
            ASSERT_EQ(file.write(v2), v2.size());
        } else {
            writeFile("/home/kept-time.new", v2);
            ASSERT_EQ(std::rename(qPrintable(absolute("/home/kept-time.new")), qPrintable(path)), 0);
        }
        // Set again after either replacement, because writing the new bytes gave the file a later
        // time.
        ASSERT_TRUE(setModified(path, kept));

        const QJsonObject signature = sync_.signature(alice_, logical, 0);
        EXPECT_EQ(signature.value("cached"), false);
        EXPECT_EQ(signature.value("blocks").toArray(), lmsdclient::clientBlockList(v2, kSmallBlock));
        EXPECT_NE(signature.value("version"), oldSignature.value("version"));
        EXPECT_EQ(signature.value("version").toString(), fileVersionOf(path));
        EXPECT_EQ(sync_.signature(alice_, logical, 0).value("cached"), true);
        EXPECT_EQ(sync_.manifest(alice_, logical, kSmallBlock).value("blocks").toArray(),
                  lmsdclient::clientBlockList(v2, kSmallBlock));
        // The client offers exactly the blocks of the new file, so nothing is missing. If the diff
        // still used the old blocks, the client's blocks would be reported as missing instead.
        const QJsonObject diff = sync_.diff(alice_, logical, lmsdclient::clientBlockList(v2, kSmallBlock), kSmallBlock);
        EXPECT_EQ(diff.value("missingBlocks").toArray(), QJsonArray());
    }
}

// A file that grows while it is signed: each signature's blocks, size and version are of one
// moment of the file, never blocks past the size it names.
TEST_F(SyncService, ASignatureOfAGrowingFileIsOfOneVersion)
{
    const QString logical = "/home/growing.bin";
    // The file starts with one of its 64 blocks and grows by quarter blocks of 16384 bytes, so 252
    // appends follow. Most of these lengths end inside a block, which makes the last block of a
    // signature depend on the exact size read.
    const QByteArray whole = patternBytes(64 * kSmallBlock, 6);
    writeFile(logical, whole.left(kSmallBlock));
    std::atomic<bool> done{false};
    QThread* writer = QThread::create([&] {
        QFile file(absolute(logical));
        // Opening in the loop condition and closing after each append pushes the bytes out of the
        // buffer of QFile step by step, so that the reader sees many lengths. If an open failed,
        // the loop would end early and the size check at the end would report it.
        for (int at = kSmallBlock; file.open(QIODevice::Append) && at < whole.size(); at += kSmallBlock / 4) {
            file.write(whole.constData() + at, kSmallBlock / 4);
            file.close();
            QThread::usleep(1000);
        }
        done = true;
    });
    writer->start();
    int failures = 0;
    // Stops after three failures so that a real mismatch does not flood the log. The writer is
    // still waited for below, because it uses local variables of this test.
    while (!done && failures < 3) {
        const QJsonObject answer = sync_.signature(alice_, logical, kSmallBlock);
        if (answer.value("ok") != true) {
            // Refusing is a valid answer while the file keeps changing under the reader. What must
            // not happen is an answer marked ok that mixes two moments.
            EXPECT_EQ(answer.value("error"), "open_failed"); // written all the while it was read
            continue;
        }
        const qint64 size = qint64(answer.value("size").toDouble());
        const QJsonArray blocks = answer.value("blocks").toArray();
        // The file only grows, so its state at any moment is a prefix of the full content, and the
        // size in the answer says which one. The second field of the version is the size in
        // hexadecimal, so it must name the same length.
        const bool matches = blocks == lmsdclient::clientBlockList(whole.left(int(size)), kSmallBlock)
                             && answer.value("version").toString().section('-', 1, 1).toLongLong(nullptr, 16) == size;
        if (!matches) {
            ADD_FAILURE() << "a signature of " << size << " bytes holds " << blocks.size() << " blocks";
            ++failures;
        }
    }
    ASSERT_TRUE(writer->wait(60000));
    delete writer;
    // With the writer finished, no change can excuse a refusal: the last answer must cover all 64
    // blocks.
    const QJsonObject last = sync_.signature(alice_, logical, kSmallBlock);
    EXPECT_EQ(last.value("size").toDouble(), double(whole.size()));
    EXPECT_EQ(last.value("blocks").toArray(), lmsdclient::clientBlockList(whole, kSmallBlock));
}

// Takes a real path, unlike the fixture's readFile, because cache entries have no logical one. A
// file that cannot be opened reads as empty.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Truncates and rewrites the same file instead of replacing it, which is the harder case for a
// cache that must notice changed entries.
void overwrite(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// An entry as the format describes it, built as a QJsonObject.
QJsonObject entryObject(const QString& absPath, qint64 size, qint64 mtimeMs, const QString& version, int blockSize,
                        const QJsonArray& blocks)
{
    // QJsonObject keeps its keys sorted, so the text runs absPath, blockSize, blocks, mtimeMs,
    // size, v, version. The text replacements in the tests below rely on "v" standing between two
    // other keys and on "version" coming last.
    return QJsonObject{{"v", 2},
                       {"absPath", absPath},
                       {"size", double(size)},
                       {"mtimeMs", double(mtimeMs)},
                       {"version", version},
                       {"blockSize", blockSize},
                       {"blocks", blocks}};
}

QByteArray compact(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

// Entries in the stored form are read whatever wrote them; damaged or foreign ones are misses,
// and values out of their field's range are read back the way `blocksFromJson` reads them.
TEST_F(SyncService, CacheEntriesOfEverySpellingHitAndDamagedOnesMiss)
{
    // The content is 3 * 65536 + 70000 = 266608 bytes. As 70000 is more than one block, this makes
    // four full blocks and a fifth of 4464 bytes.
    const QString logical = "/home/shape.bin";
    const QByteArray content = patternBytes(3 * kSmallBlock + 70000);
    writeFile(logical, content);
    const QString path = absolute(logical);
    const QJsonArray expected = lmsdclient::clientBlockList(content, kSmallBlock);
    // Run for its side effect: the miss writes the entry that is read back and then altered below.
    sync_.signature(alice_, logical, 0);
    // The entry name joins the hash of the path and the block size, so one file can have several
    // entries side by side.
    const QString entryPath = signatureCachePath(path, kSmallBlock);
    EXPECT_EQ(entryPath, syncMetaDir() + "/sig/" + pathHash(path) + "-65536.json");
    const qint64 mtimeMs = QFileInfo(path).lastModified().toMSecsSinceEpoch();
    const QJsonObject spec = entryObject(path, content.size(), mtimeMs, fileVersionOf(path), kSmallBlock, expected);
    const QByteArray good = readAll(entryPath);
    EXPECT_EQ(good, compact(spec)); // what QJsonDocument writes, byte for byte

    // Returns a copy of the correct entry with one field changed, so that a miss can only be due
    // to that field.
    auto with = [&](const char* key, const QJsonValue& value) {
        QJsonObject entry = spec;
        entry.insert(key, value);
        return entry;
    };
    // Changes one value in the second block and leaves the other four alone, so a case also shows
    // that the neighbours of an odd block come back intact.
    auto withBlockValue = [&](const char* key, const QJsonValue& value) {
        QJsonArray blocks = expected;
        QJsonObject block = blocks[1].toObject();
        block.insert(key, value);
        blocks[1] = block;
        return blocks;
    };
    // Copied into the answer without escaping, this would end the hash string early and add an
    // "ok" key with the value false. The checks of the key list and of "ok" in the loop would then
    // fail; escaped properly, it comes back as one odd string.
    const QString injected = "ab\",\"ok\":false,\"x\":\"";
    // The entries are tried as raw bytes because several of them, such as the escaped slash or the
    // cut text, cannot be made by QJsonDocument. For values outside a field's range the expected
    // blocks are obtained by a trip through blocksFromJson and blocksToJson, so a hit must agree
    // with that reading instead of with fixed numbers.
    const struct {
        const char* name;
        QByteArray bytes;
        bool hit;
        QJsonArray blocks; // the answer's blocks on a hit
    } cases[] = {
        {"as Qt writes it", compact(spec), true, expected},
        {"spaced and indented", QJsonDocument(spec).toJson(QJsonDocument::Indented), true, expected},
        {"path with dot parts", compact(with("absPath", QString(path).replace("/shape.bin", "/./x/../shape.bin"))), true, expected},
        {"slash written as an escape", QByteArray(good).replace("\"absPath\":\"/", "\"absPath\":\"\\/"), true, expected},
        {"an extra key", compact(with("note", "x")), true, expected},
        {"numbers written as decimals", QByteArray(good).replace(",\"v\":2,", ",\"v\":2.0,"), true, expected},
        {"a fraction in a block", compact(with("blocks", withBlockValue("weak", 1.5))), true,
         blocksToJson(blocksFromJson(withBlockValue("weak", 1.5)))},
        {"a negative weak sum", compact(with("blocks", withBlockValue("weak", -1))), true,
         blocksToJson(blocksFromJson(withBlockValue("weak", -1)))},
        {"an index beyond 32 bits", compact(with("blocks", withBlockValue("index", 5e9))), true,
         blocksToJson(blocksFromJson(withBlockValue("index", 5e9)))},
        {"a huge offset", compact(with("blocks", withBlockValue("offset", 1e300))), true,
         blocksToJson(blocksFromJson(withBlockValue("offset", 1e300)))},
        {"a hash that is a number", compact(with("blocks", withBlockValue("sha256", 7))), true,
         blocksToJson(blocksFromJson(withBlockValue("sha256", 7)))},
        {"a hash with quotes in it", compact(with("blocks", withBlockValue("sha256", injected))), true,
         withBlockValue("sha256", injected)},
        {"cut short", good.left(good.size() - 1), false, {}},
        {"cut inside the blocks", good.left(good.size() / 2), false, {}},
        {"text after it", good + "x", false, {}},
        {"empty", QByteArray(), false, {}},
        {"not an object", "[]", false, {}},
        {"the first format, which named no version", compact(with("v", 1)), false, {}},
        {"the first format's entry", compact(with("v", 1)).replace(",\"version\":\"" + fileVersionOf(path).toLatin1() + "\"", ""), false, {}},
        {"format as text", compact(with("v", "2")), false, {}},
        {"another version", compact(with("version", fileVersionOf(path) + "0")), false, {}},
        {"no version", compact(with("version", QJsonValue())), false, {}},
        {"another size", compact(with("size", double(content.size() + 1))), false, {}},
        {"another time", compact(with("mtimeMs", double(mtimeMs - 1))), false, {}},
        {"another block size", compact(with("blockSize", 2 * kSmallBlock)), false, {}},
        {"another case", compact(with("absPath", path.toUpper())), false, {}},
        {"a quote after the path", compact(with("absPath", path + "\"")), false, {}},
        {"no path", compact(with("absPath", QJsonValue())), false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case replaces the entry left by the one before, so the order of the cases does not
        // matter.
        overwrite(entryPath, c.bytes);
        const QJsonObject answer = sync_.signature(alice_, logical, 0);
        // The key list is the same on a hit and a miss: nothing from the entry, such as the extra
        // "note", may leak into the answer.
        EXPECT_EQ(answer.keys(), (QStringList{"blockSize", "blocks", "cached", "exists", "mtime", "ok", "size", "version"}));
        EXPECT_EQ(answer.value("ok"), true);
        EXPECT_EQ(answer.value("cached"), c.hit);
        // On a miss the blocks must be those of the real file, so a damaged entry costs time but
        // does not change the answer.
        EXPECT_EQ(answer.value("blocks").toArray(), c.hit ? c.blocks : expected);
        if (!c.hit) {
            // The stored entry must again be the correct one to the byte, which shows that a bad
            // entry is overwritten and not left to miss each time.
            EXPECT_EQ(readAll(entryPath), good); // stored anew
        }
    }
}

// An entry is valid for its size, modification time, block size and exact path only; the
// blocks an entry gives back are those that went in, whatever their values.
TEST_F(SyncService, CacheEntriesHoldTheirBlocksForTheirFileOnly)
{
    // A name the disk may hold though no road of ours makes it (a tab among its characters).
    const QString path = absolute("/home") + QString::fromUtf8("/\"quoted\" \\ d\xC3\xA9j\xC3\xA0\t.bin");
    // Three ordinary blocks of 65536, 65536 and 17 bytes make the 131089 bytes named below. Their
    // weak sums start at 4000000000, above the signed 32-bit range, so a signed conversion on the
    // way would show.
    BlockList blocks;
    for (int i = 0; i < 3; ++i)
        blocks.append(BlockSignature{i, qint64(i) * 65536, i < 2 ? 65536 : 17, quint32(4000000000u + i),
                                     sha256Text(QByteArray::number(i))});
    // No real file has such a block: its index and length are negative and its hash holds a quote
    // and a line break. The offset 2^60 and the length -2^53 are exactly representable as doubles,
    // so JSON can carry them without loss.
    blocks.append(BlockSignature{-7, qint64(1) << 60, -(qint64(1) << 53), 0, "ABC\"\n\xe9"});
    // The second field, 20011 in hexadecimal, is 131089, the size passed with it.
    const QString version = QStringLiteral("1f-20011-179c30a2b4f0cc38-179c30a2b4f0cc38");
    saveSignatureCache(path, 131089, 1700000000123, version, 65536, blocks);
    // Compares the file with what QJsonDocument writes, so the saved path and hash must be escaped
    // exactly as Qt does it.
    EXPECT_EQ(readAll(signatureCachePath(path, 65536)),
              compact(entryObject(path, 131089, 1700000000123, version, 65536, blocksToJson(blocks))));
    bool hit = false;
    EXPECT_EQ(blocksToJson(loadSignatureCache(path, 131089, 1700000000123, version, 65536, &hit)), blocksToJson(blocks));
    EXPECT_TRUE(hit);
    // Each row differs from the saved entry in one argument only, so a hit would name the check
    // that is not made.
    const struct {
        const char* name;
        QString path;
        qint64 size;
        qint64 mtimeMs;
        QString version;
    } stale[] = {
        {"other size", path, 131090, 1700000000123, version},
        {"other time", path, 131089, 1700000000124, version},
        // Same size and time, another file (or the same one changed within the millisecond).
        {"other version", path, 131089, 1700000000123, QStringLiteral("20-20011-179c30a2b4f0cc38-179c30a2b4f0cc38")},
        {"no version", path, 131089, 1700000000123, QString()},
        {"other case", path.toUpper(), 131089, 1700000000123, version},
    };
    for (const auto& s : stale) {
        // The flag is still true from the successful load when the first row runs, so these checks
        // also prove that a miss sets it to false instead of leaving it alone.
        EXPECT_TRUE(loadSignatureCache(s.path, s.size, s.mtimeMs, s.version, 65536, &hit).isEmpty()) << s.name;
        EXPECT_FALSE(hit) << s.name;
    }
    // Another block size has an entry name of its own.
    EXPECT_TRUE(loadSignatureCache(path, 131089, 1700000000123, version, 131072, &hit).isEmpty());
    EXPECT_FALSE(hit);
}

// A hit's answer is kept in memory, but only ever served while the entry file holds the bytes
// it came from: removed, it is a miss; replaced or rewritten in place, its own blocks are sent.
TEST_F(SyncService, KeptAnswersNeverOutliveTheirEntryFile)
{
    const QString logical = "/home/kept.bin";
    const QByteArray content = patternBytes(2 * kSmallBlock + 10);
    writeFile(logical, content);
    const QString path = absolute(logical);
    const QJsonArray expected = lmsdclient::clientBlockList(content, kSmallBlock);
    // Goes through the service instead of loadSignatureCache, because the kept answers are part of
    // what the service does. The first call stores the entry and the second is a hit, after which
    // an answer may be held in memory.
    auto signature = [&] { return sync_.signature(alice_, logical, 0); };
    EXPECT_EQ(signature().value("cached"), false);
    EXPECT_EQ(signature().value("cached"), true);
    const QString entryPath = signatureCachePath(path, kSmallBlock);

    // The signed file itself is unchanged, so only the missing entry file can turn the next answer
    // into a miss.
    ASSERT_TRUE(QFile::remove(entryPath));
    EXPECT_EQ(signature().value("cached"), false);
    EXPECT_EQ(signature().value("cached"), true);

    const qint64 mtimeMs = QFileInfo(path).lastModified().toMSecsSinceEpoch();
    // Puts a hash of 64 equal digits into one block. It is well formed but not the block's real
    // hash, so it marks which entry an answer came from.
    auto entryWithHash = [&](int block, char digit) {
        QJsonArray blocks = expected;
        QJsonObject changed = blocks[block].toObject();
        changed.insert("sha256", QString(64, QLatin1Char(digit)));
        blocks[block] = changed;
        return blocks;
    };
    // Replaced by another file under the same name.
    const QJsonArray replaced = entryWithHash(0, 'f');
    // Written under another name and renamed over the entry, so the entry name leads to a
    // different file than the one the kept answer came from.
    overwrite(entryPath + ".new", compact(entryObject(path, content.size(), mtimeMs, fileVersionOf(path), kSmallBlock, replaced)));
    ASSERT_EQ(std::rename(qPrintable(entryPath + ".new"), qPrintable(entryPath)), 0);
    QJsonObject answer = signature();
    EXPECT_EQ(answer.value("cached"), true);
    EXPECT_EQ(answer.value("blocks").toArray(), replaced);

    // Rewritten in place with as many bytes.
    const QJsonArray rewritten = entryWithHash(1, 'e');
    // Each hash is 64 digits long, so this entry has as many bytes as the one it overwrites, and
    // it is the same file. Neither the length nor the file's identity shows the change. The mark
    // moves from block 0 to block 1, so old and new answers can be told apart.
    overwrite(entryPath, compact(entryObject(path, content.size(), mtimeMs, fileVersionOf(path), kSmallBlock, rewritten)));
    answer = signature();
    EXPECT_EQ(answer.value("cached"), true);
    EXPECT_EQ(answer.value("blocks").toArray(), rewritten);
    // Asked a second time to check that the answer kept after the rewrite is the new one.
    EXPECT_EQ(signature().value("blocks").toArray(), rewritten);
}

TEST_F(SyncService, FilesWhoseNamesDifferOnlyInCaseNeverShareBlocks)
{
    // Entry names fold case; with the same size and time the two files would otherwise
    // be served each other's blocks.
    const QByteArray lower = patternBytes(1000, 1);
    const QByteArray upper = patternBytes(1000, 2);
    writeFile("/home/photo.jpg", lower);
    writeFile("/home/PHOTO.jpg", upper);
    // One time for both files, so that size and time agree and cannot be what keeps their entries
    // apart.
    const QDateTime when = QDateTime::currentDateTimeUtc().addSecs(-60);
    ASSERT_TRUE(setModified(absolute("/home/photo.jpg"), when));
    ASSERT_TRUE(setModified(absolute("/home/PHOTO.jpg"), when));
    // Equal hashes mean that both files use one entry name. The second signature therefore finds
    // the first file's entry and has to refuse it by what is written inside.
    EXPECT_EQ(pathHash(absolute("/home/photo.jpg")), pathHash(absolute("/home/PHOTO.jpg")));

    sync_.signature(alice_, "/home/photo.jpg", 0);
    const QJsonObject answer = sync_.signature(alice_, "/home/PHOTO.jpg", 0);
    EXPECT_EQ(answer.value("cached"), false);
    EXPECT_EQ(answer.value("blocks").toArray(), lmsdclient::clientBlockList(upper, 65536));
}

TEST_F(SyncService, PathHashFoldsCaseAndIgnoresDotParts)
{
    // Covers case, a single dot, a parent step and a trailing slash at once. The hashes are
    // compared as standard strings so that a failure prints them readably.
    EXPECT_EQ(pathHash("/Data/Dir/File.TXT").toStdString(), pathHash("/data/./dir/x/../file.txt/").toStdString());
    // A path that is already lower case and free of dot parts is hashed as it stands.
    EXPECT_EQ(pathHash("/a/b"), sha256Text("/a/b"));
    // Folding works on the UTF-8 bytes taken as Latin-1: "Ä" is C3 84 and becomes E3 84.
    EXPECT_EQ(pathHash(QString::fromUtf8("/\xC3\x84")), sha256Text("/\xE3\x84"));
    // 0xD7 (the multiplication sign in Latin-1) is left alone.
    EXPECT_EQ(pathHash(QString::fromUtf8("/\xC3\x97")), sha256Text("/\xE3\x97"));
    // These two bytes are one Hebrew letter in UTF-8. Adding 0x20 to D7 as to its neighbours would
    // give F7 and so another hash and another entry name.
    EXPECT_EQ(pathHash(QString::fromUtf8("/\xD7\x90")), sha256Text("/\xD7\x90"));
}

TEST_F(SyncService, InvalidationDropsEveryBlockSizeOfThePathOnly)
{
    writeFile("/home/one.bin", patternBytes(100));
    writeFile("/home/two.bin", patternBytes(100));
    // Two block sizes give the first file two entries; with the one of the second file that makes
    // three.
    for (const qint64 size : {65536, 131072})
        sync_.signature(alice_, "/home/one.bin", size);
    sync_.signature(alice_, "/home/two.bin", 0);
    const QString sig = syncMetaDir() + "/sig";
    EXPECT_EQ(QDir(sig).entryList(QDir::Files).size(), 3);
    invalidateSignatureCache(absolute("/home/one.bin"));
    EXPECT_EQ(QDir(sig).entryList(QDir::Files), QStringList{QFileInfo(signatureCachePath(absolute("/home/two.bin"), 65536)).fileName()});
}

// The server has four full blocks. The client's copy differs in one byte of block 1 and has a
// further block of 1000 bytes, so blocks 1 and 4 are the ones to send.
TEST_F(SyncService, DiffListsTheClientBlocksTheServerLacks)
{
    const QByteArray server = patternBytes(4 * kSmallBlock, 1);
    QByteArray client = server;
    // XOR with a value other than zero changes the byte whatever it was, so the block is sure to
    // differ.
    client[int(kSmallBlock) + 5] = char(client[int(kSmallBlock) + 5] ^ 0x55);
    client.append(patternBytes(1000, 3));
    writeFile("/home/d.bin", server);

    QJsonArray blocks = lmsdclient::clientBlockList(client, kSmallBlock);
    QJsonObject extra = blocks[3].toObject();
    // Block 3 is the same on both sides. The unknown key must not stop it from matching, so it
    // stays out of the missing blocks.
    extra.insert("note", "kept as sent");
    blocks[3] = extra;
    const QJsonObject answer = sync_.diff(alice_, "/home/d.bin", blocks, kSmallBlock);
    EXPECT_EQ(answer.keys(), (QStringList{"logicalBytes", "missingBlocks", "ok", "savedRatio", "transferBytes"}));
    EXPECT_EQ(answer.value("missingBlocks").toArray(), (QJsonArray{blocks[1], blocks[4]}));
    EXPECT_EQ(answer.value("logicalBytes").toDouble(), client.size());
    // The two missing blocks come to 65536 + 1000 = 66536 bytes out of 263144, which gives a saved
    // ratio of about 0.747.
    EXPECT_EQ(answer.value("transferBytes").toDouble(), kSmallBlock + 1000);
    EXPECT_DOUBLE_EQ(answer.value("savedRatio").toDouble(), 1.0 - double(kSmallBlock + 1000) / client.size());
    // A diff also adds its transfer bytes to the running totals.
    EXPECT_EQ(sync_.stats().value("transferBytes").toDouble(), kSmallBlock + 1000);
}

TEST_F(SyncService, DiffEdgeCases)
{
    const QByteArray content = patternBytes(2 * kSmallBlock);
    writeFile("/home/e.bin", content);
    const QJsonArray same = lmsdclient::clientBlockList(content, kSmallBlock);

    const QJsonObject allMatch = sync_.diff(alice_, "/home/e.bin", same, kSmallBlock);
    EXPECT_EQ(allMatch.value("missingBlocks").toArray(), QJsonArray());
    EXPECT_EQ(allMatch.value("transferBytes").toDouble(), 0);
    EXPECT_EQ(allMatch.value("savedRatio").toDouble(), 1.0);

    // Hashes are compared as exact text: the same digits in upper case count as another hash, so
    // the block is reported missing, in the spelling the client sent.
    QJsonArray upperCase = same;
    QJsonObject first = upperCase[0].toObject();
    first.insert("sha256", first.value("sha256").toString().toUpper());
    upperCase[0] = first;
    EXPECT_EQ(sync_.diff(alice_, "/home/e.bin", upperCase, kSmallBlock).value("missingBlocks").toArray(),
              QJsonArray{first});

    // Against a file that does not exist, all the client's blocks are missing and nothing is
    // saved; this is a normal answer, not an error.
    const QJsonObject againstMissing = sync_.diff(alice_, "/home/none.bin", same, kSmallBlock);
    EXPECT_EQ(againstMissing.value("missingBlocks").toArray(), same);
    EXPECT_EQ(againstMissing.value("savedRatio").toDouble(), 0.0);

    // With no blocks there are no logical bytes to divide by, and the ratio is defined as 1.0.
    const QJsonObject empty = sync_.diff(alice_, "/home/e.bin", QJsonArray(), kSmallBlock);
    EXPECT_EQ(empty.value("logicalBytes").toDouble(), 0);
    EXPECT_EQ(empty.value("savedRatio").toDouble(), 1.0);
}

TEST_F(SyncService, BlockWritesLandAtTheirOffsets)
{
    const QString logical = "/home/new/dir/w.bin";
    // Index 3 with offset 10 shows that the offset alone places the data. The missing folders are
    // created, and the gap before the offset reads as zeros.
    QJsonObject answer = sync_.writeBlock(alice_, logical, 3, 10, "hello", false, -1);
    // No version was named in the request, so the answer carries none.
    EXPECT_EQ(answer, (QJsonObject{{"ok", true}, {"written", 5}, {"sha256", sha256Text("hello")}}));
    EXPECT_EQ(readFile(logical), QByteArray(10, '\0') + "hello");

    // Never truncates; finalize sets the length, -1 leaves it alone.
    sync_.writeBlock(alice_, logical, 0, 0, "AB", false, -1);
    EXPECT_EQ(readFile(logical), QByteArray("AB") + QByteArray(8, '\0') + "hello");
    sync_.writeBlock(alice_, logical, 0, 0, "ab", true, -1);
    EXPECT_EQ(readFile(logical).size(), 15);
    // Empty data is allowed, so a final call can set the length without writing: 15 bytes are cut
    // to 4.
    sync_.writeBlock(alice_, logical, 0, 0, "", true, 4);
    EXPECT_EQ(readFile(logical), QByteArray("ab\0\0", 4));
    // The data ends at 6 and the final size is 8, so finalizing can also lengthen the file, with
    // zeros.
    sync_.writeBlock(alice_, logical, 0, 4, "cd", true, 8);
    EXPECT_EQ(readFile(logical), QByteArray("ab\0\0cd\0\0", 8));
    // A final size of 0 is a real length, unlike -1: the file is emptied but stays in place.
    sync_.writeBlock(alice_, logical, 0, 0, "", true, 0);
    EXPECT_TRUE(QFileInfo::exists(absolute(logical)));
    EXPECT_EQ(readFile(logical), QByteArray());

    EXPECT_EQ(sync_.writeBlock(alice_, logical, 0, -1, "x", false, -1),
              (QJsonObject{{"ok", false}, {"error", "seek_failed"}}));
    QDir().mkpath(absolute("/home/adir"));
    EXPECT_EQ(sync_.writeBlock(alice_, "/home/adir", 0, 0, "x", false, -1),
              (QJsonObject{{"ok", false}, {"error", "open_failed"}}));
    // A pipe would take a block of this size and then wait for a reader for ever.
    ASSERT_EQ(::mkfifo(QFile::encodeName(absolute("/home/pipe")).constData(), 0600), 0);
    EXPECT_EQ(sync_.writeBlock(alice_, "/home/pipe", 0, 0, QByteArray(1 << 20, 'p'), false, -1),
              (QJsonObject{{"ok", false}, {"error", "open_failed"}}));
    // Only the data counts, and only as transferred bytes.
    EXPECT_EQ(sync_.stats(), (QJsonObject{{"logicalBytes", 0}, {"transferBytes", 11}, {"savedRatio", 0}}));
}

TEST_F(SyncService, BlockWritesNamingAVersionWriteOnlyIntoThatVersion)
{
    const QJsonObject mismatch{{"ok", false}, {"error", "version_mismatch"}};
    const QString someVersion = QStringLiteral("1-1000-17aa-17aa");
    // Nothing there, or no regular file, is no longer the version named: nothing is made.
    EXPECT_EQ(sync_.writeBlock(alice_, "/home/gone/x.bin", 0, 0, "x", true, 1, someVersion), mismatch);
    // Without a version the same call would create the folders, as the test above shows. Naming
    // one means that the file must already exist.
    EXPECT_FALSE(QFileInfo::exists(absolute("/home/gone")));
    QDir().mkpath(absolute("/home/adir"));
    // The same folder gives open_failed when no version is named, so the version is what decides
    // here.
    EXPECT_EQ(sync_.writeBlock(alice_, "/home/adir", 0, 0, "x", false, -1, someVersion), mismatch);

    const QString logical = "/home/v.bin";
    const QByteArray old = patternBytes(3 * kSmallBlock);
    writeFile(logical, old);
    const QString v0 = sync_.manifest(alice_, logical, kSmallBlock).value("version").toString();
    ASSERT_FALSE(v0.isEmpty());
    // The request would both write and cut the file to 10 bytes. After the refusal the content and
    // the version must be as before, so the check has to come ahead of the first change.
    EXPECT_EQ(sync_.writeBlock(alice_, logical, 1, kSmallBlock, "new", true, 10, someVersion), mismatch);
    EXPECT_EQ(readFile(logical), old);
    EXPECT_EQ(fileVersionOf(absolute(logical)), v0);

    // Each block names the version the one before made; a stale one changes nothing.
    const QJsonObject first = sync_.writeBlock(alice_, logical, 1, kSmallBlock, "one", false, -1, v0);
    EXPECT_EQ(first.keys(), (QStringList{"ok", "sha256", "version", "written"}));
    const QString v1 = first.value("version").toString();
    EXPECT_EQ(v1, fileVersionOf(absolute(logical)));
    EXPECT_NE(v1, v0);
    // This was the right version one write ago. It would cut the file to 5 bytes, and the final
    // comparison of the contents shows that it did not.
    EXPECT_EQ(sync_.writeBlock(alice_, logical, 0, 0, "stale", true, 5, v0), mismatch);
    const QJsonObject last = sync_.writeBlock(alice_, logical, 2, 2 * kSmallBlock, "two", true, 2 * kSmallBlock + 3, v1);
    EXPECT_EQ(last.value("ok"), true);
    EXPECT_EQ(last.value("version").toString(), fileVersionOf(absolute(logical)));
    // The last write ends the file at 2 * 65536 + 3 = 131075 bytes, so of the third block only the
    // three written bytes remain.
    QByteArray expected = old.left(2 * kSmallBlock + 3);
    expected.replace(kSmallBlock, 3, "one");
    expected.replace(2 * kSmallBlock, 3, "two");
    EXPECT_EQ(readFile(logical), expected);
    // A client that goes on from the last answer and one that asks for a new manifest must start
    // from the same version.
    EXPECT_EQ(sync_.manifest(alice_, logical, kSmallBlock).value("version"), last.value("version"));
}

// A block checks the version and writes within the file's turn. A delta that checked the same
// version holds that turn until its result has taken the file's place: the block waits, then
// finds the version the delta made and changes nothing, rather than being answered ok and lost.
TEST_F(SyncService, ABlockWriteWaitsForTheTurnOfADeltaOnItsFile)
{
    const QString logical = "/home/turn.bin";
    writeFile(logical, "0123456789");
    // Read before the turn is taken, so the block names the version that is current when it is
    // sent and only becomes stale while it waits.
    const QString version = fileVersionOf(absolute(logical));
    // Written by the thread and read here only after the thread has been waited for, so it needs
    // no lock. It is declared outside the scope below because the thread finishes after that scope
    // ends.
    QJsonObject answer;
    std::unique_ptr<QThread> block;
    {
        // Stands for a delta being applied: the turn is taken before the thread starts, so the
        // block cannot get in first. Leaving the scope gives the turn back.
        FileWriteTurn delta(absolute(logical));
        block.reset(QThread::create([&] { answer = sync_.writeBlock(alice_, logical, 0, 2, "ab", false, -1, version); }));
        block->start();
        // A wait that runs out is the expected result: the thread is still held up after half a
        // second. The next line checks that it has not touched the file either.
        EXPECT_FALSE(block->wait(500)) << "the block was written within another writer's turn";
        EXPECT_EQ(readFile(logical), "0123456789");
        // The delta's result takes the file's place, as it does within its turn.
        writeFile("/home/turn.bin.result", "delta's result");
        // The rename happens with the turn still held. The waiting block therefore finds another
        // file under the name once it gets its turn, and the version it named no longer fits.
        ASSERT_EQ(std::rename(QFile::encodeName(absolute("/home/turn.bin.result")).constData(),
                              QFile::encodeName(absolute(logical)).constData()),
                  0);
    }
    ASSERT_TRUE(block->wait(60000));
    EXPECT_EQ(answer, (QJsonObject{{"ok", false}, {"error", "version_mismatch"}}));
    EXPECT_EQ(readFile(logical), "delta's result");
}

TEST_F(SyncService, StatsAddOnlyPositiveTotalsAndNeverLoseOne)
{
    sync_.addTotals(1000, 250);
    // Neither a negative nor a zero amount may move the totals, so the ratio stays 1 - 250 / 1000
    // = 0.75.
    sync_.addTotals(-5, 0);
    EXPECT_EQ(sync_.stats(), (QJsonObject{{"logicalBytes", 1000}, {"transferBytes", 250}, {"savedRatio", 0.75}}));

    std::vector<QThread*> threads;
    // The eight threads add 8 * 10000 * 3 = 240000 logical and 80000 transferred bytes on top of
    // the first call. An addition that was not atomic would be likely to lose some of them.
    for (int t = 0; t < 8; ++t) {
        threads.push_back(QThread::create([this] {
            for (int i = 0; i < 10000; ++i)
                sync_.addTotals(3, 1);
        }));
        threads.back()->start();
    }
    for (QThread* thread : threads) {
        ASSERT_TRUE(thread->wait(30000));
        delete thread;
    }
    EXPECT_EQ(sync_.stats().value("logicalBytes").toDouble(), 1000 + 8 * 10000 * 3);
    EXPECT_EQ(sync_.stats().value("transferBytes").toDouble(), 250 + 8 * 10000);
}

TEST_F(SyncService, ConcurrentSignaturesOfOneFileAgree)
{
    // Two MiB make 32 blocks, which gives the signatures time to overlap while the cache is still
    // cold.
    const QByteArray content = patternBytes(2 << 20, 6);
    writeFile("/home/busy.bin", content);
    const QJsonArray expected = lmsdclient::clientBlockList(content, kSmallBlock);
    // Sized before the threads start and not resized afterwards: each thread writes to its own
    // element, so no lock is needed.
    std::vector<QJsonArray> results(6);
    std::vector<QThread*> threads;
    for (size_t t = 0; t < results.size(); ++t) {
        // The index is captured by value because the loop goes on changing it while the thread
        // runs.
        threads.push_back(QThread::create(
            [this, &results, t] { results[t] = sync_.signature(alice_, "/home/busy.bin", 0).value("blocks").toArray(); }));
        threads.back()->start();
    }
    for (QThread* thread : threads) {
        ASSERT_TRUE(thread->wait(30000));
        delete thread;
    }
    for (const QJsonArray& blocks : results)
        EXPECT_EQ(blocks, expected);
    // Every writer replaced the entry whole: it reads, and no writer's file was left behind.
    const QJsonObject warm = sync_.signature(alice_, "/home/busy.bin", 0);
    EXPECT_TRUE(warm.value("cached").toBool());
    EXPECT_EQ(warm.value("blocks").toArray(), expected);
    // All six asked for the same file and block size, so one entry name serves them all; a second
    // file in the folder would be a leftover of a writer.
    EXPECT_EQ(QDir(syncMetaDir() + "/sig").entryList(QDir::Files).size(), 1);
}

// Signatures of a file large enough that its answer is written and deflated on several
// threads, asked from several threads while the cache is cleared under them: every answer is
// whole and its gzip unpacks to it (the deflate once freed the answer's pieces twice).
TEST_F(SyncService, SignaturesOfALargeFileRacingTheCacheClearingStayWhole)
{
    // Pieces of 512, 512 and 40 blocks, 1064 in all, which makes the file about 66 MiB. The short
    // last piece also tests that the pieces are joined where one is not full.
    const int blocks = 512 * 2 + 40; // three pieces of the answer
    writeFile("/home/large.bin", patternBytes(blocks * kSmallBlock, 11));
    const QString absPath = absolute("/home/large.bin");
    // The threads only count mismatches and the test reports the sum at the end, which keeps the
    // output short if many answers are wrong.
    std::atomic<int> failures{0};
    std::vector<QThread*> threads;
    for (int t = 0; t < 4; ++t) {
        threads.push_back(QThread::create([this, &failures] {
            for (int round = 0; round < 6; ++round) {
                const BlockListReply reply = sync_.signatureReply(alice_, "/home/large.bin", kSmallBlock);
                const QJsonObject answer = QJsonDocument::fromJson(reply.json).object();
                // The count shows that no piece is missing from the JSON, and unpacking compares
                // the compressed form with that same JSON byte for byte, so the two halves of one
                // reply must agree.
                if (answer.value("blocks").toArray().size() != blocks || gunzipWhole(reply.gzip) != reply.json)
                    ++failures;
            }
        }));
    }
    // Clearing twelve times while 24 answers are requested mixes hits, misses and entries that
    // vanish in between. The yield gives the signing threads a chance to run between two
    // clearings.
    threads.push_back(QThread::create([&absPath] {
        for (int round = 0; round < 12; ++round) {
            invalidateSignatureCache(absPath);
            QThread::yieldCurrentThread();
        }
    }));
    // Started only once all are created, so that they overlap as much as possible.
    for (QThread* thread : threads)
        thread->start();
    for (QThread* thread : threads) {
        // Ten minutes is a generous limit because the whole file may have to be signed many times
        // when the cache keeps being cleared.
        ASSERT_TRUE(thread->wait(600000));
        delete thread;
    }
    EXPECT_EQ(failures.load(), 0);
}

} // namespace
