#pragma once
#include "server/http/http_response.h"

// The plain-text answers that several WebDAV steps share.
HttpResponse davPlain(int status, const char* text);
// 401 with the realm, so that a client asks for credentials.
HttpResponse davChallenge();
// 401 for the guest, who may do more once signed in; 403 for an account.
HttpResponse davRefusal(bool guest);
// A write that failed with `error` (an errno): 503 when the storage root's disk went (ENODEV,
// as makeStorageFolders tells it), 507 "Insufficient Storage" when it found no room, else 500
// with `text`.
HttpResponse davWriteFailure(int error, const char* text);
// 409 for a write while the storage root is being copied away, or into a root left behind.
HttpResponse davStorageRootChanged();
