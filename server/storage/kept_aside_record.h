#pragma once
#include <QString>

// A record the start replays (a move, a replacing upload, a temporary) that names what the
// service could never have recorded there is not acted on: it moves into
// `<data>/kept-aside/`, stamped with the time, with a WARN saying why, and the start goes on.
void keepRecordAside(const QString& recordPath, const QString& why);
