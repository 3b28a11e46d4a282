#pragma once
#include <QByteArray>
#include <QVector>

// One gzip member (RFC 1952, level 6, no name or time) of a text given in pieces, deflated on
// several threads at once. Each piece is primed with the 32 KiB of text before it, so the
// result is hardly larger than one deflate of the whole. The pieces are deflated once; any
// number of different endings can then be put after them, each costing only its own deflate.
class ParallelGzip {
public:
    explicit ParallelGzip(const QVector<QByteArray>& pieces);
    // The whole member: the pieces, then `tail`. Empty when the compressor failed.
    QByteArray withTail(const QByteArray& tail) const;

private:
    QVector<QByteArray> pieces_;
    QVector<QByteArray> deflated_; // each ends on a byte boundary, none is the final block
    bool ok_ = true;
    quint32 crc_ = 0;
    qint64 length_ = 0;
};
