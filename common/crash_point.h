#pragma once

// A test hook between two steps of a change: when KOVA_CRASH_AT names `point`, the process ends
// there at once (SIGKILL, as kill -9 or a power cut would end it), so a test sees what the next
// start makes of the half-done change. "<point>@<n>" ends it the n-th time the point is reached,
// inside a batch. Without the variable nothing happens.
void crashPointForTests(const char* point);
