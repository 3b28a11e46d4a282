#pragma once
#include <QList>
#include <QObject>
#include <QPointer>

class QSocketNotifier;
class QTcpSocket;

// Keeps a connection from reading while its answer is pending. Qt takes a client's end of
// file for a closed connection and drops whatever it still had to write, so a client that
// half-closes after its request would never get the answer. While held, the socket's read
// notifiers are switched off (and kept off, however Qt switches them back on); the next
// request waits in the kernel meanwhile. Lives as a child of the socket.
class ReadHold : public QObject {
    Q_OBJECT
public:
    static void hold(QTcpSocket* socket);
    // Reading resumes once every byte handed to the socket has reached the kernel.
    static void releaseWhenFlushed(QTcpSocket* socket);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit ReadHold(QTcpSocket* socket);
    static ReadHold* of(QTcpSocket* socket);
    void collectNotifiers();
    void release();
    void releaseIfFlushed();

    QTcpSocket* socket_;
    QList<QPointer<QSocketNotifier>> notifiers_;
    QMetaObject::Connection flushWatch_;
    bool held_ = false;
};
