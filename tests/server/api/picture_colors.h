#pragma once
// Solid-coloured JPEGs and the colour in the middle of a thumbnail, for the tests that check
// whose picture a thumbnail shows.
#include <QByteArray>
#include <QColor>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QSize>
#include <QString>

// Writes a JPEG of one colour, making its folder first.
inline bool writePicture(const QString& path, const QColor& color, const QSize& size = QSize(64, 48))
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(color);
    QDir().mkpath(QFileInfo(path).absolutePath());
    return image.save(path, "JPEG", 95);
}

// The picture's colour in its middle; invalid when the bytes are no JPEG.
inline QColor middleColor(const QByteArray& jpeg)
{
    const QImage image = QImage::fromData(jpeg, "JPEG");
    return image.isNull() ? QColor() : image.pixelColor(image.width() / 2, image.height() / 2);
}

inline bool isRed(const QColor& color) { return color.red() > 200 && color.green() < 60 && color.blue() < 60; }
inline bool isGreen(const QColor& color) { return color.green() > 200 && color.red() < 60 && color.blue() < 60; }
