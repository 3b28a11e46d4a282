// Members upload, replace, delete and restore while the administrator moves the storage root
// back and forth, and the real kova-service is killed outright (SIGKILL) at random points and at
// the move's own steps. After every start the root in use holds each write answered 200, by its
// content's hash, no delete answered 200 is undone, and no hidden body of ours is left there.
#include "stream_e2e_support.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRandomGenerator>

#include <map>

#include "support/file_bytes.h"

using namespace servicetest;

namespace {

const QString kAdmin = QStringLiteral("admin");
const QString kAdminPassword = QStringLiteral("maple735");
constexpr int kCycles = 14;        // each ends with a kill and a start
// Split in halves: seven operations run before the move is sent, and up to seven more while it is
// under way.
constexpr int kOpsPerCycle = 14;   // member operations around the cycle's move
constexpr int kSeedFiles = 600;    // a tree that takes the copy a while

QByteArray compact(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }
QString encoded(const QString& text) { return QString::fromLatin1(QUrl::toPercentEncoding(text)); }
QByteArray hashOf(const QByteArray& bytes) { return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex(); }

// A replacing upload answered 200 whose swap (delete, then rename) the page has still to do.
struct Swap {
    QString user;
    QString hidden; // /home/.kova-replacing-<n>
    QString target; // /home/<name>
    QByteArray hash;
    // Kept between calls of advanceSwaps, so that a swap whose rename failed tries only the rename
    // again.
    bool deleted = false;
};

// The test keeps a model of what the disk must hold and compares the two after each start. Answers
// feed the model: a 200 moves a key between files_ and deleted_ or opens a swap, and a cut-off
// answer puts the key in unknown_. checkTheRootInUse then resolves the swaps and unknown keys from
// the disk, so each cycle begins with a model that has nothing open.
class StorageMoveKillsE2ETest : public ::testing::Test {
protected:
    QString drivePath(const QString& name) const { return streamtest::driveFolder(service_, name); }
    QString rootInUse() const { return streamtest::storageRootInUse(service_); }
    QString otherRoot() const { return streamtest::otherStorageRoot(service_); }
    // The key is cut at its first colon and "/home" gives way to the user's folder:
    // "alice:/home/f3.txt" becomes "/homes/alice/f3.txt" under the root in use. The root is asked
    // for at each call because a finished move changes it.
    QString onDisk(const QString& key) const
    {
        const QString user = key.section(QLatin1Char(':'), 0, 0);
        return rootInUse() + QStringLiteral("/homes/") + user + key.section(QLatin1Char(':'), 1).mid(QStringLiteral("/home").size());
    }

    void loginAll()
    {
        for (auto it = passwords_.begin(); it != passwords_.end(); ++it) {
            tokens_[it.key()] = service_.login(it.key(), it.value());
            ASSERT_FALSE(tokens_[it.key()].isEmpty()) << service_.output().toStdString();
        }
    }

    // With a replaced path given, the body is stored under the path in the JSON and the target
    // goes only into the query. The target itself changes later, in advanceSwaps.
    Reply upload(const QString& user, const QString& path, const QByteArray& bytes, const QString& replaces = QString())
    {
        const QString query = replaces.isEmpty() ? QString() : QStringLiteral("replaces=") + encoded(replaces);
        return service_.request("POST", QStringLiteral("/api/files/upload"),
                                compact({{QStringLiteral("path"), path},
                                         {QStringLiteral("contentBase64"), QString::fromLatin1(bytes.toBase64())}}),
                                tokens_[user], query);
    }
    Reply post(const QString& user, const QString& path, const QJsonObject& body) { return service_.post(path, body, tokens_[user]); }

