#include "platform/samba_config.h"

#include "platform/local_accounts.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cwctype>
#include <locale.h>
#include <map>

namespace platform {
namespace {

constexpr unsigned kReadData = 0x1;
constexpr unsigned kWriteData = 0x2;
constexpr unsigned kModeDeny = 3;
constexpr unsigned kTrusteeUser = 1;
constexpr unsigned kFirstPrivateUid = 70000;
constexpr unsigned kPrivateGid = 70000;
constexpr unsigned kNoOneUid = 69999; // below every mirrored account's
const char kGuestAccount[] = "Guest";
const char kAdministratorsSid[] = "S-1-5-32-544";
const char kAdministratorsName[] = "Administrators";
const char kHomesShare[] = "homes";
constexpr size_t kMaxHomeFolderName = 80;
// "homes" is one of the built-in shares: Samba serves it under that name with its own path
// (and also offers it under each user's name, with the same lists).
const char* const kReservedSections[] = {"global", "printers", "ipc$", "print$"};
// Characters a list entry or a passwd line would split on, that Samba reads as a group
// marker, a pattern or a substitution, or that a substituted name (%S, the home's folder
// and list) comes out with as '_'.
const char kAccountRefused[] = " \t\",%\\/:@+&[]=;#<>|*?'`$!";
// Where the private uids of names SMB refuses lie: below kNoOneUid, above every system one.
constexpr unsigned kFirstRefusedUid = 60000;
constexpr unsigned kRefusedUids = 9999;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool hasControl(const std::string& text)
{
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

// Problems shared by names and paths: line breaks and control characters, '%', a backslash,
// blanks at either end or two in a row.
std::string valueProblem(const std::string& text)
{
    if (text.empty())
        return "empty";
    if (hasControl(text))
        return "control character or line break";
    if (text.find('%') != std::string::npos)
        return "'%' is substituted by Samba";
    if (text.find('\\') != std::string::npos)
        return "backslash";
    if (isBlank(text.front()) || isBlank(text.back()))
        return "blank at the start or end";
    for (size_t i = 1; i < text.size(); ++i) {
        if (isBlank(text[i]) && isBlank(text[i - 1]))
            return "two blanks in a row";
    }
    return std::string();
}

// Well-formed UTF-8: no stray or missing continuation byte, no overlong form, no surrogate and
// nothing past U+10FFFF.
bool isUtf8(const std::string& text)
{
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        size_t length = 0;
        unsigned min = 0;
        unsigned point = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        if ((lead & 0xE0) == 0xC0) {
            length = 2, min = 0x80, point = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, min = 0x800, point = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, min = 0x10000, point = lead & 0x07;
        } else {
            return false;
        }
        if (i + length > text.size())
            return false;
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            point = (point << 6) | (next & 0x3F);
        }
        if (point < min || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

// The text upper-cased code point by code point, by the C.UTF-8 locale's table; false when it
// is not UTF-8 or the locale is missing.
bool upperCodePoints(const std::string& text, std::wstring* out)
{
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    if (!utf8)
        return false;
    const locale_t previous = ::uselocale(utf8);
    std::mbstate_t state{};
    const char* in = text.data();
    const char* end = in + text.size();
    bool ok = true;
    while (in < end) {
        wchar_t c = 0;
        const size_t used = std::mbrtowc(&c, in, static_cast<size_t>(end - in), &state);
        if (used == 0 || used == static_cast<size_t>(-1) || used == static_cast<size_t>(-2)) {
            ok = false;
            break;
        }
        out->push_back(static_cast<wchar_t>(::towupper_l(static_cast<wint_t>(c), utf8)));
        in += used;
    }
    ::uselocale(previous);
    return ok;
}

// The path with every link on the way resolved, from its nearest existing ancestor; empty when
// a link on the way goes round in a loop.
std::string resolvedBytes(const std::string& path)
{
    std::string head = path;
    std::string tail;
    for (;;) {
        if (char* real = ::realpath(head.empty() ? "/" : head.c_str(), nullptr)) {
            std::string resolved(real);
            std::free(real);
            if (resolved == "/" && !tail.empty())
                resolved.clear();
            return resolved + tail;
        }
        const size_t slash = head.rfind('/');
        if (errno == ELOOP || slash == std::string::npos || head.empty())
            return std::string();
        tail = head.substr(slash) + tail;
        head.resize(slash);
    }
}

// A space or a no-break space beyond ASCII.
bool isUnicodeBlank(wchar_t c)
{
    return c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200B) || c == 0x2028 || c == 0x2029 || c == 0x202F
           || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

std::string joined(const std::vector<std::string>& names)
{
    std::string text;
    for (const std::string& name : names) {
        if (!text.empty())
            text += ' ';
        text += name;
    }
    return text;
}

} // namespace

std::string sambaShareNameProblem(const std::string& name)
{
    std::string problem = valueProblem(name);
    if (!problem.empty())
        return problem;
    if (name.find_first_of("[]") != std::string::npos)
        return "'[' or ']'";
    for (const char* reserved : kReservedSections) {
        if (sameAccountName(name, reserved))
            return "reserved name";
    }
    return std::string();
}

std::string sambaPathProblem(const std::string& path)
{
    std::string problem = valueProblem(path);
    if (!problem.empty())
        return problem;
    // smbd reads paths as UTF-8: an old disk's folder name in another encoding names no folder.
    if (!isUtf8(path))
        return "a folder name that is not UTF-8";
    return path.front() == '/' ? std::string() : "not absolute";
}

std::string sambaServedPathProblem(const std::string& path)
{
    std::string problem = sambaPathProblem(path);
    if (!problem.empty())
        return problem;
    const std::string resolved = resolvedBytes(path);
    if (resolved.empty())
        return "a link on the way leads round in a loop";
    if (!isUtf8(resolved))
        return "it leads to a folder whose name is not UTF-8";
    return std::string();
}

std::string sambaWorkgroupProblem(const std::string& workgroup)
{
    std::string problem = valueProblem(workgroup);
    if (!problem.empty())
        return problem;
    // smbd drops other blanks at the ends too (a no-break space): the workgroup shown would not
    // be the one it uses.
    std::wstring upper;
    if (upperCodePoints(workgroup, &upper) && !upper.empty() && (isUnicodeBlank(upper.front()) || isUnicodeBlank(upper.back())))
        return "blank at the start or end";
    return std::string();
}

std::string sambaAccountProblem(const std::string& name)
{
    if (name.empty())
        return "empty";
    if (hasControl(name))
        return "control character or line break";
    if (name.find_first_of(kAccountRefused) != std::string::npos)
        return "character Samba reads as a separator, a marker or a substitution";
    if (name.front() == '-')
        return "'-' at the start";
    if (!sambaHomeNameStaysItself(name))
        return "a client could not ask for the home under this name (a dot at either end, or longer than 80 characters)";
    return std::string();
}

bool sambaSameName(const std::string& a, const std::string& b)
{
    if (sameAccountName(a, b))
        return true;
    std::wstring upperA;
    std::wstring upperB;
    return upperCodePoints(a, &upperA) && upperCodePoints(b, &upperB) && upperA == upperB;
}

bool sambaPasswdNameFits(const std::string& name)
{
    // nss_wrapper splits its lines on ':' only.
    return !name.empty() && !hasControl(name) && name.find(':') == std::string::npos;
}

unsigned sambaRefusedUid(const std::string& name)
{
    unsigned hash = 2166136261u;
    for (char c : name) {
        hash ^= static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(c)));
        hash *= 16777619u;
    }
    return kFirstRefusedUid + hash % kRefusedUids;
}

std::string sambaComment(const std::string& remark)
{
    std::string out;
    for (char c : remark) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == ' ') {
            if (!out.empty() && out.back() != ' ')
                out += ' ';
        } else if (c == '%') {
            out += "\xEF\xBC\x85"; // U+FF05 FULLWIDTH PERCENT SIGN
        } else {
            out += c;
        }
    }
    while (!out.empty() && (out.back() == ' ' || out.back() == '\\'))
        out.pop_back();
    return out;
}

