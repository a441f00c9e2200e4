/*
 * Turns a caught exception into text to show, and logs the technical detail that such text hides.
 * Both paths rethrow the stored exception so that the catch clauses can pick the handler by type.
 * A description comes from the application's own message where there is one, else from `what()`.
 * The pointer passed in must hold an exception, since rethrowing a null one is undefined.
 */
#include "Talvoro/AppModel/ErrorDescription.h"

#include "Talvoro/AppModel/AppModelOperationError.h"
#include "Talvoro/Engines/CloneEngineError.h"
#include "Talvoro/Engines/ModelLibraryError.h"
#include "Talvoro/Engines/VoiceDesignEngineError.h"
#include "Talvoro/Intake/AudioPreprocessor.h"
#include "Talvoro/Intake/SpeechTranscriberError.h"
#include "Talvoro/Intake/VoiceRecorderError.h"
#include "TalvoroCore/Library/VoiceLibraryError.h"
#include "TalvoroCore/Localisation/AppLocalization.h"
#include "TalvoroCore/Localisation/FileErrorMessage.h"
#include "TalvoroCore/ModelStorage/ModelDeliveryError.h"
#include "TalvoroCore/ModelStorage/ModelDownloadTransportError.h"
#include "TalvoroCore/ModelStorage/QwenModelPreparationError.h"

#include <QLoggingCategory>

#include <stdexcept>
#include <system_error>

namespace {

Q_LOGGING_CATEGORY(failureLog, "talvoro.failure")

void logShownInsteadOf(const std::exception &failure, const std::string &text) {
  qCWarning(failureLog).noquote() << QString::fromStdString(text) << "—"
                                  << QString::fromStdString(failure.what());
}

} // namespace

std::string localizedDescription(const std::exception_ptr &error) {
  if (auto text = applicationDescription(error)) {
    return *std::move(text);
  }
  // Only exceptions derived from `std::exception` get this far: anything else already received
  // "Unknown error" above, so one handler is enough.
  try {
    std::rethrow_exception(error);
  } catch (const std::exception &failure) {
    return failure.what();
  }
}

std::optional<std::string> applicationDescription(const std::exception_ptr &error) {
  if (auto text = ModelLibraryError::message(error)) {
    return text;
  }
  try {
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
  } catch (const ModelDownloadTransportError &failure) {
    // Handlers are tried from the top and the first match wins, so the specific types must stay
    // above `std::system_error` and `std::exception`.
    return failure.message();
  } catch (const std::system_error &failure) {
    // Also reached by `std::filesystem::filesystem_error`, which derives from `std::system_error`.
    // The result may be none, and `localizedDescription` then falls back to `what()`.
    return fileErrorMessage(failure.code());
  } catch (const std::exception &) {
    return std::nullopt;
  } catch (...) {
    return tr("Unknown error");
  }
}

void logFailureDetail(const std::exception_ptr &error) {
  ModelLibraryError::logDetail(error);
  try {
    std::rethrow_exception(error);
  } catch (const ModelDownloadTransportError &failure) {
    logShownInsteadOf(failure, failure.message());
  } catch (const std::system_error &failure) {
    // Without a replacement text, `what()` itself is the description, so there is no hidden detail
    // to log.
    if (auto text = fileErrorMessage(failure.code())) {
      logShownInsteadOf(failure, *text);
    }
  } catch (...) {
  }
}
