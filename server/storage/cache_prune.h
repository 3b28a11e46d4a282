#pragma once
// The cache pruning lives with the path catalogue in server/app.
#include "server/app/cache_prune.h"
