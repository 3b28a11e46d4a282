#pragma once
#include <QByteArray>

#include <functional>

// A body made a chunk at a time while it goes out, for answers too large to hold whole (the
// listing of a folder of any size): only the chunks its reader has not taken yet are in memory.
class ChunkedBody {
public:
    using Ready = std::function<void(const QByteArray& chunk)>;

    virtual ~ChunkedBody() = default;
    // Makes the next chunk and hands it to `ready` on the Qt thread; an empty chunk ends the
    // body. One chunk is asked for at a time.
    virtual void makeNext(Ready ready) = 0;
    // Nobody wants the rest: a chunk under way stops and none is made after it.
    virtual void abandon() = 0;
    // Memory the body holds from its first chunk to its last (what it has read ahead).
    virtual qint64 heldBytes() const = 0;
};