SambaShare sambaShareFor(const NetShare& share, const std::vector<std::string>& accounts,
                         const std::function<std::vector<std::string>(const std::string&)>& members)
{
    SambaShare out;
    out.name = share.name;
    out.path = share.path;
    out.comment = sambaComment(share.remark);
    const bool homes = sameAccountName(share.name, kHomesShare);
    if (share.level != 502 && !homes) {
        out.open = true;
        out.guestOk = true;
        return out;
    }
    struct Rights {
        unsigned allow = 0;
        unsigned deny = 0;
    };
    std::map<std::string, Rights> rights; // by the account's own spelling
    Rights guest;
    auto rightsOf = [&](const std::string& name) -> Rights* {
        if (sameAccountName(name, kGuestAccount))
            return &guest;
        for (const std::string& account : accounts) {
            if (sameAccountName(account, name))
                return &rights[account];
        }
        return nullptr;
    };
    for (const AccessEntry& entry : share.sd) {
        std::vector<std::string> names;
        if (entry.trusteeType == kTrusteeUser)
            names.push_back(entry.name);
        else
            names = members(entry.sid == kAdministratorsSid ? std::string(kAdministratorsName) : entry.name);
        for (const std::string& name : names) {
            Rights* target = rightsOf(name);
            if (!target)
                continue;
            (entry.mode == kModeDeny ? target->deny : target->allow) |= entry.mask;
        }
    }
    if (share.level != 502) {
        // Without a descriptor everyone may use it: for homes, each his own folder.
        for (const std::string& account : accounts)
            rights[account].allow = kReadData | kWriteData;
    }
    for (const std::string& account : accounts) {
        const auto it = rights.find(account);
        if (it == rights.end())
            continue;
        const unsigned effective = it->second.allow & ~it->second.deny;
        if (it->second.deny & kReadData)
            out.denied.push_back(account);
        else if (effective & kReadData) {
            out.readers.push_back(account);
            if (effective & kWriteData)
                out.writers.push_back(account);
        }
    }
    // Guests read at most: a guest share is never writable by strangers.
    out.guestOk = (guest.allow & ~guest.deny & kReadData) != 0;
    if (homes) {
        out.ownFolders = true;
        out.guestOk = false;
        auto listed = [](const std::vector<std::string>& names, const std::string& name) {
            return std::find(names.begin(), names.end(), name) != names.end();
        };
        auto drop = [&](std::vector<std::string>* names, const std::string& name) {
            names->erase(std::remove(names->begin(), names->end(), name), names->end());
        };
        for (const std::string& account : accounts) {
            if (listed(out.readers, account) && !sambaHomeNameStaysItself(account)) {
                drop(&out.readers, account);
                drop(&out.writers, account);
            }
            if (!listed(out.readers, account) && !listed(out.denied, account))
                out.denied.push_back(account);
        }
    }
    return out;
}

