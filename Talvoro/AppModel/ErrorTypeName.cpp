/*
 * Recovers the dynamic type of a caught failure by rethrowing it and letting the first matching
 * handler choose a fixed name. The message is not read, so paths or texts inside it cannot reach
 * the result.
 */
#include "Talvoro/AppModel/ErrorTypeName.h"

#include "Array/ArrayError.h"
#include "NN/LayerError.h"
#include "Qwen3TTS/Core/AudioGenerationError.h"
#include "Qwen3TTS/Core/AudioUtils.h"
#include "Qwen3TTS/Models/ConfigurationError.h"
#include "Qwen3TTS/Models/Qwen3TTSSpeechTokenizerError.h"
#include "Talvoro/AppModel/AppModelOperationError.h"
#include "Talvoro/Engines/CloneEngineError.h"
#include "TalvoroCore/Library/VoiceLibraryError.h"
#include "TalvoroCore/ModelStorage/QwenModelPreparationError.h"

#include <nlohmann/json.hpp>

#include <filesystem>

std::string errorTypeName(const std::exception_ptr &error) {
  try {
    // The pointer must hold an exception, since rethrowing a null one is undefined. Handlers are
    // tried from top to bottom and also catch derived classes, so a type derived from another one
    // listed here must stand above its base, or it gets the base's name. A new error type goes
    // above the catch-all.
    std::rethrow_exception(error);
  } catch (const CloneEngineError &) {
    return "CloneEngineError";
  } catch (const VoiceLibraryError &) {
    return "VoiceLibraryError";
  } catch (const QwenModelPreparationError &) {
    return "QwenModelPreparationError";
  } catch (const AppModelOperationError &) {
    return "AppModelOperationError";
  } catch (const qwen3tts::AudioGenerationError &) {
    return "AudioGenerationError";
  } catch (const qwen3tts::AudioUtilsError &) {
    return "AudioUtilsError";
  } catch (const qwen3tts::ConfigurationError &) {
    return "ConfigurationError";
  } catch (const qwen3tts::Qwen3TTSSpeechTokenizerError &) {
    return "Qwen3TTSSpeechTokenizerError";
  } catch (const nn::LayerError &) {
    return "LayerError";
  } catch (const nd::ArrayError &) {
    return "ArrayError";
  } catch (const std::filesystem::filesystem_error &) {
    return "FileSystemError";
  } catch (const nlohmann::json::exception &) {
    return "EncodingError";
  } catch (...) {
    return "UnknownError";
  }
}
