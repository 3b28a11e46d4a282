// Block-delta sync against the real kova-service over HTTP, with the phone's side played by
// the test client: signatures, LMSD deltas streamed to the server, block lists and single
// block writes, damaged deltas, and two deltas racing for one file.
#include "stream_e2e_support.h"

#include "support/lmsd_client.h"

#include <QBuffer>
#include <QProcess>
#include <QTemporaryDir>
#include <QStorageInfo>

#include <functional>
#include <utility>
#include <vector>

using namespace streamtest;

namespace {

// Runs the block sync routes of a live service from the client's side. A test writes a base file
// straight into the storage folder, asks the service for its signature or manifest, builds a delta
// or single blocks against that answer and posts them. It then compares the reply, the file on
// disk and the two folders where temporary files could stay. The service and its token are shared
// by the whole suite, so a test keeps to a folder of its own. The size is deliberately no multiple
// of 1 MiB: 6291777 bytes end in a block of 321 bytes.
constexpr qint64 kFileBytes = 6 * 1048576 + 321;

// Adds the phone's three steps to the suite fixture: fetch a signature, build a delta from it,
// post the delta. The helpers are static because they need only the static service and token. One
// service lives through all tests here, so whatever a test leaves in the delta folder would make a
// later one fail.
class SyncEndpointsE2ETest : public AdminServiceSuite {
protected:
    // Asking has an effect: the first call after a change computes the signature and answers
    // `cached` false, a repeated call answers true. Tests that look at `cached` therefore depend
    // on the exact number of calls made before. A status other than 200 is recorded but does not
    // stop the caller, which then works with whatever JSON came back.
    static QJsonObject signatureOf(const QString& logicalPath)
    {
        const servicetest::Reply reply = service_->get(QStringLiteral("/api/sync/signature"), token_,
                                                       QStringLiteral("path=") + logicalPath);
        EXPECT_EQ(reply.status, 200);
        return reply.json();
    }

    // The delta a phone would send to turn the server's current file into `content`.
    static QByteArray deltaFor(const QString& logicalPath, const QByteArray& content)
    {
        // The signature is fetched here and not passed in, so the delta fits only the content the
        // server has at this moment. Tests that need a delta against an older version keep the old
        // signature themselves and call `buildDelta` directly.
        const QJsonArray blocks = signatureOf(logicalPath).value(QStringLiteral("blocks")).toArray();
        QByteArray delta;
        // QBuffer writes straight through to the byte array, so `delta` is complete as soon as
        // `buildDelta` returns, without closing the buffer first.
        QBuffer out(&delta);
        out.open(QIODevice::WriteOnly);
        lmsdclient::buildDelta(content, blocks, &out);
        return delta;
    }

    // The default token is evaluated at each call, not once, so calls made after a restart and a
    // new login use the new token. No version is named here; tests that name one splice it into
    // the request head themselves.
    static httptest::Reply sendDelta(const QString& logicalPath, const QByteArray& delta, const QString& token = token_)
    {
        return streamPost(service_->port(), QStringLiteral("/api/sync/delta"), logicalPath, token, delta);
    }

