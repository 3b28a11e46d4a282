#include "server/storage/png_reduced.h"

#include "server/storage/reduced_size.h"

#include <QFile>

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <vector>

namespace {
constexpr int kSignatureBytes = 8;
constexpr int kChannels = 4;

struct PngReader {
    FILE* file = nullptr;
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~PngReader()
    {
        if (png)
            png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
        if (file)
            std::fclose(file);
    }
};

// Sums of the source pixels (premultiplied by their alpha) falling into each pixel of one
// output row, and how many there were.
struct RowAccumulator {
    std::vector<quint64> sums;
    std::vector<quint32> counts;
    std::vector<quint32> columns; // the output column of each source column, worked out once
    RowAccumulator(int sourceWidth, int width)
        : sums(size_t(width) * kChannels), counts(size_t(width)), columns(size_t(sourceWidth))
    {
        for (int x = 0; x < sourceWidth; ++x)
            columns[size_t(x)] = quint32(qint64(x) * width / sourceWidth);
    }

    void add(const png_byte* row, int sourceWidth)
    {
        for (int x = 0; x < sourceWidth; ++x) {
            const size_t out = columns[size_t(x)];
            const png_byte* p = row + size_t(x) * kChannels;
            const quint32 alpha = p[3];
            quint64* sum = &sums[out * kChannels];
            sum[0] += quint32(p[0]) * alpha;
            sum[1] += quint32(p[1]) * alpha;
            sum[2] += quint32(p[2]) * alpha;
            sum[3] += alpha;
            ++counts[out];
        }
    }

    void flushInto(QRgb* line, int outWidth)
    {
        for (int x = 0; x < outWidth; ++x) {
            const quint64* sum = &sums[size_t(x) * kChannels];
            const quint64 n = std::max<quint32>(1, counts[size_t(x)]);
            const int alpha = int(sum[3] / n);
            // Premultiplied: each colour sum carries a factor of 255 from the alpha.
            line[x] = qRgba(int(sum[0] / n / 255), int(sum[1] / n / 255), int(sum[2] / n / 255), alpha);
        }
        std::fill(sums.begin(), sums.end(), 0);
        std::fill(counts.begin(), counts.end(), 0);
    }
};

[[noreturn]] void onPngError(png_structp png, png_const_charp)
{
    png_longjmp(png, 1);
}

void onPngWarning(png_structp, png_const_charp) {}

} // namespace

ReducedPng decodeReducedPng(const QString& path, int bound, int maxSide, qint64 maxPixels)
{
    ReducedPng result;
    PngReader reader;
    reader.file = std::fopen(QFile::encodeName(path).constData(), "rbe");
    if (!reader.file)
        return result;
    png_byte signature[kSignatureBytes];
    if (std::fread(signature, 1, kSignatureBytes, reader.file) != kSignatureBytes
        || png_sig_cmp(signature, 0, kSignatureBytes) != 0)
        return result;
    reader.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, onPngError, onPngWarning);
    if (!reader.png)
        return result;
    reader.info = png_create_info_struct(reader.png);
    if (!reader.info)
        return result;
    // Kept outside the jump: what libpng reports as damaged leaves everything to the generic reader.
    std::vector<png_byte> row;
    QImage picture;
    if (setjmp(png_jmpbuf(reader.png))) {
        result.outcome = ReducedPng::NotHandled;
        result.picture = QImage();
        return result;
    }
    png_init_io(reader.png, reader.file);
    png_set_sig_bytes(reader.png, kSignatureBytes);
    png_set_user_limits(reader.png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_read_info(reader.png, reader.info);
    const png_uint_32 width = png_get_image_width(reader.png, reader.info);
    const png_uint_32 height = png_get_image_height(reader.png, reader.info);
    if (width == 0 || height == 0)
        return result;
    if (width > png_uint_32(maxSide) || height > png_uint_32(maxSide) || qint64(width) * qint64(height) > maxPixels) {
        result.outcome = ReducedPng::TooLarge;
        return result;
    }
    // An interlaced picture arrives in passes over the whole frame: the generic reader takes it.
    if (png_get_interlace_type(reader.png, reader.info) != PNG_INTERLACE_NONE)
        return result;
    const int colorType = png_get_color_type(reader.png, reader.info);
    const bool hasAlpha = (colorType & PNG_COLOR_MASK_ALPHA) || png_get_valid(reader.png, reader.info, PNG_INFO_tRNS);
    png_set_expand(reader.png);
    png_set_strip_16(reader.png);
    png_set_gray_to_rgb(reader.png);
    png_set_filler(reader.png, 0xFF, PNG_FILLER_AFTER);
    png_read_update_info(reader.png, reader.info);
    if (png_get_rowbytes(reader.png, reader.info) != size_t(width) * kChannels)
        return result;

    const QSize out = reducedSize(width, height, bound);
    picture = QImage(out, hasAlpha ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
    if (picture.isNull())
        return result;
    row.resize(size_t(width) * kChannels);
    RowAccumulator accumulator(int(width), out.width());
    int outRow = 0;
    for (png_uint_32 y = 0; y < height; ++y) {
        png_read_row(reader.png, row.data(), nullptr);
        accumulator.add(row.data(), int(width));
        const int target = int(qint64(y) * out.height() / height);
        const int next = int(qint64(y + 1) * out.height() / height);
        if (next != target || y + 1 == height) {
            accumulator.flushInto(reinterpret_cast<QRgb*>(picture.scanLine(outRow)), out.width());
            outRow = std::min(outRow + 1, out.height() - 1);
        }
    }
    png_read_end(reader.png, nullptr);
    result.outcome = ReducedPng::Decoded;
    result.picture = picture;
    return result;
}
