#include "server/sharing/dav_listing.h"

#include "common/paths.h"
#include "server/storage/crash_leftovers.h"
#include "server/storage/file_service.h"
#include "server/storage/path_text.h"

#include <QFile>

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {
bool isAscii(const char* name)
{
    for (; *name; ++name) {
        if (uchar(*name) >= 0x80)
            return false;
    }
    return true;
}
} // namespace

QVector<DavItemFacts> listDavFolder(const QString& folder, const std::atomic<bool>* abandoned)
{
    QVector<DavItemFacts> entries;
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return entries;
    const bool inStorageRoot = cleanAbsolutePath(folder) == cleanAbsolutePath(storageRoot());
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return entries;
    }
    while (const dirent* entry = ::readdir(dir)) {
        if (abandoned && *abandoned) {
            entries.clear();
            break;
        }
        const char* raw = entry->d_name;
        if (std::strcmp(raw, ".") == 0 || std::strcmp(raw, "..") == 0)
            continue;
        // The entry is read by the name as the rest of the system spells it: a name that
        // does not survive decoding is read under its decoded form, as a path would be.
        const QString name = QFile::decodeName(raw);
        // A dot file is a member's like any other; only the service's own entries stay out.
        if (raw[0] == '.' && (isCrashLeftoverName(name) || (inStorageRoot && isTrashFolderName(name))))
            continue;
        const QByteArray encoded = isAscii(raw) ? QByteArray::fromRawData(raw, int(std::strlen(raw))) : QFile::encodeName(name);
        DavItemFacts facts;
        if (readDavEntryFacts(fd, folder, name, encoded, &facts))
            entries.append(std::move(facts));
    }
    ::closedir(dir);
    std::sort(entries.begin(), entries.end(), [](const DavItemFacts& a, const DavItemFacts& b) {
        if (a.isFolder != b.isFolder)
            return a.isFolder;
        return a.name < b.name;
    });
    return entries;
}
