#pragma once
#include <QString>

// The Windows file-server service (LanmanServer) and the services that make the server
// visible on the LAN. Free functions; they keep no state and may run on any thread.

// Starts LanmanServer when it does not run (a disabled one is switched to automatic first)
// and waits up to 15 s for it.
bool ensureLanmanServer(QString* error = nullptr);
// Whether the query succeeded; `running` tells the state.
bool queryLanmanServerRunning(bool* running, QString* error = nullptr);
bool isProcessElevated();
// Stops LanmanServer, starts it again and brings discovery back.
bool restartLanmanServer(QString* error = nullptr);
// Unhides the server, starts the discovery services and opens the discovery firewall groups.
void enableSmbDiscovery();
bool ensureDiscoveryService(const QString& name);

// The fixed intervals, as configured; tests shorten them through KOVA_TEST_SMB_HEALTH_MS (the
// health tick) and KOVA_TEST_SMB_WAIT_MS (a cap on every service wait).
int smbHealthIntervalMs();
int smbServiceWaitMs(int fixedMs);
