/*
 * Gives each event case the fixed text it is sent as; a value outside the enumeration gives an
 * empty text.
 */
#include "Talvoro/AppModel/TelemetryEventName.h"

std::string_view TelemetryEventName::rawValue() const {
  switch (value_) {
  case appLaunched:
    return "app_launched";
  case diagnosticsEnabled:
    return "diagnostics_enabled";
  case generationSucceeded:
    return "generation_succeeded";
  case generationFailed:
    return "generation_failed";
  case voiceCreated:
    return "voice_created";
  }
  return "";
}
