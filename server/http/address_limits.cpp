/*
 * Decides whether a peer may open one more connection, using a count of open ones and a token
 * bucket for each caller key. `admit` turns the descriptor into a key, refills that key's bucket,
 * then takes one token and one place; `release` gives back the place but not the token. An empty
 * key marks a connection that was not counted, so `release` ignores it.
 */
#include "server/http/address_limits.h"

#include "common/caller_key.h"
#include "server/http/coarse_clock.h"
#include "server/http/env_pair.h"

#include <QByteArray>
#include <QList>

#include <algorithm>
#include <climits>
#include <sys/socket.h>

namespace {
constexpr int kMaxOpenPerAddress = 48;
constexpr int kNewPerAddressPerSecond = 24;
constexpr size_t kPruneAboveAddresses = 1024;
constexpr qint64 kPruneEveryMs = 10000;

// The peer as the limits count it (`callerKeyBytes`), and whether it is the box's own loopback.
bool peerKey(qintptr descriptor, std::string* key, bool* loopback)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(int(descriptor), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return false;
    return callerKeyBytes(reinterpret_cast<const sockaddr*>(&address), key, loopback);
}

// Test hook: tighter limits, for loopback too.
bool testLimits(qint64* open, qint64* rate)
{
    // Both must fit an int, because the constructor narrows them.
    return readPositivePair("KOVA_ADDRESS_LIMITS", open, rate) && *open <= INT_MAX && *rate <= INT_MAX;
}
} // namespace

AddressLimits::AddressLimits() : maxOpen_(kMaxOpenPerAddress), perSecond_(kNewPerAddressPerSecond)
{
    qint64 open = 0;
    qint64 rate = 0;
    if (testLimits(&open, &rate)) {
        maxOpen_ = int(open);
        perSecond_ = int(rate);
        limitLoopback_ = true;
    }
}

bool AddressLimits::limitsLoopback()
{
    qint64 open = 0;
    qint64 rate = 0;
    return testLimits(&open, &rate);
}

bool AddressLimits::admit(qintptr descriptor, std::string* key)
{
    bool loopback = false;
    key->clear();
    // A peer whose address cannot be read is let in uncounted.
    if (!peerKey(descriptor, key, &loopback) || (loopback && !limitLoopback_)) {
        key->clear();
        return true;
    }
    const qint64 now = coarseNowMs();
    // Runs before the lookup below, so the entry referred to there cannot be erased under it.
    if (entries_.size() > kPruneAboveAddresses && now - lastPruneMs_ >= kPruneEveryMs)
        forgetQuietAddresses(now);
    const double burst = 2.0 * perSecond_;
    const auto [it, added] = entries_.try_emplace(*key);
    Entry& entry = it->second;
    if (added) {
        entry.tokens = burst;
        entry.refilledMs = now;
    } else if (now > entry.refilledMs) {
        // At 24 a second the burst is 48: an entry with 10 tokens left gains 6 after 250 ms and
        // stands at 16.
        entry.tokens = std::min(burst, entry.tokens + double(now - entry.refilledMs) * perSecond_ / 1000.0);
        entry.refilledMs = now;
    }
    // A refusal costs no token, so retrying does not push the next admission further away.
    if (entry.open >= maxOpen_ || entry.tokens < 1.0) {
        key->clear();
        return false;
    }
    entry.tokens -= 1.0;
    ++entry.open;
    return true;
}

void AddressLimits::release(const std::string& key)
{
    if (key.empty())
        return;
    const auto it = entries_.find(key);
    if (it != entries_.end() && it->second.open > 0)
        --it->second.open;
}

// Addresses that hold nothing and whose burst has refilled are as good as new.
void AddressLimits::forgetQuietAddresses(qint64 now)
{
    lastPruneMs_ = now;
    const double burst = 2.0 * perSecond_;
    for (auto it = entries_.begin(); it != entries_.end();) {
        const Entry& entry = it->second;
        // Worked out without being stored; a new entry starts with a full burst, so erasing a
        // refilled one changes no later decision.
        const bool refilled = entry.tokens + double(now - entry.refilledMs) * perSecond_ / 1000.0 >= burst;
        it = entry.open == 0 && refilled ? entries_.erase(it) : std::next(it);
    }
}
