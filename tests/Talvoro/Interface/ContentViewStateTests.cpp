/*
 * Tests how the content view's state decides which page, first-launch overlay and diagnostics
 * question to show. Most tests build a state over in-memory defaults and a World whose
 * refreshModels keeps its callback instead of running it, so a test calls launch(), looks at the
 * waiting state and then runs finishRefresh itself. The question needs both a finished launch step
 * and a completed overlay, in either order, and the tests walk through both orders. The last test
 * replaces World with the operations built from an application model and a delivery controller,
 * and pumps Qt events until the launch completes.
 */
#include "Talvoro/Interface/ContentViewState.h"

#include "TalvoroCore/Foundation/InMemoryDefaults.h"

#include <QCoreApplication>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Records what the launch task and the consent answer did, and holds the model check until the
// test lets it finish.
struct World {
  // Empty until refreshModels has been called, so a test must call launch() first: running an
  // empty std::function throws std::bad_function_call.
  std::function<void()> finishRefresh;
  bool hasBaseModelFolder = true;
  std::vector<std::string> calls;

  // The callbacks capture this World by address, so it has to outlive each state built from them
  // and must stay where it is.
  ContentViewState::Operations operations() {
    ContentViewState::Operations operations;
    operations.refreshModels = [this](std::function<void()> done) {
      calls.push_back("refresh");
      finishRefresh = std::move(done);
    };
    // Reads the flag when the state asks, not when the operations are built, so a test may still
    // change it before the model check ends.
    operations.hasBaseModelFolder = [this] { return hasBaseModelFolder; };
    operations.completeLaunch = [this] { calls.push_back("completeLaunch"); };
    operations.updateDiagnosticsConsent = [this](bool share) {
      calls.push_back(share ? "consent true" : "consent false");
    };
    return operations;
  }
};

class ContentViewStateTest : public ::testing::Test {
protected:
  // Each call builds a new state over the same defaults_, so a second call plays the next start of
  // the application.
  std::unique_ptr<ContentViewState> makeState(QStringList arguments = {"Talvoro"}) {
    return std::make_unique<ContentViewState>(defaults_, world_.operations(), arguments);
  }

  void store(const std::string &key, const std::string &value) { defaults_.setString(key, value); }

  // QCoreApplication keeps references to argc and argv, so these members are declared before
  // application_ and are destroyed after it. The array of 8 holds the seven letters of the name
  // and its terminating zero.
  int argc_ = 1;
  char name_[8] = "Talvoro";
  char *argv_[1] = {name_};
  QCoreApplication application_{argc_, argv_};
  InMemoryDefaults defaults_;
  World world_;
};

TEST_F(ContentViewStateTest, AFirstLaunchStartsWithTheOverlayAndTheStudioUnselected) {
  const auto state = makeState();
  EXPECT_TRUE(state->showsFirstLaunch());
  // No selection is kept apart from a selected studio: page() stays empty while shownPage() falls
  // back to the studio.
  EXPECT_EQ(state->page(), "");
  EXPECT_EQ(state->shownPage(), "studio");
  EXPECT_TRUE(state->launchSound());
  EXPECT_FALSE(state->showsDiagnosticsConsent());
  ASSERT_EQ(state->pages().size(), 4);
  EXPECT_EQ(state->pages()[2].toMap()["rawValue"], "voices");
}

TEST_F(ContentViewStateTest, TheQAPageArgumentSelectsItsPage) {
  // Stored before the state is built, so the overlay is already gone in the first check.
  store("didCompleteFirstLaunch", "true");
  const auto state = makeState({"Talvoro", "--qa-page", "voices"});
  EXPECT_EQ(state->page(), "voices");
  EXPECT_EQ(state->shownPage(), "voices");
  EXPECT_FALSE(state->showsFirstLaunch());
}

TEST_F(ContentViewStateTest, OnlyPagesCanBeSelected) {
  const auto state = makeState();
  state->setPage("projects");
  // Page names are matched by exact letter case, so "Voices" is ignored and the earlier choice of
  // "projects" stays.
  state->setPage("Voices");
  EXPECT_EQ(state->page(), "projects");
  state->setPage("studio");
  EXPECT_EQ(state->page(), "studio");
}

TEST_F(ContentViewStateTest, TheLaunchStepFollowsTheModelCheckAndThenAsksAboutDiagnostics) {
  store("didCompleteFirstLaunch", "true");
  const auto state = makeState();
  state->launch();
  // A second launch() while the model check is pending must not start another check, so the log
  // below still holds a single "refresh".
  state->launch();
  EXPECT_EQ(world_.calls, std::vector<std::string>{"refresh"});
  EXPECT_FALSE(state->launchCompleted());

  // Runs the callback the state handed over. Only now may completeLaunch be called and the
  // question appear; before this the launch step counts as unfinished.
  world_.finishRefresh();
  EXPECT_EQ(world_.calls, (std::vector<std::string>{"refresh", "completeLaunch"}));
  EXPECT_TRUE(state->launchCompleted());
  EXPECT_FALSE(state->showsFirstLaunch());
  EXPECT_TRUE(state->showsDiagnosticsConsent());
}

TEST_F(ContentViewStateTest, AMissingBaseModelBringsTheOverlayBackAndDefersTheQuestion) {
  store("didCompleteFirstLaunch", "true");
  // Without the folder the overlay returns even though the defaults say the first launch was
  // completed, and the question waits behind it.
  world_.hasBaseModelFolder = false;
  const auto state = makeState();
  state->launch();
  world_.finishRefresh();
  EXPECT_TRUE(state->showsFirstLaunch());
  EXPECT_FALSE(state->showsDiagnosticsConsent());

  // The launch step is already done here, so completing the overlay is the last condition and the
  // question appears at once.
  state->completeFirstLaunch();
  EXPECT_TRUE(state->didCompleteFirstLaunch());
  EXPECT_FALSE(state->showsFirstLaunch());
  EXPECT_TRUE(state->showsDiagnosticsConsent());
}

