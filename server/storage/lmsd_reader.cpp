#include "server/storage/lmsd_reader.h"

#include "common/atomic_file.h"
#include "common/storage_folders.h"
#include "server/storage/crash_leftovers.h"
#include "server/storage/file_name_bytes.h"
#include "server/storage/file_tree.h"
#include "server/storage/file_version.h"
#include "server/storage/file_write_turn.h"
#include "server/storage/range_copy.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIODevice>
#include <QRandomGenerator>
#include <QThreadPool>
#include <QtEndian>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {
const char kMagic[4] = {'L', 'M', 'S', 'D'};
constexpr quint8 kVersion = 1;
constexpr char kOpCopy = 0;
constexpr char kOpLiteral = 1;
constexpr qint64 kPieceBytes = 262144; // 256 KiB moved at a time through our buffer
// Unchanged runs this long are copied by a few threads at once while the stream is read on;
// shorter ones are copied on the spot.
constexpr qint64 kCrewCopyBytes = 1048576;
// What is written here is sent towards the disk in steps while the rest is still being written.
constexpr qint64 kWritebackStep = 16 << 20;
constexpr int kPartialIdDigits = 16;
constexpr char kPartialSuffix[] = ".lumo-partial";

// Reads until `size` bytes arrived or a read returns nothing or fails.
qint64 readFully(QIODevice* device, char* data, qint64 size)
{
    qint64 filled = 0;
    while (filled < size) {
        const qint64 got = device->read(data + filled, size - filled);
        if (got <= 0)
            break;
        filled += got;
    }
    return filled;
}

bool readInt64(QIODevice* device, qint64* value)
{
    char bytes[8];
    if (readFully(device, bytes, sizeof bytes) != qint64(sizeof bytes))
        return false;
    *value = qFromLittleEndian<qint64>(bytes);
    return true;
}

// A file name holds at most this many bytes; the partial file's name adds "." before and
// "." + id + suffix after.
constexpr int kNameLimitBytes = 255;
constexpr int kPartialExtraBytes = 1 + 1 + kPartialIdDigits + int(sizeof kPartialSuffix - 1);

// What the partial files of a target start with: its name, cut where a long name would push the
// partial file's name past the limit (a long Chinese name reaches it long before 255 characters).
QString partialStem(const QString& targetName)
{
    return leadingWithinUtf8Bytes(targetName, kNameLimitBytes - kPartialExtraBytes);
}

QString partialPathFor(const QString& targetPath, const QString& id)
{
    const QFileInfo target(targetPath);
    return target.absolutePath() + QStringLiteral("/.") + partialStem(target.fileName()) + QLatin1Char('.') + id
           + lmsdPartialSuffix();
}

QString newPartialId()
{
    const quint64 value = QRandomGenerator::system()->generate64();
    return QStringLiteral("%1").arg(value, kPartialIdDigits, 16, QLatin1Char('0'));
}

// One application of a delta: the stream, the base, the partial file and the count of
// bytes written so far.
class DeltaApplier {
public:
    DeltaApplier(const QString& targetPath, QIODevice* delta, const QString& basePath, const QString& baseVersion)
        : targetPath_(targetPath), basePath_(basePath), baseVersion_(baseVersion), delta_(delta)
    {
    }
    ~DeltaApplier()
    {
        crew_.reset(); // its threads use the files
        closeFiles();
    }
    DeltaApplier(const DeltaApplier&) = delete;
    DeltaApplier& operator=(const DeltaApplier&) = delete;

    bool run(QString* errorCode, qint64* writtenSize)
    {
        const bool applied = readHeader() && openPartial() && openBase() && applyOperations();
        const bool copied = finishCopies();
        const bool ok = applied && copied && finishPartial() && replaceTarget();
        if (ok && writtenSize)
            *writtenSize = targetSize_ > 0 ? targetSize_ : 0;
        if (!ok) {
            discardPartial();
            if (errorCode)
                *errorCode = error_;
        }
        return ok;
    }

private:
    bool fail(const char* code)
    {
        error_ = QString::fromLatin1(code);
        errorOperation_ = operation_;
        return false;
    }

