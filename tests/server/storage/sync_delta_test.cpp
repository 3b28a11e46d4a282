// Deltas built by the test client the way a phone builds them: fetch the signature,
// roll over the new file, send copies and literals, let the service rebuild the file.
#include "server/storage/file_write_turn.h"
#include "support/lmsd_client.h"
#include "sync_fixture.h"

#include <QBuffer>
#include <QThread>

#include <atomic>
#include <cstdio>

#include <functional>
#include <memory>
#include <vector>

namespace {

struct Edit {
    const char* name;
    int oldSize;
    std::function<QByteArray(const QByteArray&)> change;
    qint64 requestedBlockSize;
};

class SyncDeltaTest : public SyncFixture {
protected:
    // The phone's round: signature, delta, upload into the temporary folder, apply.
    QJsonObject syncFile(const QString& logical, const QByteArray& newContent, qint64 requestedBlockSize,
                         lmsdclient::DeltaStats* stats)
    {
        const QJsonObject signature = sync_.signature(alice_, logical, requestedBlockSize);
        EXPECT_EQ(signature.value("ok"), true);
        const QString deltaPath = DiffSyncService::tempDeltaDir() + QStringLiteral("/%1.delta").arg(++deltas_);
        QFile delta(deltaPath);
        EXPECT_TRUE(delta.open(QIODevice::WriteOnly));
        *stats = lmsdclient::buildDelta(newContent, signature.value("blocks").toArray(), &delta);
        delta.close();
        const QJsonObject answer = sync_.applyDelta(alice_, logical, deltaPath);
        EXPECT_TRUE(QFileInfo::exists(deltaPath)); // its owner removes it
        QFile::remove(deltaPath);
        return answer;
    }

