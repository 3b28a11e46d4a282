#include "server/storage/png_reduced.h"

#include "server/storage/decode_budget.h"
#include "server/storage/decode_work.h"
#include "server/storage/reduced_size.h"

#include <QFile>

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <limits>
#include <memory>
#include <vector>

namespace {
constexpr int kSignatureBytes = 8;
constexpr int kChannels = 4;
// Compressed rows are never much larger than the rows themselves (stored blocks add five bytes
// in 64 KiB): anything read beyond that and this slack is data after the last row.
constexpr qint64 kRowDataSlackBytes = 64 * 1024;
constexpr int kRowDataSlackDivisor = 8;
// The ancillary chunks that carry compressed or long data this decode never uses.
constexpr png_byte kIgnoredChunks[] = "iCCP" "\0" "iTXt" "\0" "tEXt" "\0" "zTXt" "\0" "sPLT" "\0" "eXIf";
constexpr int kIgnoredChunkCount = 6;
constexpr png_alloc_size_t kMaxChunkBytes = 8 * 1024 * 1024;

// The file as libpng reads it, stopped past the row data's bound or the work a decode may do.
struct PngSource {
    FILE* file = nullptr;
    qint64 read = 0;
    qint64 allowed = std::numeric_limits<qint64>::max();
    DecodeWorkBound work;
    bool overWork = false;
};

void readFromSource(png_structp png, png_bytep data, size_t length)
{
    auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
    source->read += qint64(length);
    if (source->read > source->allowed || source->work.spent()) {
        source->overWork = true;
        png_error(png, "decode work over its bound");
    }
    if (std::fread(data, 1, length, source->file) != length)
        png_error(png, "read failed");
}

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
    // Kept outside the jump: what libpng reports as damaged leaves everything to the generic
    // reader; a decode stopped at its bounds is refused.
    PngSource source;
    source.file = reader.file;
    source.read = kSignatureBytes;
    std::unique_ptr<DecodeMemoryShare> share; // given back only once the frame is freed
    std::vector<png_byte> frame;
    QImage picture;
    if (setjmp(png_jmpbuf(reader.png))) {
        result.outcome = source.overWork ? ReducedPng::TooLarge : ReducedPng::NotHandled;
        result.picture = QImage();
        return result;
    }
    png_set_read_fn(reader.png, &source, readFromSource);
    png_set_sig_bytes(reader.png, kSignatureBytes);
    png_set_user_limits(reader.png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_set_chunk_malloc_max(reader.png, kMaxChunkBytes);
    png_set_keep_unknown_chunks(reader.png, PNG_HANDLE_CHUNK_NEVER, kIgnoredChunks, kIgnoredChunkCount);
    png_read_info(reader.png, reader.info);
    const png_uint_32 width = png_get_image_width(reader.png, reader.info);
    const png_uint_32 height = png_get_image_height(reader.png, reader.info);
    if (width == 0 || height == 0)
        return result;
    if (width > png_uint_32(maxSide) || height > png_uint_32(maxSide) || qint64(width) * qint64(height) > maxPixels) {
        result.outcome = ReducedPng::TooLarge;
        return result;
    }
    // The compressed rows come right after the header's chunks; data past them is never inflated.
    const qint64 rowBytes = qint64(height) * qint64(png_get_rowbytes(reader.png, reader.info) + 1);
    source.allowed = source.read + rowBytes + rowBytes / kRowDataSlackDivisor + kRowDataSlackBytes;
    const int colorType = png_get_color_type(reader.png, reader.info);
    const bool hasAlpha = (colorType & PNG_COLOR_MASK_ALPHA) || png_get_valid(reader.png, reader.info, PNG_INFO_tRNS);
    // An interlaced picture arrives in passes over the whole frame, which it holds whole.
    const bool interlaced = png_get_interlace_type(reader.png, reader.info) != PNG_INTERLACE_NONE;
    png_set_expand(reader.png);
    png_set_strip_16(reader.png);
    png_set_gray_to_rgb(reader.png);
    png_set_filler(reader.png, 0xFF, PNG_FILLER_AFTER);
    const int passes = interlaced ? png_set_interlace_handling(reader.png) : 1;
    png_read_update_info(reader.png, reader.info);
    const size_t sourceRowBytes = size_t(width) * kChannels;
    if (png_get_rowbytes(reader.png, reader.info) != sourceRowBytes)
        return result;
    if (interlaced) {
        const qint64 frameBytes = qint64(sourceRowBytes) * height;
        if (frameBytes > DecodeMemoryShare::kBudgetBytes) {
            result.outcome = ReducedPng::TooLarge;
            return result;
        }
        share = std::make_unique<DecodeMemoryShare>(frameBytes);
        frame.resize(size_t(frameBytes));
        for (int pass = 0; pass < passes; ++pass) {
            for (png_uint_32 y = 0; y < height; ++y)
                png_read_row(reader.png, frame.data() + y * sourceRowBytes, nullptr);
        }
    } else {
        frame.resize(sourceRowBytes);
    }

    const QSize out = reducedSize(width, height, bound);
    picture = QImage(out, hasAlpha ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
    if (picture.isNull())
        return result;
    RowAccumulator accumulator(int(width), out.width());
    int outRow = 0;
    for (png_uint_32 y = 0; y < height; ++y) {
        const png_byte* row = frame.data() + (interlaced ? y * sourceRowBytes : 0);
        if (!interlaced)
            png_read_row(reader.png, frame.data(), nullptr);
        accumulator.add(row, int(width));
        const int target = int(qint64(y) * out.height() / height);
        const int next = int(qint64(y + 1) * out.height() / height);
        if (next != target || y + 1 == height) {
            accumulator.flushInto(reinterpret_cast<QRgb*>(picture.scanLine(outRow)), out.width());
            outRow = std::min(outRow + 1, out.height() - 1);
        }
    }
    // What follows the rows (text, time, more data) is never read.
    result.outcome = ReducedPng::Decoded;
    result.picture = picture;
    return result;
}
