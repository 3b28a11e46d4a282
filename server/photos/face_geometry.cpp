/*
 * Does the arithmetic around the face and scene networks: it turns raw detector outputs into
 * boxes, weeds out duplicates and unlikely faces, cuts and aligns faces, and builds input tensors.
 * decodeScrfd gives boxes in image pixels, whereas decodeUltraFace gives fractions of the image
 * that must be scaled before filterFaceCandidates or alignFace can use them. Both decoders end in
 * suppressOverlaps, which also puts the detections in falling order of score. Embeddings must pass
 * through l2Normalize before embeddingSimilarity yields a cosine. The functions keep no state
 * between calls.
 */
#include "server/photos/face_geometry.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

namespace {
constexpr int kScrfdInput = 640;
constexpr float kScrfdScoreMin = 0.58f;
constexpr float kUltraScoreMin = 0.7f;
constexpr float kScrfdIoU = 0.4f;
constexpr float kUltraIoU = 0.3f;
constexpr int kUltraWidth = 320;
constexpr int kUltraHeight = 240;
// Lies above the SCRFD threshold and below the UltraFace one, so it tightens the choice for SCRFD
// alone.
constexpr float kFinalScoreFloor = 0.62f;
constexpr float kMinFaceSide = 40.0f;
constexpr float kMaxFaceSideFactor = 1.2f;
constexpr float kMinAspect = 0.55f;
constexpr float kMaxAspect = 1.85f;
constexpr float kMinClippedShare = 0.82f;
constexpr int kMaxFaces = 15;
constexpr int kAlignedSide = 112;
// Five x, y pairs: where the landmarks should land in the 112 x 112 aligned face, in the same
// order as FaceDetection::landmarks.
constexpr float kArcFaceTemplate[10] = {38.2946f, 51.6963f, 73.5318f, 51.5014f, 56.0252f,
                                        71.7366f, 41.5493f, 92.3655f, 70.7299f, 92.2041f};
constexpr int kCoverSide = 256;

int clampInt(int value, int low, int high) { return std::max(low, std::min(value, high)); }

// Integer rectangle of a float box inside the image, at least one pixel each way.
QRect clippedRect(const QImage& image, float left, float top, float right, float bottom)
{
    // Rounds outwards and keeps r and b exclusive: 10.4 to 20.2 becomes columns 10 to 20, with r =
    // 21. A box wholly to the right of a 100 pixel wide image shrinks to column 99. QRect's corner
    // constructor takes inclusive corners, hence the -1 below.
    const int l = std::max(std::min(int(std::floor(left)), image.width() - 1), 0);
    const int t = std::max(std::min(int(std::floor(top)), image.height() - 1), 0);
    const int r = std::max(std::min(int(std::ceil(right)), image.width()), l + 1);
    const int b = std::max(std::min(int(std::ceil(bottom)), image.height()), t + 1);
    return QRect(QPoint(l, t), QPoint(r - 1, b - 1));
}
} // namespace

// Intersection over union, from 0 for boxes apart to 1 for equal ones. Two 10 x 10 boxes shifted
// by 5 along one axis share 50 of 150, so 0.33: a duplicate by the UltraFace limit but not by the
// SCRFD one.
float boxIoU(float ax1, float ay1, float ax2, float ay2, float bx1, float by1, float bx2, float by2)
{
    const float iw = std::max(0.0f, std::min(ax2, bx2) - std::max(ax1, bx1));
    const float ih = std::max(0.0f, std::min(ay2, by2) - std::max(ay1, by1));
    const float inter = iw * ih;
    const float areaA = std::max(0.0f, ax2 - ax1) * std::max(0.0f, ay2 - ay1);
    const float areaB = std::max(0.0f, bx2 - bx1) * std::max(0.0f, by2 - by1);
    const float uni = areaA + areaB - inter;
    // Two boxes without area would otherwise divide zero by zero.
    return uni > 1e-6f ? inter / uni : 0.0f;
}

