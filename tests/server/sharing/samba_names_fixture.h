#pragma once
// One real kova-service with its private smbd shared by a suite of name cases, and what every
// other caller may open there, so a case can show that a name changed nobody else's access.
#include "samba_e2e_support.h"

#include <QProcessEnvironment>
#include <QVector>

#include <memory>
#include <vector>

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

    // One smbclient `ls` on a share: `name` with `password`; `name` empty: a guest (-N).
    struct Probe {
        QString name;
        QString password;
        QString share;
    };

    // What `ls` on the share comes to for each probe: "ok", "anonymous" when the name was refused
    // and smbclient went on without one, or the refusal. The probes run side by side: each is a
    // connection of its own, as separate callers' are. The name goes in LOGNAME, which smbclient
    // takes whole (-U, -A and USER read '%' and '@' in it).
    static QStringList outcomes(const QVector<Probe>& probes)
    {
        std::vector<std::unique_ptr<QProcess>> processes;
        for (const Probe& probe : probes) {
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.remove(QStringLiteral("USER"));
            environment.insert(QStringLiteral("LOGNAME"), probe.name);
            environment.insert(QStringLiteral("PASSWD"), probe.password);
            QStringList arguments{QStringLiteral("//127.0.0.1/") + probe.share, QStringLiteral("-p"),
                                  QString::number(run_->port()), QStringLiteral("-c"), QStringLiteral("ls")};
            if (probe.name.isEmpty())
                arguments << QStringLiteral("-N");
            auto process = std::make_unique<QProcess>();
            process->setProcessEnvironment(environment);
            process->setProcessChannelMode(QProcess::MergedChannels);
            process->start(QStringLiteral("smbclient"), arguments);
            processes.push_back(std::move(process));
        }
        QStringList results;
        for (std::size_t i = 0; i < processes.size(); ++i) {
            QProcess& process = *processes[i];
            process.waitForFinished(60000);
            const QString output = QString::fromUtf8(process.readAll());
            const int status = output.indexOf(QLatin1String("NT_STATUS_"));
            if (process.exitCode() != 0)
                results << (status < 0 ? QStringLiteral("failed: ") + output
                                       : output.mid(status).section(QLatin1Char(' '), 0, 0).trimmed());
            else
                results << (output.contains(QLatin1String("Anonymous login successful")) && !probes[int(i)].name.isEmpty()
                                ? QStringLiteral("anonymous")
                                : QStringLiteral("ok"));
        }
        return results;
    }

    static QString outcome(const QString& name, const QString& password, const QString& share)
    {
        return outcomes({{name, password, share}}).constFirst();
    }

    // The probes of every other caller, and what they may open, one line per probe.
    static QVector<Probe> othersProbes()
    {
        return {
            {QStringLiteral("bob"), kPassword, QStringLiteral("homes")},
            {QStringLiteral("bob"), kPassword, QStringLiteral("media")},
            {QStringLiteral("alice"), kPassword, QStringLiteral("media")},
            {kAdmin, kAdminPassword, QStringLiteral("public")},
            {QString(), QString(), QStringLiteral("public")},
            {QString(), QString(), QStringLiteral("media")},
            {QStringLiteral("stranger"), QStringLiteral("any"), QStringLiteral("public")},
        };
    }
    static QStringList accessLines(const QVector<Probe>& probes, const QStringList& results)
    {
        QStringList lines;
        for (int i = 0; i < probes.size(); ++i)
            lines << (probes[i].name.isEmpty() ? QStringLiteral("guest") : probes[i].name) + QLatin1Char('@') +
                         probes[i].share + QStringLiteral(": ") + results[i];
        return lines;
    }
    static QStringList othersAccess() { return accessLines(othersProbes(), outcomes(othersProbes())); }

    inline static SambaEnvironment* environment_ = nullptr;
    inline static SambaRun* run_ = nullptr;
};

} // namespace sambatest
