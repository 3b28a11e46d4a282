#pragma once
#include "server/sharing/dav_identity.h"
#include "server/sharing/dav_target.h"
#include "server/storage/share_config.h"

// Maps a decoded request path under "/dav" onto a share folder. `shares` are the served
// shares in order; `storageRoot` locates the trash folder, which is never reachable. On
// failure `error` is "not_found" (outside "/dav", unknown share), "forbidden" (the guest on
// "homes", the trash), "unsafe_path" (a part "." or "..", ":" or NUL) or "path_escape" (the path,
// or the nearest existing folder above it, leads out of the share through a link).
// The "homes" share maps an account onto its own folder, made when missing.
bool mapDavPath(const QString& path, const ShareList& shares, const DavIdentity& identity,
                const QString& storageRoot, DavTarget* target, QString* error);
