#pragma once
#include <QByteArray>
#include <QString>

// The picture formats thumbnails, posters and the photo library read, named by a file's suffix.
// A file is read only as the format its name gives, and only when its first bytes say so: the
// content never picks another decoder (an SVG or a HEIC saved as .png is no PNG).
enum class PictureFormat { None, Jpeg, Png, Webp, Bmp, Gif, Tiff, Heif, Dng };

// By the text after the last full stop of the name, any case: jpg jpeg png webp bmp gif tif
// tiff heic heif dng; None for every other name.
PictureFormat pictureFormatOfName(const QString& path);

// Whether `head` (the file's first bytes; 16 are enough but for a HEIF picture whose major brand
// is another, whose compatible brands follow) begins as `format` does.
bool beginsAs(PictureFormat format, const QByteArray& head);

// The first 32 bytes of the file; empty when it cannot be read.
QByteArray leadingBytes(const QString& path);
