#pragma once
#include "server/sharing/dav_xml.h"

#include <QString>
#include <QVector>

#include <atomic>

// The entries of a folder as PROPFIND lists them, dot files included: only the service's own
// (the storage root's ".trash", temporaries of unfinished writes) are left out. Folders first,
// then by name. An entry that is gone by the time it is read, or
// a link that leads nowhere, is left out. Nothing once `abandoned` turns true while it reads.
QVector<DavItemFacts> listDavFolder(const QString& folder, const std::atomic<bool>* abandoned = nullptr);