    // Nothing but `keep` in the folder, and nothing in the delta folder.
    static void expectNoLeftovers(const QString& folder, const QStringList& keep)
    {
        // Hidden and system files are listed too, so a temporary file with a leading dot counts as
        // a leftover. Subfolders are not looked at, and a folder that does not exist passes as
        // empty.
        EXPECT_EQ(strayFiles(folder, keep), QStringList());
        EXPECT_EQ(filesIn(deltaTempDirOf(*service_)), QStringList());
    }
};

// The client's new version: a few bytes changed at scattered places, a stretch inserted in the
// middle and the tail cut a little.
QByteArray editedVersion(const QByteArray& base)
{
    // With a base of kFileBytes, bytes 10, 2097259 and 6221777 are flipped, 1000 bytes go in at
    // 3145888 and 300 fall off the end, giving 6291777 + 1000 - 300 = 6292477 bytes. XOR with a
    // nonzero value guarantees that each byte really changes. The positions come from kFileBytes,
    // not from the size of `base`, so a longer base is edited only in its first 6 MiB and at its
    // end, and a shorter one must not be passed.
    QByteArray edited = base;
    for (const qint64 at : {qint64(10), kFileBytes / 3, kFileBytes - 70000})
        edited[int(at)] = char(edited[int(at)] ^ 0x5A);
    // Everything behind this point moves by 1000 bytes, so its blocks no longer start at multiples
    // of the block size. This is what makes a delta builder search for old blocks at any offset.
    edited.insert(int(kFileBytes / 2), pattern(99, 0, 1000));
    edited.chop(300);
    return edited;
}

// The whole round trip of a delta without a named version: sign, build, send, fetch back. It also
// holds the signature cache to its rule that a changed file is signed anew once and then served
// from the cache.
TEST_F(SyncEndpointsE2ETest, DeltaFromTheClientBringsTheFileUpToDate)
{
    const QString folder = home() + QStringLiteral("/delta");
    const QByteArray base = pattern(1, 0, kFileBytes);
    ASSERT_TRUE(writeFileBytes(folder + QStringLiteral("/video.bin"), base));
    const QByteArray edited = editedVersion(base);
    const QByteArray delta = deltaFor(QStringLiteral("/home/delta/video.bin"), edited);
    // The bound is 629177 bytes. A builder that compared blocks only at their old offsets would
    // have to send everything behind the insertion as literals, about 3 MiB, and would fail here
    // although the rebuilt file would still be right.
    EXPECT_LT(delta.size(), kFileBytes / 10);

    const httptest::Reply reply = sendDelta(QStringLiteral("/home/delta/video.bin"), delta);
    EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
    const QJsonObject answer = jsonOf(reply);
    EXPECT_EQ(answer.value(QStringLiteral("ok")), true);
    EXPECT_EQ(answer.value(QStringLiteral("size")).toDouble(), double(edited.size()));
    // The service reports the size of the delta body it received, not the size of the rebuilt
    // file, so a client can show what the sync really cost.
    EXPECT_EQ(answer.value(QStringLiteral("transferBytes")).toDouble(), double(delta.size()));

    const httptest::Reply fetched = rawGet(service_->port(), token_, QStringLiteral("/home/delta/video.bin"));
    EXPECT_EQ(fetched.status, 200);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both operands on failure, here
    // several MiB of binary data.
    EXPECT_TRUE(fetched.body == edited);
    expectNoLeftovers(folder, {QStringLiteral("video.bin")});

    // The file changed, so its signature is computed afresh.
    EXPECT_EQ(signatureOf(QStringLiteral("/home/delta/video.bin")).value(QStringLiteral("cached")), false);
    EXPECT_EQ(signatureOf(QStringLiteral("/home/delta/video.bin")).value(QStringLiteral("cached")), true);
}

// The laptop fetched v0's signature, the phone then uploaded v1: the laptop's delta names the
// version it was built on and is refused, by query item or header, leaving v1 whole. Built
// on v1's signature it applies.
TEST_F(SyncEndpointsE2ETest, ADeltaBuiltOnAnOlderVersionIsRefused)
{
    const QString logical = QStringLiteral("/home/stale/notes.bin");
    const QString folder = home() + QStringLiteral("/stale");
    const QByteArray v0 = pattern(3, 0, kFileBytes);
    ASSERT_TRUE(writeFileBytes(folder + QStringLiteral("/notes.bin"), v0));
    // Taken before the upload below and kept. Blocks and version come from this one answer, so the
    // delta built from it describes v0 even after the server holds v1.
    const QJsonObject laptopSignature = signatureOf(logical);
    const QString v0Version = laptopSignature.value(QStringLiteral("version")).toString();
    ASSERT_FALSE(v0Version.isEmpty()) << "the signature names the version it describes";
    QByteArray laptop = v0;
    // The second MiB, bytes 1048576 to 2097151, is replaced by as many new bytes. The length stays
    // equal, so a wrongly applied delta could not be noticed by the file's size.
    laptop.replace(1048576, 1048576, pattern(4, 0, 1048576));
    QByteArray staleDelta;
    QBuffer out(&staleDelta);
    out.open(QIODevice::WriteOnly);
    lmsdclient::buildDelta(laptop, laptopSignature.value(QStringLiteral("blocks")).toArray(), &out);

    // v1 shares no content with v0. Copy operations made for v0 would still be in range in v1, as
    // both have the same length, and would quietly bring in the wrong bytes; only the version
    // tells the server so.
    const QByteArray v1 = pattern(5, 0, kFileBytes);
    const httptest::Reply uploaded = streamPost(service_->port(), QStringLiteral("/api/files/upload"), logical, token_, v1);
    ASSERT_EQ(uploaded.status, 200) << uploaded.body.toStdString();

    // Places the version in a finished head. The request line's end occurs once in it, so the one
    // replacement can append a query item before it and a header line after it. The query must
    // begin with `&` because `requestHead` has already written `?path=`. The body is added
    // afterwards, so its bytes are never searched.
    auto sendNaming = [&](const QByteArray& delta, const QByteArray& query, const QByteArray& header) {
        httptest::Client client;
        EXPECT_TRUE(client.connectTo(service_->port()));
        QByteArray head = requestHead("POST", QStringLiteral("/api/sync/delta"), logical, token_, delta.size());
        head.replace(" HTTP/1.1\r\n", query + " HTTP/1.1\r\n" + header);
        client.send(head + delta);
        return readReply(client);
    };
    const QByteArray byQuery = "&version=" + QUrl::toPercentEncoding(v0Version);
    const QByteArray byHeader = "X-Sync-Version: " + v0Version.toUtf8() + "\r\n";
    // Each pass names the version in one place and leaves the other empty, so both ways of naming
    // are proven on their own. The delta can be sent twice because the first refusal must not have
    // changed anything.
    for (const auto& [query, header] : {std::make_pair(byQuery, QByteArray()), std::make_pair(QByteArray(), byHeader)}) {
        const httptest::Reply refused = sendNaming(staleDelta, query, header);
        EXPECT_EQ(refused.status, 409) << refused.body.toStdString();
        EXPECT_EQ(jsonOf(refused), (QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), QStringLiteral("version_mismatch")}}));
        EXPECT_TRUE(rawGet(service_->port(), token_, logical).body == v1) << "the phone's version stays whole";
        expectNoLeftovers(folder, {QStringLiteral("notes.bin")});
    }

    // A new signature is needed for the blocks as well as for the version: naming v1 with a delta
    // built on v0's blocks would pass the version check and give a mixed file.
    const QJsonObject current = signatureOf(logical);
    const QString v1Version = current.value(QStringLiteral("version")).toString();
    EXPECT_NE(v1Version, v0Version);
    QByteArray freshDelta;
    QBuffer fresh(&freshDelta);
    fresh.open(QIODevice::WriteOnly);
    laptop = v1;
    laptop.replace(1048576, 1048576, pattern(4, 0, 1048576));
    lmsdclient::buildDelta(laptop, current.value(QStringLiteral("blocks")).toArray(), &fresh);
    const httptest::Reply applied = sendNaming(freshDelta, "&version=" + QUrl::toPercentEncoding(v1Version), QByteArray());
    EXPECT_EQ(applied.status, 200) << applied.body.toStdString();
    EXPECT_TRUE(rawGet(service_->port(), token_, logical).body == laptop);
    expectNoLeftovers(folder, {QStringLiteral("notes.bin")});
}

// The path without deltas: the client sends its own block list, the service answers which blocks
// it lacks, and the client posts each of them as base64 in JSON. Nothing here names a version.
TEST_F(SyncEndpointsE2ETest, DiffThenSingleBlocksBringTheFileUpToDate)
{
    const QString folder = home() + QStringLiteral("/blocks");
    const QByteArray base = pattern(2, 0, kFileBytes);
    ASSERT_TRUE(writeFileBytes(folder + QStringLiteral("/doc.bin"), base));
    QByteArray edited = base;
    edited[5] = char(edited[5] ^ 1);
    edited[int(kFileBytes - 5)] = char(edited[int(kFileBytes - 5)] ^ 1);
    // 6291777 - 1000 leaves 6290777 bytes: five full blocks and a sixth of 1047897. The server's
    // sixth block is a full MiB, so it differs from the client's, while the server's seventh block
    // of 321 bytes has no counterpart and is not asked for. Together with the changed byte 5 this
    // gives two missing blocks, 0 and 5.
    edited.chop(1000);

    constexpr int kBlock = 1048576;
    const QJsonArray blocks = lmsdclient::clientBlockList(edited, kBlock);
    const servicetest::Reply diff = service_->post(
        QStringLiteral("/api/sync/diff"), {{"path", "/home/blocks/doc.bin"}, {"blockSize", kBlock}, {"blocks", blocks}}, token_);
    ASSERT_EQ(diff.status, 200);
    const QJsonArray missing = diff.json().value(QStringLiteral("missingBlocks")).toArray();
    ASSERT_EQ(missing.size(), 2); // the first and the last
    // Index, offset and size are taken from the service's answer, so the client sends exactly the
    // ranges it was asked for. The JSON numbers are doubles, which hold offsets of this size
    // exactly.
    for (int i = 0; i < missing.size(); ++i) {
        const QJsonObject block = missing[i].toObject();
        const qint64 offset = qint64(block.value(QStringLiteral("offset")).toDouble());
        const qint64 size = qint64(block.value(QStringLiteral("size")).toDouble());
        const bool last = i == missing.size() - 1;
        QJsonObject body{{"path", "/home/blocks/doc.bin"},
                         {"index", block.value(QStringLiteral("index"))},
                         {"offset", double(offset)},
                         {"dataBase64", QString::fromLatin1(edited.mid(int(offset), int(size)).toBase64())}};
        // Only the last block finalizes, because the total size applies to the file as a whole.
        // Block 5 ends at 5242880 + 1047897 = 6290777, but the file on the server is 1000 bytes
        // longer; without a total size nothing in the request would say that the old tail has to
        // go.
        if (last) {
            body.insert(QStringLiteral("finalize"), true);
            body.insert(QStringLiteral("totalSize"), double(edited.size()));
        }
        const servicetest::Reply written = service_->post(QStringLiteral("/api/sync/block"), body, token_);
        EXPECT_EQ(written.status, 200);
        EXPECT_EQ(written.json().value(QStringLiteral("written")).toDouble(), double(size));
    }
    EXPECT_TRUE(readFileOrMissing(folder + QStringLiteral("/doc.bin")) == edited);
}