// Greedy non-maximum suppression: the best remaining box is kept and marks the weaker ones that
// overlap it by more than the threshold. A marked box suppresses nothing itself, so a chain of
// overlapping faces is not swallowed by its first member. The list is taken by value because it
// gets sorted.
QVector<FaceDetection> suppressOverlaps(QVector<FaceDetection> candidates, float threshold)
{
    // A stable sort keeps equal scores in input order, so the same input gives the same faces.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const FaceDetection& a, const FaceDetection& b) { return a.score > b.score; });
    QVector<bool> marked(candidates.size(), false);
    QVector<FaceDetection> kept;
    for (int i = 0; i < candidates.size(); ++i) {
        if (marked[i])
            continue;
        const FaceDetection& a = candidates[i];
        kept.append(a);
        for (int j = i + 1; j < candidates.size(); ++j) {
            const FaceDetection& b = candidates[j];
            if (!marked[j] && boxIoU(a.x1, a.y1, a.x2, a.y2, b.x1, b.y1, b.x2, b.y2) > threshold)
                marked[j] = true;
        }
    }
    return kept;
}

// Expects scores in outputs 0 to 2, box distances in 3 to 5 and, if present, landmarks in 6 to 8,
// each for strides 8, 16 and 32. scale is network input pixels per image pixel. No padding is
// subtracted, so the picture must sit in the top left corner of the network input.
QVector<FaceDetection> decodeScrfd(const QVector<QVector<float>>& outputs, float scale)
{
    QVector<FaceDetection> candidates;
    if (outputs.size() <= 5 || scale <= 0)
        return candidates;
    const bool withKeypoints = outputs.size() > 8;
    const int strides[3] = {8, 16, 32};
    for (int s = 0; s < 3; ++s) {
        const int stride = strides[s];
        const int side = kScrfdInput / stride;
        // Two anchors per grid cell: 12800 for stride 8, 3200 for 16 and 800 for 32.
        const int anchors = side * side * 2;
        const QVector<float>& scores = outputs[s];
        const QVector<float>& boxes = outputs[s + 3];
        // A stride with too little data is skipped, while the others still count.
        if (scores.size() < anchors || boxes.size() < 4 * anchors)
            continue;
        // With two values per anchor the second one is the face score.
        const bool twoClass = scores.size() >= 2 * anchors;
        const QVector<float>* kps = withKeypoints ? &outputs[s + 6] : nullptr;
        const bool landmarks = kps && kps->size() >= 10 * anchors;
        for (int j = 0; j < anchors; ++j) {
            const float score = twoClass ? scores[2 * j + 1] : scores[j];
            // Written as a negation so that a NaN score is skipped too.
            if (!(score >= kScrfdScoreMin))
                continue;
            // Neighbouring anchors share a cell. For stride 8, j = 165 gives location 82, which is
            // column 2 and row 1, so the centre is (16, 8). A left distance of 1.5 with scale 0.5
            // then puts x1 at (16 - 12) / 0.5 = 8.
            const int location = j / 2;
            const float cx = float(stride * (location % side));
            const float cy = float(stride * (location / side));
            FaceDetection d;
            d.score = score;
            d.x1 = (cx - stride * boxes[4 * j]) / scale;
            d.y1 = (cy - stride * boxes[4 * j + 1]) / scale;
            d.x2 = (cx + stride * boxes[4 * j + 2]) / scale;
            d.y2 = (cy + stride * boxes[4 * j + 3]) / scale;
            if (landmarks) {
                for (int k = 0; k < 5; ++k) {
                    d.landmarks[2 * k] = (cx + stride * (*kps)[10 * j + 2 * k]) / scale;
                    d.landmarks[2 * k + 1] = (cy + stride * (*kps)[10 * j + 2 * k + 1]) / scale;
                }
                d.hasLandmarks = true;
            }
            candidates.append(d);
        }
    }
    // Runs over the strides together, since one face can be reported by more than one of them.
    return suppressOverlaps(candidates, kScrfdIoU);
}

