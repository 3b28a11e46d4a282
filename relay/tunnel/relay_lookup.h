#pragma once
// Relay lookup: one HTTPS POST that tells which relay server serves this device.
#include <string>

namespace portix {

struct LookupEndpoint {
    std::string host;
    int port = 443;
};

// The service operator's lookup endpoint; PORTIX_LOOKUP_ENDPOINT ("host:port") points
// it elsewhere, e.g. at a staging server.
LookupEndpoint lookupEndpoint();

// Looks the relay up for a serial and logs the outcome.
bool lookupRelay(const std::string& serial, std::string& host, int& port);

// POST /api/portix with a JSON body; true only for status 200.
bool httpsPost(const std::string& body, std::string& reply, std::string& error);

} // namespace portix