    // One map serves all users this way, since two of them may have the same path. A user name
    // must hold no colon, because onDisk and the operations split at the first one.
    QString key(const QString& user, const QString& path) const { return user + QLatin1Char(':') + path; }
    // Files an operation may replace or delete. The colon in the prefix keeps one user's name from
    // matching a longer name that begins with it.
    QStringList keysOf(const QString& user) const
    {
        QStringList keys;
        for (auto it = files_.begin(); it != files_.end(); ++it) {
            if (it.key().startsWith(user + QLatin1Char(':')) && !busy(it.key()))
                keys << it.key();
        }
        return keys;
    }
    // A target with an open swap is between two contents. Leaving it out of other operations means
    // just one outcome, the new content, has to be expected for it.
    bool busy(const QString& key) const
    {
        for (const Swap& swap : swaps_) {
            if (key == this->key(swap.user, swap.target))
                return true;
        }
        return false;
    }
    // The list must not be empty. oneOperation sees to that by choosing an upload when the user
    // has no free file.
    QString pick(const QStringList& keys) { return keys.at(int(random_.bounded(quint32(keys.size())))); }

    // What an answer settles: 200 done, 0 unknown (the run was killed under it), else not done.
    void settle(const QString& key, int status, const std::function<void()>& done)
    {
        // Any other status leaves the model as it was, so a refused request that changed the disk
        // all the same shows up in the next check.
        if (status == 200)
            done();
        else if (status == 0)
            unknown_.insert(key);
    }

    void oneOperation(int serial)
    {
        const QStringList users = passwords_.keys();
        const QString user = users.at(int(random_.bounded(quint32(users.size()))));
        const QStringList own = keysOf(user);
        // Of the five kinds 0 and 1 both upload, so files are added about twice as often as they
        // are replaced, deleted or restored.
        const int kind = own.isEmpty() ? 0 : int(random_.bounded(5u));
        if (kind <= 1) {
            // The serial number grows over the whole test, so each plain upload has a new name and
            // contents of its own, and a mix-up of two files shows in the hash.
            const QString path = QStringLiteral("/home/f%1.txt").arg(serial);
            const QByteArray bytes = "upload " + QByteArray::number(serial) + ' ' + user.toUtf8();
            settle(key(user, path), upload(user, path, bytes).status, [&] {
                files_[key(user, path)] = hashOf(bytes);
                deleted_.remove(key(user, path));
            });
        } else if (kind == 2) {
            const QString target = pick(own).section(QLatin1Char(':'), 1);
            const QString hidden = QStringLiteral("/home/.kova-replacing-%1").arg(serial);
            const QByteArray bytes = "replacement " + QByteArray::number(serial);
            const int status = upload(user, hidden, bytes, target).status;
            // The model still holds the old hash here, as the target is unchanged until the swap
            // is done. When the answer is cut off, the target may end with either content, so the
            // target is marked unknown and not the hidden name.
            if (status == 200)
                swaps_.push_back({user, hidden, target, hashOf(bytes)});
            else if (status == 0)
                unknown_.insert(key(user, target));
        } else if (kind == 3) {
            const QString victim = pick(own);
            const QString path = victim.section(QLatin1Char(':'), 1);
            // The hash moves to deleted_ instead of being dropped, because a later restore must
            // bring back the same content.
            settle(victim, post(user, QStringLiteral("/api/files/delete"), {{QStringLiteral("path"), path}}).status, [&] {
                deleted_[victim] = files_.take(victim);
            });
        } else {
            restoreOne(user);
        }
    }

    void restoreOne(const QString& user)
    {
        // An answer without items, such as a failed one, gives an empty array, and nothing is
        // restored.
        const QJsonArray items = service_.get(QStringLiteral("/api/trash"), tokens_[user]).json().value(QStringLiteral("items")).toArray();
        for (const QJsonValue& value : items) {
            const QString path = value.toObject().value(QStringLiteral("path")).toString();
            const QString k = key(user, path);
            // The trash also holds files put there by swaps. Those are not recorded in deleted_,
            // so the model has no hash to expect for them and they are passed over.
            if (!deleted_.contains(k) || files_.contains(k) || busy(k))
                continue;
            const QString id = value.toObject().value(QStringLiteral("id")).toString();
            settle(k, post(user, QStringLiteral("/api/trash/restore"), {{QStringLiteral("ids"), QJsonArray{id}}}).status,
                   [&] { files_[k] = deleted_.take(k); });
            return;
        }
    }

