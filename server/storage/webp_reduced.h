#pragma once
#include <QImage>
#include <QString>

// Still WebP pictures straight through libwebp, for thumbnails: the file is fed in pieces to
// the incremental decoder, which scales each row down as it comes, so a lossy picture costs
// its reduced size. A lossless one (and a lossy one's alpha plane) is held whole by libwebp:
// that takes its share of the decode budget, and more than the whole budget is refused.

struct ReducedWebp {
    enum Outcome {
        Decoded,
        TooLarge,  // the header announces more than the thumbnailer accepts, or more memory
                   // (an animation's canvas, held whole by the generic reader, counted too)
        NotHandled // not a WebP, animated, or damaged: the generic reader decides
    };
    Outcome outcome = NotHandled;
    QImage picture;
};

// Decodes the file so that neither side exceeds `bound`; header limits as for every picture.
ReducedWebp decodeReducedWebp(const QString& path, int bound, int maxSide, qint64 maxPixels);