// Every damaged stream must get its own error name, since clients see the reason only through it.
// The target has 100000 bytes, which the copy cases rely on: a copy of 10 bytes at 99995 would end
// at 100005.
TEST_F(SyncEndpointsE2ETest, DamagedDeltasAreRefusedAndLeaveTheTargetUnchanged)
{
    const QString folder = home() + QStringLiteral("/damaged");
    const QByteArray base = pattern(3, 0, 100000);
    ASSERT_TRUE(writeFileBytes(folder + QStringLiteral("/target.bin"), base));
    // Gives the bytes of just those writer calls a case makes, with no end operation added. A case
    // that stops early is therefore a stream that simply ends, as the truncated ones need.
    auto stream = [](const std::function<void(lmsdclient::LmsdWriter&)>& write) {
        QByteArray bytes;
        QBuffer out(&bytes);
        out.open(QIODevice::WriteOnly);
        lmsdclient::LmsdWriter writer(&out);
        write(writer);
        return bytes;
    };
    // The first number given to `header` is the size the rebuilt file is declared to have, and the
    // service holds the operations to it. A header of 3 followed by 5 literal bytes overflows, and
    // so does a header of 4 with a copy of 10 bytes that is well inside the base.
    struct Case {
        // When a stream breaks two rules, the expected name fixes the order of the checks. A copy
        // with the largest 64-bit length is outside the base and beyond the declared size at once,
        // and must be reported as out of range.
        const char* error;
        // The lengths of 0x7fffffffffffffff guard the arithmetic: offset 10 plus that length, or 2
        // bytes already written plus it, does not fit a signed 64-bit number. A check that adds
        // first and compares afterwards could wrap to a negative value and let the operation pass.
        // An empty array is a request with Content-Length 0.
        QByteArray delta;
    } cases[] = {
        {"bad_delta_magic", stream([](auto& w) { w.header(10, 1, "LMSX"); })},
        {"bad_delta_magic", QByteArray()},
        {"bad_delta_header", QByteArray("LMSD")},
        {"unsupported_delta", stream([](auto& w) { w.header(10, 2); })},
        {"bad_delta_op", stream([](auto& w) { w.header(10); w.op(7); })},
        {"truncated_delta", stream([](auto& w) { w.header(10); w.literal("abcd"); })},
        {"truncated_delta", stream([](auto& w) { w.header(10); w.op(0); w.int64(0); })},
        {"copy_out_of_range", stream([](auto& w) { w.header(10); w.copy(99995, 10); })},
        {"copy_out_of_range", stream([](auto& w) { w.header(10); w.copy(-1, 5); })},
        {"delta_overflow", stream([](auto& w) { w.header(3); w.literal("abcde"); })},
        {"copy_out_of_range", stream([](auto& w) { w.header(10); w.copy(10, 0x7fffffffffffffffLL); })},
        {"delta_overflow", stream([](auto& w) { w.header(4); w.copy(0, 10); })},
        {"delta_overflow", stream([](auto& w) { w.header(10); w.literal("ab"); w.literalHead(0x7fffffffffffffffLL); })},
        {"literal_failed", stream([](auto& w) { w.header(10); w.literalHead(10); w.raw("abc"); })},
    };
    for (const Case& c : cases) {
        const httptest::Reply reply = sendDelta(QStringLiteral("/home/damaged/target.bin"), c.delta);
        EXPECT_EQ(reply.status, 400) << c.error;
        EXPECT_EQ(jsonOf(reply), (QJsonObject{{"ok", false}, {"error", QLatin1String(c.error)}})) << c.error;
        // Checked after each case and not once at the end, so a stream that harmed the target or
        // left a file behind is named by its error text, and the next case starts from the same
        // base.
        EXPECT_TRUE(readFileOrMissing(folder + QStringLiteral("/target.bin")) == base) << c.error;
        expectNoLeftovers(folder, {QStringLiteral("target.bin")});
    }
}

// The connection breaks while the body is still arriving, so no apply has begun. What has to be
// cleaned up is the file in the delta folder that receives the body.
TEST_F(SyncEndpointsE2ETest, CutOffDeltaLeavesNoTemporaryFileAndTheTargetUnchanged)
{
    const QString folder = home() + QStringLiteral("/cutdelta");
    const QByteArray base = pattern(6, 0, 200000);
    ASSERT_TRUE(writeFileBytes(folder + QStringLiteral("/target.bin"), base));
    // The two seeds have no block in common, so the delta has to carry all 300000 bytes as
    // literals. Half of it is then still a body of some 150 KB, sent under a Content-Length that
    // promises the whole.
    const QByteArray delta = deltaFor(QStringLiteral("/home/cutdelta/target.bin"), pattern(7, 0, 300000));
    {
        httptest::Client client;
        ASSERT_TRUE(client.connectTo(service_->port()));
        client.send(requestHead("POST", QStringLiteral("/api/sync/delta"), QStringLiteral("/home/cutdelta/target.bin"),
                                token_, delta.size())
                    + delta.left(delta.size() / 2));
        // The temporary file must be seen before the connection is cut. If the cut came earlier,
        // the folder would be empty because nothing had been created yet, and the check below
        // would pass without proving any cleanup.
        ASSERT_TRUE(QTest::qWaitFor([&] { return filesIn(deltaTempDirOf(*service_)).size() == 1; }, kWaitMs));
        // `abort` drops the connection at once, without waiting for pending data as an orderly
        // close would. The service notices this in its own time, which is why the next check waits
        // and does not look just once.
        client.socket()->abort();
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return filesIn(deltaTempDirOf(*service_)).isEmpty(); }, kWaitMs));
    EXPECT_TRUE(readFileOrMissing(folder + QStringLiteral("/target.bin")) == base);
    expectNoLeftovers(folder, {QStringLiteral("target.bin")});
}

