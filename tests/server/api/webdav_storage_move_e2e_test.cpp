// WebDAV writes on connections opened before a storage-root move, whose last bytes arrive while
// the real kova-service copies the tree, switches, or dies at one of the move's steps (SIGKILL):
// every PUT, DELETE and MOVE answered done holds in the root in use, by its content's hash, and
// every one refused changed nothing there.
#include "stream_e2e_support.h"

#include <QCryptographicHash>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRandomGenerator>

#include <memory>
#include <vector>

#include "support/file_bytes.h"

using namespace streamtest;

namespace {

constexpr int kSeedFiles = 3000;   // with the large ones, a copy of a second or so
constexpr int kLargeSeedFiles = 4;
constexpr int kWritesPerRound = 12; // within one account's share of WebDAV's places
constexpr int kSpreadMs = 600;      // the last bytes arrive over this long after the move is asked

QByteArray hashOf(const QByteArray& bytes) { return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex(); }
QByteArray compact(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

enum class Kind { Put, Delete, Move };

// One WebDAV request held back by its last byte.
struct Write {
    Kind kind;
    QString name;    // the file it writes, deletes or moves
    QString movedTo; // a MOVE's destination
    QByteArray content;
    QByteArray request;
    std::unique_ptr<httptest::Client> client;
    int status = 0;
};

class WebDavStorageMoveE2ETest : public ::testing::Test {
protected:
    QString drivePath(const QString& name) const { return driveFolder(service_, name); }
    QString rootInUse() const { return storageRootInUse(service_); }
    QString otherRoot() const { return otherStorageRoot(service_); }
    QString inHome(const QString& name) const { return rootInUse() + QStringLiteral("/homes/admin/") + name; }

    void login()
    {
        token_ = service_.login(QStringLiteral("admin"), QStringLiteral("maple735"));
        ASSERT_FALSE(token_.isEmpty()) << service_.output().toStdString();
    }

    static QByteArray davHead(const QByteArray& method, const QString& name)
    {
        return method + " /dav/homes/" + name.toUtf8() + " HTTP/1.1\r\nHost: nas\r\nAuthorization: Basic "
               + QByteArray("admin:maple735").toBase64() + "\r\n";
    }

    // The round's writes, their files in place, each connected; a PUT sent but its body's last
    // byte (its body goes to disk as it comes), a DELETE or MOVE not yet sent (a stopping WebDAV
    // drops the heads it holds unread).
    std::vector<Write> prepare(int round)
    {
        std::vector<Write> writes;
        for (int i = 0; i < kWritesPerRound; ++i) {
            Write w;
            w.kind = Kind(i % 3);
            w.name = QStringLiteral("r%1-%2.bin").arg(round).arg(i);
            w.content = "round " + QByteArray::number(round) + " write " + QByteArray::number(i) + ' '
                        + QByteArray::number(random_.generate());
            if (w.kind == Kind::Put) {
                w.request = davHead("PUT", w.name) + "Content-Length: " + QByteArray::number(w.content.size()) + "\r\n\r\n" + w.content;
            } else {
                EXPECT_TRUE(writeFileBytes(inHome(w.name), w.content));
                if (w.kind == Kind::Delete) {
                    w.request = davHead("DELETE", w.name) + "\r\n";
                } else {
                    w.movedTo = QStringLiteral("moved-") + w.name;
                    w.request = davHead("MOVE", w.name) + "Destination: http://nas/dav/homes/" + w.movedTo.toUtf8()
                                + "\r\nOverwrite: F\r\n\r\n";
                }
            }
            w.client = std::make_unique<httptest::Client>();
            EXPECT_TRUE(w.client->connectTo(service_.webdavPort()));
            if (w.kind == Kind::Put)
                w.client->send(w.request.chopped(1));
            writes.push_back(std::move(w));
        }
        return writes;
    }

    // Asks for the move, sends each write's last byte over the next moments, and reads what
    // every write was answered (0: the run died first).
    void race(std::vector<Write>& writes)
    {
        QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/api/settings").arg(service_.port())));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        request.setRawHeader("Authorization", "Bearer " + token_.toUtf8());
        QNetworkReply* move = network_.sendCustomRequest(
            request, "PATCH", compact({{QStringLiteral("storageRoot"), otherRoot()}, {QStringLiteral("confirmStorageMigrate"), true}}));
        for (Write& w : writes) {
            QTest::qWait(int(random_.bounded(quint32(2 * kSpreadMs / kWritesPerRound))));
            w.client->send(w.kind == Kind::Put ? w.request.right(1) : w.request);
        }
        for (Write& w : writes) {
            // A run that died closes the connection without an answer.
            httptest::Reply reply;
            const auto closed = [&] { return w.client->socket()->state() == QAbstractSocket::UnconnectedState; };
            QTest::qWaitFor([&] { return w.client->read(&reply, false, 1) || closed(); }, kWaitMs);
            if (reply.status == 0)
                w.client->read(&reply, false, 200);
            w.status = reply.status;
        }
        QTest::qWaitFor([&] { return move->isFinished(); }, kWaitMs);
        if (move->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200)
            ++moves_;
        move->deleteLater();
    }

    // Each answer against the root in use.
    void check(const std::vector<Write>& writes)
    {
        for (const Write& w : writes) {
            SCOPED_TRACE(w.name.toStdString() + " answered " + std::to_string(w.status) + " in " + rootInUse().toStdString());
            const QByteArray now = hashOf(readFileOrMissing(inHome(w.name)));
            const QByteArray was = hashOf(w.content);
            const QByteArray missing = hashOf(kMissingFile);
            if (w.status == 0)
                continue;
            ++answered_;
            if (w.status == 409)
                ++refused_;
            switch (w.kind) {
            case Kind::Put:
                ASSERT_TRUE(w.status == 201 || w.status == 409);
                EXPECT_EQ(now, w.status == 201 ? was : missing);
                break;
            case Kind::Delete:
                ASSERT_TRUE(w.status == 204 || w.status == 409);
                EXPECT_EQ(now, w.status == 204 ? missing : was);
                break;
            case Kind::Move:
                ASSERT_TRUE(w.status == 201 || w.status == 409);
                EXPECT_EQ(now, w.status == 201 ? missing : was);
                EXPECT_EQ(hashOf(readFileOrMissing(inHome(w.movedTo))), w.status == 201 ? was : missing);
                break;
            }
        }
    }

    ServiceRun service_;
    QString token_;
    QNetworkAccessManager network_;
    QRandomGenerator random_{20261215};
    int moves_ = 0;
    int answered_ = 0;
    int refused_ = 0;
};

TEST_F(WebDavStorageMoveE2ETest, WritesRacingAMoveHoldInTheRootInUseOrChangeNothing)
{
    for (int i = 0; i < kSeedFiles; ++i)
        ASSERT_TRUE(writeFileBytes(drivePath(QStringLiteral("kova_storage/public/seed/%1/%2.bin").arg(i / 100).arg(i)),
                                   QByteArray(4096, char('a' + i % 26))));
    for (int i = 0; i < kLargeSeedFiles; ++i)
        ASSERT_TRUE(writeFileBytes(drivePath(QStringLiteral("kova_storage/public/large/%1.bin").arg(i)), pattern(quint64(i), 0, 16 * 1048576)));
    ASSERT_TRUE(service_.start()) << service_.output().toStdString();
    login();

    // Moves that finish, then moves that die after setting aside and after copying (the next
    // start takes them back).
    const char* const deaths[] = {nullptr, nullptr, nullptr, nullptr, "storage-root-set-aside", "storage-root-copied",
                                  nullptr, "storage-root-copied"};
    int round = 0;
    for (const char* death : deaths) {
        SCOPED_TRACE(round);
        if (death) {
            qputenv("KOVA_CRASH_AT", death);
            ASSERT_TRUE(service_.restartAsIs()) << service_.output().toStdString();
            qunsetenv("KOVA_CRASH_AT");
            login();
        }
        std::vector<Write> writes = prepare(round++);
        race(writes);
        if (death) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return !service_.running(); }, kWaitMs)) << "no death at " << death;
            ASSERT_TRUE(service_.restartAsIs()) << service_.output().toStdString();
            login();
        }
        check(writes);
    }
    EXPECT_GT(moves_, 0);
    EXPECT_GT(refused_, 0) << "no write met a move";
    std::cout << "moves finished: " << moves_ << ", writes answered: " << answered_ << ", refused: " << refused_ << std::endl;
}

} // namespace
