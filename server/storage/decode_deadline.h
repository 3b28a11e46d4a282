#pragma once
#include <QDeadlineTimer>

// How long one picture decode of a thumbnail may work before it is stopped and refused: a
// picture whose work the header does not announce (repeated scans, data after the last row)
// ends there instead of holding a thread and a core for as long as it asks. 10 s by default,
// `KOVA_DECODE_DEADLINE_MS` in tests.
QDeadlineTimer decodeDeadline();
