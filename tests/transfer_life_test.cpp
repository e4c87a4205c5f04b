// The life of a transfer: every stage with every event, the invariants that hold across the
// table, and the paths that the daemon's scenarios walk.
#include "transfer_life.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace iidcc;
using enum Stage;
using enum Event;

std::vector<Stage> all_stages() {
  std::vector<Stage> stages;
  for (std::size_t i = 0; i < kStageCount; ++i) stages.push_back(static_cast<Stage>(i));
  return stages;
}

std::vector<Event> all_events() {
  std::vector<Event> events;
  for (std::size_t i = 0; i < kEventCount; ++i) events.push_back(static_cast<Event>(i));
  return events;
}

std::string label(Life life, Event event) {
  return std::string(stage_name(life.stage)) + "/" + std::string(stage_name(life.listed)) + " + " +
         std::string(event_name(event));
}

// every stage as the table meets it: itself, and ending as each stage with a helper
std::vector<Life> all_lives() {
  std::vector<Life> lives;
  for (Stage stage : all_stages()) {
    if (stage != kEnding) lives.push_back(Life::at(stage));
    if (has_child(stage) && stage != kEnding) lives.push_back({kEnding, stage});
  }
  return lives;
}

TEST(TransferLife, EveryStageMeetsEveryEventWithoutSurprise) {
  for (Life life : all_lives()) {
    for (Event event : all_events()) {
      const Step step = next_step(life, event);
      SCOPED_TRACE(label(life, event));
      EXPECT_FALSE(stage_name(step.next.stage).empty());
      if (!step.taken) {
        EXPECT_EQ(step.next, life);  // nothing changes
        EXPECT_EQ(step.actions, kNoAction);
        continue;
      }
      // only ending keeps another stage to list, and that one never is ending or over
      if (step.next.stage != kEnding) {
        EXPECT_EQ(step.next.listed, step.next.stage);
      }
      if (step.next.stage == kEnding) {
        EXPECT_TRUE(has_child(step.next.listed));
      }
      // a transfer that is forgotten is over, and one that is over is forgotten
      EXPECT_EQ((step.actions & kForget) != 0, step.next.stage == kGone);
      // the end's words are told once: now, kept for later, or with the helper's result
      const int tellings = ((step.actions & kReport) != 0) + ((step.actions & kHoldEnd) != 0) +
                           ((step.actions & kConclude) != 0);
      EXPECT_LE(tellings, 1);
      if ((step.actions & kHoldEnd) != 0) {
        EXPECT_EQ(step.next.stage, kEnding);
      }
    }
  }
}

TEST(TransferLife, EndsFromEveryStage) {
  for (Life life : all_lives()) {
    SCOPED_TRACE(stage_name(life.stage));
    if (life.stage == kGone) {
      for (Event event : all_events()) EXPECT_FALSE(next_step(life, event).taken);
      continue;
    }
    const Step stop = next_step(life, kStop);
    EXPECT_EQ(stop.next.stage, kGone);
    const Step end = next_step(life, kEnd);
    ASSERT_TRUE(end.taken);
    if (life.stage == kEnding) {
      EXPECT_EQ(end.next, life);  // the first reason stands
      EXPECT_EQ(end.actions, kNoAction);
    } else if (has_child(life.stage)) {
      EXPECT_EQ(end.next, (Life{kEnding, life.stage}));
      EXPECT_EQ(end.actions & (kEndChild | kReleaseMapping | kHoldEnd),
                kEndChild | kReleaseMapping | kHoldEnd);
    } else {
      EXPECT_EQ(end.next.stage, kGone);
      EXPECT_NE(end.actions & kReport, 0);
    }
    // a helper that exits concludes the run, but where another takes its place, or none
    if (has_child(life.stage) && life.stage != kRestarting && life.stage != kTurningPassive) {
      const Step gone = next_step(life, kChildGone);
      EXPECT_EQ(gone.next.stage, kGone);
      EXPECT_NE(gone.actions & kConclude, 0);
      EXPECT_NE(gone.actions & kReleaseMapping, 0);
    }
  }
}

// an offer is untaken from its first stage until a peer connects or xferin starts, and nothing
// brings a transfer back to one once its data moves
TEST(TransferLife, AnOfferIsUntakenUntilItsDataIsOnItsWay) {
  EXPECT_TRUE(is_untaken_offer(first_stage(true)));
  EXPECT_TRUE(is_untaken_offer(first_stage(false)));
  EXPECT_TRUE(is_untaken_offer(first_stage(true, true)));
  for (Life life : all_lives()) {
    for (Event event : all_events()) {
      const Step step = next_step(life, event);
      if (!step.taken || step.next.stage == kEnding || step.next.stage == kGone) continue;
      SCOPED_TRACE(label(life, event));
      const bool comes_in =
          event == kConnected || event == kReceiverStarted || event == kReplyTaken;
      // the old xferout of a RESUME, or of an offer turning passive, may take a peer before it
      // ends: that one goes with it
      if (comes_in && life.stage != kRestarting && life.stage != kTurningPassive) {
        EXPECT_FALSE(is_untaken_offer(step.next.stage));
      } else if (is_untaken_offer(life.stage)) {
        EXPECT_TRUE(is_untaken_offer(step.next.stage));
      } else {
        EXPECT_FALSE(is_untaken_offer(step.next.stage));
      }
    }
  }
}

struct Walk {
  std::string name;
  Stage from;
  std::vector<Event> events;
  std::vector<Stage> stages;  // after each event
  Actions last_actions;       // of the last step
};

