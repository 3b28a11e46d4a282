#pragma once
#include "server/storage/share_config.h"

#include <QString>

// A request path under "/dav" mapped onto the disk.
struct DavTarget {
    ShareConfig share;  // all empty for the DAV root
    QString localPath;  // absolute and cleaned
    QString href;       // the address written back to clients, percent-encoded
    bool isShareRoot = false;
    bool isDavRoot = false;
};