// The service ends without its stop sequence while a large delta is being applied (its partial
// file is there, long runs being copied by several threads): the file is the old or the new one,
// whole, never a mix; after a restart nothing of the delta stays in the delta folder.
TEST_F(SyncEndpointsE2ETest, AServiceKilledDuringAnApplyLeavesTheOldOrTheNewFileWhole)
{
    const QString folder = home() + QStringLiteral("/killed");
    const QString logical = QStringLiteral("/home/killed/big.bin");
    const QByteArray base = pattern(12, 0, 48 * 1048576 + 5);
    ASSERT_TRUE(writeFileBytes(folder + QStringLiteral("/big.bin"), base));
    QByteArray edited = base;
    // Three single bytes far apart leave long unchanged runs between them, about 20 MiB each for
    // the first two. The delta is small and quickly received, while the apply has much to copy and
    // stays open long enough to be interrupted.
    for (const int at : {100, 20 * 1048576, 40 * 1048576 + 7})
        edited[at] = char(edited[at] ^ 0x5A);
    const QByteArray delta = deltaFor(logical, edited);
    // Matches the partial file by its suffix in the target's own folder, where the new version is
    // put together; the delta folder holds only the received body. The listing is read anew at
    // each call.
    auto partials = [&] { return QDir(folder).entryList({QStringLiteral("*.lumo-partial")}, QDir::Files | QDir::Hidden); };
    {
        httptest::Client client;
        ASSERT_TRUE(client.connectTo(service_->port()));
        client.send(requestHead("POST", QStringLiteral("/api/sync/delta"), logical, token_, delta.size()) + delta);
        // Most often the apply is under way by then; a finished one is a fair outcome too.
        const bool midway = QTest::qWaitFor([&] { return !partials().isEmpty(); }, kWaitMs);
        // If the apply finishes between two polls, the partial is never seen, the wait runs its
        // full 30 seconds and the kill hits an idle service. The recorded property tells which of
        // the two happened; the checks below hold for both.
        service_->kill();
        RecordProperty("killedMidway", midway ? "yes" : "no");
    }
    const QByteArray after = readFileOrMissing(folder + QStringLiteral("/big.bin"));
    EXPECT_TRUE(after == base || after == edited);
    // Partials are allowed here because a killed process cannot tidy up after itself. Any other
    // name would be a leftover of an unknown kind.
    EXPECT_EQ(strayFiles(folder, QStringList{QStringLiteral("big.bin")} + partials()), QStringList());

    ASSERT_TRUE(service_->start()) << service_->output().toStdString();
    // The shared token is replaced along with the process, so this test and those running after it
    // go on with a valid login. They read the port from the service object at each request and
    // need no other change.
    token_ = service_->login(QStringLiteral("admin"), QStringLiteral("maple735"));
    ASSERT_FALSE(token_.isEmpty());
    // By now the start has finished and a login has been answered, so an empty folder means that
    // files left by the killed process are removed during start and not at some later time.
    EXPECT_EQ(filesIn(deltaTempDirOf(*service_)), QStringList());
    // The next delta finds a consistent file and brings it up to date.
    const QByteArray again = editedVersion(after);
    EXPECT_EQ(sendDelta(logical, deltaFor(logical, again)).status, 200);
    EXPECT_TRUE(readFileOrMissing(folder + QStringLiteral("/big.bin")) == again);
}

// The refusals here come from the token or the path, not from the delta. The body is sent in full
// each time, so the service has had the chance to store it and must still end with an empty delta
// folder.
TEST_F(SyncEndpointsE2ETest, RefusedDeltasLeaveNoTemporaryFile)
{
    const QByteArray delta = QByteArray("LMSD\x01", 5) + QByteArray(15, '\0');
    // The expected status and error belong together: a bad token gives 401, while both refused
    // paths give 400, even the one whose error is `forbidden`. A null token makes `requestHead`
    // leave out the Authorization line altogether, which is a different case from sending an
    // unknown one.
    struct Case {
        const char* name;
        QString token;
        QString path;
        int status;
        const char* error;
    } cases[] = {
        {"no token", QString(), QStringLiteral("/home/x.bin"), 401, "unauthorized"},
        {"unknown token", QStringLiteral("bogus"), QStringLiteral("/home/x.bin"), 401, "unauthorized"},
        // Sync never takes the administrator's view, even for an administrator.
        {"admin root", token_, QStringLiteral("/all/x.bin"), 400, "forbidden"},
        {"unsafe", token_, QStringLiteral("/home/../x.bin"), 400, "unsafe_path"},
    };
    for (const Case& c : cases) {
        const httptest::Reply reply = sendDelta(c.path, delta, c.token);
        EXPECT_EQ(reply.status, c.status) << c.name;
        EXPECT_EQ(jsonOf(reply).value(QStringLiteral("error")).toString(), QLatin1String(c.error)) << c.name;
        EXPECT_EQ(filesIn(deltaTempDirOf(*service_)), QStringList()) << c.name;
    }
    // No case may have created its target. The first two name a path that would be fine with a
    // valid token, so the file would appear exactly here if the body were applied before the token
    // was checked.
    EXPECT_FALSE(QFileInfo::exists(home() + QStringLiteral("/x.bin")));
}

