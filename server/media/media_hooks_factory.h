#pragma once
#include "server/storage/media_hooks.h"

// The media subsystem's answers for the file service's thumbnails: the video test, HEIC/HEIF
// and DNG decoding, and video thumbnails.
MediaHooks makeMediaHooks();