TEST(TransferLife, WalksThePathsOfADay) {
  const Walk walks[] = {
      {"an offer accepted and received",
       kOfferWaiting,
       {kReceiverStarted, kConnected, kChildGone},
       {kReceiverStarting, kReceiving, kGone},
       kReleaseMapping | kConclude | kForget},
      {"an offer resumed from a kept part",
       kOfferWaiting,
       {kResumeRequested, kReceiverStarted, kConnected},
       {kResumeAsked, kReceiverStarting, kReceiving},
       kNoAction},
      {"a refused ACCEPT leaves the offer waiting",
       kOfferWaiting,
       {kResumeRequested, kAcceptRefused},
       {kResumeAsked, kOfferWaiting},
       kNoAction},
      {"an offer declined", kOfferWaiting, {kEnd}, {kGone}, kReport | kForget},
      {"a large file's receive waits for the sender's VERSION",
       kOfferWaiting,
       {kWaitForVersion, kReceiverStarted, kConnected, kChildGone},
       {kVersionAwaited, kReceiverStarting, kReceiving, kGone},
       kReleaseMapping | kConclude | kForget},
      {"a resumed one waits too, after the ACCEPT",
       kOfferWaiting,
       {kResumeRequested, kWaitForVersion, kReceiverStarted},
       {kResumeAsked, kVersionAwaited, kReceiverStarting},
       kNoAction},
      {"a receive cancelled while it waits for the VERSION",
       kOfferWaiting,
       {kWaitForVersion, kEnd},
       {kVersionAwaited, kGone},
       kReport | kForget},
      {"our offer through a mapping",
       kSenderStarting,
       {kListening, kMappingAsked, kMappingAnswered, kOfferSent, kConnected},
       {kSenderStarting, kMapping, kMapping, kOffered, kSending},
       kReleaseMapping | kClearDeadline},
      {"our offer resumed by the peer",
       kSenderStarting,
       {kListening, kOfferSent, kResumeTaken, kChildGone, kListening, kOfferSent, kConnected},
       {kSenderStarting, kOffered, kRestarting, kResumeStarting, kResumeStarting, kResumeOffered,
        kSending},
       kReleaseMapping | kClearDeadline},
      {"a cancel while the router is asked",
       kSenderStarting,
       {kListening, kMappingAsked, kEnd, kMappingAnswered, kChildGone},
       {kSenderStarting, kMapping, kEnding, kEnding, kGone},
       kReleaseMapping | kConclude | kForget},
      {"a passive offer accepted",
       kOfferWaiting,
       {kReceiverStarted, kListening, kOfferSent, kConnected, kChildGone},
       {kReceiverStarting, kReceiverStarting, kAnswered, kReceiving, kGone},
       kReleaseMapping | kConclude | kForget},
      {"a passive offer answered through a mapping",
       kReceiverStarting,
       {kListening, kMappingAsked, kMappingAnswered, kOfferSent, kConnected},
       {kReceiverStarting, kAnswerMapping, kAnswerMapping, kAnswered, kReceiving},
       kReleaseMapping | kClearDeadline},
      {"our passive offer resumed and answered",
       first_stage(true, true),
       {kOfferSent, kResumeTaken, kOfferSent, kReplyTaken, kConnected, kChildGone},
       {kPassiveOffered, kPassiveOffered, kPassiveOffered, kConnecting, kSending, kGone},
       kReleaseMapping | kConclude | kForget},
      {"our offer turned passive when the router maps nothing",
       kSenderStarting,
       {kListening, kMappingAsked, kMappingAnswered, kGoPassive, kChildGone, kOfferSent},
       {kSenderStarting, kMapping, kMapping, kTurningPassive, kPassiveOffered, kPassiveOffered},
       kSetDeadline},
      {"an answered passive offer whose xferout cannot start",
       kPassiveOffered,
       {kReplyTaken, kStartFailed},
       {kConnecting, kGone},
       kReport | kForget},
      {"a resumed xferout that cannot start",
       kOffered,
       {kResumeTaken, kChildGone, kStartFailed},
       {kRestarting, kResumeStarting, kGone},
       kReleaseMapping | kReport | kForget},
  };
  for (const Walk& walk : walks) {
    SCOPED_TRACE(walk.name);
    ASSERT_EQ(walk.events.size(), walk.stages.size());
    Life life = Life::at(walk.from);
    Step step{life};
    for (std::size_t i = 0; i < walk.events.size(); ++i) {
      step = next_step(life, walk.events[i]);
      ASSERT_TRUE(step.taken) << label(life, walk.events[i]);
      EXPECT_EQ(step.next.stage, walk.stages[i]) << label(life, walk.events[i]);
      life = step.next;
    }
    EXPECT_EQ(step.actions, walk.last_actions);
  }
}

TEST(TransferLife, EndingListsWhereTheHelperGot) {
  // a helper told to stop may still connect before it goes: list shows it running
  EXPECT_EQ(next_step({kEnding, kOffered}, kConnected).next, (Life{kEnding, kSending}));
  EXPECT_EQ(next_step({kEnding, kReceiverStarting}, kConnected).next, (Life{kEnding, kReceiving}));
  EXPECT_EQ(next_step({kEnding, kMapping}, kMappingAnswered).actions, kReleaseMapping);
  EXPECT_EQ(next_step({kEnding, kMapping}, kListening).next, (Life{kEnding, kMapping}));
  EXPECT_EQ(next_step({kEnding, kAnswered}, kConnected).next, (Life{kEnding, kReceiving}));
  EXPECT_EQ(next_step({kEnding, kConnecting}, kConnected).next, (Life{kEnding, kSending}));
  EXPECT_EQ(next_step({kEnding, kAnswerMapping}, kMappingAnswered).actions, kReleaseMapping);
}

}  // namespace
