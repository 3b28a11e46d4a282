/*
 * Shrinks both sides by one factor, keeping the proportions up to rounding.
 */
#include "server/storage/reduced_size.h"

#include <algorithm>

QSize reducedSize(qint64 width, qint64 height, int bound)
{
    const qint64 longer = std::max(width, height);
    if (longer <= bound)
        return QSize(int(width), int(height));
    const double factor = double(bound) / double(longer);
    // Truncates: 1024 x 3 at bound 256 gives 256 x 0, raised to 1.
    return QSize(std::max(1, int(width * factor)), std::max(1, int(height * factor)));
}
