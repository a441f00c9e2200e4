/*
 * Writes a voice as a JSON object; nlohmann::json finds to_json by argument-dependent lookup when
 * converting one.
 */
#include "Talvoro/LocalAPI/LocalAPIVoice.h"

#include <nlohmann/json.hpp>

void to_json(nlohmann::json &json, const LocalAPIVoice &voice) {
  json = {{"id", voice.id}, {"name", voice.name}, {"kind", voice.kind}};
  if (voice.nativeLanguage) {
    json["native_language"] = *voice.nativeLanguage;
  }
}
