#pragma once
#include <QString>

// A video by its suffix (15 of them), for the engine, the thumbnails and the photo library.
bool isVideoFile(const QString& path);

// The ffmpeg program: beside the executable, in the runtime folder, else on PATH. Looked up
// once per process; empty when there is none.
QString findFfmpeg();

// Forgets the looked-up location, so a test can change what is installed.
void resetFfmpegLocationForTests();
