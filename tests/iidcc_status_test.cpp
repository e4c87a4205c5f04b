/*
 * Pins the exact wording of the status lines, notices and lists the iidcc library produces, and
 * the reading back of such lines into state. Most tests walk a table of inputs and expected
 * results, printing the failing case. Quoting joins the two halves: names are written in quoted
 * form, and the log reader depends on finding where that form closes. The tests share nothing with
 * each other, but the speaking budget and the accept list carry state from step to step within
 * their own test, so the order there matters.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "auto_accept.h"
#include "ipv6_address.h"
#include "part_files.h"
#include "peer_talk.h"
#include "previous_run.h"
#include "status_text.h"

namespace {

using namespace iidcc;

TEST(StatusText, QuotesNamesSoThatTheLineReadsBack) {
  struct Case {
    std::string name, shown;
  } const cases[] = {
      {"photo 1.jpg", "\"photo 1.jpg\""},
      {"a\"b.txt", "\"a\\\"b.txt\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"bell\a\r\nforged", "\"bell???forged\""},
      {"", "\"\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quoted_name(c.name), c.shown) << c.name;
    // Control characters each become one "?", so the bell, CR and LF case shows three of them and
    // cannot be turned back. Only names without them have to survive the round trip.
    if (c.name.find_first_of("\a\r\n") == std::string::npos) {
      EXPECT_EQ(unquoted_name(c.shown), c.name) << c.shown;
    }
  }
  // In order: empty, a lone quote, no opening quote, a bare quote inside, and a last quote that is
  // escaped and so closes nothing.
  for (const char* bad : {"", "\"", "x\"", "\"a\"b\"", "\"a\\\""})
    EXPECT_FALSE(unquoted_name(bad)) << bad;
}

// The expected words start in lower case, where strerror on Linux starts with a capital.
TEST(StatusText, SaysSystemErrorsInWords) {
  EXPECT_EQ(plain_error(ECONNREFUSED), "connection refused");
  EXPECT_EQ(plain_error(ENOENT), "no such file or directory");
  EXPECT_EQ(plain_error(ENOSPC), "no space left on device");
}

// A Kbyte is 1000 bytes here, and the time left is what remains divided by the rate, rounded up.
// One byte of 3 in 10 ms is 100 bytes a second; the other 2 need 0.02 s, which shows as 1 s. With
// a rate of zero there is nothing to divide by, so the time is unknown.
TEST(StatusText, ShowsProgressByItsOwnClock) {
  struct Case {
    std::uint64_t count, size;
    std::int64_t milliseconds;
    std::string text;
  } const cases[] = {
      {1000000, 4000000, 1000,
       "1000000 of 4000000 bytes acknowledged (25 %), 1000.000000 Kbytes/sec, "
       "about 3 s left"},
      {0, 500, 2000, "0 of 500 bytes acknowledged (0 %), 0.000000 Kbytes/sec, time left unknown"},
      // a quarter of a second: no rate of thousands from a clock of whole seconds
      {3000, 3000, 250,
       "3000 of 3000 bytes acknowledged (100 %), 12.000000 Kbytes/sec, about 0 s left"},
      {1, 3, 10, "1 of 3 bytes acknowledged (33 %), 0.100000 Kbytes/sec, about 1 s left"},
      {UINT64_MAX / 2, UINT64_MAX, 1000, ""},
  };
  for (const Case& c : cases) {
    if (c.text.empty()) {  // figures at the top of the range print, without overflow
      // Multiplying this count by 100 would wrap in 64 bits. The true share is also a hair below
      // one half, so an exact integer division that drops the remainder would print 49 and fail
      // here.
      EXPECT_NE(progress_text(c.count, c.size, c.milliseconds).find("(50 %)"), std::string::npos);
      continue;
    }
    EXPECT_EQ(progress_text(c.count, c.size, c.milliseconds), c.text);
  }
  EXPECT_EQ(rate_text(12345, 1000), "12.345000 Kbytes/sec");
  // resumed at 2000000: the bytes kept from before moved in no time of this run
  EXPECT_EQ(progress_text(3000000, 4000000, 1000, 2000000),
            "3000000 of 4000000 bytes acknowledged (75 %), 1000.000000 Kbytes/sec, about 1 s left");
  // With the count equal to the resume point, this run has moved nothing: the percentage still
  // counts the old bytes, but the rate is zero.
  EXPECT_EQ(progress_text(2000000, 4000000, 1000, 2000000),
            "2000000 of 4000000 bytes acknowledged (50 %), 0.000000 Kbytes/sec, time left unknown");
  // nothing moved for 10 s: for how long, in whole seconds, and no time left
  struct Still {
    // The stall text takes over at exactly 10000 ms; 9999 still shows a time left. Part seconds
    // are dropped, so 125999 gives 125.
    std::int64_t still_ms;
    std::string end;
  } const stills[] = {
      {9999, "about 3 s left"},
      {10000, "stalled for 10 s"},
      {125999, "stalled for 125 s"},
  };
  for (const Still& c : stills) {
    EXPECT_EQ(progress_text(1000000, 4000000, 1000, 0, c.still_ms),
              "1000000 of 4000000 bytes acknowledged (25 %), 1000.000000 Kbytes/sec, " + c.end);
  }
  // A stall also replaces "time left unknown" when no byte has moved at all.
  EXPECT_EQ(progress_text(0, 500, 20000, 0, 20000),
            "0 of 500 bytes acknowledged (0 %), 0.000000 Kbytes/sec, stalled for 20 s");
}

TEST(Unfinished, KeepsAPartThatCanBeResumedAndSaysWhatBecameOfIt) {
  const std::string part = "/d/x.bin.part";
  struct Case {
    // Filled by position: the part's path, whether it exists, whether the folder exists, the
    // folder, bytes held on disk, bytes offered, whether it is to be resumed, and the bytes
    // reported as received. Many rows leave out the last one or two, so a new member in the middle
    // would silently shift the meaning of the rows.
    UnfinishedPart u;
    bool kept;
    std::string outcome;
  } const cases[] = {
      {{part, true, true, "/d", 12000, 20000},
       true,
       "; part kept: /d/x.bin.part, 12000 of 20000 bytes"},
      {{part, true, true, "/d", 0, 20000},
       false,
       "; part /d/x.bin.part removed: nothing had arrived"},
      {{part, true, true, "/d", 30000, 20000},
       false,
       "; part /d/x.bin.part removed: it holds more than the 20000 bytes offered"},
      {{part, false, true, "/d", 12000, 20000},
       false,
       "; nothing kept: the part file /d/x.bin.part is gone"},
      {{part, false, false, "/d", 12000, 20000},
       false,
       "; nothing kept: the downloads folder /d is missing"},
      {{part, true, true, "/d", 12000, 20000, true},
       true,
       "; part kept: /d/x.bin.part, 12000 of 20000 bytes, to resume"},
      {{part, true, true, "/d", 0, 20000, true},
       false,
       "; part /d/x.bin.part removed: nothing had arrived"},
      {{"", false, true, "/d", 0, 20000}, false, "; nothing was stored"},
      // a full disk: what xferin reported is more than the part holds, which is what counts
      {{part, true, true, "/d", 8384512, 20971520, true, 8385024},
       true,
       "; part kept: /d/x.bin.part, 8384512 of 20971520 bytes, to resume"},
      {{part, true, true, "/d", 0, 1000000, false, 4096},
       false,
       "; part /d/x.bin.part removed: nothing of it was stored"},
      {{part, true, true, "/d", 12000, 20000, true, 20001},
       false,
       "; part /d/x.bin.part removed: the peer sent more than the 20000 bytes offered"},
  };
  for (const Case& c : cases) {
    // The decision and the sentence come from separate calls on the same data and must agree, or
    // the log would call a part kept that is not. A part is kept only if it exists and holds more
    // than 0 and at most the offered bytes. A reported count above the offer also rules it out, as
    // with 20001 of 20000, though the disk holds just 12000.
    EXPECT_EQ(keep_part(c.u), c.kept) << c.outcome;
    EXPECT_EQ(part_outcome(c.u), c.outcome);
  }
}

TEST(PreviousRun, CarriesOnFromTheLastIdAndFindsWhatWasLeftOpen) {
  const std::string lines =
      "100 started for alice on irc; commands to /i/~dcc/in, downloads in /d\n"
      "101 #7 bob \"done.txt\" offer: 10 bytes from 1.2.3.4 port 5\n"
      "101 #7 bob \"done.txt\" completed: 10 bytes, 1.0 Kbytes/sec, /d/done.txt\n"
      "102 #8 bob \"wait \\\"ing\\\".txt\" offer: 99 bytes from 1.2.3.4 port 5\n"
      "102 #8 bob \"wait \\\"ing\\\".txt\" waiting: write \"accept 8\" ...\n"
      // our offer as an older iidcc wrote it ("from"), and #15 as this one does ("at")
      "103 #9 carol \"mine.bin\" offered: 500 bytes from 1.2.3.4 port 6, withdrawn if not taken "
      "within 300 s\n"
      "104 #10 dave \"big.iso\" offer: 4000 bytes from 1.2.3.4 port 7\n"
      "104 #10 dave \"big.iso\" accepted: storing as /d/big iso.part\n"
      "105 #10 dave \"big.iso\" progress: 20 %\n"
      "106 #11 erin \"out.bin\" connected: sending\n"
      "107 #12 bob \"refused.bin\" refused: a passive offer\n"
      // a refused ACCEPT or RESUME leaves its transfer open; a resumed one names its part
      "107 #14 fay \"r.bin\" offer: 900 bytes from 1.2.3.4 port 8\n"
      "107 #14 fay \"r.bin\" resuming: asked for the rest from byte 300, onto /d/r.bin.part\n"
      "107 #14 fay \"r.bin\" refused: not the offered name; /d/r.bin.part is kept\n"
      "107 #14 fay \"r.bin\" resumed: going on from byte 300 of /d/r.bin.part\n"
      "107 #15 gus \"s.bin\" offered: 700 bytes at 1.2.3.4 port 6, withdrawn if not taken within "
      "300 s\n"
      "107 #15 gus \"s.bin\" refused: a second RESUME; the offer goes on as it was\n"
      "107 #15 gus \"s.bin\" resuming: sending from byte 200, as the peer asked\n"
      "108 #3 bob \"old\" declined\n"
      // what list writes leaves every transfer as it was
      "108 #8 bob \"wait \\\"ing\\\".txt\" offer waiting for accept, 99 bytes\n"
      "108 #9 carol \"mine.bin\" sending: offered, not yet taken, 500 bytes\n"
      "108 #10 dave \"big.iso\" receiving: 800 of 4000 bytes acknowledged (20 %), 1.000000 "
      "Kbytes/sec, about 3 s left\n"
      "garbage line\n"
      "109 #x bob \"y\" waiting\n"
      "110 #13 bob \"unclosed offer: 1 bytes\n";
  const PreviousRun run = read_previous_run(lines);
  // The highest id in the log, not the latest: the last well-formed lines belong to #8, #9 and
  // #10.
  EXPECT_EQ(run.last_id, 15u);
  using Stage = LeftOpen::Stage;
  // Must stop the test on a mismatch, since the loop below indexes the expected table by the size
  // of the result. Left out are #7 (completed), #12 (refused with no offer before it), #3
  // (declined), and the lines with a bad id or an unclosed name.
  ASSERT_EQ(run.left_open.size(), 6u);
  const struct {
    unsigned id;
    // #15 is still only offered after its "resuming" line, as nothing shows the peer connecting,
    // while "resumed" sets #14 running.
    Stage stage;
    bool incoming;
    // The name stays in its quoted, escaped form. The part comes from the "storing as" or
    // "resumed" line, and its path may hold spaces.
    std::string nick, name, part;
    // Zero when no line gave a size: #11 appears only as connected.
    std::uint64_t size;
  } expected[] = {
      {8, Stage::kWaiting, true, "bob", "\"wait \\\"ing\\\".txt\"", "", 99},
      {9, Stage::kOffered, false, "carol", "\"mine.bin\"", "", 500},
      {10, Stage::kRunning, true, "dave", "\"big.iso\"", "/d/big iso.part", 4000},
      {11, Stage::kRunning, false, "erin", "\"out.bin\"", "", 0},
      {14, Stage::kRunning, true, "fay", "\"r.bin\"", "/d/r.bin.part", 900},
      {15, Stage::kOffered, false, "gus", "\"s.bin\"", "", 700},
  };
  for (std::size_t i = 0; i < run.left_open.size(); ++i) {
    const LeftOpen& left = run.left_open[i];
    EXPECT_EQ(left.id, expected[i].id);
    EXPECT_EQ(left.stage, expected[i].stage) << left.id;
    EXPECT_EQ(left.incoming, expected[i].incoming) << left.id;
    EXPECT_EQ(left.nick, expected[i].nick);
    EXPECT_EQ(left.name, expected[i].name);
    EXPECT_EQ(left.part, expected[i].part);
    EXPECT_EQ(left.size, expected[i].size) << left.id;
  }
  EXPECT_EQ(left_open_event(run.left_open[0]),
            "dropped: the offer was waiting when iidcc last stopped; bob must offer it again");
  // An empty log is a normal start, not an error.
  EXPECT_EQ(read_previous_run("").last_id, 0u);
  // an offer listed again after a restart is still waiting, from the time it came
  const PreviousRun again = read_previous_run(
      "5 #3 bob \"a\" offer: 7 bytes from 1.2.3.4 port 9\n"
      "6 #3 bob \"a\" waiting again: iidcc was restarted; write ...\n");
  ASSERT_EQ(again.left_open.size(), 1u);
  EXPECT_EQ(again.left_open[0].stage, Stage::kWaiting);
  // The time of the offer line, not the 6 of the later "waiting again" line.
  EXPECT_EQ(again.left_open[0].offered_at, 5);
  // The first number of the dotted address sits in the highest byte.
  EXPECT_EQ(again.left_open[0].address, 0x01020304u);
  EXPECT_EQ(again.left_open[0].port, 9);
  EXPECT_EQ(again.left_open[0].size, 7u);
  EXPECT_FALSE(again.left_open[0].address6);
  // and one from an IPv6 address, which the next start checks and connects to as such
  const PreviousRun ipv6 = read_previous_run("5 #3 bob \"a\" offer: 7 bytes from 2a0e::5 port 9\n");
  ASSERT_EQ(ipv6.left_open.size(), 1u);
  // Checked with ASSERT because the next line dereferences it.
  ASSERT_TRUE(ipv6.left_open[0].address6);
  EXPECT_EQ(ipv6_text(*ipv6.left_open[0].address6), "2a0e::5");
  EXPECT_EQ(ipv6.left_open[0].port, 9);
}

TEST(PeerTalk, TellsPeersInPlainNotices) {
  EXPECT_EQ(*plain_notice("bob", "declined \"x.bin\"").value, "/NOTICE bob :declined \"x.bin\"\n");
  // The byte 001 delimits CTCP messages, so text holding it is refused rather than sent as a
  // notice.
  EXPECT_FALSE(plain_notice("bob", "a\001CTCP\001"));
  // A newline in the nick would end the line early and make "/QUIT" a command of its own.
  EXPECT_FALSE(plain_notice("bob\n/QUIT", "x"));
  // cut to ii's limit, and not inside the two bytes of an "é"
  std::string long_text(600, 'e');
  // The prefix "/NOTICE bob :" takes 13 bytes, so 497 letters and the newline make 511. One byte
  // more would take in just the first half of the "é", so the whole character has to go.
  long_text.replace(497, 2, "\xc3\xa9");
  const std::string cut = *plain_notice("bob", long_text).value;
  EXPECT_EQ(cut.size(), 511u);
  EXPECT_EQ(cut.substr(cut.size() - 3), "ee\n");
}

TEST(PeerTalk, ReadsNoSuchNickFromTheServerOut) {
  struct Case {
    std::string text;
    // The nick must be the first word, with "No such nick" right after it. A word in between, as
    // in "bob said", or a channel name yields nothing.
    std::optional<std::string> nick;
  } const cases[] = {
      {"nosuchnick No such nick or channel name", "nosuchnick"},  // ngircd
      {"Ghost No such nick/channel", "Ghost"},
      {"-!- bob has quit", std::nullopt},
      {"bob said No such nick", std::nullopt},
      {"#chan No such nick/channel", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(no_such_nick(c.text), c.nick) << c.text;
}

TEST(PeerTalk, SpeaksInBurstsThenOnceASecond) {
  SpeakingBudget budget;
  int spoken = 0;
  // All 20 calls carry the same time, so nothing is regained between them, and the clock's jump to
  // 1000 must not add to the burst. If kBurst is ever raised above 20, this loop has to grow with
  // it.
  for (int i = 0; i < 20; ++i) spoken += budget.take(1000);
  EXPECT_EQ(spoken, SpeakingBudget::kBurst);
  EXPECT_TRUE(budget.take(1001));
  EXPECT_FALSE(budget.take(1001));
}

TEST(AutoAccept, ChangesWhileRunningAndShowsTheList) {
  bool all = false;
  std::vector<std::string> nicks{"bob"};
  // Each step works on what the one before left. Nicks compare without regard to case: "carol"
  // adds no second entry and the first spelling stays, and "-BOB" removes "bob". After "none",
  // neither "all" nor Carol remains.
  struct Step {
    std::string argument, list;
  } const steps[] = {
      {"Carol", "autoaccept: bob, Carol"}, {"carol", "autoaccept: bob, Carol"},
      {"-BOB", "autoaccept: Carol"},       {"all", "autoaccept: all"},
      {"none", "autoaccept: nobody"},
  };
  for (const Step& step : steps) {
    ASSERT_TRUE(parse_accept_change(step.argument)) << step.argument;
    change_accept_list(step.argument, &all, &nicks);
    EXPECT_EQ(accept_list_text(all, nicks), step.list) << step.argument;
  }
  // Refused are an empty argument, two nicks at once, a minus with no nick, a leading digit and a
  // slash.
  for (const char* bad : {"", "bob carol", "-", "9lives", "a/b"})
    EXPECT_FALSE(parse_accept_change(bad)) << bad;
}

}  // namespace