std::string smbConfText(const SambaLayout& layout)
{
    const std::string& d = layout.folder;
    const std::string& r = layout.runFolder.empty() ? layout.folder : layout.runFolder;
    std::string text = "# Written by kova-service; changes here are overwritten.\n[global]\n";
    auto line = [&](const std::string& key, const std::string& value) { text += "  " + key + " = " + value + "\n"; };
    line("server role", "standalone server");
    line("security", "user");
    line("workgroup", layout.workgroup);
    line("netbios name", "KOVANAS");
    line("server string", "KOVA");
    line("smb ports", std::to_string(layout.port));
    if (!layout.address.empty()) {
        line("interfaces", layout.address);
        line("bind interfaces only", "yes");
    }
    line("disable netbios", "yes");
    line("server min protocol", "SMB2_10");
    line("lock directory", r + "/lock");
    line("state directory", r + "/state");
    line("cache directory", r + "/cache");
    line("private dir", d + "/private");
    line("pid directory", r + "/pid");
    line("ncalrpc dir", r + "/ncalrpc");
    line("winbindd socket directory", r + "/winbindd");
    line("usershare path", r + "/usershares");
    line("usershare max shares", "0");
    line("log file", d + "/log/smbd.log");
    line("max log size", "10000");
    line("username map", r + "/usermap");
    line("passdb backend", "tdbsam:" + d + "/private/passdb.tdb");
    line("smb passwd file", d + "/private/smbpasswd");
    line("map to guest", layout.guestEnabled ? "Bad User" : "Never");
    // Callers without an account (anonymous, or a stranger taken for a guest) reach no RPC at
    // all: 2 takes IPC$ from them, so they neither list accounts or shares nor look names or
    // SIDs up over LSA. They open the guest shares by name.
    line("restrict anonymous", "2");
    line("guest account", "nobody");
    line("idmap config * : backend", "tdb");
    line("idmap config * : range", "1000000-1999999");
    line("load printers", "no");
    line("printing", "bsd");
    line("printcap name", "/dev/null");
    line("disable spoolss", "yes");
    line("host msdfs", "no");
    line("map archive", "no");
    line("create mask", "0644");
    line("directory mask", "0755");
    line("include", r + "/shares.conf");
    return text;
}

