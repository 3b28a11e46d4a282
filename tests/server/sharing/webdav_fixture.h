#pragma once
// A WebDAV server in the test's own process, over the built-in shares of a private storage
// root, with the account store and the file service behind it, and a raw client that sends
// one request per connection as WebDAV clients do.
#include "server/accounts/auth_service.h"
#include "common/config.h"
#include "common/paths.h"
#include "server/sharing/webdav_service.h"
#include "server/storage/file_service.h"
#include "server/storage/share_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

#include <gtest/gtest.h>

#include "server/http/http_test_support.h"
#include "support/log_capture.h"
#include "support/qt_gtest_print.h"
#include "support/temp_data_dir.h"

namespace davtest {

using httptest::Reply;

enum Caller { Guest, Admin, Alice, Carol };

inline QByteArray basic(const char* user, const char* password)
{
    return "Basic " + QByteArray(user).append(':').append(password).toBase64();
}

class WebDavFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        Config::root() = Config::builtinDefaults();
        root = storageRoot();
        accounts.initialize();
        ASSERT_TRUE(accounts.createUser(QStringLiteral("alice"), QStringLiteral("wonder-42"), QStringLiteral("kova_users"), -1));
        ASSERT_TRUE(accounts.createUser(QStringLiteral("carol"), QStringLiteral("pa:ss:word"), QStringLiteral("kova_family"), -1));
        files.init();
        files.setAccountNames([this] {
            QStringList names;
            for (const UserRecord& user : accounts.users())
                names << user.username;
            return names;
        });
        ShareStore::ensureBuiltinShares(shares);
        for (const ShareConfig& share : shares)
            QDir().mkpath(share.path);
        dav.setUserStore(&accounts);
        dav.setFileContext(&files, nullptr);
        dav.setShares(shares);
        dav.configure(true, freeTcpPort(), false, QStringLiteral("127.0.0.1"), QSslConfiguration());
        ASSERT_TRUE(dav.start()) << dav.message().toStdString();
    }

    void TearDown() override { dav.stop(); }

    QString path(const QString& relative) const { return root + QLatin1Char('/') + relative; }

    void write(const QString& relative, const QByteArray& bytes) const
    {
        QDir().mkpath(QFileInfo(path(relative)).path());
        QFile file(path(relative));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }

    // A folder of `files` empty files with long names: its listing is some megabytes, more than
    // the kernel's buffers take off our hands.
    void makeFlatFolder(const QString& relative, int files) const
    {
        ASSERT_TRUE(QDir().mkpath(path(relative)));
        for (int i = 0; i < files; ++i) {
            QFile file(path(relative + QStringLiteral("/holiday-%1-").arg(i, 5, 10, QLatin1Char('0')))
                       + QString(100, QLatin1Char('p')) + QStringLiteral(".jpg"));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        }
    }

    QByteArray read(const QString& relative) const
    {
        QFile file(path(relative));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }

    static QByteArray authorization(Caller caller)
    {
        switch (caller) {
        case Admin: return basic("admin", "maple735");
        case Alice: return basic("alice", "wonder-42");
        case Carol: return basic("carol", "pa:ss:word");
        default: return QByteArray();
        }
    }

    // The raw request as it goes on the wire: Content-Length always, Authorization for an account.
    static QByteArray requestBytes(const QByteArray& method, const QByteArray& target, Caller caller,
                                   const QByteArray& headers = QByteArray(), const QByteArray& body = QByteArray())
    {
        QByteArray bytes = method + ' ' + target + " HTTP/1.1\r\nHost: nas\r\n";
        if (caller != Guest)
            bytes += "Authorization: " + authorization(caller) + "\r\n";
        bytes += headers;
        bytes += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
        return bytes;
    }

    Reply call(const QByteArray& method, const QByteArray& target, Caller caller,
               const QByteArray& headers = QByteArray(), const QByteArray& body = QByteArray())
    {
        return send(requestBytes(method, target, caller, headers, body), method == "HEAD");
    }

    // Sends raw bytes on a new connection and reads the one answer; the connection must close.
    Reply send(const QByteArray& bytes, bool headRequest = false)
    {
        httptest::Client client;
        EXPECT_TRUE(client.connectTo(dav.port()));
        client.send(bytes);
        Reply reply;
        EXPECT_TRUE(client.waitClosed()) << "the server keeps the connection open";
        httptest::takeReply(client.received(), &reply, headRequest);
        return reply;
    }

    TempDataDir data;
    LogCapture log;
    QString root;
    AuthService accounts;
    FileService files;
    ShareList shares;
    WebDavService dav;
};

} // namespace davtest
