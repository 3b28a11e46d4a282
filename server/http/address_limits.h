#pragma once
#include <QtGlobal>

#include <string>
#include <unordered_map>

// What one caller (`callerKey`: an IPv4 address, an IPv6 /64) may cost a listener: connections held at once, and new connections
// (each a TLS handshake on a TLS port) per second, with a burst of twice that. A household's
// devices each open a handful; a flood from one address is refused at the door, before any
// socket object or handshake is made for it, so it cannot take the whole server.
// The box's own loopback is not limited unless a test asks for it; the relay client's addresses
// there (127.0.0.2, 127.2.0.0/16) are, each one a caller (`isOwnLoopback`). KOVA_ADDRESS_LIMITS="<connections>,<new per second>" sets both
// limits for every address, loopback included. Lives on the listener's thread.
class AddressLimits {
public:
    AddressLimits();

    // A connection from the peer of `descriptor` asks to come in; false refuses it. On true the
    // returned key must be given back to `release` when the connection ends.
    bool admit(qintptr descriptor, std::string* key);
    void release(const std::string& key);

    // Whether loopback is held to limits too (only when KOVA_ADDRESS_LIMITS sets them), for
    // other limits per address that follow the same rule.
    static bool limitsLoopback();

private:
    struct Entry {
        int open = 0;
        double tokens = 0;
        qint64 refilledMs = 0;
    };
    void forgetQuietAddresses(qint64 now);

    int maxOpen_;
    int perSecond_;
    bool limitLoopback_ = false;
    std::unordered_map<std::string, Entry> entries_;
    qint64 lastPruneMs_ = 0;
};