    bool readHeader()
    {
        if (!delta_ || !delta_->isReadable())
            return fail("no_delta");
        char magic[4];
        if (readFully(delta_, magic, sizeof magic) != qint64(sizeof magic) || memcmp(magic, kMagic, sizeof magic) != 0)
            return fail("bad_delta_magic");
        char versionAndReserved[4];
        for (char& byte : versionAndReserved) {
            if (!delta_->getChar(&byte))
                return fail("bad_delta_header");
        }
        if (quint8(versionAndReserved[0]) != kVersion)
            return fail("unsupported_delta");
        char reserved[4];
        if (readFully(delta_, reserved, sizeof reserved) != qint64(sizeof reserved) || !readInt64(delta_, &targetSize_))
            return fail("bad_delta_header");
        return true;
    }

    bool openPartial()
    {
        const QString folder = QFileInfo(targetPath_).absolutePath();
        madeFolder_ = outermostMissingFolder(folder);
        makeStorageFolders(folder);
        const QString path = partialPathFor(targetPath_, newPartialId());
        noteTemporary(path);
        partialFd_ = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (partialFd_ < 0) {
            forgetTemporary(path);
            return fail("open_failed");
        }
        partialPath_ = path;
        return true;
    }

    // A missing or unreadable base is no error by itself: only a copy from it is. A delta built
    // against a named version reads only that version: checked on the base as opened, so a
    // replacement a moment before is seen.
    bool openBase()
    {
        if (basePath_.isEmpty() || !QFileInfo(basePath_).isFile())
            return baseVersion_.isEmpty() || fail("version_mismatch");
        baseFd_ = ::open(QFile::encodeName(basePath_).constData(), O_RDONLY | O_CLOEXEC);
        struct stat info {};
        const bool known = baseFd_ >= 0 && ::fstat(baseFd_, &info) == 0;
        if (known)
            baseSize_ = info.st_size;
        if (!baseVersion_.isEmpty() && (!known || fileVersionText(info) != baseVersion_))
            return fail("version_mismatch");
        copier_ = RangeCopier(baseFd_, partialFd_);
        return true;
    }

    bool applyOperations()
    {
        buffer_.resize(int(kPieceBytes));
        while (targetSize_ > 0 && written_ < targetSize_) {
            // A copy of the crew failed: that is the first problem, whatever follows.
            if (crew_ && crew_->failed())
                return false;
            ++operation_;
            char op = 0;
            if (!delta_->getChar(&op))
                return fail("truncated_delta");
            if (op == kOpCopy) {
                if (!applyCopy())
                    return false;
            } else if (op == kOpLiteral) {
                if (!applyLiteral())
                    return false;
            } else {
                return fail("bad_delta_op");
            }
        }
        return true;
    }

    bool applyCopy()
    {
        qint64 offset = 0;
        qint64 length = 0;
        if (!readInt64(delta_, &offset) || !readInt64(delta_, &length))
            return fail("truncated_delta");
        // Written so that no sum can overflow whatever the stream holds.
        if (baseFd_ < 0 || offset < 0 || length < 0 || offset > baseSize_ - length)
            return fail("copy_out_of_range");
        if (length > targetSize_ - written_)
            return fail("delta_overflow");
        if (length >= kCrewCopyBytes) {
            if (!crew_)
                crew_ = std::make_unique<CopyCrew>(baseFd_, partialFd_);
            crew_->add(operation_, offset, written_, length);
        } else if (length > 0) {
            if (!copier_.copy(offset, written_, length))
                return fail("copy_failed");
            noteWritten(written_, length);
        }
        written_ += length;
        return true;
    }

    bool applyLiteral()
    {
        qint64 length = 0;
        if (!readInt64(delta_, &length))
            return fail("truncated_delta");
        if (length > targetSize_ - written_)
            return fail("delta_overflow");
        while (length > 0) {
            const qint64 piece = qMin(length, kPieceBytes);
            if (readFully(delta_, buffer_.data(), piece) != piece
                || !writeAllAt(partialFd_, buffer_.constData(), piece, written_))
                return fail("literal_failed");
            noteWritten(written_, piece);
            length -= piece;
            written_ += piece;
        }
        return true;
    }

    // Starts writing what this thread wrote to disk in steps while the rest is still being
    // built (the crew does the same for its pieces), so the final flush has little left to do.
    void noteWritten(qint64 offset, qint64 length)
    {
        writebackFrom_ = unflushed_ == 0 ? offset : qMin(writebackFrom_, offset);
        writebackTo_ = unflushed_ == 0 ? offset + length : qMax(writebackTo_, offset + length);
        unflushed_ += length;
        if (unflushed_ < kWritebackStep)
            return;
        ::sync_file_range(partialFd_, writebackFrom_, writebackTo_ - writebackFrom_, SYNC_FILE_RANGE_WRITE);
        unflushed_ = 0;
    }

