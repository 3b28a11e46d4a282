#pragma once
#include <QString>

#include <sys/stat.h>

// A regular file opened for reading, with what fstat(2) told of it right after: every answer
// about one version of a file (its tag, dates, length, blocks and bytes) is taken from one such
// file, never from a look at the path and a later open of it, which a replacement in between
// would make two versions.
class OpenedFile {
public:
    OpenedFile() = default;
    ~OpenedFile();
    OpenedFile(OpenedFile&& other) noexcept;
    OpenedFile& operator=(OpenedFile&& other) noexcept;
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;

    // Opens without blocking (a pipe is no regular file and is refused at once) and without
    // making a terminal the caller's. Not open when the path is missing or no regular file;
    // `error` then holds errno, or 0 for a path that is there but no regular file.
    static OpenedFile open(const QString& absPath, int* error = nullptr);

    bool isOpen() const { return fd_ >= 0; }
    int descriptor() const { return fd_; }
    // What the file was when opened.
    const struct stat& info() const { return info_; }
    // Its version text (file_version.h) when opened.
    QString version() const;

private:
    int fd_ = -1;
    struct stat info_ {};
};
