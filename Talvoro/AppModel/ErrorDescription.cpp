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

// The application's text replaces the library's, which the log keeps.
std::string shownInsteadOf(const std::exception &failure, std::string text) {
  qCWarning(failureLog).noquote() << QString::fromStdString(text) << "—"
                                  << QString::fromStdString(failure.what());
  return text;
}

} // namespace

std::string localizedDescription(const std::exception_ptr &error) {
  if (auto text = ModelLibraryError::message(error)) {
    return *std::move(text);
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
    return shownInsteadOf(failure, failure.message());
  } catch (const std::system_error &failure) {
    if (auto text = fileErrorMessage(failure.code())) {
      return shownInsteadOf(failure, std::move(*text));
    }
    return failure.what();
  } catch (const std::exception &failure) {
    return failure.what();
  } catch (...) {
    return tr("Unknown error");
  }
}
