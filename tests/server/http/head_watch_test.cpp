// The head pace over real loopback connections, with its windows shortened: a connection that
// sends nothing is closed once its window has passed, while one whose request waits unread in
// the kernel (the server was busy with others all that time) is left to be read.
#include "server/http/head_watch.h"

#include <QCoreApplication>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <memory>

namespace {

const bool kShortPace = qputenv("KOVA_HEAD_PACE_MS", "300,600");

TEST(HeadWatch, AHeadWaitingUnreadIsNotTakenForASlowOne)
{
    ASSERT_TRUE(kShortPace);
    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost));
    QSet<QTcpSocket*> closed;
    HeadWatch watch([&closed](QTcpSocket* socket) { closed.insert(socket); });

    const auto connectOne = [&](std::unique_ptr<QTcpSocket>* client) -> QTcpSocket* {
        *client = std::make_unique<QTcpSocket>();
        (*client)->connectToHost(QHostAddress::LocalHost, listener.serverPort());
        if (!(*client)->waitForConnected(5000) || !listener.waitForNewConnection(5000))
            return nullptr;
        QTcpSocket* accepted = listener.nextPendingConnection();
        watch.await(accepted);
        return accepted;
    };
    std::unique_ptr<QTcpSocket> silentClient;
    std::unique_ptr<QTcpSocket> sendingClient;
    QTcpSocket* silent = connectOne(&silentClient);
    QTcpSocket* waiting = connectOne(&sendingClient);
    ASSERT_TRUE(silent && waiting);
    sendingClient->write("GET / HTTP/1.1\r\nHost: nas\r\n\r\n");
    ASSERT_TRUE(sendingClient->waitForBytesWritten(5000));

    // The server is busy past both windows; its event loop then turns without reading anybody.
    QThread::msleep(800);
    QTest::qWait(300);
    EXPECT_TRUE(closed.contains(silent)) << "a connection that sent nothing stays";
    EXPECT_FALSE(closed.contains(waiting)) << "a request that came in time, unread, was taken for a slow head";
}

} // namespace
