/*
 * Wraps one inotify descriptor: the constructor arms it for a folder, wait polls it and the
 * destructor closes it. If arming fails the descriptor stays -1 and wait only sleeps, so a polling
 * caller keeps its pace.
 */
#include "relay/tunnel/directory_watch.h"

#include <chrono>
#include <poll.h>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>

namespace portix {

DirectoryWatch::DirectoryWatch(const std::string& dir)
{
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0)
        return;
    const uint32_t events = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE
        | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
    if (::inotify_add_watch(fd_, dir.c_str(), events) < 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

DirectoryWatch::~DirectoryWatch()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool DirectoryWatch::wait(int ms)
{
    if (fd_ < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return false;
    }
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, ms) <= 0)
        return false;
    // Empties the queue so one burst of events reports one change; the non-blocking descriptor
    // ends the loop.
    alignas(inotify_event) char buffer[4096];
    while (::read(fd_, buffer, sizeof buffer) > 0) {
    }
    return true;
}

} // namespace portix