// The order of level, row, column and size has to match the network's output, because
// decodeUltraFace pairs the two by index. The levels give 3600 + 600 + 160 + 60 = 4420 priors of
// four values each.
QVector<float> buildUltraFacePriors()
{
    struct Level {
        int stride;
        QVector<float> sizes;
    };
    const Level levels[] = {{8, {10, 16, 24}}, {16, {32, 48}}, {32, {64, 96}}, {64, {128, 192, 256}}};
    QVector<float> priors;
    for (const Level& level : levels) {
        // Rounded up for a partly covered last cell: 240 / 32 = 7.5 gives 8 rows. fh stays 7.5, so
        // the last centre is 7.5 / 7.5 = 1, right at the edge.
        const int rows = int(std::ceil(float(kUltraHeight) / level.stride));
        const int cols = int(std::ceil(float(kUltraWidth) / level.stride));
        const float fw = float(kUltraWidth) / level.stride;
        const float fh = float(kUltraHeight) / level.stride;
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c)
                for (float m : level.sizes) {
                    // Stored as centre x, centre y, width and height, in fractions of the network
                    // input.
                    priors << std::min(std::max((c + 0.5f) / fw, 0.0f), 1.0f)
                           << std::min(std::max((r + 0.5f) / fh, 0.0f), 1.0f) << m / kUltraWidth << m / kUltraHeight;
                }
    }
    return priors;
}

// Returns false, with out emptied, when there are fewer boxes than priors; true with an empty list
// means that no face was found. Suppression can work on fractions, because stretching an axis
// changes intersection and union alike.
bool decodeUltraFace(const QVector<float>& scores, const QVector<float>& boxes, const QVector<float>& priors,
                     QVector<FaceDetection>* out)
{
    out->clear();
    const int count = priors.size() / 4;
    if (boxes.size() < 4 * count)
        return false;
    const bool twoClass = scores.size() >= 2 * count;
    QVector<FaceDetection> candidates;
    for (int i = 0; i < count; ++i) {
        // A one-value score list may be shorter than the priors; those without a score are passed
        // over.
        if (!twoClass && scores.size() <= i)
            continue;
        const float score = twoClass ? scores[2 * i + 1] : scores[i];
        if (!(score >= kUltraScoreMin))
            continue;
        const float pcx = priors[4 * i], pcy = priors[4 * i + 1], pw = priors[4 * i + 2], ph = priors[4 * i + 3];
        // Centre offsets are in tenths of the prior's size: with a prior at 0.5 of width 0.1, an
        // output of 1 moves the centre to 0.51. The size is an exponential factor, so it stays
        // positive and an output of 0 keeps the prior's size.
        const float cx = boxes[4 * i] * 0.1f * pw + pcx;
        const float cy = boxes[4 * i + 1] * 0.1f * ph + pcy;
        const float w = std::exp(boxes[4 * i + 2] * 0.2f) * pw;
        const float h = std::exp(boxes[4 * i + 3] * 0.2f) * ph;
        FaceDetection d;
        d.x1 = cx - w / 2;
        d.y1 = cy - h / 2;
        d.x2 = cx + w / 2;
        d.y2 = cy + h / 2;
        d.score = score;
        candidates.append(d);
    }
    *out = suppressOverlaps(candidates, kUltraIoU);
    return true;
}

