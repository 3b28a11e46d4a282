#pragma once
#include <QString>

// The path a COPY or MOVE "Destination" header names, percent-decoded exactly once. An
// absolute URL gives its path whatever its host and port; an absolute path is taken as it is.
QString davDestinationPath(const QString& header);
