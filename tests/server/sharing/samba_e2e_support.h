#pragma once
// The real kova-service with its private smbd on a loopback port, driven through the API and
// reached with smbclient: one-shot commands, a listing, and a connection kept open across
// changes made in the meantime.
#include "server/api/smb_e2e_support.h"

#include <QDir>
#include <QJsonArray>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTcpSocket>

#include <csignal>
#include <memory>

namespace sambatest {

using namespace smbtest;

inline const QString kPassword = QStringLiteral("pw-Alpha-1");

struct SmbResult {
    int exitCode = -1;
    QString output;
    bool refused(const char* status) const { return output.contains(QLatin1String(status)); }
};

inline QJsonObject aclEntry(const char* principal, const char* type, const char* access)
{
    return {{QStringLiteral("principal"), QLatin1String(principal)},
            {QStringLiteral("type"), QLatin1String(type)},
            {QStringLiteral("access"), QLatin1String(access)}};
}

// Sets the Samba environment for the services started while it lives.
class SambaEnvironment {
public:
    explicit SambaEnvironment(const char* healthMs = "1000")
        : backend_("KOVA_SMB_BACKEND", "samba"), address_("KOVA_SMB_ADDRESS", "127.0.0.1"),
          health_("KOVA_TEST_SMB_HEALTH_MS", healthMs)
    {
    }

private:
    ScopedEnv backend_;
    ScopedEnv address_;
    ScopedEnv health_;
};

class SambaRun {
public:
    // smbd binds with SO_REUSEPORT: its port is claimed, so Samba tests may run side by side.
    SambaRun() : port_(quint16(claim_.port())) {}

    // Starts the service with SMB on, and the other `settings` in its configuration.
    bool start(QJsonObject settings = QJsonObject())
    {
        const QJsonObject smb{{QStringLiteral("enabled"), true}, {QStringLiteral("port"), int(port_)}};
        settings.insert(QStringLiteral("smb"), smb);
        if (!service_.start(settings))
            return false;
        admin_ = service_.login(kAdmin, kAdminPassword);
        return !admin_.isEmpty();
    }

    // Starts the service with SMB on and WebDAV on `davPort`, and waits until WebDAV answers.
    bool startWithWebDav(quint16 davPort)
    {
        return start({{QStringLiteral("webdav"), QJsonObject{{QStringLiteral("port"), int(davPort)}}}})
               && QTest::qWaitFor([davPort] { return answersHttp(davPort, 1000); }, 20000);
    }

    // Starts the service with SMB's autostart off, and SMB with the Start button.
    bool startByHand()
    {
        const QJsonObject smb{{QStringLiteral("enabled"), false}, {QStringLiteral("port"), int(port_)}};
        if (!service_.start({{QStringLiteral("smb"), smb}}))
            return false;
        admin_ = service_.login(kAdmin, kAdminPassword);
        return !admin_.isEmpty() && controlSmb(service_, admin_, "start").status == 200 &&
               QTest::qWaitFor([&] { return portListens(); }, 20000);
    }

    ServiceRun& service() { return service_; }
    const QString& admin() const { return admin_; }
    quint16 port() const { return port_; }
    QString sambaDir() const { return service_.dataDir() + QStringLiteral("/samba"); }
    // smbd's run-time files (pid, lock, account files, shares.conf), as smb.conf names them.
    QString runDir() const
    {
        QFile conf(sambaDir() + QStringLiteral("/smb.conf"));
        if (!conf.open(QIODevice::ReadOnly))
            return QString();
        for (const QByteArray& line : conf.readAll().split('\n')) {
            const QByteArray trimmed = line.trimmed();
            if (trimmed.startsWith("pid directory = "))
                return QFileInfo(QString::fromUtf8(trimmed.mid(16))).path();
        }
        return QString();
    }

    // Changes of accounts and shares run Samba's tools (pdbedit, smbcontrol) before they answer:
    // on a busy machine that takes longer than an ordinary answer may.
    Reply createUser(const QString& name, const QString& group = QStringLiteral("kova_users"))
    {
        return changed("POST", "/api/users",
                       {{QStringLiteral("username"), name}, {QStringLiteral("password"), kPassword}, {QStringLiteral("group"), group}});
    }

    Reply patch(const char* route, const QJsonObject& body) { return changed("PATCH", route, body); }