std::string sharesConfText(const std::vector<SambaShare>& shares, const std::string& serviceUser,
                           const std::string& serviceGroup, std::vector<std::string>* skipped)
{
    std::string text;
    std::vector<std::string> written;
    for (const SambaShare& share : shares) {
        std::string problem = sambaShareNameProblem(share.name);
        if (problem.empty())
            problem = sambaServedPathProblem(share.path);
        if (problem.empty() && std::any_of(written.begin(), written.end(),
                                           [&](const std::string& name) { return sameAccountName(name, share.name); }))
            problem = "duplicate name";
        if (!problem.empty()) {
            if (skipped)
                skipped->push_back(share.name + ": " + problem);
            continue;
        }
        written.push_back(share.name);
        text += "\n[" + share.name + "]\n";
        // %S is the name the home is served under: the user's own, since every other
        // account is denied.
        text += "  path = " + share.path + (share.ownFolders ? "/%S" : "") + "\n";
        text += "  comment = " + sambaComment(share.comment) + "\n";
        text += "  force user = " + serviceUser + "\n";
        text += "  force group = " + serviceGroup + "\n";
        text += std::string("  guest ok = ") + (share.guestOk ? "yes" : "no") + "\n";
        // A caller is offered only the shares he may open: the list names nothing else.
        text += "  access based share enum = yes\n";
        if (share.open) {
            text += "  read only = no\n";
        } else {
            text += "  read only = yes\n";
            // "nobody" is the guest account, which only a guest share lets in.
            std::vector<std::string> valid = share.readers;
            if (share.guestOk)
                valid.push_back("nobody");
            if (valid.empty())
                valid.push_back(kSambaNoOne);
            text += "  valid users = " + (share.ownFolders ? std::string("%S") : joined(valid)) + "\n";
            if (!share.writers.empty())
                text += "  write list = " + joined(share.writers) + "\n";
        }
        // Denied wins over every list, an open share's included.
        if (!share.denied.empty())
            text += "  invalid users = " + joined(share.denied) + "\n";
    }
    return text;
}

std::string nssPasswdText(const SambaLayout& layout, const std::vector<SambaAccount>& accounts)
{
    std::string text = "root:x:0:0:root:/root:/bin/false\n";
    // No home folder: Samba offers [homes] under the name of every signed-in account that has
    // one, and the guest, signed in as nobody, would be offered a "nobody" share.
    text += "nobody:x:65534:65534:nobody::/bin/false\n";
    text += std::string(kSambaNoOne) + ":x:" + std::to_string(kNoOneUid) + ":65534:::/bin/false\n";
    if (layout.serviceUid != 0 && layout.serviceUid != 65534)
        text += layout.serviceUser + ":x:" + std::to_string(layout.serviceUid) + ":" +
                std::to_string(layout.serviceGid) + ":service:/nonexistent:/bin/false\n";
    // Samba offers [homes] under the name of every signed-in account with a home folder.
    for (const SambaAccount& account : accounts)
        text += account.name + ":x:" + std::to_string(account.uid) + ":" + std::to_string(kPrivateGid) + "::" +
                (account.home ? "/nonexistent" : "") + ":/bin/false\n";
    return text;
}

std::string nssGroupText(const SambaLayout& layout)
{
    std::string text = "root:x:0:\nnogroup:x:65534:\n";
    if (layout.serviceGid != 0 && layout.serviceGid != 65534)
        text += layout.serviceGroup + ":x:" + std::to_string(layout.serviceGid) + ":\n";
    text += "kovasmb:x:" + std::to_string(kPrivateGid) + ":\n";
    return text;
}

std::string usernameMapText(const std::vector<std::string>& leftOut)
{
    // A name on the right is a pattern with '*' or '?', a group with '@', '+' or '&', and
    // quoted with '"' that it cannot hold: only names with none of these are written.
    std::string names;
    for (const std::string& name : leftOut) {
        if (name.empty() || hasControl(name) || name.find_first_of("\"*?%\\@+&!#;=") != std::string::npos)
            continue;
        names += " \"" + name + "\"";
    }
    return names.empty() ? std::string() : std::string(kSambaNoOne) + " =" + names + "\n";
}

bool sambaHomeNameStaysItself(const std::string& name)
{
    auto strippable = [](char c) { return c == '.' || c == ' '; };
    return !name.empty() && name.size() <= kMaxHomeFolderName && !strippable(name.front()) && !strippable(name.back());
}

unsigned sambaUidForSid(const std::string& sid)
{
    const size_t dash = sid.rfind('-');
    const unsigned long rid = dash == std::string::npos ? 0 : std::strtoul(sid.c_str() + dash + 1, nullptr, 10);
    return kFirstPrivateUid + static_cast<unsigned>(rid % 900000);
}

} // namespace platform
