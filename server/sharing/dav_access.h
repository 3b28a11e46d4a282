#pragma once
#include "server/sharing/dav_identity.h"
#include "server/storage/share_config.h"

// Access levels of a share.
enum DavAccess : int { DavNoAccess = 0, DavRead = 1, DavReadWrite = 2 };

// What the share's access entries give the identity: user entries decide alone when one
// names it; otherwise the group entries, where a deny wins even over administrators. The
// guest (or a member of the guests group) reads a share that allows guests when no entry
// gave more; a share with `allowGuest` false gives the anonymous guest nothing at all.
int davAccessLevel(const ShareConfig& share, const DavIdentity& identity);

// The share's protocols name "webdav" (comma-separated, any case, blanks ignored).
bool servesWebDav(const ShareConfig& share);
