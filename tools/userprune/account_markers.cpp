/*
 * Tells product accounts from others by their name and comment alone, without asking the system.
 * Users are recognised by their comment and groups by their name prefix, with the comment able to
 * rule a group out. The reserved names override a matching user comment.
 */
#include "tools/userprune/account_markers.h"

#include <cctype>

namespace {

const char* const kReservedBuiltinNames[] = {
    "administrator", "guest", "defaultaccount", "wdagutilityaccount", "krbtgt", "system",
    "localsystem", "localservice", "networkservice", "everyone", "authenticated users", "users",
    "guests", "administrators", "power users", "backup operators", "remote desktop users",
};

const char* const kReservedProductGroupNames[] = {
    "kova_administrators", "kova_users", "kova_family", "kova_guests",
    "lumo_administrators", "lumo_users", "lumo_family", "lumo_guests",
};

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The cast matters because std::tolower is undefined for negative values, which bytes of non-ASCII
// names can be where char is signed.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool equalsIgnoringCase(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

bool startsWithIgnoringCase(const std::string& text, const std::string& prefix)
{
    return text.size() >= prefix.size() && equalsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

} // namespace

std::string trimBlanks(const std::string& text)
{
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && isBlank(text[begin]))
        ++begin;
    while (end > begin && isBlank(text[end - 1]))
        --end;
    // Text made only of blanks ends with begin equal to end and gives an empty string.
    return text.substr(begin, end - begin);
}

bool isProductComment(const std::string& comment)
{
    const std::string trimmed = trimBlanks(comment);
    return startsWithIgnoringCase(trimmed, "KOVA") || startsWithIgnoringCase(trimmed, "LUMO");
}

bool hasProductGroupPrefix(const std::string& name)
{
    const std::string trimmed = trimBlanks(name);
    return startsWithIgnoringCase(trimmed, "kova_") || startsWithIgnoringCase(trimmed, "lumo_");
}

bool isProductGroup(const std::string& name, const std::string& comment)
{
    if (!hasProductGroupPrefix(name))
        return false;
    // With the name "kova_staff", an empty comment or "KOVA group" gives true, while "Office
    // staff" gives false and the group is kept.
    return trimBlanks(comment).empty() || isProductComment(comment);
}

bool isReservedAccountName(const std::string& name)
{
    const std::string trimmed = trimBlanks(name);
    // An empty name counts as reserved, so isProductUser can never select it.
    if (trimmed.empty())
        return true;
    for (const char* reserved : kReservedBuiltinNames) {
        if (equalsIgnoringCase(trimmed, reserved))
            return true;
    }
    // Every entry in the second table has a product prefix, so other names can stop here.
    // "kova_anna" goes on, matches no entry and is not reserved.
    if (!hasProductGroupPrefix(trimmed))
        return false;
    for (const char* reserved : kReservedProductGroupNames) {
        if (equalsIgnoringCase(trimmed, reserved))
            return true;
    }
    return false;
}

bool isProductUser(const std::string& name, const std::string& comment)
{
    // "anna" with the comment "KOVA member" qualifies; "Guest" with the same comment does not.
    return !isReservedAccountName(name) && isProductComment(comment);
}
