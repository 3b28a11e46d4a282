// The thumbnail cache stays within 2 GiB: pruned beside the first thumbnail written
// by the process and beside every 32nd after it. Its own program, so the process-wide
// count of written thumbnails starts at zero. Sparse files stand in for big ones.
#include "storage_fixture.h"
#include "thumbnail_images.h"

#include <QThreadPool>

namespace {

const qint64 kGiB = 1024LL * 1024 * 1024;

class ThumbnailPrune : public StorageFixture {
protected:
    void sparse(const QString& name, qint64 size, int ageSeconds)
    {
        const QString path = thumbsCacheDir() + QLatin1Char('/') + name;
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(size));
        file.close();
        setModified(path, QDateTime::currentDateTimeUtc().addSecs(-ageSeconds));
    }
    bool cached(const QString& name) const { return QFileInfo::exists(thumbsCacheDir() + QLatin1Char('/') + name); }
};

TEST_F(ThumbnailPrune, PrunesOnTheFirstWriteAndEvery32ndAfter)
{
    put(home(kAlice, QStringLiteral("p.png")), thumbs::encoded(thumbs::solid(80, 60, Qt::gray), "png"));
    sparse(QStringLiteral("oldest.jpg"), kGiB, 300);
    sparse(QStringLiteral("older.jpg"), kGiB, 200);
    sparse(QStringLiteral("newer.jpg"), kGiB - 100 * 1024 * 1024, 100);
    ASSERT_FALSE(files_.thumbnail(kAlice, QStringLiteral("/home/p.png"), 64).isEmpty()); // write 1
    ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(30000));
    EXPECT_FALSE(cached(QStringLiteral("oldest.jpg")));
    EXPECT_TRUE(cached(QStringLiteral("older.jpg")));
    EXPECT_TRUE(cached(QStringLiteral("newer.jpg")));

    sparse(QStringLiteral("again.jpg"), kGiB, 400);
    for (int edge = 65; edge < 65 + 31; ++edge) // writes 2 to 32: no prune
        ASSERT_FALSE(files_.thumbnail(kAlice, QStringLiteral("/home/p.png"), edge).isEmpty());
    EXPECT_TRUE(cached(QStringLiteral("again.jpg")));
    ASSERT_FALSE(files_.thumbnail(kAlice, QStringLiteral("/home/p.png"), 200).isEmpty()); // write 33
    ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(30000));
    EXPECT_FALSE(cached(QStringLiteral("again.jpg")));
    EXPECT_TRUE(cached(QStringLiteral("older.jpg")));
    EXPECT_TRUE(cached(QStringLiteral("newer.jpg")));
}

} // namespace
