#include "server/storage/block_list_answer.h"

#include "server/storage/parallel_for.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>

namespace {
constexpr int kBlocksPerPiece = 512;
constexpr int kMaxThreads = 8;
constexpr int kShaHexDigits = 64;
// Below this, QJsonDocument writes a number that holds an integer as a plain integer.
constexpr qint64 kLargestPlainInteger = (qint64(1) << 53) - 1;

// What QJsonDocument writes for a single value, without the brackets around it.
QByteArray qtJsonValue(const QJsonValue& value)
{
    const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

void appendNumber(QByteArray& out, qint64 value)
{
    if (value < -kLargestPlainInteger || value > kLargestPlainInteger) {
        out += qtJsonValue(double(value));
        return;
    }
    char digits[24];
    int at = int(sizeof digits);
    quint64 rest = value < 0 ? quint64(-value) : quint64(value);
    do {
        digits[--at] = char('0' + rest % 10);
        rest /= 10;
    } while (rest != 0);
    if (value < 0)
        digits[--at] = '-';
    out.append(digits + at, int(sizeof digits) - at);
}

bool isLowerHexDigest(const QString& text)
{
    if (text.size() != kShaHexDigits)
        return false;
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f')))
            return false;
    }
    return true;
}

void appendText(QByteArray& out, const QString& text)
{
    if (!isLowerHexDigest(text)) {
        out += qtJsonValue(text); // anything that may need escaping
        return;
    }
    out += '"';
    for (const QChar c : text)
        out += char(c.unicode());
    out += '"';
}

void appendBlock(QByteArray& out, const BlockSignature& block)
{
    out += "{\"index\":";
    appendNumber(out, block.index);
    out += ",\"offset\":";
    appendNumber(out, block.offset);
    out += ",\"sha256\":";
    appendText(out, block.sha256);
    out += ",\"size\":";
    appendNumber(out, block.size);
    out += ",\"weak\":";
    appendNumber(out, block.weak);
    out += '}';
}

// Exactly one piece: enough room that appending never reallocates.
constexpr int kBlockTextReserve = 160;
} // namespace

BlockListAnswer::BlockListAnswer(const BlockList& blocks, qint64 size, qint64 mtimeMs, int blockSize)
    : pieces_(qMax(1, (blocks.size() + kBlocksPerPiece - 1) / kBlocksPerPiece)), size_(size), mtimeMs_(mtimeMs)
{
    forEachOnThreads(pieces_.size(), kMaxThreads, [&](int piece) {
        QByteArray& out = pieces_[piece];
        const int first = piece * kBlocksPerPiece;
        const int end = qMin(blocks.size(), first + kBlocksPerPiece);
        out.reserve(qMax(0, end - first) * kBlockTextReserve + 64);
        if (piece == 0) {
            out += "{\"blockSize\":";
            appendNumber(out, blockSize);
            out += ",\"blocks\":[";
        }
        for (int i = first; i < end; ++i) {
            if (i > 0)
                out += ',';
            appendBlock(out, blocks[i]);
        }
    });
}

QByteArray BlockListAnswer::tail(bool cached) const
{
    QByteArray out = cached ? "],\"cached\":true" : "],\"cached\":false";
    out += ",\"exists\":true,\"mtime\":";
    out += qtJsonValue(QDateTime::fromMSecsSinceEpoch(mtimeMs_, Qt::UTC).toString(Qt::ISODate));
    out += ",\"ok\":true,\"size\":";
    appendNumber(out, size_);
    out += '}';
    return out;
}

QByteArray BlockListAnswer::json(bool cached) const
{
    const QByteArray end = tail(cached);
    qint64 total = end.size();
    for (const QByteArray& piece : pieces_)
        total += piece.size();
    QByteArray out;
    out.reserve(int(total));
    for (const QByteArray& piece : pieces_)
        out += piece;
    out += end;
    return out;
}

QByteArray BlockListAnswer::gzip(bool cached) const
{
    if (!gzip_)
        gzip_ = std::make_unique<PieceGzip>(pieces_);
    return gzip_->withTail(tail(cached));
}
