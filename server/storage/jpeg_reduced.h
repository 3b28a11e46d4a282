#pragma once
#include <QByteArray>
#include <QImage>
#include <QString>

// JPEG pictures straight through libjpeg-turbo, for thumbnails: the whole file from memory
// (its fast entropy decoder needs the data at hand), decoded at 1/8, 1/4 or 1/2 of its size
// whenever that still covers the bound, with the orientation, colour profile, density and
// comments the generic image reader would give the picture.

// The file's bytes when it begins like a JPEG and is small enough to hold in memory;
// false otherwise (the caller then uses the generic reader).
bool readJpegFile(const QString& path, QByteArray* bytes);

struct ReducedJpeg {
    enum Outcome {
        Decoded,
        TooLarge,  // the header announces more than the thumbnailer accepts, or a decode
                   // (a progressive one keeps every coefficient) beyond the decode budget, or
                   // more work: over 100 scans, or past the decode deadline
        NotHandled // a kind this path leaves to the generic reader (CMYK, damaged data)
    };
    Outcome outcome = NotHandled;
    QImage picture;
};

// Decodes `bytes` so that neither side exceeds `bound`; header limits as for every picture.
ReducedJpeg decodeReducedJpeg(const QByteArray& bytes, int bound, int maxSide, qint64 maxPixels);

// The DCT scale (1, 2, 4 or 8) libjpeg should divide by: the largest whose result still
// reaches `bound` on the longer side.
int jpegScaleDenominator(int width, int height, int bound);
