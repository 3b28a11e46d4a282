#pragma once
#include "server/sharing/dav_xml.h"

#include <QString>
#include <QVector>

// The entries of a folder as PROPFIND lists them, dot files included: only the service's own
// (the storage root's ".trash", temporaries of unfinished writes) are left out. Folders first,
// then by name. An entry that is gone by the time it is read, or
// a link that leads nowhere, is left out.
QVector<DavItemFacts> listDavFolder(const QString& folder);