// Each delta is rebuilt in a partial file of its own: two at once never mix, the last to
// finish wins whole. Both versions keep the base's head and replace the rest, so each delta
// gives its own version whichever of the three contents it finds as its base.
TEST_F(SyncEndpointsE2ETest, TwoDeltasAtOnceNeverMix)
{
    const QString folder = home() + QStringLiteral("/race");
    const QByteArray base = pattern(4, 0, kFileBytes);
    ASSERT_TRUE(writeFileBytes(folder + QStringLiteral("/shared.bin"), base));
    const int kept = 1048576;
    const QByteArray first = base.left(kept) + pattern(40, 0, kFileBytes - kept);
    // Shorter than the first version by 4096 bytes and different in everything after the first
    // MiB. A file mixed from both would thus be caught by its length or by its content.
    const QByteArray second = base.left(kept) + pattern(41, 0, kFileBytes - kept - 4096);
    // Both deltas are built before either is sent, from the same base. They are then reused in all
    // three rounds, which works because the part they copy is the unchanged first MiB.
    const QByteArray firstDelta = deltaFor(QStringLiteral("/home/race/shared.bin"), first);
    const QByteArray secondDelta = deltaFor(QStringLiteral("/home/race/shared.bin"), second);

    for (int round = 0; round < 3; ++round) {
        httptest::Client a;
        httptest::Client b;
        ASSERT_TRUE(a.connectTo(service_->port()));
        ASSERT_TRUE(b.connectTo(service_->port()));
        const QString path = QStringLiteral("/home/race/shared.bin");
        a.send(requestHead("POST", QStringLiteral("/api/sync/delta"), path, token_, firstDelta.size())
               + firstDelta.left(firstDelta.size() - 1));
        b.send(requestHead("POST", QStringLiteral("/api/sync/delta"), path, token_, secondDelta.size())
               + secondDelta.left(secondDelta.size() - 1));
        // Both bodies are in; their last bytes start both applications at once.
        ASSERT_TRUE(a.socket()->waitForBytesWritten(kWaitMs) || a.socket()->bytesToWrite() == 0);
        // `waitForBytesWritten` also returns false when nothing is left to write, so an empty
        // queue has to count as success. Without the second half the test would fail whenever the
        // bytes had already gone out.
        ASSERT_TRUE(b.socket()->waitForBytesWritten(kWaitMs) || b.socket()->bytesToWrite() == 0);
        a.send(firstDelta.right(1));
        b.send(secondDelta.right(1));
        const httptest::Reply replyA = readReply(a);
        const httptest::Reply replyB = readReply(b);
        EXPECT_EQ(replyA.status, 200) << replyA.body.toStdString();
        EXPECT_EQ(replyB.status, 200) << replyB.body.toStdString();

        const QByteArray result = readFileOrMissing(folder + QStringLiteral("/shared.bin"));
        // Either winner is accepted since the order of finishing is open. Both requests were
        // answered with 200, because neither named a version that the other could have made stale.
        EXPECT_TRUE(result == first || result == second) << "round " << round;
        expectNoLeftovers(folder, {QStringLiteral("shared.bin")});
        // Back to the base before the next round. Otherwise the file would already be one of the
        // two accepted results, and a round in which no delta was applied could pass unnoticed.
        ASSERT_TRUE(writeFileBytes(folder + QStringLiteral("/shared.bin"), base));
    }
}

// Two phones fetched one signature and send their deltas, both naming its version, at the same
// moment: one applies, the other finds the version the first one made and changes nothing.
TEST_F(SyncEndpointsE2ETest, TwoDeltasOnOneVersionAtOnceApplyOneAndRefuseTheOther)
{
    const QString logical = QStringLiteral("/home/versionrace/shared.bin");
    const QString file = home() + QStringLiteral("/versionrace/shared.bin");
    const qint64 size = 4 * 1048576;
    const QByteArray base = pattern(6, 0, size);
    const int kept = 1048576;
    const QByteArray phones[] = {base.left(kept) + pattern(60, 0, size - kept),
                                 base.left(kept) + pattern(61, 0, size - kept - 4096)};
    // Which request comes first is left to chance, so the race is run many times. Each round
    // writes the base again and fetches a new signature, because the version of the round before
    // no longer describes the file.
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(writeFileBytes(file, base));
        // One answer serves both phones, so they are sure to name the same version. Two separate
        // requests would not express that both clients started from the same state.
        const QJsonObject signature = signatureOf(logical);
        const QByteArray version = QUrl::toPercentEncoding(signature.value(QStringLiteral("version")).toString());
        httptest::Client clients[2];
        QByteArray deltas[2];
        for (int i = 0; i < 2; ++i) {
            QBuffer out(&deltas[i]);
            out.open(QIODevice::WriteOnly);
            lmsdclient::buildDelta(phones[i], signature.value(QStringLiteral("blocks")).toArray(), &out);
            ASSERT_TRUE(clients[i].connectTo(service_->port()));
            // The head announces the full size while one byte is held back below. The service
            // therefore cannot take either delta as complete until the final bytes are sent to
            // both connections.
            QByteArray head = requestHead("POST", QStringLiteral("/api/sync/delta"), logical, token_, deltas[i].size());
            head.replace(" HTTP/1.1\r\n", "&version=" + version + " HTTP/1.1\r\n");
            clients[i].send(head + deltas[i].left(deltas[i].size() - 1));
        }
        // Both bodies are in; their last bytes start both applications at once.
        for (httptest::Client& client : clients)
            ASSERT_TRUE(client.socket()->waitForBytesWritten(kWaitMs) || client.socket()->bytesToWrite() == 0);
        for (int i = 0; i < 2; ++i)
            clients[i].send(deltas[i].right(1));
        // Collects which phone got a 200. Any other answer has to be the 409 of a version
        // mismatch, so an internal error or a failed read does not pass as the expected refusal.
        std::vector<int> applied;
        for (int i = 0; i < 2; ++i) {
            const httptest::Reply reply = readReply(clients[i]);
            if (reply.status == 200) {
                applied.push_back(i);
                continue;
            }
            EXPECT_EQ(reply.status, 409) << reply.body.toStdString();
            EXPECT_EQ(jsonOf(reply).value(QStringLiteral("error")), QStringLiteral("version_mismatch"));
        }
        // Two winners would mean that the version was compared before the other delta replaced the
        // file and not again; none would mean that both were turned away. It is an ASSERT because
        // `applied.front()` below needs an entry.
        ASSERT_EQ(applied.size(), size_t(1)) << "exactly one of the two deltas applies";
        EXPECT_TRUE(readFileOrMissing(file) == phones[applied.front()]) << "the file is the applied phone's";
        expectNoLeftovers(home() + QStringLiteral("/versionrace"), {QStringLiteral("shared.bin")});
    }
}

