#pragma once

#include <functional>

// Runs `job` once for every item from 0 to `items` - 1 on up to `maxThreads` threads (the
// caller's among them), handing the items out in order; returns when every item is done.
// Fewer threads, down to the caller's alone, when no more can start.
void forEachOnThreads(int items, int maxThreads, const std::function<void(int item)>& job);
