#pragma once
// One real kova-service with its private smbd shared by a suite of name cases, and what every
// other caller may open there, so a case can show that a name changed nobody else's access.
#include "samba_e2e_support.h"

#include <QProcessEnvironment>

namespace sambatest {

// One service with its smbd for the names below: bob with his home, alice in the family (media),
// the administrator, and the guest on public.
class SambaNames : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        environment_ = new SambaEnvironment;
        run_ = new SambaRun;
        ASSERT_TRUE(run_->start()) << run_->service().output().toStdString();
        ASSERT_EQ(run_->createUser(QStringLiteral("bob")).status, 200);
        ASSERT_EQ(run_->createUser(QStringLiteral("alice"), QStringLiteral("kova_family")).status, 200);
        QDir().mkpath(storageRoot() + QStringLiteral("/homes/bob"));
    }
    static void TearDownTestSuite()
    {
        if (run_)
            run_->service().stop();
        delete run_;
        run_ = nullptr;
        delete environment_;
        environment_ = nullptr;
    }

    // What `ls` on the share comes to for `name` with `password`: "ok", "anonymous" when the
    // name was refused and smbclient went on without one, or the refusal. The name goes in
    // LOGNAME, which smbclient takes whole (-U, -A and USER read '%' and '@' in it); `name`
    // empty: a guest (-N).
    static QString outcome(const QString& name, const QString& password, const QString& share)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("USER"));
        environment.insert(QStringLiteral("LOGNAME"), name);
        environment.insert(QStringLiteral("PASSWD"), password);
        QStringList arguments{QStringLiteral("//127.0.0.1/") + share, QStringLiteral("-p"), QString::number(run_->port()),
                              QStringLiteral("-c"), QStringLiteral("ls")};
        if (name.isEmpty())
            arguments << QStringLiteral("-N");
        QProcess process;
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral("smbclient"), arguments);
        process.waitForFinished(30000);
        const QString output = QString::fromUtf8(process.readAll());
        const int status = output.indexOf(QLatin1String("NT_STATUS_"));
        if (process.exitCode() != 0)
            return status < 0 ? QStringLiteral("failed: ") + output : output.mid(status).section(QLatin1Char(' '), 0, 0).trimmed();
        return output.contains(QLatin1String("Anonymous login successful")) && !name.isEmpty() ? QStringLiteral("anonymous")
                                                                                                : QStringLiteral("ok");
    }

    // What every other caller may open, one line per probe.
    static QStringList othersAccess()
    {
        struct Probe {
            QString name;
            QString password;
            const char* share;
        };
        const Probe probes[] = {
            {QStringLiteral("bob"), kPassword, "homes"},     {QStringLiteral("bob"), kPassword, "media"},
            {QStringLiteral("alice"), kPassword, "media"},   {kAdmin, kAdminPassword, "public"},
            {QString(), QString(), "public"},                {QString(), QString(), "media"},
            {QStringLiteral("stranger"), QStringLiteral("any"), "public"},
        };
        QStringList lines;
        for (const Probe& probe : probes) {
            lines << (probe.name.isEmpty() ? QStringLiteral("guest") : probe.name) + QLatin1Char('@') +
                         QLatin1String(probe.share) + QStringLiteral(": ") +
                         outcome(probe.name, probe.password, QLatin1String(probe.share));
        }
        return lines;
    }

    inline static SambaEnvironment* environment_ = nullptr;
    inline static SambaRun* run_ = nullptr;
};

} // namespace sambatest