// A block write names the version it was built on as a delta does. The laptop read the manifest
// of v0, the phone then uploaded v1: the laptop's block is refused and v1 stays whole. Named with
// v1's version it is written, and its answer names the version it made, which the next block of
// the same upload names. A block naming no version is written as ever.
TEST_F(SyncEndpointsE2ETest, ABlockWriteNamingAnOlderVersionIsRefused)
{
    const QString logical = QStringLiteral("/home/blockstale/doc.bin");
    const QString file = home() + QStringLiteral("/blockstale/doc.bin");
    const qint64 size = 6 * 1048576;
    const QByteArray v0 = pattern(7, 0, size);
    ASSERT_TRUE(writeFileBytes(file, v0));
    auto manifestVersion = [&] {
        const servicetest::Reply manifest =
            service_->get(QStringLiteral("/api/sync/manifest"), token_, QStringLiteral("path=") + logical);
        EXPECT_EQ(manifest.status, 200);
        return manifest.json().value(QStringLiteral("version")).toString();
    };
    const QString v0Version = manifestVersion();
    ASSERT_FALSE(v0Version.isEmpty());
    const QByteArray v1 = pattern(8, 0, size);
    ASSERT_EQ(streamPost(service_->port(), QStringLiteral("/api/files/upload"), logical, token_, v1).status, 200);

    const QByteArray laptopBlock = pattern(9, 0, 1048576);
    // Each block is a complete upload of its own: it finalizes and states the unchanged total of 6
    // MiB, so the file keeps its length wherever the block lands. The index follows from the
    // offset, for example 5 * 1048576 gives 5. All offsets used are multiples of 1 MiB.
    auto blockBody = [&](const QByteArray& data, qint64 offset) {
        return QJsonDocument(QJsonObject{{"path", logical},
                                         {"index", int(offset / 1048576)},
                                         {"offset", double(offset)},
                                         {"dataBase64", QString::fromLatin1(data.toBase64())},
                                         {"finalize", true},
                                         {"totalSize", double(size)}})
            .toJson(QJsonDocument::Compact);
    };
    // For a block the path travels in the JSON body, so a null path is passed and the head has no
    // query yet. A version item must therefore begin with `?` here, unlike in the delta requests.
    auto postBlock = [&](const QByteArray& body, const QByteArray& query, const QByteArray& header) {
        httptest::Client client;
        EXPECT_TRUE(client.connectTo(service_->port()));
        QByteArray head = requestHead("POST", QStringLiteral("/api/sync/block"), QString(), token_, body.size(),
                                      "application/json");
        head.replace(" HTTP/1.1\r\n", query + " HTTP/1.1\r\n" + header);
        client.send(head + body);
        return readReply(client);
    };
    // Both helpers give a pair of query text and header text with one side empty, in the order
    // `postBlock` takes them. The query form is percent-encoded, the header form is sent as it is.
    auto byQuery = [](const QString& version) {
        return std::make_pair("?version=" + QUrl::toPercentEncoding(version), QByteArray());
    };
    auto byHeader = [](const QString& version) {
        return std::make_pair(QByteArray(), "X-Sync-Version: " + version.toUtf8() + "\r\n");
    };

    for (const auto& [query, header] : {byQuery(v0Version), byHeader(v0Version)}) {
        const httptest::Reply refused = postBlock(blockBody(laptopBlock, 5 * 1048576), query, header);
        EXPECT_EQ(refused.status, 409) << refused.body.toStdString();
        EXPECT_EQ(jsonOf(refused), (QJsonObject{{QStringLiteral("ok"), false},
                                                {QStringLiteral("error"), QStringLiteral("version_mismatch")}}));
        EXPECT_TRUE(readFileOrMissing(file) == v1) << "the phone's version stays whole";
    }
    EXPECT_EQ(manifestVersion(), manifestVersion()) << "a refused block changes nothing";

    // Named with the version the file has, the blocks of one upload follow each other.
    QByteArray expected = v1;
    QString version = manifestVersion();
    // The first block names its version by header and the second by query, so the accepting path
    // is tried both ways as the refusing one was above. The second block lies before the first
    // one: the chain depends on versions, not on ascending offsets.
    const struct {
        int offset;
        bool byHeader;
    } blocks[] = {{5 * 1048576, true}, {2 * 1048576, false}};
    for (const auto& block : blocks) {
        const auto naming = block.byHeader ? byHeader(version) : byQuery(version);
        const httptest::Reply written = postBlock(blockBody(laptopBlock, block.offset), naming.first, naming.second);
        EXPECT_EQ(written.status, 200) << written.body.toStdString();
        const QJsonObject answer = jsonOf(written);
        EXPECT_EQ(answer.value(QStringLiteral("written")).toInt(), laptopBlock.size());
        expected.replace(block.offset, laptopBlock.size(), laptopBlock);
        EXPECT_TRUE(readFileOrMissing(file) == expected);
        const QString made = answer.value(QStringLiteral("version")).toString();
        EXPECT_NE(made, version);
        EXPECT_EQ(made, manifestVersion()) << "the answer names the version the write made";
        // The version before this block is stale now.
        const httptest::Reply stale = postBlock(blockBody(pattern(10, 0, 4096), 0), byQuery(version).first, QByteArray());
        EXPECT_EQ(stale.status, 409);
        EXPECT_TRUE(readFileOrMissing(file) == expected);
        // Carried over from the answer, without asking for the manifest again. The next block is
        // accepted only if this is truly the file's current version, which is what lets a client
        // chain its writes.
        version = made;
    }

    // Naming no version: written into whatever the file holds, answered as ever.
    const QByteArray plainBlock = pattern(11, 0, 4096);
    const httptest::Reply plain = postBlock(blockBody(plainBlock, 0), QByteArray(), QByteArray());
    EXPECT_EQ(plain.status, 200);
    // `keys` gives the names in sorted order, so this compares the full set. A request without a
    // version gets no `version` in its answer, which keeps the reply unchanged for clients that
    // know nothing of versions.
    EXPECT_EQ(jsonOf(plain).keys(), (QStringList{"ok", "sha256", "written"}));
    expected.replace(0, plainBlock.size(), plainBlock);
    EXPECT_TRUE(readFileOrMissing(file) == expected);
    expectNoLeftovers(home() + QStringLiteral("/blockstale"), {QStringLiteral("doc.bin")});
}