TEST_F(ContentViewStateTest, AnOverlayCompletedDuringTheModelCheckWaitsForTheLaunchStep) {
  const auto state = makeState();
  state->launch();
  // The reverse order: the overlay is done but the model check is not, so the question has to wait
  // for finishRefresh.
  state->completeFirstLaunch();
  EXPECT_FALSE(state->showsDiagnosticsConsent());

  world_.finishRefresh();
  EXPECT_TRUE(state->showsDiagnosticsConsent());
}

TEST_F(ContentViewStateTest, EitherAnswerIsRecordedSoTheQuestionNeverComesAgain) {
  for (const bool share : {true, false}) {
    // Each answer gets its own defaults and World; with shared ones the first answer would already
    // have settled the question for the second round.
    InMemoryDefaults defaults;
    World world;
    defaults.setString("didCompleteFirstLaunch", "true");
    ContentViewState state(defaults, world.operations(), {});
    state.launch();
    world.finishRefresh();
    ASSERT_TRUE(state.showsDiagnosticsConsent());

    state.answerDiagnostics(share);
    EXPECT_EQ(world.calls.back(), share ? "consent true" : "consent false");
    EXPECT_TRUE(state.didChooseAnonymousDiagnostics());
    EXPECT_FALSE(state.showsDiagnosticsConsent());

    // A second state over the same defaults plays the next launch. Its launch() replaces
    // world.finishRefresh, so the call below finishes the new state's check and not the old one's.
    ContentViewState next(defaults, world.operations(), {});
    next.launch();
    world.finishRefresh();
    EXPECT_FALSE(next.showsDiagnosticsConsent());
  }
}

TEST_F(ContentViewStateTest, AClosedSheetLeavesTheQuestionForTheNextLaunch) {
  store("didCompleteFirstLaunch", "true");
  const auto state = makeState();
  state->launch();
  world_.finishRefresh();
  // Closing the sheet is not an answer: nothing is written, and the key stays absent rather than
  // "false".
  state->setShowsDiagnosticsConsent(false);
  EXPECT_FALSE(state->didChooseAnonymousDiagnostics());
  EXPECT_EQ(defaults_.string("didChooseAnonymousDiagnostics"), std::nullopt);
}

TEST_F(ContentViewStateTest, ReplayBringsTheOverlayBackAndItsCompletionAsksTheOpenQuestion) {
  store("didCompleteFirstLaunch", "true");
  const auto state = makeState();
  state->launch();
  world_.finishRefresh();
  state->setShowsDiagnosticsConsent(false);

  // Replay writes "false" to the defaults instead of removing the key, and the overlay follows the
  // change at once.
  state->setDidCompleteFirstLaunch(false);
  EXPECT_TRUE(state->showsFirstLaunch());
  EXPECT_EQ(defaults_.string("didCompleteFirstLaunch"), "false");

  // The launch step ran earlier and the question is still unanswered, so it is asked without
  // another launch().
  state->completeFirstLaunch();
  EXPECT_TRUE(state->showsDiagnosticsConsent());
}

TEST_F(ContentViewStateTest, TheLaunchSoundIsStoredAndReadBack) {
  const auto state = makeState();
  state->setLaunchSound(false);
  EXPECT_EQ(defaults_.string("launchSound"), "false");
  EXPECT_FALSE(makeState()->launchSound());
}

TEST_F(ContentViewStateTest, TheVoiceCreatorOpensOnRequest) {
  const auto state = makeState();
  state->requestVoiceCreator();
  EXPECT_TRUE(state->showsVoiceCreator());
  state->setShowsVoiceCreator(false);
  EXPECT_FALSE(state->showsVoiceCreator());
}

} // namespace

#include "Talvoro/Delivery/ModelDeliveryController.h"
#include "tests/Talvoro/AppModel/AppModelTestSupport.h"

#include <QElapsedTimer>

namespace {

using ContentViewStateModelTest = AppModelTest;

// The application's operations: the delivery controller's refresh, the model's folder and its
// consent invokable.
TEST_F(ContentViewStateModelTest, TheApplicationsOperationsReachTheModel) {
  const auto model = makeModel();
  InMemoryDefaults deliveryDefaults;
  ModelDeliveryController delivery(nullptr, deliveryDefaults);
  InMemoryDefaults shellDefaults;
  shellDefaults.setString("didCompleteFirstLaunch", "true");
  ContentViewState state(shellDefaults, ContentViewState::Operations::of(*model, delivery), {});

  state.launch();
  QElapsedTimer timer;
  timer.start();
  // Pumps events in slices of up to 5 ms until the launch step is done. The limit of ten seconds
  // makes a check that does not end fail the assertion below instead of hanging the run.
  while (!state.launchCompleted() && timer.elapsed() < 10'000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  ASSERT_TRUE(state.launchCompleted());
  // A failed model check still completes the launch step, so the state does not stay waiting for
  // models it cannot get.
  EXPECT_EQ(delivery.basePhase().value, ModelDeliveryController::Phase::Case::failed);
  // No base model folder is known here.
  EXPECT_TRUE(state.showsFirstLaunch());

  state.answerDiagnostics(true);
  EXPECT_TRUE(model->shareAnonymousDiagnostics());
}

} // namespace
