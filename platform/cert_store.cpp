/*
 * Stores certificates as base64 text in a JSON section of the machine state, in one array per
 * store key. A listing works on a copy from MachineState::read and decodes it. A change first
 * passes refusalFor, then hands a lambda to changeStore, which runs it inside MachineState::update
 * and lets the state be written on code 0. Certificates are found by comparing encoded text, so
 * the lookups depend on toBase64 giving the same text for the same bytes.
 */
#include "platform/cert_store.h"

#include "platform/json_members.h"
#include "platform/machine_state.h"
#include "platform/win_error.h"

#include <nlohmann/json.hpp>

namespace platform {
namespace {

const char kSection[] = "certStores";
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string toBase64(const std::string& bytes)
{
    std::string out;
    size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap round for inputs under two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned n = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
        out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], kAlphabet[n & 63]};
    }
    // One byte left: 0x4D gives n = 0x4D0000, whose top two sextets are 19 and 16, so the output
    // is "TQ==".
    if (i + 1 == bytes.size()) {
        const unsigned n = (unsigned char)bytes[i] << 16;
        out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        const unsigned n = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
        out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], '='};
    }
    return out;
}

// Skips whitespace; stops at padding or the first character outside the alphabet.
std::string fromBase64(const std::string& text)
{
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (const char c : text) {
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t')
            continue;
        // Length 64 keeps the array's closing zero out of the search.
        const char* at = c ? std::char_traits<char>::find(kAlphabet, 64, c) : nullptr;
        if (!at)
            break;
        // Bits shifted out at the top were emitted already; at most 12 low bits are pending.
        // Left-over bits at the end are dropped: "TQ==" yields 0x4D and discards four zero bits.
        buffer = buffer << 6 | unsigned(at - kAlphabet);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += char((buffer >> bits) & 0xFF);
        }
    }
    return out;
}

unsigned failureFor(const char* operation, const std::string& storeKey)
{
    // A failure set for this one store, such as "CertOpenStore:CurrentUser\Root", wins over one
    // for the operation in general.
    if (const unsigned code = MachineState::injectedFailure(std::string(operation) + ":" + storeKey))
        return code;
    return MachineState::injectedFailure(operation);
}

bool isMachineWide(const std::string& storeKey) { return storeKey.rfind("LocalMachine", 0) == 0; }

// The code a change of the store fails with before it touches anything, 0 when it may go ahead.
unsigned refusalFor(const char* operation, const std::string& storeKey)
{
    if (const unsigned code = failureFor(operation, storeKey))
        return code;
    return isMachineWide(storeKey) && !MachineState::isElevated() ? kErrorAccessDenied : kErrorSuccess;
}

// Creates the section and the store when missing and replaces either if it has the wrong type. The
// reference points into `state`, so it must not outlive it.
nlohmann::json& storeOf(nlohmann::json& state, const std::string& storeKey)
{
    nlohmann::json& section = state[kSection];
    if (!section.is_object())
        section = nlohmann::json::object();
    nlohmann::json& store = section[storeKey];
    if (!store.is_array())
        store = nlohmann::json::array();
    return store;
}

bool holds(const nlohmann::json& entry, const std::string& encoded)
{
    return entry.is_object() && textOf(entry, "der") == encoded;
}

// Runs a change of one store under the machine lock; the state is written only when it returns 0.
unsigned changeStore(const std::string& storeKey, const std::function<unsigned(nlohmann::json&)>& change)
{
    unsigned result = kErrorSuccess;
    const bool written = MachineState::update([&](nlohmann::json& state) {
        // A refused change may leave a newly created empty store in `state`; returning false keeps
        // that out of the file.
        result = change(storeOf(state, storeKey));
        return result == kErrorSuccess;
    });
    return written ? result : MachineState::updateFailure();
}

} // namespace

std::string CertStore::key(const std::string& location, const std::string& store) { return location + "\\" + store; }

unsigned CertStore::open(const std::string& storeKey, bool /*forWrite*/)
{
    // As with the real stores, a machine-wide store opens for anyone; a change then needs elevation.
    return failureFor("CertOpenStore", storeKey);
}

unsigned CertStore::list(const std::string& storeKey, std::vector<StoredCertificate>* out)
{
    out->clear();
    // Listing shares the failure name of open, so a store that cannot be opened cannot be listed;
    // `out` is already empty by then.
    if (const unsigned code = failureFor("CertOpenStore", storeKey))
        return code;
    const nlohmann::json state = MachineState::read();
    const auto section = state.find(kSection);
    // A store that is not in the file yet is an empty store, not an error.
    if (section == state.end() || !section->is_object())
        return kErrorSuccess;
    const auto store = section->find(storeKey);
    if (store == section->end() || !store->is_array())
        return kErrorSuccess;
    for (const auto& entry : *store) {
        if (!entry.is_object())
            continue;
        out->push_back({fromBase64(textOf(entry, "der")), textOf(entry, "friendlyName")});
    }
    return kErrorSuccess;
}

unsigned CertStore::add(const std::string& storeKey, const std::string& der)
{
    if (der.empty())
        return kErrorInvalidParameter;
    if (const unsigned code = refusalFor("CertAddCertificateContextToStore", storeKey))
        return code;
    const std::string encoded = toBase64(der);
    return changeStore(storeKey, [&](nlohmann::json& store) -> unsigned {
        // An identical certificate stays where it is, so its place in the order and its friendly
        // name survive.
        for (const auto& entry : store) {
            if (holds(entry, encoded))
                return kErrorSuccess;
        }
        store.push_back({{"der", encoded}, {"friendlyName", ""}});
        return kErrorSuccess;
    });
}

unsigned CertStore::setFriendlyName(const std::string& storeKey, const std::string& der, const std::string& name)
{
    if (const unsigned code = refusalFor("CertSetCertificateContextProperty", storeKey))
        return code;
    const std::string encoded = toBase64(der);
    return changeStore(storeKey, [&](nlohmann::json& store) -> unsigned {
        for (auto& entry : store) {
            if (holds(entry, encoded)) {
                entry["friendlyName"] = name;
                return kErrorSuccess;
            }
        }
        return kCryptNotFound;
    });
}

unsigned CertStore::remove(const std::string& storeKey, const std::string& der)
{
    if (const unsigned code = refusalFor("CertDeleteCertificateFromStore", storeKey))
        return code;
    const std::string encoded = toBase64(der);
    return changeStore(storeKey, [&](nlohmann::json& store) -> unsigned {
        for (auto it = store.begin(); it != store.end(); ++it) {
            if (holds(*it, encoded)) {
                // erase invalidates `it`, so the loop must end here.
                store.erase(it);
                return kErrorSuccess;
            }
        }
        return kCryptNotFound;
    });
}

} // namespace platform