// Same-size replacements that keep the whole second (rclone's WebDAV PUT with "X-OC-Mtime", the
// same after the first copy went through the trash, a shell's write in place and `touch -d`)
// are other versions to the sync: the next signature and manifest are the new bytes, never the
// old file's blocks kept for its size and second, and a delta or block write built on the old
// file is refused. A delta built on the new signature gives exactly what its client meant.
TEST_F(SyncEndpointsE2ETest, ASameSizeReplacementKeepingTheSecondIsSignedAnew)
{
    const QString folder = home() + QStringLiteral("/kept-second");
    ASSERT_TRUE(QDir().mkpath(folder));
    // The length and the time below are the same for every version of a file in this test.
    // Whatever tells two versions apart must therefore be something other than size and whole
    // second.
    const qint64 size = 3 * 1048576 + 17;
    const QByteArray mtime = "1700000000";
    // Uploads over the WebDAV port and asks for the fixed time through the header. The status
    // tells the cases apart: 201 for a new name, 204 for one that was replaced. The WebDAV folder
    // `homes/kept-second` is the same one the sync routes call `/home/kept-second`.
    auto davPut = [&](const QString& name, const QByteArray& bytes) {
        httptest::Client client;
        EXPECT_TRUE(client.connectTo(service_->webdavPort()));
        client.send("PUT /dav/homes/kept-second/" + name.toUtf8() + " HTTP/1.1\r\nHost: nas\r\nAuthorization: Basic "
                    + QByteArray("admin:maple735").toBase64() + "\r\nX-OC-Mtime: " + mtime
                    + "\r\nContent-Length: " + QByteArray::number(bytes.size()) + "\r\n\r\n" + bytes);
        return readReply(client).status;
    };
    // Deleting only moves the file to the trash, so its entry is then looked up by name and purged
    // by id. An ASSERT inside a lambda leaves only the lambda; the ASSERTs after `variant.replace`
    // are what end the test when a replacement did not work.
    auto deleteAndPurge = [&](const QString& name) {
        const QString logical = QStringLiteral("/home/kept-second/") + name;
        ASSERT_EQ(service_->post(QStringLiteral("/api/files/delete"), {{QStringLiteral("path"), logical}}, token_).status, 200);
        const QJsonArray trash = service_->get(QStringLiteral("/api/trash"), token_).json().value(QStringLiteral("items")).toArray();
        for (const QJsonValue& item : trash) {
            if (item.toObject().value(QStringLiteral("name")) != name)
                continue;
            const QJsonValue id = item.toObject().value(QStringLiteral("id"));
            ASSERT_EQ(service_->post(QStringLiteral("/api/trash/purge"), {{"id", id}}, token_).status, 200);
        }
        ASSERT_FALSE(QFileInfo::exists(folder + QLatin1Char('/') + name));
    };
    // Written in place by a program outside the service, its time then set back to the second.
    auto shellWrite = [&](const QString& name, const QByteArray& bytes) {
        QTemporaryDir scratch;
        const QString source = scratch.filePath(QStringLiteral("v2"));
        ASSERT_TRUE(writeFileBytes(source, bytes));
        const QString target = folder + QLatin1Char('/') + name;
        // The script gets both paths as arguments, so they need no quoting inside its text; the
        // `sh` after the script fills `$0`. `cp` onto an existing file overwrites its content and
        // keeps the same file, unlike an upload that puts a new one in place. `touch` runs only if
        // the copy succeeded, and the exit code covers both.
        ASSERT_EQ(QProcess::execute(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("cp \"$1\" \"$2\" && touch -d @%1 \"$2\"").arg(QString::fromLatin1(mtime)),
                                                           QStringLiteral("sh"), source, target}),
                  0);
    };
    // The three ways differ in what happens to the file itself: replaced by an upload, removed
    // completely and created again, or overwritten in place. After each of them name, size and
    // whole second are as before.
    const struct Variant {
        const char* name;
        std::function<void(const QString&, const QByteArray&)> replace;
    } variants[] = {
        {"webdav", [&](const QString& name, const QByteArray& bytes) { ASSERT_EQ(davPut(name, bytes), 204); }},
        {"purged", [&](const QString& name, const QByteArray& bytes) {
             deleteAndPurge(name);
             ASSERT_EQ(davPut(name, bytes), 201);
         }},
        {"shell", shellWrite},
    };
    // Raised before every use so that no two contents are alike. One variant takes five seeds, so
    // the first uses 41 to 45, the second 46 to 50 and the third 51 to 55.
    quint64 seed = 40;
    for (const Variant& variant : variants) {
        SCOPED_TRACE(variant.name);
        const QString name = QString::fromLatin1(variant.name) + QStringLiteral(".bin");
        const QString logical = QStringLiteral("/home/kept-second/") + name;
        const QString file = folder + QLatin1Char('/') + name;
        const QByteArray v1 = pattern(++seed, 0, size);
        const QByteArray v2 = pattern(++seed, 0, size);
        ASSERT_EQ(davPut(name, v1), 201);
        const QJsonObject oldSignature = signatureOf(logical);
        // Makes sure that the old signature really is in the cache before the file is replaced.
        // Without this, `cached` being false later would say nothing about whether a stale entry
        // is recognised.
        ASSERT_EQ(signatureOf(logical).value(QStringLiteral("cached")), true);
        const servicetest::Reply oldManifest =
            service_->get(QStringLiteral("/api/sync/manifest"), token_, QStringLiteral("path=") + logical);
        ASSERT_EQ(oldManifest.status, 200);
        const qint64 secondBefore = QFileInfo(file).lastModified().toSecsSinceEpoch();

        variant.replace(name, v2);
        ASSERT_TRUE(readFileOrMissing(file) == v2);
        ASSERT_EQ(QFileInfo(file).size(), size);
        // With the content and size checks before it, this proves the precondition: new bytes
        // under the old size and second. If the time had moved, a cache looking only at those two
        // values would pass as well and the test would lose its point.
        ASSERT_EQ(QFileInfo(file).lastModified().toSecsSinceEpoch(), secondBefore) << "the second is kept";

        const QJsonObject signature = signatureOf(logical);
        const int blockSize = signature.value(QStringLiteral("blockSize")).toInt();
        EXPECT_EQ(signature.value(QStringLiteral("cached")), false);
        // The expected list is computed locally from v2 with the block size the service reports,
        // so the test does not depend on a particular block size. A list kept from v1 would have
        // the right number of blocks but the wrong content.
        EXPECT_TRUE(signature.value(QStringLiteral("blocks")).toArray() == lmsdclient::clientBlockList(v2, blockSize))
            << "the signature is of the new bytes";
        EXPECT_NE(signature.value(QStringLiteral("version")), oldSignature.value(QStringLiteral("version")));
        const QJsonObject manifest =
            service_->get(QStringLiteral("/api/sync/manifest"), token_, QStringLiteral("path=") + logical).json();
        EXPECT_TRUE(manifest.value(QStringLiteral("blocks")).toArray()
                    == lmsdclient::clientBlockList(v2, manifest.value(QStringLiteral("blockSize")).toInt()))
            << "the manifest is of the new bytes";

        // Built on the old file: refused, the new one stays whole.
        QByteArray meant = v1;
        meant.replace(1048576, 4096, pattern(++seed, 0, 4096));
        QByteArray staleDelta;
        QBuffer staleOut(&staleDelta);
        staleOut.open(QIODevice::WriteOnly);
        lmsdclient::buildDelta(meant, oldSignature.value(QStringLiteral("blocks")).toArray(), &staleOut);
        const QString oldVersion = oldSignature.value(QStringLiteral("version")).toString();
        auto sendNaming = [&](const QByteArray& delta, const QString& version) {
            httptest::Client client;
            EXPECT_TRUE(client.connectTo(service_->port()));
            QByteArray head = requestHead("POST", QStringLiteral("/api/sync/delta"), logical, token_, delta.size());
            head.replace(" HTTP/1.1\r\n", "&version=" + QUrl::toPercentEncoding(version) + " HTTP/1.1\r\n");
            client.send(head + delta);
            return readReply(client);
        };
        const httptest::Reply staleApplied = sendNaming(staleDelta, oldVersion);
        EXPECT_EQ(staleApplied.status, 409) << staleApplied.body.toStdString();
        // Sent without `finalize` and without a total size, so the refusal has to come from the
        // version alone. The 4096 bytes would otherwise be a valid write in the middle of the
        // file.
        const QByteArray block = QJsonDocument(QJsonObject{{"path", logical},
                                                           {"index", 1},
                                                           {"offset", 1048576},
                                                           {"dataBase64", QString::fromLatin1(pattern(++seed, 0, 4096).toBase64())}})
                                     .toJson(QJsonDocument::Compact);
        httptest::Client blockClient;
        ASSERT_TRUE(blockClient.connectTo(service_->port()));
        QByteArray blockHead = requestHead("POST", QStringLiteral("/api/sync/block"), QString(), token_, block.size(), "application/json");
        // Names the version from the old manifest, where the delta above named the one from the
        // old signature. Both sources of a version are thus shown to go stale with the
        // replacement.
        blockHead.replace(" HTTP/1.1\r\n", "?version=" + QUrl::toPercentEncoding(oldManifest.json().value(QStringLiteral("version")).toString())
                                               + " HTTP/1.1\r\n");
        blockClient.send(blockHead + block);
        const httptest::Reply staleBlock = readReply(blockClient);
        EXPECT_EQ(staleBlock.status, 409) << staleBlock.body.toStdString();
        EXPECT_TRUE(readFileOrMissing(file) == v2) << "the new file stays whole";

        // Built on the new signature: exactly the client's file.
        meant = v2;
        meant.replace(1048576, 4096, pattern(++seed, 0, 4096));
        QByteArray delta;
        QBuffer out(&delta);
        out.open(QIODevice::WriteOnly);
        lmsdclient::buildDelta(meant, signature.value(QStringLiteral("blocks")).toArray(), &out);
        // Blocks and version again come from one answer, this time the one given after the
        // replacement. Only this pairing may be accepted, and the file must then match `meant`
        // byte for byte.
        const httptest::Reply applied = sendNaming(delta, signature.value(QStringLiteral("version")).toString());
        EXPECT_EQ(applied.status, 200) << applied.body.toStdString();
        EXPECT_EQ(jsonOf(applied).value(QStringLiteral("size")).toDouble(), double(size));
        EXPECT_TRUE(readFileOrMissing(file) == meant) << "the file is what the client meant, not a mix of versions";
    }
    expectNoLeftovers(folder, {QStringLiteral("webdav.bin"), QStringLiteral("purged.bin"), QStringLiteral("shell.bin")});
}

