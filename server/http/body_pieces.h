#pragma once
#include <QByteArray>

#include <functional>

// A body made a piece at a time while it goes out, for answers too large to hold whole (the
// listing of a folder of any size): only the pieces its reader has not taken yet are in memory.
class BodyPieces {
public:
    using Ready = std::function<void(const QByteArray& piece)>;

    virtual ~BodyPieces() = default;
    // Makes the next piece and hands it to `ready` on the Qt thread; an empty piece ends the
    // body. One piece is asked for at a time.
    virtual void makeNext(Ready ready) = 0;
    // Nobody wants the rest: a piece under way stops and none is made after it.
    virtual void abandon() = 0;
    // Memory the body holds from its first piece to its last (what it has read ahead).
    virtual qint64 heldBytes() const = 0;
};