    int deltas_ = 0;
};

QByteArray flipBytesAt(QByteArray bytes, std::initializer_list<int> offsets)
{
    for (const int offset : offsets)
        bytes[offset] = char(bytes[offset] ^ 0x5a);
    return bytes;
}

TEST_F(SyncDeltaTest, ClientDeltasRebuildTheFileAndSendOnlyWhatChanged)
{
    const int block = 65536;
    const Edit edits[] = {
        {"scattered block edits", 40 * block,
         [](const QByteArray& old) { return flipBytesAt(old, {5, 7 * 65536 + 100, 39 * 65536 + 65535}); }, 0},
        {"bytes inserted at the front shift every block", 10 * block + 77,
         [](const QByteArray& old) { return QByteArray("inserted!") + old; }, 0},
        {"bytes removed in the middle", 10 * block,
         [](const QByteArray& old) { return old.left(3 * 65536 + 10) + old.mid(3 * 65536 + 2000); }, 0},
        {"truncated", 10 * block, [](const QByteArray& old) { return old.left(4 * 65536 + 3); }, 0},
        {"grown", 3 * block + 5, [](const QByteArray& old) { return old + patternBytes(200000, 4); }, 0},
        {"blocks reordered", 6 * block,
         [](const QByteArray& old) { return old.mid(3 * 65536) + old.left(3 * 65536); }, 0},
        {"emptied", 2 * block, [](const QByteArray&) { return QByteArray(); }, 0},
        {"from an empty file", 0, [](const QByteArray&) { return patternBytes(100000, 5); }, 0},
        {"unchanged, larger blocks", 8 * block + 1, [](const QByteArray& old) { return old; }, 3 * block},
        {"smaller than one block", 1000, [](const QByteArray& old) { return flipBytesAt(old, {999}); }, 0},
        {"every block changed", 3 * block + 5,
         [](const QByteArray& old) { return flipBytesAt(old, {0, 65536, 2 * 65536 + 1, 3 * 65536 + 4}); }, 0},
        {"first and last block changed", 12 * block,
         [](const QByteArray& old) { return flipBytesAt(old, {0, 12 * 65536 - 1}); }, 0},
        {"the short last block changed", 5 * block + 300,
         [](const QByteArray& old) { return flipBytesAt(old, {5 * 65536 + 299}); }, 0},
        {"empty and unchanged", 0, [](const QByteArray& old) { return old; }, 0},
        // Unchanged runs long enough to be copied in pieces by several threads, with edits on the
        // blocks at the pieces' edges.
        {"unchanged, many MiB", 17 * 1048576 + 12345, [](const QByteArray& old) { return old; }, 0},
        {"edits at copy piece edges", 17 * 1048576 + 12345,
         [](const QByteArray& old) { return flipBytesAt(old, {8 * 1048576 - 1, 8 * 1048576, 16 * 1048576 + 70000}); },
         0},
        {"many MiB grown at the front and cut at the end", 17 * 1048576 + 12345,
         [](const QByteArray& old) { return patternBytes(3 * 65536 + 11, 6) + old.left(old.size() - 5 * 65536 - 12345); },
         0},
    };
    for (const Edit& edit : edits) {
        SCOPED_TRACE(edit.name);
        const QString logical = QStringLiteral("/home/sync/%1.bin").arg(QString::fromLatin1(edit.name).replace(' ', '_'));
        const QByteArray old = patternBytes(edit.oldSize, edit.oldSize);
        writeFile(logical, old);
        const QByteArray fresh = edit.change(old);

        lmsdclient::DeltaStats stats;
        const QJsonObject answer = syncFile(logical, fresh, edit.requestedBlockSize, &stats);
        ASSERT_EQ(answer.value("ok"), true) << answer.value("error").toString().toStdString();
        EXPECT_EQ(readFile(logical), fresh);
        EXPECT_EQ(answer.keys(), (QStringList{"logicalBytes", "ok", "savedRatio", "size", "transferBytes"}));
        EXPECT_EQ(answer.value("size").toDouble(), fresh.size());
        EXPECT_EQ(answer.value("logicalBytes").toDouble(), fresh.size());
        EXPECT_EQ(answer.value("transferBytes").toDouble(), stats.deltaBytes);
        // A changed byte costs at most the block around it (plus the shifted remainder
        // of an insertion or deletion, which the rolling match absorbs).
        EXPECT_EQ(stats.copiedBytes + stats.literalBytes, fresh.size());
        EXPECT_LE(stats.literalBytes, qMax<qint64>(fresh.size() - old.size(), 0) + 3 * 65536 + 1000);
        // The next signature describes the new content, computed afresh.
        const QJsonObject after = sync_.signature(alice_, logical, edit.requestedBlockSize);
        EXPECT_EQ(after.value("cached"), false);
        EXPECT_EQ(after.value("blocks").toArray(),
                  lmsdclient::clientBlockList(fresh, after.value("blockSize").toInt()));
    }
}

TEST_F(SyncDeltaTest, ScatteredEditsSendLittleMoreThanTheChangedBlocks)
{
    const int block = 65536;
    const QByteArray old = patternBytes(64 * block, 11);
    writeFile("/home/big.bin", old);
    const QByteArray fresh = flipBytesAt(old, {3 * block + 1, 20 * block + 9, 41 * block + 40000, 63 * block});
    lmsdclient::DeltaStats stats;
    const QJsonObject answer = syncFile("/home/big.bin", fresh, 0, &stats);
    ASSERT_EQ(answer.value("ok"), true);
    EXPECT_EQ(stats.literalBytes, 4 * block);
    EXPECT_LT(stats.deltaBytes, 4 * block + 200);
    EXPECT_GT(answer.value("savedRatio").toDouble(), 0.93);
    EXPECT_EQ(sync_.stats().value("transferBytes").toDouble(), stats.deltaBytes);
    EXPECT_EQ(sync_.stats().value("logicalBytes").toDouble(), fresh.size());
}

// A phone may hash its file before the signature arrives, for the block size it expects: the
// delta is the same byte for byte, and digests made for another block size are not used.
TEST_F(SyncDeltaTest, DigestsHashedBeforeTheSignatureGiveTheSameDelta)
{
    const int block = 65536;
    const QByteArray old = patternBytes(40 * block + 100, 12);
    writeFile("/home/early.bin", old);
    const QByteArray fresh = flipBytesAt(old, {5, 17 * block + 3, 40 * block + 50});
    const QString clientPath = root_ + QStringLiteral("/client.bin");
    QFile client(clientPath);
    ASSERT_TRUE(client.open(QIODevice::WriteOnly));
    client.write(fresh);
    client.close();
    const QJsonArray blocks = sync_.signature(alice_, "/home/early.bin", 0).value("blocks").toArray();
    auto deltaWith = [&](lmsdclient::GridDigests* grid) {
        QByteArray delta;
        QBuffer out(&delta);
        out.open(QIODevice::WriteOnly);
        EXPECT_TRUE(lmsdclient::buildDeltaFromFile(clientPath, blocks, &out, nullptr, grid));
        return delta;
    };
    const QByteArray plain = deltaWith(nullptr);
    EXPECT_EQ(lmsdclient::likelySignatureBlockSize(fresh.size()), block);
    lmsdclient::GridDigests expected = lmsdclient::gridDigestsOfFile(clientPath, block);
    EXPECT_EQ(expected.digests.size(), size_t(40));
    EXPECT_TRUE(deltaWith(&expected) == plain);
    lmsdclient::GridDigests otherSize = lmsdclient::gridDigestsOfFile(clientPath, 2 * block);
    EXPECT_TRUE(deltaWith(&otherSize) == plain);
    lmsdclient::GridDigests wrongBytes = lmsdclient::gridDigestsOfFile(clientPath, block);
    wrongBytes.digests.pop_back(); // of a shorter file
    EXPECT_TRUE(deltaWith(&wrongBytes) == plain);
    EXPECT_EQ(lmsdclient::likelySignatureBlockSize(qint64(50001) * block), 2 * block);
}

TEST_F(SyncDeltaTest, BadDeltasAnswerTheirCodeAndLeaveTheFile)
{
    const QByteArray old = patternBytes(5000);
    writeFile("/home/keep.bin", old);
    const QString deltaPath = DiffSyncService::tempDeltaDir() + QStringLiteral("/bad.delta");
    auto send = [&](const std::function<void(lmsdclient::LmsdWriter&)>& build) {
        QFile delta(deltaPath);
        EXPECT_TRUE(delta.open(QIODevice::WriteOnly | QIODevice::Truncate));
        lmsdclient::LmsdWriter writer(&delta);
        build(writer);
        delta.close();
        return sync_.applyDelta(alice_, "/home/keep.bin", deltaPath).value("error").toString();
    };
    EXPECT_EQ(send([](auto& w) { w.raw("LMSX"); }), "bad_delta_magic");
    EXPECT_EQ(send([](auto& w) { w.header(10, 3); }), "unsupported_delta");
    EXPECT_EQ(send([](auto& w) { w.header(10); w.literal("abc"); }), "truncated_delta");
    EXPECT_EQ(send([](auto& w) { w.header(10); w.copy(4999, 2); }), "copy_out_of_range");
    EXPECT_EQ(send([](auto& w) { w.header(10); w.copy(0, 11); }), "delta_overflow");
    EXPECT_EQ(send([](auto& w) { w.header(10); w.op(3); }), "bad_delta_op");
    EXPECT_EQ(readFile("/home/keep.bin"), old);
    EXPECT_EQ(QDir(absolute("/home")).entryList(QDir::Files), QStringList{"keep.bin"});
    EXPECT_EQ(sync_.stats().value("transferBytes").toDouble(), 0);

    EXPECT_EQ(sync_.applyDelta(alice_, "/home/keep.bin", root_ + "/missing.delta"),
              (QJsonObject{{"ok", false}, {"error", "delta_open_failed"}}));
}

// A laptop builds its delta on the signature of v0; the phone's v1 lands before the delta is
// applied. Named with its base's version, the delta is refused and v1 stays whole; built again
// on v1's signature it applies.
TEST_F(SyncDeltaTest, ADeltaNamingAnotherVersionChangesNothing)
{
    const int block = 65536;
    const QByteArray v0 = patternBytes(8 * block, 31);
    writeFile("/home/shared.doc", v0);
    const QJsonObject laptopSignature = sync_.signature(alice_, "/home/shared.doc", 0);
    const QString v0Version = laptopSignature.value("version").toString();
    ASSERT_FALSE(v0Version.isEmpty());
    EXPECT_EQ(sync_.signature(alice_, "/home/shared.doc", 0).value("version").toString(), v0Version)
        << "a file left alone keeps its version";

    const QByteArray laptop = v0.left(3 * block) + QByteArray(block, 'L') + v0.mid(4 * block);
    const QString deltaPath = DiffSyncService::tempDeltaDir() + QStringLiteral("/laptop.delta");
    auto writeDelta = [&](const QJsonArray& blocks) {
        QFile delta(deltaPath);
        EXPECT_TRUE(delta.open(QIODevice::WriteOnly | QIODevice::Truncate));
        lmsdclient::buildDelta(laptop, blocks, &delta);
    };
    writeDelta(laptopSignature.value("blocks").toArray());

    const struct {
        const char* what;
        QByteArray v1;
    } phones[] = {
        {"another content of the same size", patternBytes(8 * block, 32)},
        {"the same bytes written anew", v0},
    };
    // The phone's version lands as uploads and WebDAV PUTs land: written beside, then renamed.
    auto land = [&](const QByteArray& bytes) {
        writeFile("/home/.landing", bytes);
        ASSERT_EQ(::rename(QFile::encodeName(absolute("/home/.landing")).constData(),
                           QFile::encodeName(absolute("/home/shared.doc")).constData()),
                  0);
    };
    for (const auto& phone : phones) {
        SCOPED_TRACE(phone.what);
        land(phone.v1);
        EXPECT_EQ(sync_.applyDelta(alice_, "/home/shared.doc", deltaPath, v0Version),
                  (QJsonObject{{"ok", false}, {"error", "version_mismatch"}}));
        EXPECT_EQ(readFile("/home/shared.doc"), phone.v1);
        EXPECT_EQ(QDir(absolute("/home")).entryList(QDir::Files | QDir::Hidden), QStringList{"shared.doc"});
    }
    QFile::remove(absolute("/home/shared.doc"));
    EXPECT_EQ(sync_.applyDelta(alice_, "/home/shared.doc", deltaPath, v0Version).value("error"), "version_mismatch")
        << "a file gone is no longer the version named";
    EXPECT_FALSE(QFileInfo::exists(absolute("/home/shared.doc")));

    land(phones[0].v1);
    const QJsonObject current = sync_.signature(alice_, "/home/shared.doc", 0);
    EXPECT_NE(current.value("version").toString(), v0Version);
    writeDelta(current.value("blocks").toArray());
    EXPECT_EQ(sync_.applyDelta(alice_, "/home/shared.doc", deltaPath, current.value("version").toString()).value("ok"), true);
    EXPECT_EQ(readFile("/home/shared.doc"), laptop);
    QFile::remove(deltaPath);
}

// Two phones fetched the same signature and send their deltas at the same moment, both naming
// that version: checking the version and replacing the file is one step, so one applies and the
// other finds the version the first one made. The file is always the applied phone's.
TEST_F(SyncDeltaTest, TwoDeltasOnOneVersionAtOnceApplyOneAndRefuseTheOther)
{
    const int mib = 1 << 20;
    const QByteArray old = patternBytes(mib, 41);
    const std::vector<QByteArray> phones = {old.left(mib / 2) + QByteArray(mib / 2, 'A'),
                                            old.left(mib / 2) + QByteArray(mib / 2 - 4096, 'B')};
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        writeFile("/home/race.bin", old);
        const QJsonObject signature = sync_.signature(alice_, "/home/race.bin", 0);
        const QString version = signature.value("version").toString();
        std::vector<QString> deltaPaths;
        for (size_t i = 0; i < phones.size(); ++i) {
            deltaPaths.push_back(DiffSyncService::tempDeltaDir() + QStringLiteral("/race%1.delta").arg(i));
            QFile delta(deltaPaths.back());
            ASSERT_TRUE(delta.open(QIODevice::WriteOnly | QIODevice::Truncate));
            lmsdclient::buildDelta(phones[i], signature.value("blocks").toArray(), &delta);
        }
        std::vector<QJsonObject> answers(phones.size());
        std::atomic<int> ready{0};
        std::vector<QThread*> threads;
        for (size_t i = 0; i < phones.size(); ++i) {
            threads.push_back(QThread::create([&, i] {
                ++ready;
                while (ready.load() < int(phones.size())) {
                }
                answers[i] = sync_.applyDelta(alice_, "/home/race.bin", deltaPaths[i], version);
            }));
            threads.back()->start();
        }
        for (QThread* thread : threads) {
            ASSERT_TRUE(thread->wait(60000));
            delete thread;
        }
        std::vector<size_t> applied;
        for (size_t i = 0; i < answers.size(); ++i) {
            if (answers[i].value("ok") == true)
                applied.push_back(i);
            else
                EXPECT_EQ(answers[i].value("error"), "version_mismatch");
        }
        EXPECT_EQ(applied.size(), size_t(1)) << "exactly one of the two deltas applies";
        if (applied.size() == 1) {
            EXPECT_EQ(readFile("/home/race.bin"), phones[applied.front()]);
        }
        EXPECT_EQ(QDir(absolute("/home")).entryList(QDir::Files | QDir::Hidden), QStringList{"race.bin"});
    }
}

