#pragma once
#include <QImage>
#include <QString>

// PNG pictures straight through libpng, for thumbnails: read row by row and averaged down into
// the reduced picture as they come, so a decode holds one source row and the result, never the
// whole picture (a 115 KB file can announce 65535 x 1800 pixels); an interlaced one, whose passes
// cover the whole frame, holds the frame as its share of the decode budget. Text, colour
// profiles and all that follows the rows are never inflated, and compressed data read beyond
// what the rows can take (or past the work a decode may do) stops the decode.

struct ReducedPng {
    enum Outcome {
        Decoded,
        TooLarge,  // the header announces more than the thumbnailer accepts, or more work
        NotHandled // not a PNG, or damaged: the generic reader decides
    };
    Outcome outcome = NotHandled;
    QImage picture;
};

// Decodes the file so that neither side exceeds `bound`; header limits as for every picture.
ReducedPng decodeReducedPng(const QString& path, int bound, int maxSide, qint64 maxPixels);
