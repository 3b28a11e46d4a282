#pragma once
#include "server/http/listener_slot.h"
#include "server/sharing/single_request_connections.h"

#include <QSslConfiguration>
#include <QString>

// What the sites that serve files over their own port share: opening the listener and closing it
// again, with the running flag and the status line the settings page shows.

// The status line of a site that is switched off; stopping keeps it.
constexpr QLatin1String kServedDisabled("disabled");

// Listens on `bind` ("0.0.0.0" for every address) and `port` with the TLS settings; a listener
// already there keeps running (see ListenerSlot). On failure `running` is false, `message`
// reads "listen_failed: <reason>" and the log "<label> listen failed: <reason>".
ListenerSlot::Outcome listenServed(ListenerSlot& listener, const QString& bind, quint16 port, bool tls,
                                   const QSslConfiguration& configuration, const QString& label, bool* running,
                                   QString* message);

// Stops accepting and drops half-read requests; the status line becomes "stopped" unless the
// site is switched off.
void stopServed(ListenerSlot& listener, SingleRequestConnections& connections, bool* running, QString* message);
