/*
 * Checks which local accounts count as the product's own, judged by name and comment. One table
 * runs the user and the group predicate over the same pairs, so each row shows where they differ,
 * and a second test pins the trimming of comments.
 */
#include "tools/userprune/account_markers.h"

#include <gtest/gtest.h>

namespace {

struct AccountCase {
    const char* name;
    const char* comment;
    bool productUser;
    bool productGroup;
};

TEST(AccountMarkers, TellProductAccountsFromEverythingElse)
{
    // A prefixed group name is not enough: kova_media passes with an empty or blank comment but
    // not with "created by hand". Administrator and GUEST are refused even with a KOVA comment.
    const AccountCase cases[] = {
        {"alice", " kova service account", true, false},
        {"alice", "my KOVA user", false, false},
        {"alice", "\tLUMO\t", true, false},
        {"alice", "kova", true, false},
        {"alice", "", false, false},
        {"KOVA_Media", "", false, true},
        {"kova_media", "created by hand", false, false},
        {"kova_media", " \t ", false, true},
        {"lumo_old", "LUMO group", true, true},
        {"kova_", "", false, true},
        {"kova", "", false, false},
        {" kova_x", "KOVA", true, true},
        {"Administrator", "KOVA admin", false, false},
        {"GUEST", "KOVA", false, false},
        {"Remote Desktop Users", "KOVA", false, false},
        {"LUMO_USERS", "KOVA", false, true},
        {"kova_administrators", "KOVA", false, true},
        {"kova_admin", "KOVA user", true, true},
        {"  ", "KOVA", false, false},
    };
    for (const AccountCase& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " / " + c.comment);
        EXPECT_EQ(isProductUser(c.name, c.comment), c.productUser);
        EXPECT_EQ(isProductGroup(c.name, c.comment), c.productGroup);
    }
}

TEST(AccountMarkers, TrimOnlyBlanksAndTabs)
{
    EXPECT_EQ(trimBlanks(" \tx y\t "), "x y");
    // A newline is not trimmed, so the comment no longer begins with the product name.
    EXPECT_EQ(trimBlanks("\nKOVA"), "\nKOVA");
    EXPECT_FALSE(isProductComment("\nKOVA"));
}

} // namespace
