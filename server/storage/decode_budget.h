#pragma once
#include <QtGlobal>

// The picture memory that thumbnail decodes hold at once, across all the threads that make
// thumbnails. A decode takes its share before it starts and gives it back when it ends; one
// that needs more than the whole budget waits until it can run alone.
class DecodeMemoryShare {
public:
    static constexpr qint64 kBudgetBytes = 256LL * 1024 * 1024;

    explicit DecodeMemoryShare(qint64 bytes);
    ~DecodeMemoryShare();
    DecodeMemoryShare(const DecodeMemoryShare&) = delete;
    DecodeMemoryShare& operator=(const DecodeMemoryShare&) = delete;

private:
    qint64 bytes_;
};
