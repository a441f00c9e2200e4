/*
 * Turns a caught exception into text to show by rethrowing it and letting the first matching
 * handler answer. The application's own error types give their message(), other standard
 * exceptions their what().
 */
#include "Talvoro/ErrorDescription.h"

#include "Talvoro/AppModelOperationError.h"
#include "Talvoro/AudioPreprocessor.h"
#include "Talvoro/CloneEngineError.h"
#include "Talvoro/SpeechTranscriberError.h"
#include "Talvoro/VoiceDesignEngineError.h"
#include "Talvoro/VoiceRecorderError.h"
#include "TalvoroCore/ModelDeliveryError.h"
#include "TalvoroCore/QwenModelPreparationError.h"
#include "TalvoroCore/VoiceLibraryError.h"

#include <stdexcept>

std::string localizedDescription(const std::exception_ptr &error) {
  try {
    // The pointer must hold an exception; rethrowing a null one is undefined behaviour.
    std::rethrow_exception(error);
  } catch (const AppModelOperationError &failure) {
    return failure.message();
  } catch (const AudioPreprocessorError &failure) {
    return failure.message();
  } catch (const CloneEngineError &failure) {
    return failure.message();
  } catch (const VoiceDesignEngineError &failure) {
    return failure.message();
  } catch (const SpeechTranscriberError &failure) {
    return failure.message();
  } catch (const VoiceRecorderError &failure) {
    return failure.message();
  } catch (const ModelDeliveryError &failure) {
    return failure.message();
  } catch (const QwenModelPreparationError &failure) {
    return failure.message();
  } catch (const VoiceLibraryError &failure) {
    return failure.message();
  } catch (const std::exception &failure) {
    // Must come after the specific handlers: VoiceDesignEngineError, for one, derives from
    // std::runtime_error and would otherwise lose its translated message.
    return failure.what();
  } catch (...) {
    return "Unknown error";
  }
}
