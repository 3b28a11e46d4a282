/*
 * Opens and closes a site's listener while keeping the caller's running flag and status line in
 * step; both live with the caller and are changed through pointers.
 */
#include "server/sharing/served_listener.h"

#include "common/logger.h"

ListenerSlot::Outcome listenServed(ListenerSlot& listener, const QString& bind, quint16 port, bool tls,
                                   const QSslConfiguration& configuration, const QString& label, bool* running,
                                   QString* message)
{
    const ListenerSlot::Outcome outcome = listener.listen(bind, port, tls, configuration);
    if (outcome == ListenerSlot::Outcome::Kept)
        logError(QStringLiteral("%1 listen failed on port %2: %3; still serving on port %4")
                     .arg(label)
                     .arg(port)
                     .arg(listener.errorString())
                     .arg(listener.current().serverPort()));
    // The flag and status line are left alone here, even on success, so setting them is up to the
    // caller.
    if (outcome != ListenerSlot::Outcome::Failed)
        return outcome;
    *running = false;
    *message = QStringLiteral("listen_failed: %1").arg(listener.errorString());
    logError(QStringLiteral("%1 listen failed: %2").arg(label, listener.errorString()));
    return outcome;
}

void stopServed(ListenerSlot& listener, SingleRequestConnections& connections, bool* running, QString* message)
{
    listener.retire();
    connections.dropBuffers();
    *running = false;
    // The old text decides, so "disabled" must be set before this call to survive it.
    if (*message != kServedDisabled)
        *message = QStringLiteral("stopped");
}
