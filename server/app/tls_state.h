#pragma once

// Whether a TLS certificate is ready for the listeners. Until the certificate manager lands
// none ever is, so every listener serves plain HTTP and WebDAV cannot be forced onto HTTPS.
inline bool tlsCertificateReady() { return false; }
