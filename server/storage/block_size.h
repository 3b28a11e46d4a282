#pragma once
#include <QtGlobal>

// Block sizes of the sync protocol: always between 64 KiB and 8 MiB.
constexpr int kMinSyncBlockSize = 65536;
constexpr int kMaxSyncBlockSize = 8388608;
constexpr int kManifestBlockSize = 1048576;

// Clamps into the allowed range; values inside it stay as they are, unrounded.
int normalizeBlockSize(qint64 value);

// Starts from the request (else the default, else 64 KiB), clamps it, and doubles it
// while the file would have more than 50000 blocks, never beyond 8 MiB.
int chooseBlockSize(qint64 fileSize, qint64 requested, qint64 defaultSize);

// The configured signature block size ("rsyncBlockSize" of the sync section).
int rsyncBlockSize();
