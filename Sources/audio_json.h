// JSON forms of the audio layer's types: how device choices are stored in a key's settings and how
// device lists reach its settings page.
#pragma once

#include <nlohmann/json.hpp>

#include "AudioDevices.h"

namespace Halvane::Audio {

void to_json(nlohmann::json& j, const AudioDeviceDirection& direction);
void from_json(const nlohmann::json& j, AudioDeviceDirection& direction);
void to_json(nlohmann::json& j, const AudioDeviceRole& role);
void from_json(const nlohmann::json& j, AudioDeviceRole& role);
void to_json(nlohmann::json& j, const AudioDeviceState& state);
void from_json(const nlohmann::json& j, AudioDeviceState& state);
void to_json(nlohmann::json& j, const AudioDeviceInfo& info);
// Replaces the record only when all six members were read; throws the JSON library's errors.
void from_json(const nlohmann::json& j, AudioDeviceInfo& info);

}  // namespace Halvane::Audio
