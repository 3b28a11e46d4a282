/*
 * Turns the access list part of an SDDL text into the service rights an ordinary user gets from
 * it. Both public functions run parseDacl, which cuts the text into ACEs, decodes their rights
 * with parseRights and widens generic rights with mapGeneric, so that later steps deal in service
 * bits. sddlIsValid keeps just the verdict, while sddlUserRights also adds up the ACEs whose
 * account counts as the user. Nothing outlives a call apart from the constant code table.
 */
#include "platform/sddl.h"

#include "platform/service_control.h"

#include <cstdlib>
#include <map>
#include <vector>

namespace platform {
namespace {

constexpr unsigned kGenericAll = 0x10000000;
constexpr unsigned kGenericExecute = 0x20000000;
constexpr unsigned kGenericWrite = 0x40000000;
constexpr unsigned kGenericRead = 0x80000000;

struct Ace {
    bool allow = true;
    unsigned rights = 0;
    std::string sid;
};

// False for an odd-length text or an unknown code; an empty text passes with rights 0. "LCRP" is
// read as LC (0x4) and RP (0x10), giving 0x14.
bool parseRights(const std::string& text, unsigned* rights)
{
    static const std::map<std::string, unsigned> kCodes = {
        {"CC", kServiceQueryConfig},      {"DC", kServiceChangeConfig},     {"LC", kServiceQueryStatus},
        {"SW", kServiceEnumerateDependents}, {"RP", kServiceStart},        {"WP", kServiceStop},
        {"DT", kServicePauseContinue},    {"LO", kServiceInterrogate},      {"CR", kServiceUserDefinedControl},
        {"SD", kServiceDelete},           {"RC", kServiceReadControl},      {"WD", kServiceWriteDac},
        {"WO", kServiceWriteOwner},       {"GA", kGenericAll},              {"GX", kGenericExecute},
        {"GW", kGenericWrite},            {"GR", kGenericRead},
    };
    *rights = 0;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        char* end = nullptr;
        const unsigned long value = std::strtoul(text.c_str() + 2, &end, 16);
        // strtoul stops at the first character that is no hex digit, so without this test "0x1G"
        // would pass as 1.
        if (!end || *end != '\0')
            return false;
        *rights = unsigned(value);
        return true;
    }
    if (text.size() % 2 != 0)
        return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        const auto code = kCodes.find(text.substr(i, 2));
        if (code == kCodes.end())
            return false;
        *rights |= code->second;
    }
    return true;
}

// Generic rights as the service object maps them.
unsigned mapGeneric(unsigned rights)
{
    // Drops the top four bits, where the generic rights sit, and puts service bits in their place:
    // "GR", 0x80000000, becomes 0x2008D.
    unsigned mapped = rights & 0x0FFFFFFF;
    if (rights & kGenericAll)
        mapped |= kServiceAllAccess;
    if (rights & kGenericRead)
        mapped |= kServiceReadControl | kServiceQueryConfig | kServiceQueryStatus | kServiceInterrogate |
                  kServiceEnumerateDependents;
    if (rights & kGenericWrite)
        mapped |= kServiceReadControl | kServiceChangeConfig;
    if (rights & kGenericExecute)
        mapped |= kServiceReadControl | kServiceStart | kServiceStop | kServicePauseContinue |
                  kServiceUserDefinedControl;
    return mapped;
}

// Keeps empty pieces, so "A;;LC;;;AU" gives six fields, the count that parseDacl insists on.
std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return parts;
        start = end + 1;
    }
}

bool parseDacl(const std::string& sddl, std::vector<Ace>* aces)
{
    const size_t start = sddl.find("D:");
    if (start == std::string::npos)
        return false;
    size_t pos = start + 2;
    // Stopping at 'S' as well lets "D:S:(...)" through as a list without entries.
    while (pos < sddl.size() && sddl[pos] != '(' && sddl[pos] != 'S') // flags such as P, AI
        ++pos;
    while (pos < sddl.size() && sddl[pos] == '(') {
        const size_t close = sddl.find(')', pos);
        if (close == std::string::npos)
            return false;
        const std::vector<std::string> fields = split(sddl.substr(pos + 1, close - pos - 1), ';');
        // Another ACE type than plain allow or deny makes the whole text invalid; it is not
        // skipped.
        if (fields.size() != 6 || (fields[0] != "A" && fields[0] != "D") || fields[5].empty())
            return false;
        Ace ace;
        ace.allow = fields[0] == "A";
        ace.sid = fields[5];
        if (!parseRights(fields[2], &ace.rights))
            return false;
        ace.rights = mapGeneric(ace.rights);
        aces->push_back(ace);
        pos = close + 1;
    }
    // What follows the list may only be a system list ("S:...").
    return pos == sddl.size() || sddl.compare(pos, 2, "S:") == 0;
}

bool appliesToUser(const std::string& sid) { return sid == "IU" || sid == "AU" || sid == "BU" || sid == "WD"; }

} // namespace

bool sddlIsValid(const std::string& sddl)
{
    std::vector<Ace> aces;
    return parseDacl(sddl, &aces);
}

unsigned sddlUserRights(const std::string& sddl)
{
    std::vector<Ace> aces;
    if (!parseDacl(sddl, &aces))
        return 0;
    unsigned allowed = 0;
    unsigned denied = 0;
    // Denials win whatever the order of the ACEs: "(A;;LCRPWP;;;AU)(D;;WP;;;WD)" gives allowed
    // 0x34 and denied 0x20, so 0x14 remains.
    for (const Ace& ace : aces) {
        if (appliesToUser(ace.sid))
            (ace.allow ? allowed : denied) |= ace.rights;
    }
    return allowed & ~denied;
}

} // namespace platform
