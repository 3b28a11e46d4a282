#pragma once
#include <QByteArray>
#include <QImage>
#include <QString>

// The picture side of thumbnails: decoding at reduced size, the face-friendly square
// crop, scaling and JPEG encoding. No cache, no paths of users.

struct ThumbnailCrop {
    float x = -1;
    float y = -1;
    float w = -1;
    float h = -1;

    // The region is used only when it has some size and starts inside the picture.
    bool applies() const;
};

// Requested edge clamped to 64..1024.
int clampThumbnailEdge(int edge);

// Largest side a picture is decoded at: 2048 for crops, else the edge itself (at most 2048),
// so that one downscale follows a reduced decode.
int decodeBound(int edge, bool cropped);

// Decodes an ordinary picture (JPEG, PNG, WebP, BMP, GIF or TIFF) at no more than `bound`
// pixels a side, orientation from its metadata. The format is the one the file's suffix names,
// and the file must begin as that format does; its decoder alone reads it. Other names (HEIC
// and DNG included, which the media decoders read), pictures whose header gives no size or
// announces a side above 65535 or more than 120000000 pixels (a GIF's logical screen and an
// animated WebP's canvas are its size), a decode that would hold more than the whole decode
// budget, and one that needs more work than its bounds allow are refused ("decode_failed").
QImage decodePicture(const QString& path, int bound, QString* error);

// The centred square around the region, lifted a little and widened by 1.75; the
// whole picture when the cut would be under 8 pixels.
QImage cropAround(const QImage& picture, const ThumbnailCrop& crop);

// Fits the picture into an edge-sized square (enlarging small ones) and encodes it
// as JPEG of quality 82; empty with "encode_failed" on failure.
QByteArray encodeThumbnail(const QImage& picture, int edge, QString* error);

// Cache key text: the source, the edge and, with a crop, its four fractions.
QString thumbnailKey(const QString& source, int edge, const ThumbnailCrop& crop);
