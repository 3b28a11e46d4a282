#pragma once
#include <QSize>
#include <QtGlobal>

// The size a picture of width x height is reduced to so that its longer side is at most
// `bound` (at least one pixel a side); unchanged when it already fits.
QSize reducedSize(qint64 width, qint64 height, int bound);