    // The page's part of each replacing upload: the present file into the trash, the new one in.
    void advanceSwaps()
    {
        // A swap that can't go on stays in the list for the next call and does not hold up the
        // ones after it.
        for (auto it = swaps_.begin(); it != swaps_.end();) {
            const QString k = key(it->user, it->target);
            if (!it->deleted) {
                // A cut-off answer is not put in unknown_ here. The swap stays open, and the check
                // after the start expects the new content however far it had got.
                const int status = post(it->user, QStringLiteral("/api/files/delete"), {{QStringLiteral("path"), it->target}}).status;
                it->deleted = status == 200 || (status == 400 && !files_.contains(k));
                if (!it->deleted) {
                    ++it;
                    continue;
                }
            }
            // Comes after the delete, which frees the target's name. The model takes the new hash
            // only once this is answered 200.
            const Reply renamed =
                post(it->user, QStringLiteral("/api/files/rename"), {{QStringLiteral("from"), it->hidden}, {QStringLiteral("to"), it->target}});
            if (renamed.status != 200) {
                ++it;
                continue;
            }
            files_[k] = it->hash;
            deleted_.remove(k);
            it = swaps_.erase(it);
        }
    }

    // After a start: the root in use against the model.
    void checkTheRootInUse()
    {
        // A swap cut short was finished by the start.
        for (const Swap& swap : swaps_) {
            // Done before the files are compared, so that the loop below already looks for the new
            // hash.
            const QString k = key(swap.user, swap.target);
            files_[k] = swap.hash;
            deleted_.remove(k);
        }
        swaps_.clear();
        for (auto it = files_.begin(); it != files_.end();) {
            const QByteArray bytes = readFileOrMissing(onDisk(it.key()));
            // An unknown key accepts what the disk shows: with no file it leaves the model,
            // otherwise the hash found becomes the expected one. Keys with a known answer get no
            // such allowance.
            if (unknown_.contains(it.key()) && bytes == kMissingFile) {
                it = files_.erase(it);
                continue;
            }
            if (unknown_.contains(it.key()))
                it.value() = hashOf(bytes);
            EXPECT_EQ(hashOf(bytes), it.value()) << "answered write missing: " << it.key().toStdString() << " in "
                                                 << rootInUse().toStdString();
            ++it;
        }
        for (auto it = deleted_.begin(); it != deleted_.end(); ++it) {
            if (!unknown_.contains(it.key()))
                EXPECT_FALSE(QFileInfo::exists(onDisk(it.key()))) << "deleted file back: " << it.key().toStdString();
        }
        // Whatever an unknown answer did is what the household has now.
        for (const QString& k : qAsConst(unknown_)) {
            // An upload under a new name that was cut off is not in files_ yet, so it enters the
            // model here if its file did arrive.
            const QByteArray bytes = readFileOrMissing(onDisk(k));
            if (bytes != kMissingFile)
                files_[k] = hashOf(bytes);
        }
        unknown_.clear();
        // The names looked for can begin with a dot, and the walk would skip those without the
        // Hidden flag.
        QDirIterator walk(rootInUse() + QStringLiteral("/homes"), QDir::Files | QDir::Hidden | QDir::System,
                          QDirIterator::Subdirectories);
        while (walk.hasNext()) {
            const QString name = QFileInfo(walk.next()).fileName();
            EXPECT_FALSE(name.endsWith(QLatin1String(".upload")) || name.startsWith(QLatin1String(".kova-replacing-")))
                << "hidden leftover: " << walk.filePath().toStdString();
        }
    }

