#pragma once
#include <string>
#include <vector>

// One run of the clean-up: parse, check elevation, enumerate, then list or delete.
// Every line goes to standard output ending in LF; the result is the exit code.
int runUserprune(const std::vector<std::string>& arguments);

std::vector<std::string> listProductUsers(bool* success);
std::vector<std::string> listProductGroups(bool* success);
bool deleteProductUser(const std::string& name);
bool deleteProductGroup(const std::string& name);
std::string netErrorText(unsigned code);
void printLine(const std::string& text);
void printUsage();
