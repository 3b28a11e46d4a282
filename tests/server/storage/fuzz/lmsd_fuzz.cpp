// libFuzzer target for the LMSD reader: any byte string is applied as a delta to a small
// file, in place. Whatever the bytes, the reader must not crash, must leave either the
// rebuilt file of exactly the declared size or the untouched original, and must never
// leave a partial file behind. Built and run by scripts/fuzz-lmsd.sh.
#include "server/storage/lmsd_reader.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>
#include <QtEndian>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {
const QSet<QString>& knownCodes()
{
    static const QSet<QString> codes{"bad_delta_magic", "bad_delta_header", "unsupported_delta", "open_failed",
                                     "truncated_delta", "copy_out_of_range", "delta_overflow",  "seek_failed",
                                     "copy_failed",     "literal_failed",    "bad_delta_op",    "replace_failed"};
    return codes;
}

QByteArray baseContent()
{
    QByteArray bytes(3000, '\0');
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i * 131 + 7) & 0xff);
    return bytes;
}

void check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "LMSD invariant broken: %s\n", what);
        std::abort();
    }
}

struct Workspace {
    QTemporaryDir dir{QDir::tempPath() + QStringLiteral("/lmsd-fuzz-XXXXXX")};
    QString target = dir.filePath(QStringLiteral("target.bin"));
    QByteArray base = baseContent();
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Workspace space;
    {
        QFile file(space.target);
        check(file.open(QIODevice::WriteOnly | QIODevice::Truncate), "cannot write the base");
        file.write(space.base);
    }
    QBuffer delta;
    delta.setData(reinterpret_cast<const char*>(data), int(size));
    delta.open(QIODevice::ReadOnly);

    QString code;
    const bool ok = applyLmsdDelta(space.target, &delta, space.target, &code);
    QFile result(space.target);
    check(result.open(QIODevice::ReadOnly), "target vanished");
    if (ok) {
        const qint64 declared = qFromLittleEndian<qint64>(data + 12);
        check(result.size() == (declared > 0 ? declared : 0), "rebuilt file has the wrong size");
    } else {
        check(knownCodes().contains(code), "unknown error code");
        check(result.readAll() == space.base, "failed delta changed the target");
    }
    check(QDir(space.dir.path()).entryList(QDir::Files | QDir::Hidden).size() == 1, "partial file left behind");
    return 0;
}
