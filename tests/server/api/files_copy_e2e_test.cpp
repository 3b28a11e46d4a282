// The file API's copy against the real kova-service: a copy is listed only once it is whole,
// whether a delete takes its source meanwhile or the service is killed while it copies, and it
// keeps every name the disk holds, UTF-8 or not.
#include "stream_e2e_support.h"

#include "support/file_bytes.h"

#include <QElapsedTimer>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using servicetest::Reply;
using servicetest::ServiceRun;

namespace {

// Checks copies made by a running service by looking at its answers and at the bytes below its
// storage root. The fixture starts a service and logs in before each test; the token it keeps goes
// with every later file request, so a test that restarts the service logs in again. Test data is
// written straight to disk and copied over HTTP. The copy is then compared with what was written,
// not with the source, which may be gone by then. Names that are not UTF-8 go through plain system
// calls, because a QString could not carry their bytes.
const QString kAdmin = QStringLiteral("admin");
const QString kPassword = QStringLiteral("maple735");

// The names in a folder as the disk holds them, "." and ".." aside.
QSet<QByteArray> namesIn(const QByteArray& folder)
{
    // A folder that cannot be opened gives an empty set, just as an empty folder does. Each name
    // is copied out of the entry at once, since readdir may reuse that memory on its next call.
    QSet<QByteArray> names;
    DIR* dir = ::opendir(folder.constData());
    if (!dir)
        return names;
    while (const struct dirent* entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..")
            names.insert(name);
    }
    ::closedir(dir);
    return names;
}

// Creates or replaces a file whose path is given as raw bytes. Parent folders must exist already.
// A short write counts as failure.
bool writeRaw(const QByteArray& path, const QByteArray& bytes)
{
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
    // The close stands first in the condition so that it happens even when the write failed.
    return ::close(fd) == 0 && ok;
}

// The path goes to open as raw bytes, and QFile takes over the descriptor and closes it on return.
// The marker text keeps a missing file apart from an empty one, which reads as no bytes.
QByteArray readRaw(const QByteArray& path)
{
    QFile file;
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
        return QByteArrayLiteral("<missing>");
    return file.readAll();
}

class FilesCopyE2ETest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here or in login keeps the test body from running, so the tests can
        // count on a running service and a token.
        ASSERT_TRUE(service_.start()) << service_.output().toStdString();
        login();
    }
    void login()
    {
        token_ = service_.login(kAdmin, kPassword);
        ASSERT_FALSE(token_.isEmpty());
    }
    QString home() const { return streamtest::storageRootOf(service_) + QStringLiteral("/homes/admin"); }

    // A folder of `count` files below the home, file i holding its own pattern.
    void makeFolder(const QString& name, int count, qint64 bytesEach)
    {
        // The pattern's seed is i + 1, so f0.bin holds pattern 1 and f1.bin pattern 2. Two files
        // swapped or mixed up by a copy would therefore be noticed.
        for (int i = 0; i < count; ++i)
            ASSERT_TRUE(writeFileBytes(home() + QStringLiteral("/%1/f%2.bin").arg(name).arg(i),
                                       streamtest::pattern(quint64(i + 1), 0, bytesEach)));
    }
    // Whether the folder below the home holds exactly those files with that content.
    bool wholeCopy(const QString& name, int count, qint64 bytesEach) const
    {
        const QString folder = home() + QLatin1Char('/') + name;
        // Hidden entries count too, so a leftover temporary file makes the copy fail this check.
        // With the number right and each expected name read below, nothing extra can be there.
        if (QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size() != count)
            return false;
        for (int i = 0; i < count; ++i) {
            if (readFileOrMissing(folder + QStringLiteral("/f%1.bin").arg(i)) != streamtest::pattern(quint64(i + 1), 0, bytesEach))
                return false;
        }
        return true;
    }
    // The names the file API lists in the home.
    QStringList listedInHome()
    {
        // An answer without items, such as an error, gives an empty list.
        QStringList names;
        const Reply reply = service_.get(QStringLiteral("/api/files/list"), token_, QStringLiteral("path=/home"));
        for (const QJsonValue& item : reply.json().value(QStringLiteral("items")).toArray())
            names << item.toObject().value(QStringLiteral("name")).toString();
        return names;
    }
    // What hidden copies the home holds (none once every copy is answered or the start swept).
    QStringList hiddenCopies() const
    {
        return QDir(home()).entryList({QStringLiteral(".*.upload")}, QDir::AllEntries | QDir::Hidden);
    }
    // Builds the whole request as text for a bare client connection, so that a second request can
    // be sent before the first is answered. The length is counted on the encoded JSON bytes.
    QByteArray post(const QByteArray& path, const QJsonObject& body) const
    {
        const QByteArray json = QJsonDocument(body).toJson(QJsonDocument::Compact);
        return "POST " + path + " HTTP/1.1\r\nHost: nas\r\nAuthorization: Bearer " + token_.toUtf8()
               + "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(json.size()) + "\r\n\r\n" + json;
    }

    ServiceRun service_;
    QString token_;
};

