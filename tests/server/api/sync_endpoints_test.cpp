// The sync endpoints through the router: block sizes from the query, the body or the
// configuration, the body's numbers, and the sync service's answer passed on with status 200.
#include "storage_endpoint_fixture.h"

#include "common/config.h"
#include "support/lmsd_client.h"

using namespace storagetest;

namespace {

class SyncEndpointsTest : public StorageEndpointFixture {
protected:
    void SetUp() override
    {
        StorageEndpointFixture::SetUp();
        content_ = QByteArray(300000, '\0');
        for (int i = 0; i < content_.size(); ++i)
            content_[i] = char((i * 31) ^ (i >> 8));
        ASSERT_TRUE(writeFileBytes(userHome() + QStringLiteral("/big.bin"), content_));
    }

    void setSync(const QJsonObject& sync) { Config::root().insert(QStringLiteral("sync"), sync); }

    QJsonObject blockList(const char* endpoint, const QList<QPair<QString, QString>>& items)
    {
        const HttpResponse answer = get(QLatin1String(endpoint), user_, query(items));
        EXPECT_EQ(answer.status, 200);
        return bodyObject(answer);
    }

    QByteArray content_;
};

TEST_F(SyncEndpointsTest, BlockSizesComeFromTheQueryOrTheDefaults)
{
    setSync({{"defaultBlockSize", 131072}, {"rsyncBlockSize", 65536}});
    struct Case {
        const char* endpoint;
        const char* blockSize; // nullptr: none in the query
        int expected;
    } cases[] = {
        {"/api/sync/manifest", nullptr, 131072},     // the configured default
        {"/api/sync/manifest", "abc", 1048576},      // not a number: the service's own default
        {"/api/sync/manifest", "200000", 200000},
        {"/api/sync/manifest", "1000", 65536},       // clamped
        {"/api/sync/signature", nullptr, 65536},     // the rsync default
        {"/api/sync/signature", "262144", 262144},
    };
    for (const Case& c : cases) {
        QList<QPair<QString, QString>> items{{"path", "/home/big.bin"}};
        if (c.blockSize)
            items.append({QStringLiteral("blockSize"), QLatin1String(c.blockSize)});
        const QJsonObject answer = blockList(c.endpoint, items);
        EXPECT_EQ(answer.value(QStringLiteral("blockSize")), c.expected) << c.endpoint << ' ' << (c.blockSize ? c.blockSize : "-");
        EXPECT_EQ(answer.value(QStringLiteral("exists")), true);
        EXPECT_EQ(answer.value(QStringLiteral("size")), content_.size());
    }
    // Without a configured value the built-in 1 MiB holds.
    setSync(QJsonObject());
    EXPECT_EQ(blockList("/api/sync/manifest", {{"path", "/home/big.bin"}}).value(QStringLiteral("blockSize")), 1048576);
}

TEST_F(SyncEndpointsTest, SignatureReportsTheCacheAndFailuresStayStatus200)
{
    EXPECT_EQ(blockList("/api/sync/signature", {{"path", "/home/big.bin"}}).value(QStringLiteral("cached")), false);
    EXPECT_EQ(blockList("/api/sync/signature", {{"path", "/home/big.bin"}}).value(QStringLiteral("cached")), true);

    const QJsonObject missing = blockList("/api/sync/manifest", {{"path", "/home/none.bin"}});
    EXPECT_EQ(missing.value(QStringLiteral("exists")), false);
    EXPECT_EQ(blockList("/api/sync/manifest", {{"path", "/nowhere/x"}}),
              (QJsonObject{{"ok", false}, {"error", "unknown_root"}}));
    EXPECT_EQ(blockList("/api/sync/signature", {{"path", "/all/x"}}), (QJsonObject{{"ok", false}, {"error", "forbidden"}}));
}

TEST_F(SyncEndpointsTest, DiffListsTheClientBlocksTheServerLacks)
{
    QByteArray changed = content_;
    changed[5] = char(changed[5] ^ 0x55);
    const QJsonArray blocks = lmsdclient::clientBlockList(changed, 65536);
    const HttpResponse answer = post(QStringLiteral("/api/sync/diff"),
                                     {{"path", "/home/big.bin"}, {"blockSize", 65536}, {"blocks", blocks}}, user_);
    EXPECT_EQ(answer.status, 200);
    const QJsonObject diff = bodyObject(answer);
    EXPECT_EQ(diff.value(QStringLiteral("missingBlocks")), QJsonArray{blocks.first()});
    EXPECT_EQ(diff.value(QStringLiteral("logicalBytes")), content_.size());
    EXPECT_EQ(diff.value(QStringLiteral("transferBytes")), 65536);

    // A body that is not JSON: the service's answer for an empty path, still 200.
    const HttpResponse invalid = run(QStringLiteral("POST"), QStringLiteral("/api/sync/diff"), "{oops", user_);
    EXPECT_EQ(invalid.status, 200);
    EXPECT_EQ(bodyObject(invalid), app_.sync().diff(kUser, QString(), QJsonArray(), 1048576));
}

TEST_F(SyncEndpointsTest, BlockWritesTakeTheBodysNumbers)
{
    auto block = [this](const QJsonObject& body) { return bodyObject(post(QStringLiteral("/api/sync/block"), body, user_)); };
    const QString file = userHome() + QStringLiteral("/blocks.bin");

    const QJsonObject first = block({{"path", "/home/blocks.bin"}, {"offset", 4}, {"dataBase64", "YWJj"}});
    EXPECT_EQ(first, (QJsonObject{{"ok", true}, {"written", 3},
                                  {"sha256", QString::fromLatin1(QCryptographicHash::hash("abc", QCryptographicHash::Sha256).toHex())}}));
    EXPECT_EQ(readFileOrMissing(file), QByteArray("\0\0\0\0abc", 7)); // no finalize: the size is what the write made

    // A fractional total size is cut to an integer.
    EXPECT_EQ(block({{"path", "/home/blocks.bin"}, {"dataBase64", "Wg=="}, {"finalize", true}, {"totalSize", 1.9}})
                  .value(QStringLiteral("ok")),
              true);
    EXPECT_EQ(readFileOrMissing(file), QByteArray("Z"));

    // finalize without a total size leaves the length alone.
    block({{"path", "/home/blocks.bin"}, {"offset", 2}, {"dataBase64", "eXk="}, {"finalize", true}});
    EXPECT_EQ(readFileOrMissing(file), QByteArray("Z\0yy", 4));

    EXPECT_EQ(block({{"path", "/home/blocks.bin"}, {"offset", -5}, {"dataBase64", "eA=="}}),
              (QJsonObject{{"ok", false}, {"error", "seek_failed"}}));
    // Offsets beyond the 64-bit range are held at its ends: nothing lands anywhere.
    for (const double offset : {1e300, -1e300}) {
        EXPECT_EQ(block({{"path", "/home/blocks.bin"}, {"offset", offset}, {"dataBase64", "eA=="}}).value(QStringLiteral("ok")),
                  false)
            << offset;
        EXPECT_EQ(readFileOrMissing(file), QByteArray("Z\0yy", 4)) << offset;
    }
}

TEST_F(SyncEndpointsTest, RoutesMethodsAndGuard)
{
    for (const char* path : {"/api/sync/diff", "/api/sync/block", "/api/sync/delta"}) {
        EXPECT_EQ(get(QLatin1String(path), user_).status, 404) << path;
    }
    // A delta the server did not stream reaches the router, which has no route for it.
    EXPECT_EQ(run(QStringLiteral("POST"), QStringLiteral("/api/sync/delta"), "{}", user_).status, 404);
    for (const char* path : {"/api/sync/manifest", "/api/sync/signature", "/api/sync/diff", "/api/sync/block"})
        EXPECT_EQ(run(QStringLiteral("POST"), QLatin1String(path), "{}", QString()).status, 401) << path;
}

} // namespace
