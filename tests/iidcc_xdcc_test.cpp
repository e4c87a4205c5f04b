// What lets a bot's offers in and how a large file is counted: the user's XDCC request forms,
// the book of requests that stand, the width of xferin's counts, and the room on the disk.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ack_width.h"
#include "disk_space.h"
#include "xdcc_requests.h"

namespace {

using namespace iidcc;

// Each row is one line as the user typed it, with one of three results: a request, a cancel, or
// nothing. The last splits again, into lines passed over silently and requests refused with a
// reason, so a row without a kind still has to say through its error text which of the two it is.
TEST(XdccLine, ReadsTheRequestFormsAndCancels) {
  using Kind = XdccLine::Kind;
  struct Case {
    std::string text;
    std::optional<Kind> kind;  // nullopt: no request and no cancel
    // The parsed form rather than the typed one: a leading # is added, inner # signs and leading
    // zeros go, so "5" gives "#5", "#007" gives "#7" and "#4-#4" gives "#4-4". A cancel leaves it
    // empty even when a pack was typed, as in "xdcc remove #5".
    std::string packs;
    // The number of packs asked for, with both ends of a range counted: 1-3 gives 3, 4-4 gives 1
    // and 1-50 gives 50, the largest batch that is accepted. A cancel has 0.
    unsigned offers;
    // The size of a batch is judged after its numbers: 1000000 is refused as no pack number, while
    // 999999 passes as the end of a range and fails for making the batch larger than 50.
    std::string error;  // a part of it, for a request that cannot stand
  } const cases[] = {
      {"xdcc send #5", Kind::kRequest, "#5", 1, ""},
      {"XDCC SEND 5", Kind::kRequest, "#5", 1, ""},
      {"  xdcc   get   #12  ", Kind::kRequest, "#12", 1, ""},
      {"Xdcc Get #007", Kind::kRequest, "#7", 1, ""},
      {"\001XDCC SEND #5\001", Kind::kRequest, "#5", 1, ""},
      {"xdcc batch 1-3", Kind::kRequest, "#1-3", 3, ""},
      {"xdcc batch #4-#4", Kind::kRequest, "#4-4", 1, ""},
      {"xdcc batch 1-50", Kind::kRequest, "#1-50", 50, ""},
      {"xdcc remove", Kind::kCancel, "", 0, ""},
      {"XDCC CANCEL", Kind::kCancel, "", 0, ""},
      {"xdcc remove #5", Kind::kCancel, "", 0, ""},
      {"\001xdcc cancel\001", Kind::kCancel, "", 0, ""},
      // lines that ask nothing of iidcc: the bot answers them, or nobody does
      {"xdcc list", std::nullopt, "", 0, ""},
      {"xdcc info #5", std::nullopt, "", 0, ""},
      {"xdcc", std::nullopt, "", 0, ""},
      {"xdcc send", std::nullopt, "", 0, ""},
      {"xdcc send #5 #6", std::nullopt, "", 0, ""},
      {"please xdcc send #5", std::nullopt, "", 0, ""},
      {"xdccsend #5", std::nullopt, "", 0, ""},
      {"/msg bot xdcc send #5", std::nullopt, "", 0, ""},
      // requests that cannot stand
      {"xdcc send #0", std::nullopt, "", 0, "no pack number"},
      {"xdcc send #x", std::nullopt, "", 0, "no pack number"},
      {"xdcc send #-1", std::nullopt, "", 0, "no pack number"},
      {"xdcc send #1000000", std::nullopt, "", 0, "no pack number"},
      {"xdcc send #99999999999999999999999", std::nullopt, "", 0, "no pack number"},
      {"xdcc batch 3-1", std::nullopt, "", 0, "no range of packs"},
      {"xdcc batch 1-", std::nullopt, "", 0, "no range of packs"},
      {"xdcc batch 1-51", std::nullopt, "", 0, "a batch of 51 packs, more than 50"},
      {"xdcc batch 1-999999", std::nullopt, "", 0, "more than 50"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Parsed<XdccLine> line = parse_xdcc_line(c.text);
    // Fatal, because the checks further down dereference both optionals. A mismatch ends the whole
    // test, so the rows after it are not run.
    ASSERT_EQ(line.value.has_value(), c.kind.has_value()) << line.error;
    if (!c.kind) {
      // An empty expectation needs its own branch, since searching for "" succeeds in every string
      // and would let an unexpected error through.
      if (c.error.empty()) {
        EXPECT_EQ(line.error, "");
      } else {
        EXPECT_NE(line.error.find(c.error), std::string::npos) << line.error;
      }
      continue;
    }
    EXPECT_EQ(line.value->kind, *c.kind);
    EXPECT_EQ(line.value->packs, c.packs);
    EXPECT_EQ(line.value->offers, c.offers);
  }
}

// One step of a day with the book: a request, an offer, a cancel or the clock, and what the
// book says after it.
struct BookStep {
  enum { kAdd, kOffer, kForget, kExpire } what;
  std::string folder;
  std::int64_t at;  // monotonic seconds
  std::string packs = {};
  unsigned offers = 1;
  // kAdd: how it was taken; kOffer: whether it answers a request; kForget, kExpire: how many went
  int outcome = 0;
};

// Every case plays its steps in order against a book of its own, with the time passed in by hand,
// so expiry is tested without waiting. The steps share one struct, and what outcome means depends
// on the kind of step.
TEST(RequestBook, LetsInAsManyOffersAsAskedWhileTheRequestStands) {
  using Added = RequestBook::Added;
  // Brings the enum to the int type of BookStep::outcome, so that results of add can stand in the
  // same column as yes-or-no answers and counts.
  const auto added = [](Added a) { return static_cast<int>(a); };
  struct Case {
    std::string title;
    std::vector<BookStep> steps;
  } const cases[] = {
      {"one offer for one pack",
       {{BookStep::kAdd, "xbot", 0, "#5", 1, added(Added::kStands)},
        {BookStep::kOffer, "xbot", 10, {}, 0, 1},
        {BookStep::kOffer, "xbot", 11, {}, 0, 0}}},
      {"a batch counts its offers down",
       {{BookStep::kAdd, "xbot", 0, "#1-3", 3, added(Added::kStands)},
        {BookStep::kOffer, "xbot", 1, {}, 0, 1},
        {BookStep::kOffer, "xbot", 2, {}, 0, 1},
        {BookStep::kOffer, "xbot", 3, {}, 0, 1},
        {BookStep::kOffer, "xbot", 4, {}, 0, 0}}},
      {"a second bot is a request of its own",
       {{BookStep::kAdd, "xbot", 0, "#5", 1, added(Added::kStands)},
        {BookStep::kOffer, "ybot", 1, {}, 0, 0},
        {BookStep::kAdd, "ybot", 2, "#5", 1, added(Added::kStands)},
        {BookStep::kOffer, "ybot", 3, {}, 0, 1},
        {BookStep::kOffer, "xbot", 4, {}, 0, 1}}},
      {"an offer with no request", {{BookStep::kOffer, "xbot", 0, {}, 0, 0}}},
      {"the same packs asked again renew the request",
       {{BookStep::kAdd, "xbot", 0, "#5", 1, added(Added::kStands)},
        {BookStep::kAdd, "xbot", 50, "#5", 1, added(Added::kRenewed)},
        {BookStep::kOffer, "xbot", 120, {}, 0, 1},
        {BookStep::kOffer, "xbot", 121, {}, 0, 0}}},
      {"a request expires",
       {{BookStep::kAdd, "xbot", 0, "#5", 1, added(Added::kStands)},
        {BookStep::kOffer, "xbot", 100, {}, 0, 0},
        {BookStep::kExpire, "", 100, {}, 0, 1},
        {BookStep::kExpire, "", 101, {}, 0, 0}}},
      {"a cancel drops every request to that bot only",
       {{BookStep::kAdd, "xbot", 0, "#5", 1, added(Added::kStands)},
        {BookStep::kAdd, "xbot", 0, "#6", 1, added(Added::kStands)},
        {BookStep::kAdd, "ybot", 0, "#1", 1, added(Added::kStands)},
        {BookStep::kForget, "xbot", 1, {}, 0, 2},
        {BookStep::kOffer, "xbot", 2, {}, 0, 0},
        {BookStep::kOffer, "ybot", 2, {}, 0, 1}}},
      {"two requests to one bot are answered oldest first",
       {{BookStep::kAdd, "xbot", 0, "#5", 1, added(Added::kStands)},
        {BookStep::kAdd, "xbot", 1, "#6", 1, added(Added::kStands)},
        {BookStep::kOffer, "xbot", 2, {}, 0, 1},
        {BookStep::kOffer, "xbot", 3, {}, 0, 1},
        {BookStep::kOffer, "xbot", 4, {}, 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    RequestBook book;
    for (const BookStep& step : c.steps) {
      SCOPED_TRACE(step.at);
      switch (step.what) {
        // The last field of a request is the second at which it ends, and that second is already
        // too late: a request added at 0 is refused an offer at 100. Renewing moves the end, so
        // one added at 0 and again at 50 lasts until 150 and still takes the offer at 120.
        case BookStep::kAdd:
          // every request stands for 100 s
          EXPECT_EQ(added(book.add({step.folder, step.packs, step.offers, step.at + 100})),
                    step.outcome);
          break;
        case BookStep::kOffer:
          // Asked before answer, which uses up one of the offers. The pair also shows that
          // stands_for takes nothing: if it did, a request for one pack would have none left for
          // the answer on the next line.
          EXPECT_EQ(book.stands_for(step.folder, step.at), step.outcome == 1);
          EXPECT_EQ(book.answer(step.folder, step.at).has_value(), step.outcome == 1);
          break;
        case BookStep::kForget:
          EXPECT_EQ(book.forget(step.folder).size(), static_cast<std::size_t>(step.outcome));
          break;
        // The expiry case refuses an offer at 100 and then still expects one request from expire
        // at 100, so a refused answer must leave the outdated request in the book for expire to
        // hand back. At 101 there is nothing left to return.
        case BookStep::kExpire:
          EXPECT_EQ(book.expire(step.at).size(), static_cast<std::size_t>(step.outcome));
          break;
      }
    }
  }
}

TEST(RequestBook, AnswerTellsWhatIsLeftAndTheBookIsBounded) {
  RequestBook book;
  ASSERT_EQ(book.add({"xbot", "#1-3", 3, 100}), RequestBook::Added::kStands);
  // The returned request carries the count after this offer was taken, so three packs give 2, 1
  // and 0. The last answer still returns the request although nothing remains of it.
  EXPECT_EQ(book.answer("xbot", 0)->offers, 2u);
  EXPECT_EQ(book.answer("xbot", 0)->offers, 1u);
  EXPECT_EQ(book.answer("xbot", 0)->offers, 0u);
  // The request left the book with its last offer, without any call to expire. The loop below
  // relies on this: a leftover entry would make the book full one request too early.
  EXPECT_TRUE(book.standing().empty());
  // Each request goes to a different bot, so that every one takes a place of its own instead of
  // renewing an earlier one.
  for (std::size_t i = 0; i < kMaxRequests; ++i)
    ASSERT_EQ(book.add({"bot" + std::to_string(i), "#1", 1, 100}), RequestBook::Added::kStands);
  EXPECT_EQ(book.add({"onemore", "#1", 1, 100}), RequestBook::Added::kFull);
  // a renewal needs no room
  EXPECT_EQ(book.add({"bot0", "#1", 1, 200}), RequestBook::Added::kRenewed);
  // Neither the refused request nor the renewed one changed the number of entries.
  EXPECT_EQ(book.standing().size(), kMaxRequests);
}

// The rows fix the order of the decision. Size comes first: below the limit the count has 4 bytes
// whatever else is set. For a large file the user's word or the option gives 8 bytes, and without
// either the sender's version decides, with 4 bytes when it is missing or names another client.
TEST(AckWidth, FollowsTheSenderForALargeFileOnly) {
  // The two sizes on either side of the limit, which itself already counts as large.
  const std::uint64_t large = kWideCountsFrom, small = kWideCountsFrom - 1;
  struct Case {
    std::uint64_t size;
    bool user_said, on_option;
    std::optional<std::string> version;
    unsigned bytes;
    WidthBy by;
    bool needs_version;  // before any answer
  } const cases[] = {
      {small, false, false, "mIRC v7.77 Khaled Mardam-Bey", 4, WidthBy::kSmallFile, false},
      {small, true, true, std::nullopt, 4, WidthBy::kSmallFile, false},
      {large, false, false, "mIRC v7.77 Khaled Mardam-Bey", 8, WidthBy::kMircVersion, true},
      {large, false, false, "WeeChat 4.0.4", 4, WidthBy::kOtherVersion, true},
      {large, false, false, std::nullopt, 4, WidthBy::kNoVersion, true},
      {large, true, false, "irssi v1.4.3", 8, WidthBy::kUser, false},
      {large, false, true, std::nullopt, 8, WidthBy::kOption, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version.value_or("no answer") + " " + std::to_string(c.size));
    const AckWidth width = ack_width(c.size, c.user_said, c.on_option, c.version);
    EXPECT_EQ(width.bytes, c.bytes);
    EXPECT_EQ(width.by, c.by);
    // The version matters just where nothing else has settled the width, so a small file, the
    // user's word or the option each make it false.
    EXPECT_EQ(needs_version(c.size, c.user_said, c.on_option), c.needs_version);
  }
}

// The client must be named at the start of the answer and end there as a word: "mIRC/7.72" and
// "MIRC32 v6.35" count, "mIRCx", "NotmIRC 1.0" and a later "(like mIRC)" do not. An empty answer,
// one with a tab or one of 257 characters gives no version at all.
TEST(AckWidth, ReadsTheVersionAnswerAsOutsideText) {
  struct Case {
    std::string ctcp;
    std::optional<std::string> version;
    bool mirc;
  } const cases[] = {
      {"VERSION mIRC v7.77 Khaled Mardam-Bey", "mIRC v7.77 Khaled Mardam-Bey", true},
      {"version MIRC32 v6.35", "MIRC32 v6.35", true},
      {"VERSION mIRC/7.72", "mIRC/7.72", true},
      {"VERSION AdiIRC 4.4 (like mIRC)", "AdiIRC 4.4 (like mIRC)", false},  // not the client
      {"VERSION irssi v1.4.3 - running on Linux", "irssi v1.4.3 - running on Linux", false},
      {"VERSION NotmIRC 1.0", "NotmIRC 1.0", false},
      {"VERSION mIRCx", "mIRCx", false},
      {"VERSION ", std::nullopt, false},
      {"VERSION", std::nullopt, false},
      {"VERSIONmIRC", std::nullopt, false},
      {"PING 123", std::nullopt, false},
      {"VERSION mIRC\twith a tab", std::nullopt, false},
      {"VERSION " + std::string(257, 'm'), std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ctcp);
    const std::optional<std::string> version = parse_version_reply(c.ctcp);
    EXPECT_EQ(version, c.version);
    if (version) {
      EXPECT_EQ(names_mirc(*version), c.mirc);
    }
  }
}

// The margin is 64 MiB, so 1000 MiB available leaves room for 936, and for 836 when 100 MiB are
// still to come. A resumed file needs its remainder: 2000 less the 1100 kept is 900, which fits.
TEST(DiskSpace, AnOfferMustFitInTheFreeSpaceLessTheMarginAndWhatIsComing) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  struct Case {
    std::uint64_t available, still_to_come, size, kept;
    bool fits;
  } const cases[] = {
      {1000 * kMiB, 0, 936 * kMiB, 0, true},  // to the margin exactly
      {1000 * kMiB, 0, 936 * kMiB + 1, 0, false},
      {1000 * kMiB, 100 * kMiB, 837 * kMiB, 0, false},
      {1000 * kMiB, 100 * kMiB, 836 * kMiB, 0, true},
      {1000 * kMiB, 0, 2000 * kMiB, 1100 * kMiB, true},  // only the rest of a resumed part
      {1000 * kMiB, 0, 2000 * kMiB, 3000 * kMiB, true},  // a part as large as the file
      {64 * kMiB, 0, 1, 0, false},                       // the margin takes it all
      {10 * kMiB, 20 * kMiB, 1, 0, false},               // so do the running receives
      {UINT64_MAX, UINT64_MAX - 1, 1, 0, false},
      {UINT64_MAX, 0, UINT64_MAX - kFreeSpaceMargin, 0, true},
  };
  // All amounts are unsigned, so the rows near the limits guard against wrapping. A kept part of
  // 3000 MiB for a file of 2000 must need 0 more, and 10 MiB available with 20 still to come must
  // leave no room instead of a huge one.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.available) + " " + std::to_string(c.still_to_come) + " " +
                 std::to_string(c.size));
    EXPECT_EQ(offer_fits(c.size, c.kept, room_for_offer(c.available, c.still_to_come)), c.fits);
  }
}

}  // namespace
