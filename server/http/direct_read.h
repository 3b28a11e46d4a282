#pragma once
#include <QObject>

#include <functional>

class QTcpSocket;

// Lets a plain connection take its readable bytes straight from the descriptor: when the
// socket's read notifier fires, `take` runs first and may consume the event. Qt then neither
// asks the kernel how much is waiting nor copies the bytes through its own buffer. `take`
// returns false to leave the event to Qt (end of file, errors, or bytes Qt holds already).
// Lives as a child of the socket; TLS sockets are left alone.
class DirectRead : public QObject {
    Q_OBJECT
public:
    static void attach(QTcpSocket* socket, std::function<bool()> take);
    static bool isAttached(const QTcpSocket* socket);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    DirectRead(QTcpSocket* socket, std::function<bool()> take);

    std::function<bool()> take_;
};

// Reads what the kernel holds for `descriptor`, without waiting, and appends it to `buffer`.
// Returns the count appended, 0 when nothing was waiting, -1 at end of file or on an error.
qint64 appendAvailable(qintptr descriptor, QByteArray& buffer);