// Runs the cheap checks on the numbers first and the texture check, which copies and scales
// pixels, last. Kept boxes are passed on unclipped and in input order.
QVector<FaceDetection> filterFaceCandidates(const QImage& image, const QVector<FaceDetection>& candidates)
{
    QVector<FaceDetection> kept;
    const float width = float(image.width());
    const float height = float(image.height());
    for (const FaceDetection& d : candidates) {
        // Takes the first fifteen that pass, which are the best ones if the input is sorted by
        // score.
        if (kept.size() >= kMaxFaces)
            break;
        // A score of 0 or below counts as not given and is let through.
        if (d.score > 0 && d.score < kFinalScoreFloor)
            continue;
        const float w = d.x2 - d.x1;
        const float h = d.y2 - d.y1;
        // The negated comparisons also throw out boxes with NaN coordinates.
        if (!(w >= kMinFaceSide) || !(h >= kMinFaceSide) || w > kMaxFaceSideFactor * width ||
            h > kMaxFaceSideFactor * height)
            continue;
        const float aspect = w / (h < 1 ? 1 : h);
        if (aspect < kMinAspect || aspect > kMaxAspect)
            continue;
        const float cx = (d.x1 + d.x2) / 2;
        const float cy = (d.y1 + d.y2) / 2;
        if (cx < 0 || cx > width || cy < 0 || cy > height)
            continue;
        const float cw = std::min(d.x2, width) - std::max(d.x1, 0.0f);
        const float ch = std::min(d.y2, height) - std::max(d.y1, 0.0f);
        // At least 82 percent of the box must lie inside the image. A 100 x 100 box with 20
        // columns outside shows 8000 of the 8200 needed and is dropped; with 15 outside it shows
        // 8500 and stays.
        if (cw < kMinFaceSide || ch < kMinFaceSide || w * h * kMinClippedShare > cw * ch)
            continue;
        if (!faceTextureOk(image, std::max(d.x1, 0.0f), std::max(d.y1, 0.0f), std::min(d.x2, width),
                           std::min(d.y2, height)))
            continue;
        kept.append(d);
    }
    return kept;
}

// Rejects crops that are too small, too dark, too bright or too smooth to be a usable face, judged
// on a 64 x 64 grey copy so that the limits do not depend on the crop's size.
bool faceTextureOk(const QImage& image, float left, float top, float right, float bottom)
{
    if (image.isNull())
        return false;
    const QRect rect = clippedRect(image, left, top, right, bottom);
    if (rect.width() <= 15 || rect.height() <= 15)
        return false;
    const QImage crop = image.copy(rect);
    if (crop.isNull())
        return false;
    // Scaling may hand back another format, so the conversion comes last.
    const QImage gray = crop.convertToFormat(QImage::Format_Grayscale8)
                            .scaled(64, 64, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                            .convertToFormat(QImage::Format_Grayscale8);
    // A failed conversion or scaling gives an empty image, and the loops below would read outside
    // it.
    if (gray.width() != 64 || gray.height() != 64)
        return false;
    auto at = [&gray](int x, int y) { return double(gray.constScanLine(y)[x]); };
    double sum = 0;
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            sum += at(x, y);
    const double mean = sum / 4096.0;
    if (mean < 28 || mean > 242)
        return false;
    double lapSum = 0;
    double lapSquares = 0;
    // The border is left out because the filter needs four neighbours, which leaves 62 x 62
    // values.
    for (int y = 1; y <= 62; ++y)
        for (int x = 1; x <= 62; ++x) {
            // Laplacian: 0 on flat areas and even gradients, large at edges. A pixel 10 brighter
            // than its neighbours gives -40.
            const double l = at(x, y - 1) + at(x, y + 1) + at(x - 1, y) + at(x + 1, y) - 4 * at(x, y);
            lapSum += l;
            lapSquares += l * l;
        }
    const double n = 62.0 * 62.0;
    // Mean of the squares minus the square of the mean; a blurred or plain crop has few strong
    // edges and stays low.
    const double variance = lapSquares / n - (lapSum / n) * (lapSum / n);
    return variance >= 52;
}

// Least squares fit of u = a*x - b*y + tx and v = b*x + a*y + ty, which allows rotation, uniform
// scaling and shifting but no skew or mirroring. addRow sums up the 4 x 4 normal equations with
// the target as a fifth column. On a singular system it returns false and leaves the outputs
// untouched.
bool fitSimilarityTransform(const float* src, const float* dst, int n, float* a, float* b, float* tx, float* ty)
{
    double m[4][5] = {};
    auto addRow = [&m](const double row[4], double target) {
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 4; ++j)
                m[i][j] += row[i] * row[j];
            m[i][4] += row[i] * target;
        }
    };
    for (int k = 0; k < n; ++k) {
        const double x = src[2 * k], y = src[2 * k + 1];
        const double r1[4] = {x, -y, 1, 0};
        const double r2[4] = {y, x, 0, 1};
        addRow(r1, dst[2 * k]);
        addRow(r2, dst[2 * k + 1]);
    }
    for (int col = 0; col < 4; ++col) {
        int pivot = col;
        // Taking the largest remaining entry as pivot limits rounding errors in the division.
        for (int r = col + 1; r < 4; ++r)
            if (std::fabs(m[r][col]) > std::fabs(m[pivot][col]))
                pivot = r;
        // Happens when the points do not determine the transform, for instance when they coincide.
        if (std::fabs(m[pivot][col]) < 1e-10)
            return false;
        std::swap(m[pivot], m[col]);
        const double div = m[col][col];
        for (int j = 0; j < 5; ++j)
            m[col][j] /= div;
        // Clears the column above the pivot as well as below, so the solution stands in the fifth
        // column without back substitution.
        for (int r = 0; r < 4; ++r) {
            if (r == col)
                continue;
            const double f = m[r][col];
            for (int j = 0; j < 5; ++j)
                m[r][j] -= f * m[col][j];
        }
    }
    *a = float(m[0][4]);
    *b = float(m[1][4]);
    *tx = float(m[2][4]);
    *ty = float(m[3][4]);
    return std::isfinite(*a) && std::isfinite(*b);
}

