#pragma once

class QTcpServer;

// Qt listens with a queue of 50 connections not yet taken. A burst of newcomers (or a flood
// of them) overflows that, and the kernel then drops handshakes: a normal client waits a
// second or more for its retry, and its request may arrive only after a full listener has
// given its place away. Widens the queue of a listener that listens already.
void widenListenBacklog(QTcpServer& listener);
