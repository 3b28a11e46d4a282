/*
 * Keeps a list of right names per SID inside the shared machine state. Adding and removing both go
 * through changeRights, which does the checks, then edits a copy of the list within one
 * MachineState::update and stores it back. Opening the policy leaves nothing behind, so the other
 * calls do not depend on it.
 */
#include "platform/lsa_rights.h"

#include "platform/machine_state.h"
#include "platform/win_error.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace platform {
namespace {

using nlohmann::json;

const char kRightsSection[] = "lsaRights";

std::vector<std::string> rightsIn(const json& state, const std::string& sid)
{
    std::vector<std::string> rights;
    const auto section = state.find(kRightsSection);
    if (section == state.end() || !section->is_object())
        return rights;
    const auto list = section->find(sid);
    if (list == section->end() || !list->is_array())
        return rights;
    // Entries that are not strings are skipped here, so the next saved change of this SID drops
    // them from the file.
    for (const json& right : *list) {
        if (right.is_string())
            rights.push_back(right.get<std::string>());
    }
    return rights;
}

// Applies a change to one account's rights under the machine lock; written only on 0.
unsigned changeRights(const char* operation, const std::string& sid,
                      const std::function<unsigned(std::vector<std::string>&)>& change)
{
    if (sid.empty())
        return kErrorInvalidParameter;
    // Asked before the update starts: injectedFailure takes the state file's lock itself and would
    // block forever inside the callback, which runs with that lock held.
    if (const unsigned injected = MachineState::injectedFailure(operation))
        return injected;
    if (!MachineState::isElevated())
        return kErrorAccessDenied;
    unsigned code = kErrorSuccess;
    const bool written = MachineState::update([&](json& state) {
        std::vector<std::string> rights = rightsIn(state, sid);
        code = change(rights);
        // Returning false is no failure to update, which still returns true, so the code set here
        // reaches the caller.
        if (code != kErrorSuccess)
            return false;
        if (!state.contains(kRightsSection) || !state[kRightsSection].is_object())
            state[kRightsSection] = json::object();
        // Removing the last right leaves an empty list under the SID, which reads the same as no
        // entry.
        state[kRightsSection][sid] = rights;
        return true;
    });
    return written ? code : MachineState::updateFailure();
}

} // namespace

unsigned openLsaPolicy()
{
    if (const unsigned injected = MachineState::injectedFailure("LsaOpenPolicy"))
        return injected;
    return MachineState::isElevated() ? kErrorSuccess : kErrorAccessDenied;
}

unsigned addAccountRight(const std::string& sid, const std::string& right)
{
    return changeRights("LsaAddAccountRights", sid, [&](std::vector<std::string>& rights) -> unsigned {
        // Names compare exactly, case included. A right already held still returns success, so the
        // unchanged list is saved again.
        if (std::find(rights.begin(), rights.end(), right) == rights.end())
            rights.push_back(right);
        return kErrorSuccess;
    });
}

unsigned removeAccountRight(const std::string& sid, const std::string& right)
{
    return changeRights("LsaRemoveAccountRights", sid, [&](std::vector<std::string>& rights) -> unsigned {
        const auto it = std::find(rights.begin(), rights.end(), right);
        if (it == rights.end())
            return kErrorFileNotFound;
        rights.erase(it);
        return kErrorSuccess;
    });
}

// Needs no elevation and consults no injected code; an unknown SID looks like one without rights.
std::vector<std::string> accountRights(const std::string& sid) { return rightsIn(MachineState::read(), sid); }

} // namespace platform