    // The share's folder under the storage root is its name unless `folder` is given.
    Reply createShare(const QString& name, const QJsonArray& entries, const QString& folder = QString())
    {
        const QString storagePath = folder.isEmpty() ? name : folder;
        QDir().mkpath(storageRoot() + QLatin1Char('/') + storagePath);
        return changed("POST", "/api/shares",
                       {{QStringLiteral("name"), name},
                        {QStringLiteral("storagePath"), storagePath},
                        {QStringLiteral("protocols"), QStringLiteral("smb")},
                        {QStringLiteral("acl"), entries}});
    }

    QStringList smbArguments(const QStringList& target, const QString& user) const
    {
        QStringList arguments{QStringLiteral("-p"), QString::number(port_)};
        arguments << target;
        if (user.isEmpty())
            arguments << QStringLiteral("-N");
        else
            arguments << QStringLiteral("-U") << user;
        return arguments;
    }

    // smbclient against our port; `user` empty means a guest (-N).
    SmbResult smb(const QStringList& target, const QString& user, const QString& commands = QString()) const
    {
        QStringList arguments = smbArguments(target, user);
        if (!commands.isEmpty())
            arguments << QStringLiteral("-c") << commands;
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral("smbclient"), arguments);
        process.waitForFinished(30000);
        return SmbResult{process.exitCode(), QString::fromUtf8(process.readAll())};
    }

    SmbResult on(const QString& share, const QString& user, const QString& commands) const
    {
        return smb({QStringLiteral("//127.0.0.1/") + share}, user, commands);
    }

    QStringList listedShares(const QString& user = kAdmin + QLatin1Char('%') + kAdminPassword) const
    {
        const SmbResult result = smb({QStringLiteral("-L"), QStringLiteral("127.0.0.1"), QStringLiteral("-g")}, user);
        QStringList names;
        for (const QString& line : result.output.split(QLatin1Char('\n'))) {
            if (line.startsWith(QLatin1String("Disk|")))
                names << line.section(QLatin1Char('|'), 1, 1);
        }
        names.sort();
        return names;
    }

    QJsonObject status() { return smbStatus(service_, admin_); }

    int smbdPid() const
    {
        QFile file(runDir() + QStringLiteral("/pid/smbd.pid"));
        return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toInt() : 0;
    }

    bool portListens() const
    {
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.0.0.1"), port_);
        return socket.waitForConnected(1000);
    }

    // A file beside the data directory to upload.
    QString localFile(const QString& name, const QByteArray& bytes) const
    {
        const QString path = QDir::cleanPath(service_.dataDir() + QStringLiteral("/../") + name);
        QFile file(path);
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(bytes);
        return path;
    }

private:
    Reply changed(const QByteArray& method, const char* route, const QJsonObject& body)
    {
        return service_.request(method, QLatin1String(route), QJsonDocument(body).toJson(QJsonDocument::Compact), admin_,
                                QString(), 60000);
    }

    testports::ClaimedTcpPort claim_;
    ServiceRun service_;
    quint16 port_;
    QString admin_;
};

// What /api/users says of the member's SMB account (false when he is not listed).
inline bool smbReadyOf(SambaRun& run, const QString& name)
{
    const QJsonArray items = run.service().get(QStringLiteral("/api/users"), run.admin()).json().value(QStringLiteral("items")).toArray();
    for (const QJsonValue& item : items) {
        if (item.toObject().value(QStringLiteral("username")).toString() == name)
            return item.toObject().value(QStringLiteral("smbReady")).toBool();
    }
    return false;
}

// One smbclient connection kept open: commands go in one by one, and what it printed is read
// when it ends (smbclient holds its output back while it reads from a pipe). Each upload is
// waited for on disk, so a command is known to have run before the next change is made.
class SmbSession {
public:
    SmbSession(const SambaRun& run, const QString& share, const QString& user)
    {
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start(QStringLiteral("smbclient"), run.smbArguments({QStringLiteral("//127.0.0.1/") + share}, user));
        process_.waitForStarted(10000);
    }
    ~SmbSession()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }

    void send(const QString& command)
    {
        process_.write(command.toUtf8() + '\n');
        process_.waitForBytesWritten(5000);
    }

    // `put` of `local` as `remote`; true once `landed` exists (it never does when refused).
    bool put(const QString& local, const QString& remote, const QString& landed, int waitMs = 10000)
    {
        send(QStringLiteral("put %1 %2").arg(local, remote));
        return QTest::qWaitFor([&] { return QFileInfo::exists(landed); }, waitMs);
    }

    // Ends the client and answers everything it printed.
    QString finish()
    {
        process_.closeWriteChannel();
        if (!process_.waitForFinished(20000))
            process_.kill();
        return QString::fromUtf8(process_.readAll());
    }

private:
    QProcess process_;
};

} // namespace sambatest
