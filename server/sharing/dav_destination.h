#pragma once
#include <QString>

// The path a COPY or MOVE "Destination" header names, decoded exactly as a request line's path
// is (percent-decoded once, without "?query" and "#fragment"), so both name the same item. An
// absolute URL gives its path whatever its host and port; an absolute path is taken as it is.
QString davDestinationPath(const QString& header);
