// Decoders, filters, alignment, crops, clustering and the scene table, by tables of cases.
#include "photo_engine_support.h"

#include "server/photos/face_geometry.h"
#include "server/photos/photo_classifier.h"

#include <QPainter>

#include <cmath>

namespace {

// Checks the steps from raw network output to a named person, using small inputs whose results can
// be worked out by hand. Decoders turn score and box arrays into FaceDetection values, filters
// drop unlikely ones, alignment and cropping cut the face out of the image, and the resulting
// embedding is compared with known people. The geometry functions are called directly, while
// person matching goes through an engine and changes the list of people passed to it. This helper
// builds a detection from its corners; the default score of 0.9 is high enough that the score
// limit does not interfere with cases about size or position.
FaceDetection box(float x1, float y1, float x2, float y2, float score = 0.9f)
{
    FaceDetection d;
    d.x1 = x1;
    d.y1 = y1;
    d.x2 = x2;
    d.y2 = y2;
    d.score = score;
    return d;
}

// 4 px black and white squares everywhere: every box passes the texture test.
QImage checkerImage(int width, int height, int square = 4, QColor a = Qt::white, QColor b = Qt::black)
{
    QImage image(width, height, QImage::Format_RGB888);
    // The square at the origin has an even sum and takes b; a fills the odd ones.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixelColor(x, y, ((x / square + y / square) % 2) ? a : b);
    return image;
}

TEST(FaceGeometry, BoxOverlap)
{
    EXPECT_FLOAT_EQ(boxIoU(0, 0, 10, 10, 20, 20, 30, 30), 0);
    EXPECT_FLOAT_EQ(boxIoU(0, 0, 10, 10, 0, 0, 10, 10), 1);
    // Two empty boxes have a union of 0; the result is 0 instead of a division by zero.
    EXPECT_FLOAT_EQ(boxIoU(5, 5, 5, 5, 5, 5, 5, 5), 0);
    // The shared part is 5 x 10 = 50 and the union 100 + 100 - 50 = 150.
    EXPECT_FLOAT_EQ(boxIoU(0, 0, 10, 10, 5, 0, 15, 10), 50.0f / 150);
}

TEST(FaceGeometry, NormaliseAndCompareEmbeddings)
{
    QVector<float> zero(4, 0.0f);
    // A vector of length 0 has no direction, so it is left as it is and not divided into NaN.
    l2Normalize(zero);
    EXPECT_EQ(zero, QVector<float>(4, 0.0f));
    QVector<float> v{3, 4};
    l2Normalize(v);
    EXPECT_FLOAT_EQ(v[0], 0.6f);
    EXPECT_FLOAT_EQ(v[1], 0.8f);
    QVector<float> empty;
    l2Normalize(empty);
    EXPECT_TRUE(empty.isEmpty());
    // Vectors of different length, or without values, cannot be compared and score 0, which
    // matches nobody.
    EXPECT_FLOAT_EQ(embeddingSimilarity({1, 0}, {1, 0, 0}), 0);
    EXPECT_FLOAT_EQ(embeddingSimilarity({}, {}), 0);
    EXPECT_FLOAT_EQ(embeddingSimilarity(v, v), 1);
}

TEST(FaceGeometry, SceneTableAndSuffixes)
{
    // Many of the pairs sit on both sides of a range edge, such as 268 and 269 or 333 and 334, so
    // a bound that is off by one shows up.
    const QVector<QPair<int, QString>> scenes = {
        {976, "beach"}, {978, "beach"}, {975, "nature"}, {985, "nature"}, {511, "city"},    {445, "outdoor"},
        {444, "outdoor"}, {999, "other"}, {0, "other"},   {151, "pet"},   {268, "pet"},     {269, "other"},
        {333, "pet"},   {334, "other"}, {924, "food"},   {969, "food"},  {448, "document"}, {468, "city"},
        {481, "document"}, {495, "indoor"}, {669, "indoor"}, {890, "sports"}, {286, "pet"}};
    for (const auto& c : scenes)
        EXPECT_EQ(imageNetToScene(c.first), c.second) << c.first;
    // The text after the last dot decides, in any letter case: a.jpg.part is refused. A name
    // without a dot, such as gif, is taken as the suffix itself.
    const QVector<QPair<QString, bool>> names = {{"IMG_1.HEIC", true}, {"a.jpeg", true}, {"b.WebP", true}, {"gif", true},
                                                 {"clip.mp4", false},  {"notes.txt", false}, {"raw.dng", false},
                                                 {"scan.tiff", false}, {"a.jpg.part", false}};
    for (const auto& c : names)
        EXPECT_EQ(isClassifiablePhotoSuffix(c.first), c.second) << qPrintable(c.first);
    // On a tie the first index wins. An empty input also gives 0, the same answer as class 0.
    EXPECT_EQ(topClass({1, 5, 5, 2}), 1);
    EXPECT_EQ(topClass({}), 0);
}

TEST(FaceGeometry, CandidateFilters)
{
    const QImage image = checkerImage(400, 300);
    QImage flat(400, 300, QImage::Format_RGB888);
    flat.fill(QColor(128, 128, 128));
    struct Case {
        const char* what;
        FaceDetection d;
        bool kept;
        const QImage* image;
    };
    // The aspect is width over height: 44 / 80 = 0.55 and 74 / 40 = 1.85 are the last values kept.
    // The wide box measures 490 px against a limit of 1.2 x 400 = 480. For the share outside the
    // image, 10 of 50 px is 20 % and 7.5 of 50 px is 15 %. A score of 0 passes although 0.61 does
    // not, so 0 does not count as a low score.
    const QVector<Case> cases = {
        {"39 px wide", box(100, 100, 139, 150), false, &image},
        {"40 px wide", box(100, 100, 140, 150), true, &image},
        {"39 px high", box(100, 100, 150, 139), false, &image},
        {"aspect 0.55", box(100, 100, 144, 180), true, &image},
        {"aspect 0.54", box(100, 100, 143.2f, 180), false, &image},
        {"aspect 1.85", box(100, 100, 174, 140), true, &image},
        {"aspect 1.86", box(100, 100, 174.4f, 140), false, &image},
        {"score 0.62", box(100, 100, 150, 150, 0.62f), true, &image},
        {"score 0.61", box(100, 100, 150, 150, 0.61f), false, &image},
        {"score 0", box(100, 100, 150, 150, 0), true, &image},
        {"wider than 1.2 x image", box(-50, 0, 440, 300), false, &image},
        {"centre outside", box(380, 100, 430, 150), false, &image},
        {"20 % outside", box(-10, 100, 40, 150), false, &image},
        {"15 % outside", box(-7.5f, 100, 42.5f, 150), true, &image},
        {"flat grey", box(100, 100, 150, 150), false, &flat},
    };
    for (const Case& c : cases)
        EXPECT_EQ(filterFaceCandidates(*c.image, {c.d}).size(), c.kept ? 1 : 0) << c.what;
    EXPECT_TRUE(filterFaceCandidates(image, {}).isEmpty());

    // Neighbours overlap by 30 of 50 px, an IoU of 1500 / 3500 = 0.43, and still both stay. Only
    // the cap of 15 removes one: the weakest, with 0.99 - 0.15 = 0.84, which leaves 0.85 as the
    // last.
    QVector<FaceDetection> many;
    for (int i = 0; i < 16; ++i)
        many << box(10 + 20 * i, 100, 60 + 20 * i, 150, 0.99f - i * 0.01f);
    const QVector<FaceDetection> kept = filterFaceCandidates(image, many);
    ASSERT_EQ(kept.size(), 15);
    EXPECT_FLOAT_EQ(kept.last().score, 0.85f);
}

TEST(FaceGeometry, TextureTest)
{
    QImage grey(100, 100, QImage::Format_RGB888);
    grey.fill(QColor(128, 128, 128));
    EXPECT_FALSE(faceTextureOk(grey, 0, 0, 100, 100)) << "no edges";
    // Half the squares are 40 and half are 0, so the mean is 20: there are edges, but the face is
    // too dark.
    EXPECT_FALSE(faceTextureOk(checkerImage(100, 100, 4, QColor(40, 40, 40), Qt::black), 0, 0, 100, 100)) << "mean 20";
    EXPECT_FALSE(faceTextureOk(checkerImage(100, 100), 0, 0, 15, 100)) << "15 px wide";
    EXPECT_TRUE(faceTextureOk(checkerImage(100, 100), 0, 0, 16.5f, 100));
    EXPECT_TRUE(faceTextureOk(checkerImage(100, 100), 10, 10, 90, 90));
}

TEST(FaceGeometry, ScrfdDecoding)
{
    // One face at the stride-32 location (5, 7): canvas centre (160, 224).
    const int anchors[3] = {12800, 3200, 800};
    // Outputs 0 to 2 are scores, 3 to 5 boxes with 4 values per anchor, and 6 to 8 keypoints with
    // 10 values per anchor, in each group for strides 8, 16 and 32. The 640 px canvas has 20 x 20
    // cells at stride 32, and two anchors per cell make 800.
    QVector<QVector<float>> outputs(9);
    for (int s = 0; s < 3; ++s) {
        outputs[s] = QVector<float>(anchors[s], 0.0f);
        outputs[s + 3] = QVector<float>(4 * anchors[s], 1.0f);
        outputs[s + 6] = QVector<float>(10 * anchors[s], 0.0f);
    }
    // Row 7, column 5, second anchor of the cell: 2 * 145 + 1 = 291.
    const int j = 2 * (7 * 20 + 5) + 1;
    outputs[2][j] = 0.58f;
    outputs[2][j - 1] = 0.57f; // its twin anchor, below the threshold
    // Distances count in strides: 2.5 * 32 = 80 px to each side of (160, 224). The left edge is 80
    // on the canvas, and dividing by the scale of 0.5 gives 160 in the image.
    for (int k = 0; k < 4; ++k)
        outputs[5][4 * j + k] = 2.5f;
    // The first keypoint lies one stride, 32 px, left of the anchor centre.
    outputs[8][10 * j] = -1;
    QVector<FaceDetection> faces = decodeScrfd(outputs, 0.5f);
    ASSERT_EQ(faces.size(), 1);
    EXPECT_FLOAT_EQ(faces[0].x1, 160);
    EXPECT_FLOAT_EQ(faces[0].y1, 288);
    EXPECT_FLOAT_EQ(faces[0].x2, 480);
    EXPECT_FLOAT_EQ(faces[0].y2, 608);
    EXPECT_TRUE(faces[0].hasLandmarks);
    EXPECT_FLOAT_EQ(faces[0].landmarks[0], (160 - 32) / 0.5f);
    // Without the keypoint outputs there are no landmarks; with 5 outputs nothing decodes.
    faces = decodeScrfd(outputs.mid(0, 6), 0.5f);
    ASSERT_EQ(faces.size(), 1);
    EXPECT_FALSE(faces[0].hasLandmarks);
    EXPECT_TRUE(decodeScrfd(outputs.mid(0, 5), 0.5f).isEmpty());
    // Two-class scores: the second value of each anchor is the face.
    QVector<QVector<float>> twoClass = outputs;
    // Twice as many scores as anchors, 1600 for 800, is what marks the two-class layout.
    twoClass[2] = QVector<float>(1600, 0.0f);
    twoClass[2][2 * j + 1] = 0.9f;
    EXPECT_EQ(decodeScrfd(twoClass, 0.5f).size(), 1);
    // Overlapping anchors collapse to the best.
    outputs[2][j + 2] = 0.7f;
    // j + 2 is the same anchor one column on, 32 px to the right. The two 160 px boxes share 128 x
    // 160 px, an IoU of about 0.67, so they count as one face.
    for (int k = 0; k < 4; ++k)
        outputs[5][4 * (j + 2) + k] = 2.5f;
    faces = decodeScrfd(outputs, 0.5f);
    ASSERT_EQ(faces.size(), 1);
    EXPECT_FLOAT_EQ(faces[0].score, 0.7f);
}

TEST(FaceGeometry, UltraFacePriorsAndDecoding)
{
    const QVector<float> priors = buildUltraFacePriors();
    // 4420 priors with four values each: centre x, centre y, width and height, as fractions of a
    // 320 x 240 input.
    ASSERT_EQ(priors.size(), 17680);
    EXPECT_FLOAT_EQ(priors[0], 0.5f / 40);
    EXPECT_FLOAT_EQ(priors[1], 0.5f / 30);
    EXPECT_FLOAT_EQ(priors[2], 10.0f / 320);
    EXPECT_FLOAT_EQ(priors[3], 10.0f / 240);
    EXPECT_FLOAT_EQ(priors[17680 - 2], 256.0f / 320);
    EXPECT_FLOAT_EQ(priors[17680 - 4], 4.5f / 5);
    // The last grid has 240 / 64 = 3.75 rows, and the divisor is not rounded up to 4. Rounding
    // would move the centre from 0.933 to 0.875 and shift the decoded faces.
    EXPECT_FLOAT_EQ(priors[17680 - 3], 3.5f / 3.75f);

    const int count = 4420;
    QVector<float> scores(2 * count, 0.0f);
    QVector<float> boxes(4 * count, 0.0f);
    scores[2 * 100 + 1] = 0.7f;
    // Each prior has two scores, the second for the face; 0.7 is enough and 0.69 is not.
    scores[2 * 200 + 1] = 0.69f;
    QVector<FaceDetection> out;
    ASSERT_TRUE(decodeUltraFace(scores, boxes, priors, &out));
    ASSERT_EQ(out.size(), 1);
    // Box offsets of 0 leave the prior itself, so the left edge is its centre minus half its
    // width. Prior 100 starts at index 400.
    EXPECT_FLOAT_EQ(out[0].x1, priors[400] - priors[402] / 2);
    EXPECT_FALSE(out[0].hasLandmarks);
    // Arrays that do not match the number of priors are refused as a whole.
    EXPECT_FALSE(decodeUltraFace(scores, boxes.mid(0, 100), priors, &out));
}

TEST(FaceGeometry, SimilarityFitSamplingAndAlignment)
{
    const float src[6] = {0, 0, 10, 0, 0, 10};
    float dst[6];
    // Applies x' = a x - b y + tx and y' = b x + a y + ty with a = 2, b = 0.5, tx = 3 and ty = -1,
    // so (10, 0) goes to (23, 4). The fit has to find these four values again.
    for (int k = 0; k < 3; ++k) {
        dst[2 * k] = 2 * src[2 * k] - 0.5f * src[2 * k + 1] + 3;
        dst[2 * k + 1] = 0.5f * src[2 * k] + 2 * src[2 * k + 1] - 1;
    }
    float a, b, tx, ty;
    ASSERT_TRUE(fitSimilarityTransform(src, dst, 3, &a, &b, &tx, &ty));
    EXPECT_NEAR(a, 2, 1e-4);
    EXPECT_NEAR(b, 0.5, 1e-4);
    EXPECT_NEAR(tx, 3, 1e-4);
    EXPECT_NEAR(ty, -1, 1e-4);
    const float same[6] = {1, 1, 1, 1, 1, 1};
    // Points that all coincide have no spread, so neither scale nor rotation can be worked out.
    EXPECT_FALSE(fitSimilarityTransform(same, dst, 3, &a, &b, &tx, &ty));

    QImage ramp(2, 1, QImage::Format_RGB888);
    ramp.setPixelColor(0, 0, Qt::black);
    ramp.setPixelColor(1, 0, Qt::white);
    // Halfway between 0 and 255 is 127.5, rounded up to 128.
    EXPECT_EQ(qRed(sampleBilinear(ramp, 0.5f, 0)), 128);
    EXPECT_EQ(sampleBilinear(ramp, -0.1f, 0), qRgb(0, 0, 0));
    // Outside the image the sample is black, not the nearest pixel, which would be white here.
    EXPECT_EQ(sampleBilinear(ramp, 1.1f, 0), qRgb(0, 0, 0));

    const QImage image = checkerImage(200, 200);
    FaceDetection noMarks = box(50, 50, 150, 150);
    EXPECT_EQ(alignFace(image, noMarks).size(), QSize(112, 112));
    FaceDetection marks = noMarks;
    const float points[10] = {80, 90, 120, 90, 100, 110, 85, 130, 115, 130};
    std::copy(points, points + 10, marks.landmarks);
    marks.hasLandmarks = true;
    EXPECT_EQ(alignFace(image, marks).size(), QSize(112, 112));
    // One coordinate that is not a number spoils the whole fit, so the landmarks must be given up
    // and the box used.
    marks.landmarks[3] = std::nanf("");
    EXPECT_EQ(alignFace(image, marks).size(), QSize(112, 112)) << "falls back to the crop";
}

TEST(FaceGeometry, TensorsLetterboxAndCrops)
{
    QImage red(1, 1, QImage::Format_RGB888);
    red.setPixelColor(0, 0, QColor(255, 0, 10));
    // Planar order: the whole red plane comes first, then green, then blue, so two pixels give
    // 255, 255, 0, 0, 10, 10.
    const QVector<float> plain = imageToPlanarTensor(red, 2, 1, false, 0, 1);
    EXPECT_EQ(plain, (QVector<float>{255, 255, 0, 0, 10, 10}));
    // With the swap blue comes first, and 104 is subtracted from each channel.
    const QVector<float> swapped = imageToPlanarTensor(red, 1, 1, true, 104, 1);
    EXPECT_EQ(swapped, (QVector<float>{10 - 104, -104, 255 - 104}));

    QRect placed;
    const QImage boxed = letterboxImage(checkerImage(100, 50), 112, 112, &placed);
    EXPECT_EQ(boxed.size(), QSize(112, 112));
    // The scale is 112 / 100 = 1.12, which makes the height 56 and leaves (112 - 56) / 2 = 28 px
    // of grey above and below.
    EXPECT_EQ(placed, QRect(0, 28, 112, 56));
    EXPECT_EQ(boxed.pixelColor(0, 0), QColor(127, 127, 127));

    const QImage image = checkerImage(100, 100);
    EXPECT_TRUE(faceCropImage(image, box(50, 50, 52, 52)).isNull()) << "2 x 2 box";
    EXPECT_EQ(faceCropImage(image, box(50, 50, 54, 54)).size(), QSize(256, 256));
    EXPECT_EQ(faceCropImage(image, box(80, 80, 140, 140)).size(), QSize(256, 256)) << "clipped at the edge";

    // The left edge moves from -10 to 0 while the width stays the box's own 100 px, hence 1.0 and
    // not 0.9. The height is also 100 px but is limited to the 0.8 left below y = 0.2.
    const FaceBox f = faceBoxFor("p1", box(-10, 20, 90, 120), 100, 100);
    EXPECT_FLOAT_EQ(f.nx, 0);
    EXPECT_FLOAT_EQ(f.ny, 0.2f);
    EXPECT_FLOAT_EQ(f.nw, 1.0f);
    EXPECT_FLOAT_EQ(f.nh, 0.8f);
}

// Embeddings made to score a chosen cosine against the unit vector e0.
QVector<float> scoring(float cosine)
{
    // The second value brings the length to 1, so the dot product with e0 is the cosine itself:
    // 0.6 gives {0.6, 0.8, 0, 0}. The max keeps rounding from putting a negative number under the
    // root.
    return {cosine, std::sqrt(std::max(0.0f, 1 - cosine * cosine)), 0, 0};
}

// assignPerson belongs to the engine, so these cases need the fixture that the geometry tests do
// without.
class PersonMatching : public phototest::EngineFixture {};

TEST_F(PersonMatching, ThresholdsMarginAndExemplars)
{
    PhotoIndexEntry photo;
    photo.path = "/backup/alice/phone/a.jpg";
    // The join threshold depends on the model: 0.43 joins the first person with ArcFace and starts
    // a second one without it.
    for (bool arcFace : {true, false}) {
        PhotoClassifierProbe::setArcFace(engine(), arcFace);
        QVector<PersonCluster> people;
        const QString first = engine().assignPerson({1, 0, 0, 0}, photo, people);
        ASSERT_EQ(people.size(), 1);
        EXPECT_EQ(people[0].name, QStringLiteral("人物 1"));
        EXPECT_EQ(people[0].count, 1);
        EXPECT_EQ(people[0].coverPath, photo.path);
        const QString second = engine().assignPerson(scoring(0.43f), photo, people);
        EXPECT_EQ(second == first, arcFace);
        EXPECT_EQ(people.size(), arcFace ? 1 : 2);
        if (!arcFace) {
            EXPECT_EQ(people[1].name, QStringLiteral("人物 2"));
        }
    }
    // The loop ended with ArcFace off, and the scores below are chosen for its thresholds.
    PhotoClassifierProbe::setArcFace(engine(), true);

    // Two people 0.60 and 0.57 away: the margin is too small, a third person starts.
    PersonCluster p1, p2;
    p1.id = "p1";
    p1.centroid = {1, 0, 0, 0};
    p1.count = 1;
    p2.id = "p2";
    p2.centroid = {0, 0, 1, 0};
    p2.count = 1;
    QVector<PersonCluster> two{p1, p2};
    QVector<float> between{0.60f, 0, 0.57f, 0};
    // The rest of the length goes into the fourth value, where both centroids are 0, so the scores
    // stay exactly 0.60 and 0.57. Either would be enough alone, but a lead of 0.03 does not tell
    // the two people apart.
    between[3] = std::sqrt(1 - 0.60f * 0.60f - 0.57f * 0.57f);
    EXPECT_NE(engine().assignPerson(between, photo, two), "p1");
    EXPECT_EQ(two.size(), 3);

    // 0.50 joins as an exemplar, centroid unchanged; 0.90 moves the centroid.
    QVector<PersonCluster> one{p1};
    EXPECT_EQ(engine().assignPerson(scoring(0.5f), photo, one), "p1");
    EXPECT_EQ(one[0].exemplars.size(), 1);
    EXPECT_EQ(one[0].centroid, (QVector<float>{1, 0, 0, 0}));
    EXPECT_EQ(one[0].count, 2);
    EXPECT_EQ(engine().assignPerson(scoring(0.9f), photo, one), "p1");
    EXPECT_EQ(one[0].exemplars.size(), 1);
    // The centroid is pulled towards the new face, so its first value falls below 1, and it is
    // scaled back to length 1 to keep later scores true cosines.
    EXPECT_LT(one[0].centroid[0], 1.0f);
    EXPECT_NEAR(embeddingSimilarity(one[0].centroid, one[0].centroid), 1.0, 1e-5);

    // No more than three exemplars.
    QVector<PersonCluster> full{p1};
    full[0].exemplars = {scoring(0.1f), scoring(0.1f), scoring(0.1f)};
    // Three values against four score 0, so the centroid cannot match here. The face joins through
    // an exemplar instead: 0.5 * 0.1 + 0.866 * 0.995 is about 0.91.
    full[0].centroid = {1, 0, 0};
    EXPECT_EQ(engine().assignPerson(scoring(0.5f), photo, full), "p1");
    EXPECT_EQ(full[0].exemplars.size(), 3);
}

} // namespace