// Points outside the image are black, which fills the parts of an aligned face beyond the
// picture's edge.
QRgb sampleBilinear(const QImage& image, float x, float y)
{
    if (x < 0 || y < 0 || x > image.width() - 1 || y > image.height() - 1)
        return qRgb(0, 0, 0);
    const int x0 = int(std::floor(x)), y0 = int(std::floor(y));
    // On the last column or row the neighbour is the pixel itself, so no read goes past the edge.
    const int x1 = std::min(x0 + 1, image.width() - 1), y1 = std::min(y0 + 1, image.height() - 1);
    const float fx = x - x0, fy = y - y0;
    const QRgb p00 = image.pixel(x0, y0), p10 = image.pixel(x1, y0), p01 = image.pixel(x0, y1),
               p11 = image.pixel(x1, y1);
    auto mix = [&](int (*channel)(QRgb)) {
        const float top = channel(p00) + (channel(p10) - channel(p00)) * fx;
        const float bottom = channel(p01) + (channel(p11) - channel(p01)) * fx;
        // Adding 0.5 before the cut to int rounds to nearest. With fx = 0.25, values 100 and 200
        // mix to 125.
        return int(top + (bottom - top) * fy + 0.5f);
    };
    return qRgb(mix(qRed), mix(qGreen), mix(qBlue));
}

// With finite landmarks the face is rotated and scaled onto the template; without them, or if the
// fit fails, a padded square around the box serves instead. A null image comes back when that crop
// cannot be made.
QImage alignFace(const QImage& image, const FaceDetection& d)
{
    bool finite = d.hasLandmarks;
    for (float v : d.landmarks)
        finite = finite && std::isfinite(v);
    float a = 0, b = 0, tx = 0, ty = 0;
    if (finite && fitSimilarityTransform(d.landmarks, kArcFaceTemplate, 5, &a, &b, &tx, &ty)) {
        QImage out(kAlignedSide, kAlignedSide, QImage::Format_RGB32);
        out.fill(Qt::black);
        // The squared scale of the transform, by which its inverse divides; if it is close to zero
        // the output stays black.
        const float det = a * a + b * b;
        if (det >= 1e-8f) {
            for (int y = 0; y < kAlignedSide; ++y) {
                auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
                for (int x = 0; x < kAlignedSide; ++x) {
                    // Goes backwards from the target pixel to the source, so the output has no
                    // holes. With a = 0.5, b = 0 and tx = 10, target column 20 reads source column
                    // 0.5 * 10 / 0.25 = 20.
                    const float sx = (a * (x - tx) + b * (y - ty)) / det;
                    const float sy = (a * (y - ty) - b * (x - tx)) / det;
                    line[x] = sampleBilinear(image, sx, sy);
                }
            }
        }
        return out;
    }
    // A 100 x 120 box gives a square of 120 * 1.24 = 148.8 pixels. Clipping at the image edge can
    // make it oblong, so it is letterboxed rather than stretched.
    const float side = std::max(d.x2 - d.x1, d.y2 - d.y1);
    const float half = side * 1.24f / 2;
    const float cx = (d.x1 + d.x2) / 2, cy = (d.y1 + d.y2) / 2;
    const QRect rect = clippedRect(image, cx - half, cy - half, cx + half, cy + half);
    const QImage crop = image.copy(rect);
    if (crop.isNull())
        return QImage();
    return letterboxImage(crop, kAlignedSide, kAlignedSide);
}

