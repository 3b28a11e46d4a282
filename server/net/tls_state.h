#pragma once
#include "server/net/cert_manager.h"

// Whether the server certificate is loaded and usable by the listeners.
inline bool tlsCertificateReady() { return CertManager::instance().ready(); }
