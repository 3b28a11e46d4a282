#pragma once
#include <string>

#include <nlohmann/json.hpp>

namespace platform {

// Members of an entry in the machine file. A member of the wrong type (a hand-edited file)
// reads as missing rather than throwing.

inline std::string textOf(const nlohmann::json& object, const char* key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

inline unsigned numberOf(const nlohmann::json& object, const char* key, unsigned fallback)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_number_unsigned() ? it->get<unsigned>() : fallback;
}

} // namespace platform
