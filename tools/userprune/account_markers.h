#pragma once
#include <string>

// How the accounts that KOVA (formerly LUMO) made are told from everything else.
// Comparisons ignore letter case; "trimmed" strips blanks and tabs only.

std::string trimBlanks(const std::string& text);

// The trimmed comment starts with "KOVA" or "LUMO".
bool isProductComment(const std::string& comment);
// The trimmed name starts with "kova_" or "lumo_".
bool hasProductGroupPrefix(const std::string& name);
// A prefixed name whose comment is missing, blank or a product comment.
bool isProductGroup(const std::string& name, const std::string& comment);
// Empty, built-in, or one of the product's own group names.
bool isReservedAccountName(const std::string& name);
// Not reserved, and carries a product comment.
bool isProductUser(const std::string& name, const std::string& comment);