// A sync write checks the file's version and puts its result in place within the file's turn.
// An upload taken whole that replaces the file waits for that turn, so it lands before the check
// or after the result, never between them where the sync write would rename over it.
TEST_F(SyncDeltaTest, AnUploadReplacingTheFileWaitsForTheTurnOfASyncWrite)
{
    const QString logical = QStringLiteral("/home/turn.bin");
    writeFile(logical, "synced");
    std::atomic<bool> uploaded{false};
    std::unique_ptr<QThread> upload;
    {
        // Held as a delta holds it between its check and its rename.
        FileWriteTurn syncWrite(absolute(logical));
        upload.reset(QThread::create([&] { uploaded = files_.writeFile(alice_, logical, "uploaded"); }));
        upload->start();
        EXPECT_FALSE(upload->wait(500)) << "the upload replaced the file within another writer's turn";
        EXPECT_EQ(readFile(logical), "synced");
    }
    ASSERT_TRUE(upload->wait(60000));
    EXPECT_TRUE(uploaded.load());
    EXPECT_EQ(readFile(logical), "uploaded");
    EXPECT_EQ(QDir(absolute("/home")).entryList(QDir::Files | QDir::Hidden), QStringList{"turn.bin"});
}

TEST_F(SyncDeltaTest, ConcurrentDeltasToOneFileEachLeaveAWholeResult)
{
    // Two phones replace the first MiB differently and keep the rest. Both deltas are valid
    // against the old file and against each other's result, so whichever order the two
    // applications take, the file must end up as exactly one phone's version, never a mix.
    // The second phone also added a tail: each answer's size is that of its own result.
    const int mib = 1 << 20;
    const QByteArray old = patternBytes(4 * mib, 21);
    const std::vector<QByteArray> heads = {QByteArray(mib, 'A'), QByteArray(mib, 'B')};
    const QByteArray tail(65536, 'C');
    const std::vector<qint64> sizes = {old.size(), old.size() + tail.size()};
    std::vector<QString> deltaPaths;
    for (size_t i = 0; i < heads.size(); ++i) {
        deltaPaths.push_back(DiffSyncService::tempDeltaDir() + QStringLiteral("/c%1.delta").arg(i));
        QFile delta(deltaPaths.back());
        ASSERT_TRUE(delta.open(QIODevice::WriteOnly));
        lmsdclient::LmsdWriter writer(&delta);
        writer.header(sizes[i]);
        writer.literal(heads[i]);
        for (qint64 offset = mib; offset < old.size(); offset += 65536)
            writer.copy(offset, 65536);
        if (i == 1)
            writer.literal(tail);
    }
    for (int round = 0; round < 6; ++round) {
        writeFile("/home/shared.bin", old);
        std::vector<QJsonObject> answers(heads.size());
        std::vector<QThread*> threads;
        for (size_t i = 0; i < heads.size(); ++i) {
            threads.push_back(QThread::create(
                [&, i] { answers[i] = sync_.applyDelta(alice_, "/home/shared.bin", deltaPaths[i]); }));
            threads.back()->start();
        }
        for (QThread* thread : threads) {
            ASSERT_TRUE(thread->wait(60000));
            delete thread;
        }
        for (size_t i = 0; i < answers.size(); ++i) {
            EXPECT_EQ(answers[i].value("ok"), true) << answers[i].value("error").toString().toStdString();
            EXPECT_EQ(answers[i].value("size").toDouble(), double(sizes[i])) << "round " << round;
        }
        const QByteArray result = readFile("/home/shared.bin");
        EXPECT_TRUE(result == heads[0] + old.mid(mib) || result == heads[1] + old.mid(mib) + tail)
            << "round " << round;
        EXPECT_EQ(QDir(absolute("/home")).entryList(QDir::Files), QStringList{"shared.bin"});
    }
}

} // namespace
