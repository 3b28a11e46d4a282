#pragma once
#include <QByteArray>

// What a HEIF file's boxes say about its pictures before libheif decodes any of them. A grid
// picture is assembled from tiles its header does not size: its `ispe` may say 512 x 512 while
// its grid holds a thousand tiles, or one tile repeated, so its cost is read from the grid itself.

// The file's top-level meta box, header included; empty when the boxes before it do not add up.
QByteArray heifMetaBox(const QByteArray& file);

// The most pixels a decode of any one picture of the file works through: a coded picture's
// `ispe`, a grid's larger of its output canvas and the sum of its tiles (a tile counted each
// time the grid names it). -1 when that cannot be known: boxes that do not add up, a tile
// without a size, a derived picture other than a grid.
qint64 heifLargestDecodePixels(const QByteArray& file);