TEST_F(FilesCopyE2ETest, ACopyRacingADeleteOfItsSourceIsWholeOrAbsent)
{
    constexpr int kFiles = 20;
    constexpr qint64 kBytes = 64 * 1024;
    constexpr int kRounds = 100;
    // The two counts are only printed. Either outcome is right in any round, and how often each
    // occurs depends on the machine.
    int whole = 0;
    int refused = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        const QString source = QStringLiteral("src%1").arg(round);
        const QString copy = source + QStringLiteral("-copy");
        makeFolder(source, kFiles, kBytes);
        httptest::Client copier;
        httptest::Client deleter;
        // Both connections stand before the copy is sent, so connecting takes nothing from the
        // delay measured below.
        ASSERT_TRUE(copier.connectTo(service_.port()));
        ASSERT_TRUE(deleter.connectTo(service_.port()));
        copier.send(post("/api/files/copy", {{QStringLiteral("from"), QStringLiteral("/home/") + source},
                                             {QStringLiteral("to"), QStringLiteral("/home/") + copy}}));
        // The delete comes at a different moment of the copy each round.
        QElapsedTimer spread;
        spread.start();
        // The delay runs from 0 to 225 ms in steps of 25 and repeats every ten rounds: round 7
        // waits 175 ms, round 13 waits 75 ms. Events go on being handled meanwhile.
        while (spread.elapsed() < round % 10 * 25)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        deleter.send(post("/api/files/delete", {{QStringLiteral("path"), QStringLiteral("/home/") + source}}));
        httptest::Reply copied;
        httptest::Reply deleted;
        ASSERT_TRUE(copier.read(&copied));
        ASSERT_TRUE(deleter.read(&deleted));
        // The delete has to succeed in every round, whatever becomes of the copy.
        ASSERT_EQ(deleted.status, 200) << deleted.body.toStdString();
        if (copied.status == 200) {
            ++whole;
            EXPECT_TRUE(wholeCopy(copy, kFiles, kBytes)) << "answered whole, holds " << QDir(home() + QLatin1Char('/') + copy).count();
        } else {
            ++refused;
            EXPECT_FALSE(QFileInfo::exists(home() + QLatin1Char('/') + copy)) << copied.body.toStdString();
            EXPECT_FALSE(listedInHome().contains(copy));
        }
        // Holds after a whole copy as well as after a refused one.
        EXPECT_TRUE(hiddenCopies().isEmpty()) << hiddenCopies().join(QLatin1Char(' ')).toStdString();
    }
    std::cout << whole << " copies whole, " << refused << " refused" << std::endl;
}

