#pragma once
#include <QtGlobal>

// Descriptors are what a flood of connections exhausts first, and a process that then finds none
// for a new thread's wakeup pipe is ended by GLib. So the soft limit is raised to the hard one at
// start, and the connections of every listener together (handshakes, served connections,
// refusals reading a body away) take at most what is left once room is kept for the files,
// pipes, threads and children of the service itself; each connection may hold a file beside
// its socket, so half of it. Lives on the listeners' thread.
namespace descriptorbudget {

// Raises the soft limit on open descriptors to the hard one; the soft limit in force after.
qint64 raiseSoftLimit();
// How many connections all listeners together may hold under the limit in force now.
int connectionsAllowed();
// What one listener may hold: `places`, or half of what all may hold when that is less, so
// that no listener takes every descriptor from the others.
int listenerCap(int places);
// One more connection; false, taking nothing, when there is no room for it.
bool take();
void give();
int held();

// Accepting found no descriptor (EMFILE, ENFILE): takes the oldest waiting connection of
// `listenFd` and closes it at once, through a descriptor kept spare for this, so that the
// kernel stops announcing it. False when nothing could be taken.
bool refuseWaitingWithSpare(int listenFd);

} // namespace descriptorbudget
