// The NT hash the SMB password database is set from, against openssl's MD4 of the UTF-16LE
// password (the way Samba's own documentation derives it).
#include "platform/nt_hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string opensslNtHash(const std::string& password)
{
    ::setenv("KOVA_NT_HASH_INPUT", password.c_str(), 1);
    FILE* pipe = ::popen("printf '%s' \"$KOVA_NT_HASH_INPUT\" | iconv -f UTF-8 -t UTF-16LE"
                         " | openssl dgst -md4 -provider default -provider legacy -r",
                         "r");
    if (!pipe)
        return std::string();
    char line[128] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    ::pclose(pipe);
    std::string hash = read ? std::string(line).substr(0, 32) : std::string();
    std::transform(hash.begin(), hash.end(), hash.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return hash;
}

TEST(NtHash, MatchesOpensslForPlainAndNonAsciiPasswords)
{
    const std::string cases[] = {
        "",
        "password",
        "pw-Alpha-1",
        "grüße 日本",
        "emoji \xF0\x9F\x98\x80 outside the basic plane",
        std::string(130, 'x'), // several MD4 blocks
        std::string(27, 'y'),  // 54 bytes: the length still fits the block
        std::string(28, 'z'),  // 56 bytes: the length spills into a second block
        std::string(32, 'w'),  // 64 bytes: a block of padding of its own
    };
    for (const std::string& password : cases) {
        const std::string expected = opensslNtHash(password);
        ASSERT_EQ(expected.size(), 32u) << "openssl with the legacy provider is needed";
        EXPECT_EQ(platform::ntHash(password), expected) << password;
    }
}

} // namespace
