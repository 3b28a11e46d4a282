/*
 * Watches a set of folders through one inotify descriptor and reports changes as the caller's
 * tags, not as paths. A map from watch id to tag, guarded by a mutex, links adding, pruning and
 * reading. Reading drains what is queued without blocking.
 */
#include "platform/tree_watch.h"

#include <algorithm>
#include <fstream>
#include <sys/inotify.h>
#include <unistd.h>

namespace platform {

namespace {
// Names made, removed or renamed, and files written, in the folder; the folder itself gone.
const uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE_SELF
    | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
} // namespace

TreeWatch::TreeWatch(std::size_t maxWatches)
    : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    , maxWatches_(maxWatches)
{
}

TreeWatch::~TreeWatch()
{
    if (fd_ >= 0)
        ::close(fd_);
}

int TreeWatch::watchFolder(const std::string& folder, const std::string& tag)
{
    if (fd_ < 0)
        return -1;
    std::lock_guard<std::mutex> lock(mutex_);
    const int wd = ::inotify_add_watch(fd_, folder.c_str(), kEvents);
    if (wd < 0)
        return -1;
    // The kernel gives a folder watched already its id again (a folder moved keeps its watch).
    if (tags_.count(wd) == 0 && tags_.size() >= maxWatches_) {
        ::inotify_rm_watch(fd_, wd);
        // Only an id that is new to the map is given back to the kernel at the limit; a known
        // folder can still get a new tag.
        return -1;
    }
    tags_[wd] = tag;
    return wd;
}

void TreeWatch::keepOnly(const std::string& tag, const std::set<int>& kept)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = tags_.begin(); it != tags_.end();) {
        // Watches under other tags are not touched, even when their ids are missing from the kept
        // set.
        if (it->second == tag && kept.count(it->first) == 0) {
            ::inotify_rm_watch(fd_, it->first);
            it = tags_.erase(it);
        } else {
            ++it;
        }
    }
}

std::set<std::string> TreeWatch::readChanges(bool* overflowed)
{
    std::set<std::string> changed;
    *overflowed = false;
    if (fd_ < 0)
        return changed;
    // Aligned because the events are read in place through a cast pointer.
    alignas(inotify_event) char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(fd_, buffer, sizeof buffer);
        if (got <= 0)
            break;
        std::lock_guard<std::mutex> lock(mutex_);
        for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            // Each event is followed by len bytes of name, so the step varies.
            at += ssize_t(sizeof(inotify_event)) + event->len;
            if (event->mask & IN_Q_OVERFLOW) {
                *overflowed = true;
                // An overflow event belongs to no watch; events were lost, so the returned tags
                // may be incomplete.
                continue;
            }
            const auto tag = tags_.find(event->wd);
            // Events queued before a watch was removed can still arrive and are ignored.
            if (tag == tags_.end())
                continue;
            changed.insert(tag->second);
            if (event->mask & IN_IGNORED)
                tags_.erase(tag); // the folder is gone or its file system unmounted
        }
    }
    return changed;
}

std::size_t TreeWatch::boundedByKernel(std::size_t ceiling)
{
    std::ifstream limitFile("/proc/sys/fs/inotify/max_user_watches");
    std::size_t limit = 0;
    if (!(limitFile >> limit) || limit == 0)
        return ceiling;
    // The kernel limit is per user, so half is left for other programs: a limit of 8192 allows at
    // most 4096 here.
    return std::min(ceiling, limit / 2);
}

} // namespace platform