    // Waits for the copies handed to the crew. One that failed in an operation before the first
    // problem the stream showed is the first problem met.
    bool finishCopies()
    {
        if (!crew_)
            return error_.isEmpty();
        const qint64 failedOperation = crew_->finish();
        crew_.reset();
        if (failedOperation >= 0 && (error_.isEmpty() || failedOperation < errorOperation_)) {
            error_ = QStringLiteral("copy_failed");
            return false;
        }
        return error_.isEmpty();
    }

    // The rebuilt bytes must be on disk before they replace the only other copy.
    bool finishPartial()
    {
        const qint64 finalSize = targetSize_ > 0 ? targetSize_ : 0;
        if (::ftruncate(partialFd_, finalSize) != 0 || ::fsync(partialFd_) != 0)
            return fail("replace_failed");
        const QFileInfo oldTarget(targetPath_);
        if (oldTarget.isFile()) {
            struct stat info {};
            if (::stat(QFile::encodeName(targetPath_).constData(), &info) == 0)
                ::fchmod(partialFd_, info.st_mode & 07777);
        }
        // Open still: a failure after this finds the file through it wherever it went.
        return true;
    }

    // The version named was checked on the base as opened, but another writer may have put its
    // file in place while this one was built: checked again, and replaced, within the target's
    // turn, so of two deltas built on one version only the first to get there applies.
    bool replaceTarget()
    {
        const QByteArray from = QFile::encodeName(partialPath_);
        const QByteArray to = QFile::encodeName(targetPath_);
        FileWriteTurn turn(targetPath_);
        if (!baseVersion_.isEmpty() && fileVersionOf(basePath_) != baseVersion_)
            return fail("version_mismatch");
        if (std::rename(from.constData(), to.constData()) != 0)
            return fail("replace_failed");
        turn.release();
        replaced_ = true;
        forgetTemporary(partialPath_);
        syncFolder(QFileInfo(targetPath_).absolutePath());
        releaseBase();
        return true;
    }

    // Still open, the base kept its blocks through the move that took its last name; the
    // close frees them, which takes long for a large file. The new content is already safe
    // on disk, so that happens off the caller's path.
    void releaseBase()
    {
        if (baseFd_ < 0)
            return;
        const int fd = baseFd_;
        baseFd_ = -1;
        QThreadPool::globalInstance()->start([fd] { ::close(fd); });
    }

    void closeFiles()
    {
        if (partialFd_ >= 0)
            ::close(partialFd_);
        if (baseFd_ >= 0)
            ::close(baseFd_);
        partialFd_ = -1;
        baseFd_ = -1;
    }

    void discardPartial()
    {
        if (!replaced_ && !partialPath_.isEmpty()) {
            crew_.reset(); // its threads write into the file
            discardOpenTemporary(partialFd_, partialPath_);
        }
        closeFiles();
        // A folder made for the new file, and renamed or left empty since, is not kept.
        if (!replaced_)
            removeEmptyFoldersUpTo(QFileInfo(targetPath_).absolutePath(), madeFolder_);
    }

    const QString targetPath_;
    const QString basePath_;
    const QString baseVersion_; // empty: any
    QIODevice* const delta_;
    QString partialPath_; // set only once this call created the file
    QString madeFolder_;  // the outermost folder made for the partial file, if any
    int partialFd_ = -1;
    int baseFd_ = -1;
    bool replaced_ = false;
    qint64 baseSize_ = 0;
    qint64 targetSize_ = 0;
    qint64 written_ = 0;
    qint64 unflushed_ = 0; // bytes this thread wrote since it last started a writeback
    qint64 writebackFrom_ = 0;
    qint64 writebackTo_ = 0;
    qint64 operation_ = 0;      // the number of the operation being applied, from 1
    qint64 errorOperation_ = 0; // where `error_` was met
    RangeCopier copier_{-1, -1};
    std::unique_ptr<CopyCrew> crew_;
    QByteArray buffer_;
    QString error_;
};
} // namespace

QString lmsdPartialSuffix() { return QLatin1String(kPartialSuffix); }

bool applyLmsdDelta(const QString& targetPath, QIODevice* delta, const QString& basePath, QString* errorCode,
                    const QString& baseVersion, qint64* writtenSize)
{
    return DeltaApplier(targetPath, delta, basePath, baseVersion).run(errorCode, writtenSize);
}