// The requests carry three bytes of data and differ in the sizes and offsets they claim. The
// refusal has to rest on those numbers, before a file is created or an existing one is changed.
TEST_F(SyncEndpointsE2ETest, BlockWritesBeyondWhatTheVolumeHoldsAreRefused)
{
    const QString folder = home() + QStringLiteral("/huge");
    const QByteArray base = pattern(3, 0, 4096);
    ASSERT_TRUE(writeFileBytes(folder + QStringLiteral("/kept.bin"), base));
    const double tib = 1099511627776.0;
    const double overUploadLimit = 8589934592.0 + 1;
    // Measured after the base file was written, because the folder has to exist for its volume to
    // be found. The extra MiB leaves some room for space that is freed between this line and the
    // request.
    const double overFreeSpace = double(QStorageInfo(folder).bytesAvailable()) + 4096 + 1048576;
    // The upload limit is checked before the free space, so the expected error depends on the
    // machine. With 20 GiB free the claimed size is over the limit and gives `too_large`; with 5
    // GiB free it is below the limit and gives `write_incomplete`.
    const struct {
        const char* name;
        const char* path;
        double offset;
        double totalSize;
        const char* error;
    } cases[] = {
        {"1 TiB file", "/home/huge/new.bin", 0, tib, "too_large"},
        {"just over the upload limit", "/home/huge/new.bin", 0, overUploadLimit, "too_large"},
        // A disk without room, unless the free space is beyond the limit anyway.
        {"more than the free space", "/home/huge/new.bin", 0, overFreeSpace,
         overFreeSpace > overUploadLimit ? "too_large" : "write_incomplete"},
        {"growing an existing file", "/home/huge/kept.bin", 0, tib, "too_large"},
        {"a block 1 TiB in", "/home/huge/new.bin", tib, -1, "too_large"},
    };
    for (const auto& c : cases) {
        QJsonObject body{{"path", c.path}, {"index", 0}, {"offset", c.offset}, {"finalize", true},
                         {"dataBase64", QString::fromLatin1(QByteArray("abc").toBase64())}};
        // A total of -1 stands for leaving the field out. In that case only the offset shows how
        // large the file would become: 1 TiB plus the three bytes.
        if (c.totalSize >= 0)
            body.insert(QStringLiteral("totalSize"), c.totalSize);
        const servicetest::Reply reply = service_->post(QStringLiteral("/api/sync/block"), body, token_);
        EXPECT_EQ(reply.status, 400) << c.name;
        EXPECT_EQ(reply.json(), (QJsonObject{{"error", QLatin1String(c.error)}, {"ok", false}})) << c.name;
    }
    // Checked once after all cases, since four of them aim at this same new file. The existing
    // file must also have its old content, so the refused growth did not touch it.
    EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral("/new.bin")));
    EXPECT_TRUE(readFileOrMissing(folder + QStringLiteral("/kept.bin")) == base);
    // Within bounds, the file may still grow.
    const servicetest::Reply grown = service_->post(
        QStringLiteral("/api/sync/block"),
        {{"path", "/home/huge/kept.bin"}, {"offset", 4096.0}, {"finalize", true}, {"totalSize", 8192.0},
         {"dataBase64", QString::fromLatin1(QByteArray("abc").toBase64())}},
        token_);
    EXPECT_EQ(grown.status, 200);
    // The three bytes go in at 4096 and end at 4099, and the total size carries the file on to
    // 8192. The limits above thus refuse excessive sizes but not a file that ends beyond its
    // written data.
    EXPECT_EQ(QFileInfo(folder + QStringLiteral("/kept.bin")).size(), 8192);
}

} // namespace
