#pragma once
// The relay session: register this device with its relay server, carry the remote
// streams over one multiplexed tunnel, and reconnect after failures until stopped.
#include <cstdint>
#include <memory>
#include <string>

namespace portix {

class Tunnel;

// 0 when ended by a stop; 1 at once when the applied settings are incomplete.
int runRelaySession();

// Ends the running session from any thread.
void stopRelaySession();
void closeRelaySession(const std::string& reason);

// The frame dispatcher of relay and direct tunnels.
void onRelayFrame(const std::shared_ptr<Tunnel>& tunnel, uint8_t type, uint32_t sid, const uint8_t* payload,
                  uint16_t len);

void healthEvent(const std::string& event);
std::string processStatusText();

// Sleeps in 100 ms slices, returning early on a session or process stop.
void sleepInterruptible(int ms);

// The registered relay tunnel, or null.
std::shared_ptr<Tunnel> currentTunnel();

// True for a rejection saying that another client still holds the serial.
bool isNameInUseAnswer(const std::string& answer);

// The wait after a rejected registration: 5 s for each of the first six "name_in_use"
// answers in a row, else 30 s. nameInUse counts those answers in a row.
int rejectionDelayMs(const std::string& answer, int& nameInUse);

// The HELLO line for a serial and an optional device id.
std::string helloLine(const std::string& authSn, const std::string& kovaId);

namespace detail {
// In-process tests shorten the relay tunnel's idle limit (45 s) to see a silent relay
// dropped without waiting for it.
void setRelayIdleSecondsForTests(int seconds);
} // namespace detail

} // namespace portix
