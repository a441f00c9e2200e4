/*
 * Checks a translator through script, as its callers use it, with a fake service in place of a
 * real one. The fixture exposes the translator to a JavaScript engine, runs a script whose
 * callbacks push into `answers`, and processes events until enough have arrived. The tests then
 * compare that array as JSON, so order and values are checked together.
 */
#include "Talvoro/Views/StudioTranslator.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJSEngine>
#include <QThread>

#include <atomic>
#include <memory>

namespace {

// Translates by upper-casing, or fails, and notes the thread it ran on.
class RecordingService final : public TranslationService {
public:
  explicit RecordingService(bool fails)
      : fails_(fails) {}

  TranslationAvailability status(const QString &source, const QString &) const override {
    thread = QThread::currentThread();
    return source == "es" ? TranslationAvailability::installed
                          : TranslationAvailability::unsupported;
  }
  QString translate(const QString &text, const QString &, const QString &) const override {
    thread = QThread::currentThread();
    if (fails_) {
      throw TranslationError("no");
    }
    return text.toUpper();
  }

  // Mutable because the const overrides write it, atomic because they may do so on another thread
  // than the one reading it. Each call overwrites the last.
  mutable std::atomic<QThread *> thread = nullptr;

private:
  bool fails_;
};

class StudioTranslatorTest : public ::testing::Test {
protected:
  // What the callbacks of `script` stored in `answers`, once there are `count` of them.
  QString run(StudioTranslator &translator, const QString &script, int count) {
    // The translator is a parentless local of the test; without this, newQObject would let the
    // script engine's garbage collector delete it.
    QJSEngine::setObjectOwnership(&translator, QJSEngine::CppOwnership);
    engine_.globalObject().setProperty("translator", engine_.newQObject(&translator));
    engine_.evaluate("var answers = []; " + script);
    QElapsedTimer waited;
    waited.start();
    // The time limit turns a missing callback into a failed comparison of a shorter array instead
    // of a hang.
    while (engine_.evaluate("answers.length").toInt() < count && waited.elapsed() < 10'000) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return engine_.evaluate("JSON.stringify(answers)").toString();
  }

  // QCoreApplication keeps references to these, so they are declared before it and outlive it; the
  // engine in turn needs an existing application.
  int argc_ = 1;
  char program_[8] = "test";
  char *argv_[2] = {program_, nullptr};
  QCoreApplication application_{argc_, argv_};
  QJSEngine engine_;
};

TEST_F(StudioTranslatorTest, AnswersInOrderOnTheMainThreadAfterWorkingOffIt) {
  auto service = std::make_shared<RecordingService>(false);
  StudioTranslator translator(service);
  EXPECT_EQ(run(translator,
                "translator.status('es', 'en', s => answers.push(s));"
                "translator.translate('hola', 'es', 'en', (ok, t) => answers.push([ok, t]));"
                "translator.status('ja', 'en', s => answers.push(s));",
                3),
            R"(["installed",[true,"HOLA"],"unsupported"])");
  EXPECT_NE(service->thread.load(), QThread::currentThread());
}

TEST_F(StudioTranslatorTest, AFailedTranslationAnswersFalse) {
  StudioTranslator translator(std::make_shared<RecordingService>(true));
  EXPECT_EQ(run(translator,
                "translator.translate('hola', 'es', 'en', (ok, t) => answers.push([ok, t]));", 1),
            R"([[false,""]])");
}

} // namespace