    ServiceRun service_;
    // Also the list of who acts: oneOperation draws from its keys, so the administrator uploads
    // and deletes too.
    QMap<QString, QString> passwords_{{kAdmin, kAdminPassword}};
    QMap<QString, QString> tokens_;
    QMap<QString, QByteArray> files_;   // answered writes: key -> content hash
    QMap<QString, QByteArray> deleted_; // answered deletes not undone since
    QSet<QString> unknown_;             // answers a kill cut off
    std::vector<Swap> swaps_;
    // The fixed seed repeats the same draws, but the timing of the service still differs between
    // runs.
    QRandomGenerator random_{20261214};
};

TEST_F(StorageMoveKillsE2ETest, EveryAnsweredWriteAndDeleteHoldsInTheRootInUseAcrossMovesAndKills)
{
    // Written before the first start and kept out of files_, so the check does not compare them;
    // they are there to give the copy work.
    for (int i = 0; i < kSeedFiles; ++i)
        ASSERT_TRUE(writeFileBytes(drivePath(QStringLiteral("kova_storage/public/seed/%1.txt").arg(i)), QByteArray(512, char('a' + i % 26))));
    ASSERT_TRUE(service_.start()) << service_.output().toStdString();
    tokens_[kAdmin] = service_.login(kAdmin, kAdminPassword);
    for (const char* member : {"alice", "bob"}) {
        ASSERT_EQ(post(kAdmin, QStringLiteral("/api/users"),
                       {{QStringLiteral("username"), QLatin1String(member)}, {QStringLiteral("password"), QStringLiteral("pass-of-%1").arg(QLatin1String(member))}})
                      .status,
                  200);
        // Added only after the account exists, because loginAll logs in every entry and fails on
        // one it can't.
        passwords_[QLatin1String(member)] = QStringLiteral("pass-of-%1").arg(QLatin1String(member));
    }
    loginAll();

    int serial = 0;
    int moves = 0;
    // The move's own steps, which a random kill seldom meets, on some cycles.
    const char* const steps[] = {"storage-root-set-aside", "storage-root-copied", nullptr, nullptr};
    QNetworkAccessManager network;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        SCOPED_TRACE(cycle);
        for (int i = 0; i < kOpsPerCycle / 2; ++i) {
            oneOperation(++serial);
            advanceSwaps();
        }
        // The move, sent without waiting; members go on meanwhile.
        const QString other = otherRoot();
        QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/api/settings").arg(service_.port())));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        request.setRawHeader("Authorization", "Bearer " + tokens_[kAdmin].toUtf8());
        QNetworkReply* move = network.sendCustomRequest(
            request, "PATCH", compact({{QStringLiteral("storageRoot"), other}, {QStringLiteral("confirmStorageMigrate"), true}}));
        // Gives 0 to 7. With 0 the kill comes before any operation beside the move, and with 7 the
        // loop runs to its end.
        const int killAfter = int(random_.bounded(quint32(kOpsPerCycle / 2 + 1)));
        for (int i = 0; i < kOpsPerCycle / 2 && service_.running(); ++i) {
            if (i == killAfter)
                break;
            oneOperation(++serial);
            advanceSwaps();
        }
        // Up to 59 ms more, so that the kill does not always fall right after a member's answer.
        QTest::qWait(int(random_.bounded(60u)));
        service_.kill();
        QTest::qWaitFor([&] { return move->isFinished(); }, 5000);
        // A move cut off by the kill has no status and reads as 0, so only moves answered 200 are
        // counted.
        if (move->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200)
            ++moves;
        move->deleteLater();

        // Cycles 0, 4, 8 and 12 take the first step, 1, 5, 9 and 13 the second, and the rest have
        // none. The variable is set before the start, since a process receives its environment
        // when it is launched, and is removed before the next start so that run is not stopped
        // too.
        const char* step = steps[cycle % 4];
        if (step)
            qputenv("KOVA_CRASH_AT", step);
        ASSERT_TRUE(service_.restartAsIs()) << service_.output().toStdString();
        loginAll();
        checkTheRootInUse();
        if (step) {
            // The move dies at its step; the start after it undoes the move.
            const Reply dying = service_.request(
                "PATCH", QStringLiteral("/api/settings"),
                compact({{QStringLiteral("storageRoot"), otherRoot()}, {QStringLiteral("confirmStorageMigrate"), true}}),
                tokens_[kAdmin]);
            EXPECT_EQ(dying.status, 0);
            QTest::qWaitFor([&] { return !service_.running(); }, 15000);
            qunsetenv("KOVA_CRASH_AT");
            ASSERT_TRUE(service_.restartAsIs()) << service_.output().toStdString();
            loginAll();
            // No member has acted since the last check, which left no key unknown, so here every
            // file must match its hash exactly.
            checkTheRootInUse();
        }
    }
    // Without one answered move the cycles would have shown only moves that were broken off.
    EXPECT_GT(moves, 0);
    std::cout << "moves finished: " << moves << ", files: " << files_.size() << ", deleted: " << deleted_.size() << std::endl;
}

} // namespace
