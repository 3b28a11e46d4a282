#pragma once
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace platform {

// Change notification over folder trees through inotify. The kernel watches one folder per
// watch and nothing below it, so the caller adds every folder it walks; each watch carries a
// tag (the area the folder belongs to) that its events report. At most `maxWatches` folders are
// watched: past that, or past the kernel's own limit, a folder is not watched and the caller
// must treat its area as one whose changes may come late.
class TreeWatch {
public:
    explicit TreeWatch(std::size_t maxWatches);
    ~TreeWatch();
    TreeWatch(const TreeWatch&) = delete;
    TreeWatch& operator=(const TreeWatch&) = delete;

    bool valid() const { return fd_ >= 0; }
    // Readable when events wait (non-blocking).
    int fd() const { return fd_; }

    // Any thread. Watches a folder for entries made, removed, renamed or written; the watch's
    // id, or -1 when it is not watched.
    int watchFolder(const std::string& folder, const std::string& tag);
    // Drops the watches tagged `tag` but those in `kept` (folders gone from the area).
    void keepOnly(const std::string& tag, const std::set<int>& kept);

    // Reads the waiting events: the tags of the folders that changed. `overflowed` when the
    // kernel dropped events (anything may have changed).
    std::set<std::string> readChanges(bool* overflowed);

    // Half the kernel's per-user limit (other programs watch too), at most `ceiling`.
    static std::size_t boundedByKernel(std::size_t ceiling);

private:
    int fd_ = -1;
    std::size_t maxWatches_;
    std::mutex mutex_;
    std::map<int, std::string> tags_;
};

} // namespace platform
