#pragma once
// Test models made by Debian's python3-onnx, and pictures with checkerboard faces placed where
// the test detector finds them.
#include "common/paths.h"

#include <QColor>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace recogtest {

// scene.onnx, scrfd.onnx, three.onnx, arcface.onnx, sface.onnx, ultraface.onnx; made once per program.
inline QString modelFolder()
{
    static QTemporaryDir folder;
    static const bool made = [] {
        QProcess python;
        python.start(QStringLiteral("/usr/bin/python3"),
                     {QStringLiteral(KOVA_SOURCE_DIR "/tests/server/photos/make_test_models.py"), folder.path()});
        return python.waitForFinished(60000) && python.exitCode() == 0;
    }();
    EXPECT_TRUE(made) << "python3-onnx could not write the test models";
    return folder.path();
}

inline QString testModel(const QString& name) { return modelFolder() + QLatin1Char('/') + name; }

inline void installModel(const QString& name, const QString& relativeTarget)
{
    const QString target = modelsDir() + QLatin1Char('/') + relativeTarget;
    QDir().mkpath(QFileInfo(target).absolutePath());
    QFile::remove(target);
    ASSERT_TRUE(QFile::copy(testModel(name), target)) << qPrintable(target);
}

// Scene model plus the preferred face pair, where a real installation keeps them.
inline void installPreferredModels()
{
    installModel(QStringLiteral("scene.onnx"), QStringLiteral("squeezenet1.1-7.onnx"));
    installModel(QStringLiteral("scrfd.onnx"), QStringLiteral("buffalo_s/det_500m.onnx"));
    installModel(QStringLiteral("arcface.onnx"), QStringLiteral("buffalo_s/w600k_mbf.onnx"));
}

struct PlantedFace {
    int cx;
    int cy;
    QColor light;
    QColor dark;
};

inline const QColor kRedLight(255, 40, 40), kRedDark(90, 0, 0), kBlueLight(40, 40, 255), kBlueDark(0, 0, 90);

// A 320 x 240 grey picture with 80 x 80 checkerboard faces (8 px squares). The detector
// finds faces centred on multiples of 16 px.
inline QImage facePicture(const QVector<PlantedFace>& faces, const QColor& background = QColor(128, 128, 128))
{
    QImage image(320, 240, QImage::Format_RGB888);
    image.fill(background);
    QPainter painter(&image);
    for (const PlantedFace& face : faces)
        for (int y = 0; y < 80; y += 8)
            for (int x = 0; x < 80; x += 8)
                painter.fillRect(face.cx - 40 + x, face.cy - 40 + y, 8, 8, ((x + y) / 8) % 2 ? face.dark : face.light);
    return image;
}

inline void savePicture(const QImage& image, const QString& path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    ASSERT_TRUE(image.save(path, nullptr, 95)) << qPrintable(path);
}

} // namespace recogtest
