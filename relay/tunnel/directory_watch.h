#pragma once
// Change notification on one folder (not recursive): file names and writes.
#include <string>

namespace portix {

class DirectoryWatch {
public:
    explicit DirectoryWatch(const std::string& dir);
    ~DirectoryWatch();
    DirectoryWatch(const DirectoryWatch&) = delete;
    DirectoryWatch& operator=(const DirectoryWatch&) = delete;

    bool valid() const { return fd_ >= 0; }

    // Waits up to ms for a change; true when one came (the watch stays armed). Without
    // a valid watch it simply sleeps.
    bool wait(int ms);

private:
    int fd_ = -1;
};

} // namespace portix