// Writes three whole colour planes one after the other, with (value - mean) * scale per pixel. The
// image is stretched to the given size, so callers that need its proportions letterbox it first.
QVector<float> imageToPlanarTensor(const QImage& image, int width, int height, bool swapRedBlue, float mean, float scale)
{
    // Scaling may hand back another format, so the conversion comes last.
    const QImage rgb = image.convertToFormat(QImage::Format_RGB888)
                           .scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                           .convertToFormat(QImage::Format_RGB888);
    const int plane = width * height;
    QVector<float> out(3 * plane);
    // Swapping changes the plane order alone: at 112 x 112 a plane has 12544 values, and red then
    // starts at 25088 instead of 0.
    float* r = out.data() + (swapRedBlue ? 2 * plane : 0);
    float* g = out.data() + plane;
    float* b = out.data() + (swapRedBlue ? 0 : 2 * plane);
    for (int y = 0; y < height; ++y) {
        const uchar* line = rgb.constScanLine(y);
        for (int x = 0; x < width; ++x) {
            const int i = y * width + x;
            r[i] = (line[3 * x] - mean) * scale;
            g[i] = (line[3 * x + 1] - mean) * scale;
            b[i] = (line[3 * x + 2] - mean) * scale;
        }
    }
    return out;
}

// Fits the whole image into the canvas, centred on grey: 200 x 100 into 112 x 112 becomes 112 x 56
// at (0, 28). placed reports that rectangle, which is needed to map results back to the image.
QImage letterboxImage(const QImage& image, int width, int height, QRect* placed)
{
    QImage canvas(width, height, QImage::Format_RGB888);
    canvas.fill(QColor(127, 127, 127));
    const QImage scaled = image.scaled(width, height, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    const QPoint at((width - scaled.width()) / 2, (height - scaled.height()) / 2);
    {
        // The inner block ends the painter before the canvas is returned.
        QPainter painter(&canvas);
        painter.drawImage(at, scaled);
    }
    if (placed)
        *placed = QRect(at, scaled.size());
    return canvas;
}

void l2Normalize(QVector<float>& values)
{
    if (values.isEmpty())
        return;
    double sum = 0;
    for (float v : values)
        sum += double(v) * v;
    // The lower bound makes the norm at least 0.000001, so a zero vector stays zero instead of
    // turning into NaN.
    const double norm = std::sqrt(std::max(sum, 1e-12));
    for (float& v : values)
        v = float(v / norm);
}

// A plain dot product, which equals the cosine if both vectors have length 1. Empty or unequally
// long vectors give 0, the same as unrelated ones.
float embeddingSimilarity(const QVector<float>& a, const QVector<float>& b)
{
    if (a.size() != b.size() || a.isEmpty())
        return 0;
    double sum = 0;
    for (int i = 0; i < a.size(); ++i)
        sum += double(a[i]) * double(b[i]);
    return float(sum);
}

// Cuts a square cover picture 1.75 times the longer box side, its centre raised by 8 percent of
// the box height. A 100 x 100 box centred at (200, 200) gives columns 112 to 287 and rows 104 to
// 279.
QImage faceCropImage(const QImage& image, const FaceDetection& d)
{
    const float bw = std::max(d.x2 - d.x1, 1.0f), bh = std::max(d.y2 - d.y1, 1.0f);
    const float cx = (d.x1 + d.x2) / 2, cy = (d.y1 + d.y2) / 2 - 0.08f * bh;
    const float half = std::max(bw, bh) * 1.75f / 2;
    const int left = clampInt(int(std::floor(cx - half)), 0, image.width() - 1);
    const int top = clampInt(int(std::floor(cy - half)), 0, image.height() - 1);
    const int right = std::max(std::min(int(std::ceil(cx + half)), image.width()), left + 1);
    const int bottom = std::max(std::min(int(std::ceil(cy + half)), image.height()), top + 1);
    const QImage cut = image.copy(left, top, right - left, bottom - top);
    if (cut.isNull() || cut.width() < 8 || cut.height() < 8)
        return QImage();
    // At the image edge the cut may be oblong; taking its central square avoids distortion when
    // scaling.
    const int side = std::min(cut.width(), cut.height());
    return cut.copy((cut.width() - side) / 2, (cut.height() - side) / 2, side, side)
        .scaled(kCoverSide, kCoverSide, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

// The order of the tests matters, because the ranges overlap: 976 and 978 also lie in 970 to 985,
// and 448, 468, 481, 495 and 511 also lie in 444 to 511. Moving a wide range up would hide the
// single classes.
QString imageNetToScene(int i)
{
    auto in = [i](int low, int high) { return i >= low && i <= high; };
    auto any = [i](std::initializer_list<int> set) { return std::find(set.begin(), set.end(), i) != set.end(); };
    if (in(151, 268) || in(281, 287) || i == 333 || i == 335)
        return QStringLiteral("pet");
    if (in(924, 969))
        return QStringLiteral("food");
    if (i == 976 || i == 978)
        return QStringLiteral("beach");
    if (in(970, 985))
        return QStringLiteral("nature");
    if (any({429, 430, 574, 768, 805, 890}))
        return QStringLiteral("sports");
    if (any({448, 481, 549, 916, 917, 921}))
        return QStringLiteral("document");
    if (any({468, 511, 555, 609, 654, 717, 734, 779, 829, 919, 920}))
        return QStringLiteral("city");
    if (any({419, 424, 425, 431, 495, 532, 553, 760, 765, 831, 850, 897}) || in(668, 670))
        return QStringLiteral("indoor");
    if (in(444, 511))
        return QStringLiteral("outdoor");
    return QStringLiteral("other");
}

bool isClassifiablePhotoSuffix(const QString& name)
{
    // A name without a dot is taken as the suffix itself, so a bare "jpg" is accepted too.
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    const QString suffix = (dot < 0 ? name : name.mid(dot + 1)).toLower();
    static const QStringList kSuffixes = {QStringLiteral("jpg"),  QStringLiteral("jpeg"), QStringLiteral("png"),
                                          QStringLiteral("webp"), QStringLiteral("bmp"),  QStringLiteral("gif"),
                                          QStringLiteral("heic")};
    return kSuffixes.contains(suffix);
}

float imageBrightness(const QImage& image)
{
    if (image.isNull())
        return 0;
    // Samples a coarse grid instead of the full picture: a width of 1000 gives a step of 15 and 67
    // columns. Below 128 pixels the step is 1.
    const int sx = std::max(1, image.width() / 64);
    const int sy = std::max(1, image.height() / 64);
    qint64 sum = 0;
    qint64 samples = 0;
    for (int y = 0; y < image.height(); y += sy)
        for (int x = 0; x < image.width(); x += sx) {
            const QRgb p = image.pixel(x, y);
            // The weights add up to 32, which the shift divides out again, so white gives 255 and
            // a final result of 1.
            sum += (11 * qRed(p) + 16 * qGreen(p) + 5 * qBlue(p)) >> 5;
            ++samples;
        }
    return samples ? float(double(sum) / samples / 255.0) : 0.0f;
}

// The first of equal values wins and NaN is passed over. An empty list also gives 0, so the caller
// must tell that apart from class 0.
int topClass(const QVector<float>& values)
{
    float best = -1000000000.0f;
    int index = 0;
    for (int i = 0; i < values.size(); ++i)
        if (values[i] > best) {
            best = values[i];
            index = i;
        }
    return index;
}
