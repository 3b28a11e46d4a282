#pragma once
// Thumbnails asked of the real service all at once, and what the service's process spent on
// them: its memory (now and at its peak) and its CPU, with that of the workers it waited for.
#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPair>
#include <QTest>
#include <QUrl>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <vector>

#include <unistd.h>

#include "stream_e2e_support.h"

namespace thumbrounds {

// The two members whose pictures the rounds ask for, beside the administrator.
const QString kAlice = QStringLiteral("alice");
const QString kAlicePassword = QStringLiteral("alice-pass-42");
const QString kBob = QStringLiteral("bob");
const QString kBobPassword = QStringLiteral("bob-pass-42");

// A memory figure of the service in MB (VmRSS, VmHWM).
inline double statusMb(qint64 pid, const char* key) { return streamtest::processMemoryKiB(pid, key) / 1024.0; }

// The kernel counts the peak anew from the present size.
inline void resetPeak(qint64 pid)
{
    QFile clear(QStringLiteral("/proc/%1/clear_refs").arg(pid));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

// The CPU seconds the process has used, with those of the children it has waited for.
inline double cpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 15)
        return -1;
    double ticks = 0;
    for (int field = 11; field <= 14; ++field) // utime stime cutime cstime
        ticks += fields.at(field).toDouble();
    return ticks / double(::sysconf(_SC_CLK_TCK));
}

struct Answer {
    int status = 0;
    QByteArray body;
    qint64 ms = -1;      // from its own request
    qint64 endedAt = -1; // from the first request
};

// Asks `/api/files/thumb` on `port` for each (path, session token) at once, the last one
// `lastDelayMs` after the others and on connections of its own, as another browser's (a browser
// keeps to six connections a server), and waits up to `waitMs` for all answers.
inline std::vector<Answer> thumbsAtOnce(quint16 port, const QList<QPair<QString, QString>>& asks, int edge,
                                        int lastDelayMs, int waitMs)
{
    std::vector<Answer> answers(size_t(asks.size()));
    int open = asks.size();
    QElapsedTimer clock;
    clock.start();
    QNetworkAccessManager network; // after what its replies' ends write into
    QNetworkAccessManager another;
    for (int i = 0; i < asks.size(); ++i) {
        const bool last = i == asks.size() - 1;
        if (last && lastDelayMs > 0)
            QTest::qWait(lastDelayMs);
        QUrl url(QStringLiteral("http://127.0.0.1:%1/api/files/thumb").arg(port));
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("path"), asks.at(i).first);
        query.addQueryItem(QStringLiteral("max"), QString::number(edge));
        url.setQuery(query);
        QNetworkRequest request(url);
        request.setRawHeader("Authorization", "Bearer " + asks.at(i).second.toUtf8());
        QNetworkReply* reply = (last ? another : network).get(request);
        const qint64 sent = clock.elapsed();
        QObject::connect(reply, &QNetworkReply::finished, [&, i, reply, sent] {
            answers[size_t(i)].status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            answers[size_t(i)].body = reply->readAll();
            answers[size_t(i)].endedAt = clock.elapsed();
            answers[size_t(i)].ms = answers[size_t(i)].endedAt - sent;
            reply->deleteLater();
            --open;
        });
    }
    if (!QTest::qWaitFor([&] { return open == 0; }, waitMs))
        ADD_FAILURE() << open << " thumbnails unanswered";
    return answers;
}

} // namespace thumbrounds
