// Read one named member of a JSON value with a default; never raises.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <utility>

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

  // Nesting deeper than this is refused. Copying, comparing or writing a JSON value recurses once
  // per level, so a document nested a million levels deep would exhaust the stack.
  static constexpr int kMaxDepth = 256;

  // One strict JSON document: a single value, no comments. Malformed text, and text nested deeper
  // than kMaxDepth, throws.
  template <typename Input>
  static nlohmann::json ParseDocument(Input&& inInput) {
    const auto limitDepth = [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
      if (depth > kMaxDepth) throw std::length_error("JSON nested too deeply");
      return true;
    };
    return nlohmann::json::parse(std::forward<Input>(inInput), limitDepth, true, false);
  }
};