TEST_F(FilesCopyE2ETest, AKillDuringACopyLeavesNothingListedAfterTheRestart)
{
    constexpr int kFiles = 300;
    constexpr qint64 kBytes = 1024;
    makeFolder(QStringLiteral("big"), kFiles, kBytes);
    // Set only around this restart, so the service started here sees it and the one started
    // further down does not.
    qputenv("KOVA_CRASH_AT", "staged-copy-entry@121");
    ASSERT_TRUE(service_.restartAsIs()) << service_.output().toStdString();
    qunsetenv("KOVA_CRASH_AT");
    login();
    const Reply cut = service_.post(QStringLiteral("/api/files/copy"),
                                    {{QStringLiteral("from"), QStringLiteral("/home/big")}, {QStringLiteral("to"), QStringLiteral("/home/big-copy")}},
                                    token_);
    // No HTTP status arrives, because the process dies before it can answer.
    EXPECT_EQ(cut.status, 0);
    // The lost connection may be seen before the end of the process is, hence the wait.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !service_.running(); }, 15000)) << "no death inside the copy";
    // Only the final name is checked at this point. Hidden remains are ruled out after the next
    // start, which is what clears them.
    EXPECT_FALSE(QFileInfo::exists(home() + QStringLiteral("/big-copy")));

    ASSERT_TRUE(service_.restartAsIs()) << service_.output().toStdString();
    login();
    EXPECT_FALSE(listedInHome().contains(QStringLiteral("big-copy")));
    EXPECT_FALSE(QFileInfo::exists(home() + QStringLiteral("/big-copy")));
    EXPECT_TRUE(hiddenCopies().isEmpty()) << hiddenCopies().join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(wholeCopy(QStringLiteral("big"), kFiles, kBytes));

    // Asked again, the copy is made whole.
    const Reply again = service_.post(QStringLiteral("/api/files/copy"),
                                      {{QStringLiteral("from"), QStringLiteral("/home/big")}, {QStringLiteral("to"), QStringLiteral("/home/big-copy")}},
                                      token_);
    EXPECT_EQ(again.status, 200) << again.body.toStdString();
    EXPECT_TRUE(wholeCopy(QStringLiteral("big-copy"), kFiles, kBytes));
}

TEST_F(FilesCopyE2ETest, ACopyKeepsNamesThatAreNotUtf8)
{
    const QByteArray tree = QFile::encodeName(home() + QStringLiteral("/odd"));
    // Folders are made one by one, parents first, because writeRaw creates none.
    ASSERT_EQ(::mkdir(tree.constData(), 0755), 0);
    ASSERT_EQ(::mkdir(tree + "/Caf\xe9", 0755), 0);
    ASSERT_EQ(::mkdir(tree + "/sub\xe4", 0755), 0);
    // A lone \xe9 or \xe4 opens a three-byte UTF-8 sequence that never follows, and \xc3 at the
    // end lacks its second byte. The character after each escape must not be a hex digit, or the
    // compiler would read it as part of the escape.
    const QList<QByteArray> files = {"Caf\xe9/menu.txt", "r\xe9sum\xe9", "sub\xe4/inner.txt", "zq-end\xc3", "plain.txt"};
    for (const QByteArray& name : files)
        ASSERT_TRUE(writeRaw(tree + '/' + name, "bytes of " + name));

    const Reply copied = service_.post(QStringLiteral("/api/files/copy"),
                                       {{QStringLiteral("from"), QStringLiteral("/home/odd")}, {QStringLiteral("to"), QStringLiteral("/home/odd-copy")}},
                                       token_);
    ASSERT_EQ(copied.status, 200) << copied.body.toStdString();
    const QByteArray copy = QFile::encodeName(home() + QStringLiteral("/odd-copy"));
    // This compares the top level only; the files inside the two subfolders are covered by reading
    // them by full path below.
    EXPECT_EQ(namesIn(copy), namesIn(tree));
    for (const QByteArray& name : files)
        EXPECT_EQ(readRaw(copy + '/' + name), "bytes of " + name) << name.toHex().constData();

    // Deleted and purged, nothing of it stays: removal walks the same bytes.
    ASSERT_EQ(service_.post(QStringLiteral("/api/files/delete"), {{QStringLiteral("path"), QStringLiteral("/home/odd-copy")}}, token_).status, 200);
    const Reply listed = service_.get(QStringLiteral("/api/trash"), token_);
    // Nothing else has been deleted in this test, so the first item is taken to be the copy. Its
    // id is also its name in the trash folder on disk.
    const QString id = listed.json().value(QStringLiteral("items")).toArray().first().toObject().value(QStringLiteral("id")).toString();
    const Reply purged = service_.post(QStringLiteral("/api/trash/purge"), {{QStringLiteral("ids"), QJsonArray{id}}}, token_);
    EXPECT_EQ(purged.status, 200) << purged.body.toStdString();
    EXPECT_FALSE(QFileInfo::exists(streamtest::storageRootOf(service_) + QStringLiteral("/.trash/admin/") + id));
}

} // namespace
