#include "server/http/listen_backlog.h"

#include <QTcpServer>

#include <sys/socket.h>

namespace {
constexpr int kListenBacklog = 1024; // the kernel caps it at net.core.somaxconn
} // namespace

void widenListenBacklog(QTcpServer& listener)
{
    // Listening again on a listening socket only changes its queue length.
    if (listener.isListening() && listener.socketDescriptor() >= 0)
        ::listen(int(listener.socketDescriptor()), kListenBacklog);
}
