#pragma once
#include <QString>

#include <utility>

// Room held on a disk for the saves that must go through when it is full: a file of allocated
// blocks, given back to the file system for such a save and taken again once there is room.
class ReservedRoom {
public:
    explicit ReservedRoom(QString path) : path_(std::move(path)) {}

    // Holds at least `bytes` (allocated, not merely a file size). A disk that cannot give them
    // now gets back what a partial try took, so the room never eats the last free blocks.
    bool keep(qint64 bytes) const;
    // After a save used the room: holds as much of `bytes` as the disk gives now (at least what
    // keep would), so that the next save on a disk filled again still finds room.
    bool takeBack(qint64 bytes) const;
    // Gives the room back; true when it held any.
    bool release() const;

private:
    QString path_;
};
