#pragma once
#include <QString>
#include <QtGlobal>

// The picture memory that thumbnail decodes hold at once, across all the threads that make
// thumbnails and the processes they wait for (still workers, frame grabs), for every member
// together. A decode takes its share before it holds anything and gives it back once all it held
// is freed. A wait for room is served in turns by member (the member served longest ago next),
// and while other members wait none holds more than his share of the budget beyond his one
// decode, so two members' costly pictures never keep a third member's thumbnail waiting behind
// all of theirs. While the request whose turn it is waits for more than is free, a later one
// that fits what is free goes past it, until what it still waits for is held only by those that
// went past it: a small thumbnail never waits behind a large picture, and the large one waits no
// longer than for the decodes running when nobody may pass it any more.
// One that needs more than the whole budget waits until it can run alone.
// What the generic image reader holds a pixel of an animation's canvas (a GIF's logical screen,
// an animated WebP's canvas) at, as measured at its peak: the canvas, the frame drawn onto it in
// another pixel format, the picture handed back and its premultiplied copy for scaling.
// A still picture it reads whole costs 8 (the picture and a scaled copy).
constexpr qint64 kCanvasPixelBytes = 20;
constexpr qint64 kWholePixelBytes = 8;

class DecodeMemoryShare {
public:
    static constexpr qint64 kBudgetBytes = 256LL * 1024 * 1024;

    // Charged to the member this thread decodes for (`DecodingFor`).
    explicit DecodeMemoryShare(qint64 bytes);
    ~DecodeMemoryShare();
    DecodeMemoryShare(const DecodeMemoryShare&) = delete;
    DecodeMemoryShare& operator=(const DecodeMemoryShare&) = delete;

private:
    QString member_;
    qint64 bytes_;
    quint64 passed_ = 0; // the waiting request this one went past, if any
};

// Names the member whose picture this thread decodes while it lives (the thumbnail's caller).
class DecodingFor {
public:
    explicit DecodingFor(const QString& member);
    ~DecodingFor();
    DecodingFor(const DecodingFor&) = delete;
    DecodingFor& operator=(const DecodingFor&) = delete;

    static QString current();

private:
    QString previous_;
};

// With `KOVA_DECODE_BUDGET_LOG` naming a file (tests), every share asked for, taken and given
// back is appended to it as "wait|take|give <member> <bytes> <bytes in use after>", in the order
// it happened (a member "-" is the service's own work).
// The file is opened and closed at each line: tests read it while the service runs.
