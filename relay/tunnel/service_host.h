#pragma once
// portix-client's process shell: command line, service KOVARelay, console mode, the
// inbound firewall rule, and the worker that runs one relay session after another.
#include "relay/tunnel/client_config.h"

#include <functional>
#include <string>

namespace portix {

extern const char kServiceName[]; // "KOVARelay"

int portixMain(int argc, char** argv);

// Fills a fresh record: configuration files, and in console mode the command line.
using ConfigLoader = std::function<void(PortixClientCfg&)>;

// Runs until the process stop flag is set.
void serviceWorker(const ConfigLoader& loader);

// Sets the process stop flag for good and ends the running session.
void requestStop();

void ensureFirewallRule();

// Each returns a Windows error code, 0 on success.
unsigned installService();
unsigned removeService();
unsigned startRelayService();
unsigned stopRelayService();

std::string usageText();

} // namespace portix
