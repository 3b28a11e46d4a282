#pragma once

// A test hook between two steps of a change: when KOVA_CRASH_AT names `point`, the process ends
// there at once (SIGKILL, as kill -9 or a power cut would end it), so a test sees what the next
// start makes of the half-done change. "<point>@<n>" ends it the n-th time the point is reached,
// inside a batch. Without the variable nothing happens.
void crashPointForTests(const char* point);

// A test hook that holds a step back while a test acts in between: when KOVA_PAUSE_AT is
// "<point>:<folder>", the first time `point` is reached the process makes "<folder>/reached"
// and waits until "<folder>/go" exists (two minutes at most). Once "reached" is there, later
// visits pass. Without the variable nothing happens.
void pausePointForTests(const char* point);
