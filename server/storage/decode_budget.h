#pragma once
#include <QtGlobal>

// The picture memory that thumbnail decodes hold at once, across all the threads that make
// thumbnails. A decode takes its share before it starts and gives it back when it ends; one
// that needs more than the whole budget waits until it can run alone.
// What the generic image reader holds a pixel of an animation's canvas (a GIF's logical screen,
// an animated WebP's canvas) at, as measured at its peak: the canvas, the frame drawn onto it in
// another pixel format, the picture handed back and its premultiplied copy for scaling.
// A still picture it reads whole costs 8 (the picture and a scaled copy).
constexpr qint64 kCanvasPixelBytes = 20;
constexpr qint64 kWholePixelBytes = 8;

class DecodeMemoryShare {
public:
    static constexpr qint64 kBudgetBytes = 256LL * 1024 * 1024;

    // Waits while the budget in use would pass `ceiling` (at most the budget): work outside the
    // pictures (frame grabs) takes a lower ceiling, so pictures always find room beside it.
    explicit DecodeMemoryShare(qint64 bytes, qint64 ceiling = kBudgetBytes);
    ~DecodeMemoryShare();
    DecodeMemoryShare(const DecodeMemoryShare&) = delete;
    DecodeMemoryShare& operator=(const DecodeMemoryShare&) = delete;

private:
    qint64 bytes_;
};
