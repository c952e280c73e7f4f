// Read one named member of a JSON value with a default; never raises.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

class EPLJSONUtils {
 public:
  // An integer number (no fraction, no exponent), narrowed to its low 32 bits; else the default.
  static int GetIntByName(const nlohmann::json& inJSON, const std::string& inName, int inDefault = 0) {
    if (!inJSON.is_object()) return inDefault;
    const auto it = inJSON.find(inName);
    if (it == inJSON.end() || !it->is_number_integer()) return inDefault;
    const auto bits = it->is_number_unsigned() ? it->get<uint64_t>()
                                               : static_cast<uint64_t>(it->get<int64_t>());
    return static_cast<int>(static_cast<uint32_t>(bits));
  }

  static std::string GetStringByName(const nlohmann::json& inJSON, const std::string& inName,
                                     const std::string& inDefault = "") {
    if (!inJSON.is_object()) return inDefault;
    const auto it = inJSON.find(inName);
    if (it == inJSON.end() || !it->is_string()) return inDefault;
    return it->get<std::string>();
  }

  // True, with outValue replaced by a copy, when the member exists and is an object.
  static bool GetObjectByName(const nlohmann::json& inJSON, const std::string& inName,
                              nlohmann::json& outValue) {
    if (!inJSON.is_object()) return false;
    const auto it = inJSON.find(inName);
    if (it == inJSON.end() || !it->is_object()) return false;
    outValue = *it;
    return true;
  }
};
