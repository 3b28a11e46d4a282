#pragma once
#include <QImage>
#include <QString>

// HEIC/HEIF photos through libheif and DNG raws through LibRaw, for the thumbnail code.
// A file is read only as the format its suffix names and when it begins as that format does.
// In process the edge only steers the choice of an embedded preview and the result is not
// scaled; the worker scales to the edge before it writes. On failure a null image, and
// "decode_failed" in an empty `errorOut`.
bool isHeicFile(const QString& path);
bool isDngFile(const QString& path);

// In a `--still-worker` child unless LUMO_STILL_WORKER or LUMO_STILL_INPROCESS is set.
// At most two decodes run at once in a process, shared out by `member` (whose picture it is):
// the next slot goes to the waiting member served longest ago, and one member holds at most
// half of the slots, so one member's slow pictures never keep another's waiting for a slot.
QImage decodeStill(const QString& path, int edge, QString* errorOut = nullptr, const QString& member = QString());
QImage decodeStillInWorker(const QString& path, int edge, QString* errorOut = nullptr,
                           const QString& member = QString());
QImage decodeHeic(const QString& path, int edge, QString* errorOut = nullptr);
// A DNG whose decode would hold more than `maxBytes` (what it is charged, beside the program)
// is not decoded that way: a preview that large is passed over, a raw that large not developed.
QImage decodeDng(const QString& path, int edge, qint64 maxBytes, QString* errorOut = nullptr);
// A JPEG of at most `maxPixels` by its header; null for a larger one, before any pixel is read.
QImage decodeJpegBytes(const char* data, qint64 length, qint64 maxPixels);

// The body of `kova-service --still-worker --path P --edge N --out O [--pixels N]`: 0 written,
// 2 arguments missing, 3 decode failed, 4 JPEG not written. The parent charges a worker's
// decode to the decode budget before it starts, from the HEIC's boxes, and names the pixels
// charged: the worker decodes no HEIC whose largest picture has more.
int stillWorkerMain(int argc, char** argv);
// The pixels this worker was charged for (`--pixels`); -1 when not told.
qint64 stillPixelAllowance();

void acquireStillSlot(const QString& member);
void releaseStillSlot(const QString& member);
// Slots taken now, for tests.
int activeStillDecodesForTests();
// The program started as the worker; the running executable unless set (tests).
void setStillWorkerProgramForTests(const QString& program);
