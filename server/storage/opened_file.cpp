/*
 * Ties a file's descriptor to the fstat taken from that same descriptor, and gives the descriptor
 * one owner at a time: a move hands it over and the destructor closes it.
 */
#include "server/storage/opened_file.h"

#include "server/storage/file_version.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

OpenedFile::~OpenedFile()
{
    if (fd_ >= 0)
        ::close(fd_);
}

OpenedFile::OpenedFile(OpenedFile&& other) noexcept : fd_(other.fd_), info_(other.info_) { other.fd_ = -1; }

OpenedFile& OpenedFile::operator=(OpenedFile&& other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = other.fd_;
        info_ = other.info_;
        // The source must forget the descriptor, or its destructor would close a number this
        // object still uses.
        other.fd_ = -1;
    }
    return *this;
}

OpenedFile OpenedFile::open(const QString& absPath, int* error)
{
    OpenedFile file;
    const int fd = ::open(QFile::encodeName(absPath).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (error)
            *error = errno;
        return file;
    }
    struct stat info {};
    const bool looked = ::fstat(fd, &info) == 0;
    if (!looked || !S_ISREG(info.st_mode)) {
        // errno is taken before the close, which may overwrite it; 0 marks a successful fstat on
        // something other than a regular file.
        const int failure = looked ? 0 : errno;
        ::close(fd);
        if (error)
            *error = failure;
        return file;
    }
    // Reads of a regular file never wait on O_NONBLOCK; it is taken off all the same.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    file.fd_ = fd;
    file.info_ = info;
    return file;
}

QString OpenedFile::version() const { return isOpen() ? fileVersionText(info_) : QString(); }
