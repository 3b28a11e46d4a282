#pragma once
#include "server/storage/file_tree.h"

#include <QByteArray>
#include <QString>
#include <QVector>

// The folder listing's answer as compact JSON, written straight into one buffer: the bytes
// QJsonDocument gives for {"items":[{"isDir","mtime","name","size","suffix"}...],"itemsTotal",
// "limit","offset","ok":true,"path"} with the items paged as pageJsonArray pages them.
QByteArray listingAnswer(const QString& path, const FolderItems& folder, int offset, int limit);
