#pragma once
#include <QString>

// Folders made below the storage root only on the disk its mark is on. The root is opened once,
// its mark looked at through that descriptor (openMarkedStorageRoot), and each missing folder
// made relative to it: a disk that goes meanwhile leaves nothing on the folder beneath its mount
// point. A folder made is on disk, with its entry in the folder above, before anyone hears of it.

// Makes the folder with every missing parent. Below the storage root (by its text): false with
// errno ENODEV when the root is missing now. Elsewhere (a share outside the root) as mkdir -p.
bool makeStorageFolders(const QString& path);
