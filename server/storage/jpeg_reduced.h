#pragma once
#include <QByteArray>
#include <QImage>
#include <QString>

// JPEG pictures straight through libjpeg-turbo, for thumbnails and posters: every JPEG,
// grey, colour or four-channel (CMYK, YCCK), decoded at 1/8, 1/4 or 1/2 of its size whenever
// that still covers the bound, with the orientation, colour profile, density and comments the
// generic image reader would give the picture. Only what a thumbnail keeps of the segments that
// are not pixels is read (comments up to 64 KiB in all, the first Exif block, a profile up to
// 1 MiB); the rest is skipped unread.

struct ReducedJpeg {
    enum Outcome {
        Decoded,
        TooLarge,  // the header announces more than the thumbnailer accepts, or a decode
                   // (a progressive one keeps every coefficient) beyond the decode budget, or
                   // more work: over 100 scans, scans passing over more blocks than a
                   // 120 MP picture needs, or past the decode deadline
        NotHandled // damaged data, or a kind of JPEG no reader shows (two channels)
    };
    Outcome outcome = NotHandled;
    QImage picture;
};

// Decodes the file at `path`, or `bytes`, so that neither side exceeds `bound`; header limits
// as for every picture.
ReducedJpeg decodeReducedJpegFile(const QString& path, int bound, int maxSide, qint64 maxPixels);
ReducedJpeg decodeReducedJpeg(const QByteArray& bytes, int bound, int maxSide, qint64 maxPixels);

// The DCT scale (1, 2, 4 or 8) libjpeg should divide by: the largest whose result still
// reaches `bound` on the longer side.
int jpegScaleDenominator(int width, int height, int bound);
