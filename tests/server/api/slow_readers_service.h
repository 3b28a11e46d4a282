#pragma once
// The real kova-service for floods of slow readers: in a network namespace of the test's own
// whose loopback holds the callers' addresses, under `ulimit -n 512` (the main port holds 64
// places, the LAN port 48), serving a front end of one stylesheet old enough to be answered from
// memory, its readers weighed over windows of a second.
#include "router_service_support.h"

#include "support/program_run.h"
#include "support/slow_head_flood.h"

#include <QDateTime>
#include <QHostAddress>
#include <QTemporaryDir>

#include <sched.h>

#include <iostream>
#include <vector>

namespace servicetest {

struct SlowReadersService {
    bool noNamespace = false; // not allowed a network namespace (not root): nothing was started
    QTemporaryDir* folder = nullptr;
    ServiceRun* service = nullptr; // null when it could not be started
};

// A whole sign-in request of `user` with `password`, as a household device sends it.
inline QByteArray signInRequestFor(const QString& user, const QString& password)
{
    const QByteArray body = QJsonDocument(QJsonObject{{QStringLiteral("username"), user}, {QStringLiteral("password"), password}})
                                .toJson(QJsonDocument::Compact);
    return "POST /api/auth/login HTTP/1.1\r\nHost: nas\r\nContent-Type: application/json\r\nContent-Length: "
           + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// Enters a namespace of its own (for the whole test program), lays `addresses` on its loopback
// and starts the service with `settings`, `user` able to sign in with `password`.
inline SlowReadersService startSlowReadersService(const std::vector<QHostAddress>& addresses, int stylesheetBytes,
                                                  const QJsonObject& settings, const QString& user, const QString& password)
{
    SlowReadersService run;
    if (::unshare(CLONE_NEWNET) != 0) {
        run.noNamespace = true;
        return run;
    }
    slowheads::raiseDescriptorLimit(16384);
    QByteArray batch = "link set lo up\n";
    for (const QHostAddress& address : addresses)
        batch += "addr add " + address.toString().toLatin1() + "/32 dev lo\n";
    const ProgramResult ip = runProgram(QStringLiteral("ip"), {QStringLiteral("-batch"), QStringLiteral("-")}, batch);
    if (ip.exitCode != 0) {
        std::cerr << "ip: " << ip.err.toStdString() << std::endl;
        return run;
    }
    run.folder = new QTemporaryDir;
    const QString assets = run.folder->path() + QStringLiteral("/web-root/web/assets");
    QDir().mkpath(assets);
    QFile style(assets + QStringLiteral("/style.css"));
    if (!style.open(QIODevice::WriteOnly) || style.write(QByteArray(stylesheetBytes, 'a')) != stylesheetBytes)
        return run;
    style.close();
    style.setFileTime(QDateTime::currentDateTime().addSecs(-60), QFileDevice::FileModificationTime);
    const QString wrapper = run.folder->path() + QStringLiteral("/kova-service-512");
    QFile script(wrapper);
    if (!script.open(QIODevice::WriteOnly))
        return run;
    script.write("#!/bin/sh\nulimit -n 512\nexec '" KOVA_BIN_DIR "/kova-service' \"$@\" --web-root '"
                 + run.folder->path().toUtf8() + "/web-root'\n");
    script.close();
    script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    run.service = new ServiceRun(wrapper);
    qputenv("KOVA_READER_PACE_MS", "1000");
    const bool started = run.service->store().createUser(user, password, QStringLiteral("kova_users"), -1)
                         && run.service->start(settings, true);
    qunsetenv("KOVA_READER_PACE_MS");
    if (!started) {
        std::cerr << run.service->output().toStdString() << std::endl;
        delete run.service;
        run.service = nullptr;
    }
    return run;
}

} // namespace servicetest
