#pragma once
#include <QImage>
#include <QRect>
#include <QString>
#include <QVector>

// The image work of face recognition that needs no model: decoders of the detector outputs,
// the filters, alignment, tensors, crops and the scene table. All pure.

struct FaceDetection {
    float x1 = 0;
    float y1 = 0;
    float x2 = 0;
    float y2 = 0;
    float score = 0;
    float landmarks[10] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    bool hasLandmarks = false;
};

float boxIoU(float ax1, float ay1, float ax2, float ay2, float bx1, float by1, float bx2, float by2);
// Highest score first; a later candidate overlapping a kept one by more than `threshold` goes.
QVector<FaceDetection> suppressOverlaps(QVector<FaceDetection> candidates, float threshold);

// SCRFD outputs (3 strides of scores, boxes, keypoints) on the 640 x 640 canvas back to
// image pixels; `scale` is the canvas size of the image over its own size.
QVector<FaceDetection> decodeScrfd(const QVector<QVector<float>>& outputs, float scale);
// The 4420 prior boxes of the 320 x 240 UltraFace input, 4 values each.
QVector<float> buildUltraFacePriors();
// UltraFace candidates in input units (0 to 1), suppressed; false when the boxes are too few.
bool decodeUltraFace(const QVector<float>& scores, const QVector<float>& boxes, const QVector<float>& priors,
                     QVector<FaceDetection>* out);
// Keeps plausible faces (score, size, aspect, centre, clipping, texture), at most 15.
QVector<FaceDetection> filterFaceCandidates(const QImage& image, const QVector<FaceDetection>& candidates);

bool faceTextureOk(const QImage& image, float left, float top, float right, float bottom);
bool fitSimilarityTransform(const float* src, const float* dst, int n, float* a, float* b, float* tx, float* ty);
QRgb sampleBilinear(const QImage& image, float x, float y);
QImage alignFace(const QImage& image, const FaceDetection& detection);
QVector<float> imageToPlanarTensor(const QImage& image, int width, int height, bool swapRedBlue, float mean, float scale);
QImage letterboxImage(const QImage& image, int width, int height, QRect* placed = nullptr);
void l2Normalize(QVector<float>& values);
float embeddingSimilarity(const QVector<float>& a, const QVector<float>& b);

// The 256 x 256 cover of a face: a square 1.75 times the box, raised a little; null when tiny.
QImage faceCropImage(const QImage& image, const FaceDetection& detection);

QString imageNetToScene(int index);
bool isClassifiablePhotoSuffix(const QString& name);
// The mean luma of about 64 x 64 samples, 0 to 1.
float imageBrightness(const QImage& image);
// Index of the largest value; the first of equal maxima wins.
int topClass(const QVector<float>& values);
