// libFuzzer target for the capture-time readers of untrusted bytes: the JPEG segment walk, the
// Exif/TIFF directory walk, the PNG chunk walk and the MP4 box walk. Any input must come back
// without reading outside its buffer.
#include "server/photos/capture_time.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

// The readers never need the storage root, a name's ending nor where a folder lies; the fuzz
// build has no path catalogue and no file tree.
QString backupDir() { return QString(); }
QString storageRoot() { return QString(); }
QString lowerSuffix(const QString&) { return QString(); }
bool entryExists(const QString&) { return false; }
bool liesWhereNamedUnder(const QString&, const QString&) { return false; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
    exifTakenMs(bytes);
    exifTakenMs(jpegExifSegment(bytes));
    pngTakenMsFromBytes(bytes);
    mp4InfoFromBytes(bytes);
    decodeMvhd(bytes);
    xmpDateToMs(QString::fromLatin1(bytes.left(64)));
    return 0;
}
