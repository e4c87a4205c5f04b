// iidcc as a child process beside a fake ii (support/fake_ii.h): the user's commands and the
// peers' lines go in as ii would pass them, and what iidcc writes into ii's FIFO, its status and
// the queries is read back; fake peers on loopback take or serve the files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fake_ii.h"
#include "fake_peer.h"
#include "program_runs.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

const std::string kAddress = std::to_string(FakeIi::kLoopback);

// a fake sender: takes one connection and sends `bytes`; when `finish`, closes its side and reads
// the acknowledgements up to the receiver's close, else reads them until the receiver goes away
std::future<std::string> serve(Listener& listener, std::string bytes, bool finish = true) {
  return std::async(std::launch::async, [&listener, bytes = std::move(bytes), finish] {
    Connection connection = listener.accept_one();
    connection.send(bytes);
    if (finish) connection.shutdown_sending();
    return connection.read_to_end();
  });
}

// a fake receiver of our offer on `port`: what it read, acknowledging each read from `base`
std::future<std::string> take(std::uint16_t port, std::uint32_t base = 0,
                              Loopback family = Loopback::kIPv4) {
  return std::async(std::launch::async, [port, base, family] {
    Connection connection = connect_loopback(port, family);
    return connection.read_acking_every(1, base);
  });
}

// the last acknowledgement in a fake sender's reads
std::uint32_t last_ack(const std::string& acks) {
  if (acks.size() < 4) return 0;
  const auto* b = reinterpret_cast<const unsigned char*>(acks.data() + acks.size() - 4);
  return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

// the port of an offer as iidcc writes it into ii's FIFO: "... PORT SIZE\001"
std::uint16_t port_of(const std::string& offer) {
  const std::size_t size_at = offer.rfind(' ');
  const std::size_t port_at = offer.rfind(' ', size_at - 1) + 1;
  return static_cast<std::uint16_t>(std::stoi(offer.substr(port_at, size_at - port_at)));
}

std::string ctcp_to(const std::string& nick, const std::string& body) {
  return "/PRIVMSG " + nick + " :\001" + body + "\001";
}

std::string offer_to(const std::string& nick, const std::string& field, std::uint16_t port,
                     std::size_t size) {
  return ctcp_to(nick, "DCC SEND " + field + " " + kAddress + " " + std::to_string(port) + " " +
                           std::to_string(size));
}

// our offer to nick, once it is in ii's FIFO
std::string wait_offer(FakeIi& ii, const std::string& nick) {
  return ii.wait_fifo(std::regex("/PRIVMSG " + nick + " :\001DCC SEND .*"));
}

std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

::testing::AssertionResult has_line(const Lines& lines, const std::string& line) {
  if (std::find(lines.begin(), lines.end(), line) != lines.end())
    return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure() << "no line \"" << line << "\" among:";
  for (const std::string& seen : lines) failure << "\n  " << seen;
  return failure;
}

// a pattern that matches text as it stands
std::string literal(const std::string& text) {
  static const std::regex special("[.^$|()\\[\\]{}*+?\\\\]");
  return std::regex_replace(text, special, "\\$&");
}

std::string record(const std::string& nick, std::size_t size, const std::string& name) {
  return "iidcc part\nnick " + nick + "\nsize " + std::to_string(size) + "\nname " + name + "\n";
}

// a case's name in the test's name
struct {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& param) const {
    return param.param.title;
  }
} const titled;

class Iidcc : public ::testing::Test {
 protected:
  // every case ends with a stop, so that memcheck judges iidcc's whole run by its exit status
  void TearDown() override {
    if (ii_.running()) stop();
  }

  void stop() {
    const ExitResult end = ii_.stop();
    EXPECT_TRUE(end.exited && end.status == 0)
        << "status " << end.status << ", signal " << end.signal << "\n"
        << ii_.errors();
  }

  std::string in_downloads(const std::string& name) const { return ii_.downloads() + "/" + name; }
  std::string answers(unsigned id, int seconds) const {
    const std::string n = std::to_string(id);
    return "write \"accept " + n + "\" or \"decline " + n + "\" to " + ii_.dcc_dir() +
           "/in within " + std::to_string(seconds) + " s";
  }

  FakeIi ii_;
};

// --- sending ---------------------------------------------------------------------------------

struct SendCase {
  const char* title;
  std::string name, field;  // the file's name, and the offer's name field
  std::size_t size;
  Lines options;
};

class Send : public Iidcc, public ::testing::WithParamInterface<SendCase> {};

TEST_P(Send, OfferGoesThroughTheFifoAndThePeerGetsTheFile) {
  const SendCase& c = GetParam();
  ii_.start(c.options);
  const std::string content = random_bytes(c.size, 3);
  const std::string path = ii_.file(c.name, content);
  ii_.command("send bob " + path);
  const std::string offer = wait_offer(ii_, "bob");
  const std::uint16_t port = port_of(offer);
  EXPECT_EQ(offer, offer_to("bob", c.field, port, c.size));
  EXPECT_TRUE(same_bytes(take(port).get(), content));
  const std::string shown = "#1 bob \"" + c.name + "\" ";
  const std::string completed =
      shown + "completed: " + std::to_string(c.size) + " bytes, RATE Kbytes/sec, " + path;
  ii_.wait_status(completed);
  EXPECT_EQ(ii_.story(1),
            (Lines{shown + "offered: " + std::to_string(c.size) + " bytes at 127.0.0.1 port " +
                       std::to_string(port) + ", withdrawn if not taken within 300 s",
                   shown + "connected: sending", completed}));
  ii_.wait_query("bob",
                 "-!- iidcc: offering \"" + c.name + "\" (" + std::to_string(c.size) + " bytes)");
  ii_.wait_query("bob", "-!- iidcc: \"" + c.name + "\": " + completed.substr(shown.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Daily, Send,
    ::testing::Values(SendCase{"plain", "notes.txt", "notes.txt", 5000, {}},
                      SendCase{"blank", "holiday photo.jpg", "\"holiday photo.jpg\"", 300000, {}},
                      SendCase{
                          "stop_and_wait", "slow.bin", "slow.bin", 20000, {"--send-ahead", "0"}}),
    titled);

// --- the family of our offers ----------------------------------------------------------------

struct FamilyCase {
  const char* title;
  Lines options;
  std::string command;  // before the path
  std::string address;  // the offer's address field
  std::string shown;    // as the status shows it
  Loopback peer;        // how the fake receiver connects
  std::string reach;    // the start of the reach line
};

class OfferFamily : public Iidcc, public ::testing::WithParamInterface<FamilyCase> {};

TEST_P(OfferFamily, OfferNamesTheAddressOfItsFamilyAndThePeerGetsTheFile) {
  const FamilyCase& c = GetParam();
  ii_.start(c.options);
  ii_.wait_status(std::regex(literal(c.reach) + ".*"));
  const std::string content = random_bytes(30000, 15);
  const std::string path = ii_.file("f.bin", content);
  ii_.command(c.command + " " + path);
  const std::string offer = wait_offer(ii_, "bob");
  const std::uint16_t port = port_of(offer);
  EXPECT_EQ(offer,
            ctcp_to("bob", "DCC SEND f.bin " + c.address + " " + std::to_string(port) + " 30000"));
  EXPECT_TRUE(same_bytes(take(port, 0, c.peer).get(), content));
  const std::string completed = "#1 bob \"f.bin\" completed: 30000 bytes, RATE Kbytes/sec, " + path;
  ii_.wait_status(completed);
  EXPECT_EQ(ii_.story(1), (Lines{"#1 bob \"f.bin\" offered: 30000 bytes at " + c.shown + " port " +
                                     std::to_string(port) + ", withdrawn if not taken within 300 s",
                                 "#1 bob \"f.bin\" connected: sending", completed}));
}

const std::string kReach6 =
    "reach: offers use IPv6 and name ::1, given with --own-ip; a peer with "
    "IPv4 only cannot take them";

INSTANTIATE_TEST_SUITE_P(
    Families, OfferFamily,
    ::testing::Values(
        FamilyCase{
            "own_ipv6", {"--own-ip", "::1"}, "send bob", "::1", "::1", Loopback::kIPv6, kReach6},
        // xferout's one socket takes an IPv4 peer of an IPv6 offer too
        FamilyCase{"ipv4_peer_of_an_ipv6_offer",
                   {"--own-ip", "::1"},
                   "send bob",
                   "::1",
                   "::1",
                   Loopback::kIPv4,
                   kReach6},
        FamilyCase{"send_4",
                   {"--own-ip", "::1"},
                   "send -4 bob",
                   kAddress,
                   "127.0.0.1",
                   Loopback::kIPv4,
                   kReach6},
        FamilyCase{"family_4",
                   {"--own-ip", "::1", "--family", "4"},
                   "send bob",
                   kAddress,
                   "127.0.0.1",
                   Loopback::kIPv4,
                   "reach: offers name 127.0.0.1, a loopback"},
        FamilyCase{"send_6",
                   {"--own-ip", "::1", "--family", "4"},
                   "send -6 bob",
                   "::1",
                   "::1",
                   Loopback::kIPv6,
                   "reach: offers name 127.0.0.1, a loopback"}),
    titled);

// no IPv6 route to a server on 127.0.0.1, and no IPv6 --own-ip: an IPv6 offer cannot be made
TEST_F(Iidcc, Ipv6OfferWithoutAnIpv6AddressIsNotMade) {
  ii_.start();
  const std::string path = ii_.file("f.bin", "12345");
  ii_.command("send -6 bob " + path);
  ii_.wait_status(
      "#1 bob \"f.bin\" not offered: no IPv6 route to 127.0.0.1; give --own-ip with "
      "an IPv6 address, or send -4");
  ii_.command("list");
  ii_.wait_status("no transfers");
}

// --- receiving -------------------------------------------------------------------------------

struct ReceiveCase {
  const char* title;
  std::string nick;
  std::string field, shown, stored;  // as offered, as the status shows it, as stored
  std::string taken;                 // a file of that name is there already
};

class Receive : public Iidcc, public ::testing::WithParamInterface<ReceiveCase> {};

// from a nick on --accept: stored in the downloads folder under a safe name that is free
TEST_P(Receive, AcceptedOfferIsStoredByteForByte) {
  const ReceiveCase& c = GetParam();
  if (!c.taken.empty()) write_file(in_downloads(c.taken), "the user's own");
  ii_.start({"--allow-private", "--accept", c.nick});
  const std::string content = random_bytes(70000, 4);
  Listener listener;
  auto acks = serve(listener, content);
  ii_.peer_offers(c.nick, c.field, listener.port(), content.size());
  const std::string stored = in_downloads(c.stored);
  const std::string shown = "#1 " + c.nick + " " + c.shown + " ";
  const std::string completed = shown + "completed: 70000 bytes, RATE Kbytes/sec, " + stored;
  ii_.wait_status(completed);
  EXPECT_EQ(last_ack(acks.get()), 70000u);
  EXPECT_TRUE(same_bytes(read_file(stored), content));
  EXPECT_EQ(ii_.story(1), (Lines{shown + "offer: 70000 bytes from 127.0.0.1 port " +
                                     std::to_string(listener.port()),
                                 shown + "accepted: storing as " + stored + ".part",
                                 shown + "connected: receiving", completed}));
  Lines expected_files = {c.stored};
  if (!c.taken.empty()) {
    EXPECT_EQ(read_file(in_downloads(c.taken)), "the user's own");
    expected_files.push_back(c.taken);
  }
  std::sort(expected_files.begin(), expected_files.end());
  EXPECT_EQ(files_in(ii_.downloads()), expected_files);  // no part, no record, nothing else
}

INSTANTIATE_TEST_SUITE_P(
    Daily, Receive,
    ::testing::Values(
        ReceiveCase{"plain", "bob", "photo.jpg", "\"photo.jpg\"", "photo.jpg", ""},
        // ii's folder of this nick is b_ob__x
        ReceiveCase{"nick_with_brackets", "B[ob]|x", "photo.jpg", "\"photo.jpg\"", "photo.jpg", ""},
        ReceiveCase{"quoted_blank", "bob", "\"two words.txt\"", "\"two words.txt\"",
                    "two words.txt", ""},
        ReceiveCase{"path_up_and_out", "bob", "\"../../escaped.txt\"", "\"../../escaped.txt\"",
                    "escaped.txt", ""},
        ReceiveCase{"backslashes", "bob", "..\\..\\win.txt", "\"..\\\\..\\\\win.txt\"", "win.txt",
                    ""},
        ReceiveCase{"hidden", "bob", "\".profile\"", "\".profile\"", "_profile", ""},
        ReceiveCase{"name_taken", "bob", "taken.bin", "\"taken.bin\"", "taken.bin.1", "taken.bin"},
        // five numbers at the end, as an answer to a passive offer has: still an offer
        ReceiveCase{"unquoted_name_ending_in_a_number", "bob", "photo 2", "\"photo 2\"", "photo 2",
                    ""}),
    titled);

// an IPv6 offer: xferin connects to the address in its text form, the story names it so
TEST_F(Iidcc, Ipv6OfferIsStoredByteForByte) {
  ii_.start({"--allow-private", "--accept", "bob"});
  const std::string content = random_bytes(50000, 14);
  Listener listener(Loopback::kIPv6);
  auto acks = serve(listener, content);
  const std::string port = std::to_string(listener.port());
  ii_.peer_ctcp("bob", "DCC SEND v6.bin ::1 " + port + " 50000");
  const std::string stored = in_downloads("v6.bin");
  const std::string completed =
      "#1 bob \"v6.bin\" completed: 50000 bytes, RATE Kbytes/sec, " + stored;
  ii_.wait_status(completed);
  EXPECT_EQ(last_ack(acks.get()), 50000u);
  EXPECT_TRUE(same_bytes(read_file(stored), content));
  EXPECT_EQ(ii_.story(1), (Lines{"#1 bob \"v6.bin\" offer: 50000 bytes from ::1 port " + port,
                                 "#1 bob \"v6.bin\" accepted: storing as " + stored + ".part",
                                 "#1 bob \"v6.bin\" connected: receiving", completed}));
}

// --- an offer from a nick not on --accept ----------------------------------------------------

struct AnswerCase {
  const char* title;
  Lines options;
  std::string command;  // "" for none
  int timeout;
  std::string ending;  // the event that ends the story, stored file's name apart
  std::string stored;  // "" when nothing may be stored
  std::string notice;  // what the peer is told, "" for nothing
};

class Answer : public Iidcc, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(Answer, OfferWaitsForTheUser) {
  const AnswerCase& c = GetParam();
  Lines options = {"--allow-private", "--accept", "bob"};
  options.insert(options.end(), c.options.begin(), c.options.end());
  ii_.start(options);
  const std::string content = random_bytes(3000, 5);
  Listener listener;
  ii_.peer_offers("carol", "gift.bin", listener.port(), content.size());
  const std::string shown = "#1 carol \"gift.bin\" ";
  const std::string waiting = shown + "waiting: " + answers(1, c.timeout);
  ii_.wait_status(waiting);
  ii_.wait_query("carol",
                 "-!- iidcc: carol offers \"gift.bin\" (3000 bytes): " + answers(1, c.timeout));
  EXPECT_FALSE(listener.called_within(0)) << "connected before the user answered";
  std::future<std::string> acks;
  if (!c.stored.empty()) acks = serve(listener, content);
  if (!c.command.empty()) ii_.command(c.command);
  std::string ending = shown + c.ending;
  if (!c.stored.empty()) ending += in_downloads(c.stored);
  ii_.wait_status(ending);
  Lines story = {shown + "offer: 3000 bytes from 127.0.0.1 port " + std::to_string(listener.port()),
                 waiting};
  if (!c.stored.empty()) {
    story.push_back(shown + "accepted: storing as " + in_downloads(c.stored) + ".part");
    story.push_back(shown + "connected: receiving");
    EXPECT_EQ(last_ack(acks.get()), 3000u);
    EXPECT_TRUE(same_bytes(read_file(in_downloads(c.stored)), content));
    EXPECT_EQ(files_in(ii_.downloads()), Lines{c.stored});
  } else {
    EXPECT_FALSE(listener.called_within(200)) << "connected to an offer not taken";
    EXPECT_EQ(files_in(ii_.downloads()), Lines{});
  }
  story.push_back(ending);
  EXPECT_EQ(ii_.story(1), story);
  ii_.wait_query("carol", "-!- iidcc: \"gift.bin\": " + ending.substr(shown.size()));
  if (!c.notice.empty()) ii_.wait_fifo("/NOTICE carol :" + c.notice);
  for (const std::string& line : ii_.fifo())
    EXPECT_FALSE(line.starts_with("/NOTICE") && line != "/NOTICE carol :" + c.notice) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Daily, Answer,
    ::testing::Values(
        AnswerCase{"accepted",
                   {},
                   "accept 1",
                   300,
                   "completed: 3000 bytes, RATE Kbytes/sec, ",
                   "gift.bin",
                   ""},
        AnswerCase{"accepted_as",
                   {},
                   "accept 1 ../mine.bin",
                   300,
                   "completed: 3000 bytes, RATE Kbytes/sec, ",
                   "mine.bin",
                   ""},
        AnswerCase{"declined", {}, "decline 1", 300, "declined", "", "declined \"gift.bin\""},
        AnswerCase{"expired",
                   {"--offer-timeout", "1"},
                   "",
                   1,
                   "expired: not accepted within 1 s",
                   "",
                   ""}),
    titled);

// --- list and cancel -------------------------------------------------------------------------

TEST_F(Iidcc, ListShowsEveryOfferAndTransfer) {
  ii_.start({"--allow-private", "--accept", "bob"});
  ii_.command("list");
  ii_.wait_status("no transfers");
  Listener waiting;
  ii_.peer_offers("carol", "asked.bin", waiting.port(), 100);
  ii_.wait_status("#1 carol \"asked.bin\" waiting: " + answers(1, 300));
  ii_.command("send dave " + ii_.file("ours.bin", random_bytes(5000)));
  ii_.wait_status(std::regex("#2 dave \"ours\\.bin\" offered: .*"));
  Listener running;
  auto acks = serve(running, random_bytes(20000), false);
  ii_.peer_offers("bob", "halfway.bin", running.port(), 40000);
  ii_.wait_status("#3 bob \"halfway.bin\" progress: 50 %");
  ii_.command("list");
  const std::string last = ii_.wait_status(std::regex("#3 bob .*receiving: .*"));
  EXPECT_TRUE(
      std::regex_match(last, std::regex("#3 bob \"halfway\\.bin\" receiving: 20000 of 40000 "
                                        "bytes acknowledged \\(50 %\\), RATE Kbytes/sec, "
                                        "about [0-9]+ s left")))
      << last;
  const Lines status = ii_.status();
  Lines listed(status.end() - 4, status.end());
  // our offer with the time it has left, of its 300 s
  EXPECT_TRUE(std::regex_match(listed[2], std::regex("#2 dave \"ours\\.bin\" sending: offered, "
                                                     "not yet taken, 5000 bytes, withdrawn if not "
                                                     "taken within (300|2[0-9][0-9]) s")))
      << listed[2];
  listed.erase(listed.begin() + 2);
  EXPECT_EQ(listed, (Lines{"autoaccept: bob",
                           "#1 carol \"asked.bin\" offer waiting for accept, 100 bytes", last}));
  EXPECT_EQ(std::vector(status.begin() + 2, status.begin() + 4),
            (Lines{"autoaccept: bob", "no transfers"}))
      << "the first list, after the lines of the start";
  stop();  // ends the transfer that the fake sender holds open
  EXPECT_EQ(last_ack(acks.get()), 20000u);
  // the offers either way apart from the transfer that ran
  EXPECT_EQ(ii_.status().back(),
            "stopped by signal 15: ended 1 transfer(s), withdrew 1 offer(s) of ours, kept 1 "
            "offer(s) to us for the next start");
}

TEST_F(Iidcc, CancelWithdrawsOurOffer) {
  ii_.start();
  const std::string path = ii_.file("changed-my-mind.bin", random_bytes(4000));
  ii_.command("send bob " + path);
  const std::uint16_t port = port_of(wait_offer(ii_, "bob"));
  ii_.command("cancel 1");
  ii_.wait_status("#1 bob \"changed-my-mind.bin\" cancelled");
  ii_.wait_fifo("/NOTICE bob :withdrew the offer of \"changed-my-mind.bin\"");
  EXPECT_THROW(connect_loopback(port), std::runtime_error) << "xferout still listens";
}

TEST_F(Iidcc, CancelEndsATransferComingInAndKeepsItsPart) {
  ii_.start({"--allow-private", "--accept", "bob"});
  const std::string content = random_bytes(40000, 6);
  Listener listener;
  auto acks = serve(listener, content.substr(0, 20000), false);
  ii_.peer_offers("bob", "half.bin", listener.port(), content.size());
  ii_.wait_status("#1 bob \"half.bin\" progress: 50 %");
  ii_.command("cancel 1");
  const std::string part = in_downloads("half.bin.part");
  ii_.wait_status("#1 bob \"half.bin\" cancelled; part kept: " + part +
                  ", 20000 of 40000 bytes, to resume");
  EXPECT_EQ(last_ack(acks.get()), 20000u);
  EXPECT_TRUE(same_bytes(read_file(part), content.substr(0, 20000)));
  EXPECT_EQ(read_file(part + ".from"), record("bob", 40000, "half.bin"));
}

// a write that fails (a full disk, here a file size limit) was reported but not stored: the part
// is counted as the disk holds it, where a resume must go on from. No --max-size: the offer fit
// in the free space when it came, as a disk that fills later finds it
TEST_F(Iidcc, PartCutByAFailedWriteIsKeptAsStored) {
  ChildOptions limited;
  limited.file_size_limit = 50000;
  limited.ignore_sigxfsz = true;  // the write fails with EFBIG, as on a full disk with ENOSPC
  ii_.start({"--allow-private", "--accept", "bob"}, limited);
  const std::string content = random_bytes(100000, 12);
  Listener listener;
  auto acks = serve(listener, content);
  ii_.peer_offers("bob", "full.bin", listener.port(), content.size());
  const std::string part = in_downloads("full.bin.part");
  ii_.wait_status(
      std::regex(literal("#1 bob \"full.bin\" failed: ") + ".*" +
                 literal("; part kept: " + part + ", 50000 of 100000 bytes, to resume")));
  acks.wait();
  EXPECT_TRUE(same_bytes(read_file(part), content.substr(0, 50000)));
  EXPECT_EQ(read_file(part + ".from"), record("bob", 100000, "full.bin"));
}

// --- fetching from a bot ---------------------------------------------------------------------

struct RequestCase {
  const char* title;
  Lines options;
  Lines written;        // the user's lines in XBot's query, in order
  std::string command;  // then written to iidcc; "" for none
  std::string seen;     // the status line to see before the offers come
  std::string offerer;  // who offers
  unsigned offers = 1;  // how many offers come
  unsigned taken = 0;   // how many of them are taken without the user's word
};

class Request : public Iidcc, public ::testing::WithParamInterface<RequestCase> {};

// the user's request in a bot's query lets that bot's offers in, as many as it names, while it
// stands; any other offer waits for the user
TEST_P(Request, OffersTheUserAskedForAreTakenAndNoOthers) {
  const RequestCase& c = GetParam();
  Lines options = {"--allow-private"};
  options.insert(options.end(), c.options.begin(), c.options.end());
  ii_.start(options);
  for (const std::string& line : c.written) ii_.user_writes("XBot", line);
  if (!c.command.empty()) ii_.command(c.command);
  ii_.wait_status(c.seen);
  for (unsigned i = 1; i <= c.offers; ++i) {
    const std::string name = "pack" + std::to_string(i) + ".bin";
    const std::string shown = "#" + std::to_string(i) + " " + c.offerer + " \"" + name + "\" ";
    const std::string content = random_bytes(30000, i);
    Listener listener;
    if (i > c.taken) {
      ii_.peer_offers(c.offerer, name, listener.port(), content.size());
      ii_.wait_status(shown + "waiting: " + answers(i, 300));
      EXPECT_FALSE(listener.called_within(200)) << name << " taken unasked";
      continue;
    }
    auto acks = serve(listener, content);
    ii_.peer_offers(c.offerer, name, listener.port(), content.size());
    ii_.wait_status(std::regex(literal(shown + "completed: 30000 bytes, ") + ".*"));
    EXPECT_TRUE(same_bytes(read_file(in_downloads(name)), content));
    EXPECT_EQ(last_ack(acks.get()), 30000u);
    const Lines story = ii_.story(i);
    ASSERT_GE(story.size(), 2u);
    EXPECT_TRUE(story[1].starts_with(shown + "answers: the request for ")) << story[1];
  }
}

const std::string kStands =
    "request: #5 to xbot stands for 1 offer(s), for 10800 s: its offers "
    "are taken as they come";

INSTANTIATE_TEST_SUITE_P(
    Xdcc, Request,
    ::testing::Values(
        // ii names the folder in lower case; the bot's lines keep its case
        RequestCase{"send", {}, {"xdcc send #5"}, "", kStands, "XBot", 2, 1},
        RequestCase{"get_in_capitals", {}, {"XDCC GET 5"}, "", kStands, "XBot", 1, 1},
        RequestCase{"as_a_ctcp", {}, {"\001XDCC SEND #5\001"}, "", kStands, "XBot", 1, 1},
        RequestCase{"batch",
                    {},
                    {"xdcc batch #2-4"},
                    "",
                    "request: #2-4 to xbot stands for 3 offer(s), for 10800 s: its offers are "
                    "taken as they come",
                    "XBot",
                    4,
                    3},
        RequestCase{"to_another_bot", {}, {"xdcc send #5"}, "", kStands, "YBot", 1, 0},
        RequestCase{"removed",
                    {},
                    {"xdcc send #5", "xdcc remove"},
                    "",
                    "request: #5 to xbot cancelled by the user's \"xdcc remove\" or \"xdcc "
                    "cancel\"",
                    "XBot",
                    1,
                    0},
        RequestCase{"forgotten",
                    {},
                    {"xdcc send #5"},
                    "forget XBOT",
                    "request: #5 to xbot cancelled by forget",
                    "XBot",
                    1,
                    0},
        RequestCase{"expired",
                    {"--request-timeout", "1"},
                    {"xdcc send #5"},
                    "",
                    "request: #5 to xbot expired: no more offers within 1 s",
                    "XBot",
                    1,
                    0},
        RequestCase{"none", {}, {"hello, any packs?"}, "list", "autoaccept: nobody", "XBot", 1, 0}),
    titled);

// a request that cannot stand says why, and list shows the ones that do
TEST_F(Iidcc, ListShowsRequestsAndARefusedOneSaysWhy) {
  ii_.start();
  ii_.user_writes("XBot", "xdcc batch 1-51");
  ii_.wait_status(
      "request: xdcc batch 1-51 to xbot not standing: a batch of 51 packs, more than 50");
  ii_.user_writes("XBot", "xdcc batch 1-3");
  ii_.user_writes("YBot", "xdcc send #9");
  ii_.wait_status(
      "request: #9 to ybot stands for 1 offer(s), for 10800 s: its offers are taken "
      "as they come");
  ii_.command("list");
  ii_.wait_status(
      std::regex("request: #1-3 to xbot stands, 3 offer\\(s\\) to come, 1080[0-9] s left"));
  ii_.wait_status(
      std::regex("request: #9 to ybot stands, 1 offer\\(s\\) to come, 1080[0-9] s left"));
  ii_.command("forget nobody");
  ii_.wait_status("error: forget: no request to nobody stands");
}

// --- files of 4 GiB and more -----------------------------------------------------------------

constexpr std::uint64_t kFiveGiB = std::uint64_t{5} << 30;

struct WidthCase {
  const char* title;
  Lines options;
  std::uint64_t size;
  std::string command;  // after the offer: "" for none
  std::string reply;    // the sender's VERSION answer; "" for none
  std::string width;    // what the acknowledgements line says; "" for no line
};

class Width : public Iidcc, public ::testing::WithParamInterface<WidthCase> {};

// the width of xferin's counts for a large file follows what the sender expects: its VERSION
// (asked through ii, waited for a few seconds), or the user's word; a smaller file asks nothing
TEST_P(Width, CountsOfALargeFileAreAsWideAsTheSenderExpects) {
  const WidthCase& c = GetParam();
  Lines options = {"--allow-private", "--max-size", "10000000000"};
  options.insert(options.end(), c.options.begin(), c.options.end());
  ii_.start(options);
  Listener listener;
  ii_.peer_offers("Bob", "big.iso", listener.port(), c.size);
  const std::string shown = "#1 Bob \"big.iso\" ";
  const std::string asked = shown +
                            "asked: the sender's VERSION, for the width of its acknowledgements; "
                            "xferin waits for it 5 s at most";
  const bool asks = c.size >= (std::uint64_t{1} << 32) &&
                    std::find(c.options.begin(), c.options.end(), "--ack64") == c.options.end();
  if (asks) {
    ii_.wait_fifo(ctcp_to("Bob", "VERSION"));
    ii_.wait_status(asked);
  }
  if (!c.command.empty()) {
    ii_.command(c.command);
    ii_.wait_status(std::regex(literal(shown + "accepted: storing as ") + ".*"));
  }
  if (!c.reply.empty()) ii_.peer_ctcp_reply("Bob", "VERSION " + c.reply);
  Connection connection = listener.accept_one();
  ii_.wait_status(shown + "connected: receiving");
  // on the wire: the first count, 10, as wide as the line says
  connection.send("0123456789");
  const bool wide = c.width.starts_with("8 ");
  EXPECT_EQ(connection.read_exactly(wide ? 8 : 4),
            wide ? std::string("\0\0\0\0\0\0\0\x0a", 8) : std::string("\0\0\0\x0a", 4));
  const Lines story = ii_.story(1);
  EXPECT_EQ(static_cast<bool>(has_line(story, asked)), asks);
  if (c.width.empty()) {
    for (const std::string& line : story)
      EXPECT_EQ(line.find("acknowledgements:"), std::string::npos) << line;
    for (const std::string& line : ii_.fifo())
      EXPECT_EQ(line.find("VERSION"), std::string::npos) << line;
  } else {
    EXPECT_TRUE(has_line(story, shown + "acknowledgements: " + c.width));
  }
  ii_.command("cancel 1");
  ii_.wait_status(std::regex(literal(shown + "cancelled") + ".*"));
}

INSTANTIATE_TEST_SUITE_P(
    Large, Width,
    ::testing::Values(
        WidthCase{"mirc",
                  {"--accept", "bob"},
                  kFiveGiB,
                  "",
                  "mIRC v7.77 Khaled Mardam-Bey",
                  "8 bytes, the sender's VERSION names mIRC: mIRC v7.77 Khaled Mardam-Bey"},
        WidthCase{"another_client",
                  {"--accept", "bob"},
                  kFiveGiB,
                  "",
                  "WeeChat 4.0.4 (Debian)",
                  "4 bytes, the sender's VERSION names no mIRC: WeeChat 4.0.4 (Debian)"},
        WidthCase{"no_answer",
                  {"--accept", "bob"},
                  kFiveGiB,
                  "",
                  "",
                  "4 bytes, no VERSION answer within 5 s"},
        // accepted before the answer: the receive waits for it
        WidthCase{"answer_after_the_accept",
                  {},
                  kFiveGiB,
                  "accept 1",
                  "mIRC32 v6.35",
                  "8 bytes, the sender's VERSION names mIRC: mIRC32 v6.35"},
        WidthCase{
            "user_said", {}, kFiveGiB, "accept 1 ack64", "", "8 bytes, as \"accept 1 ack64\" said"},
        WidthCase{"on_the_option",
                  {"--accept", "bob", "--ack64", "BOB"},
                  kFiveGiB,
                  "",
                  "",
                  "8 bytes, Bob is on --ack64"},
        WidthCase{"under_4_gib", {"--accept", "bob"}, 4294967295, "", "", ""}),
    titled);

// a receive that waits for its sender's VERSION holds the part reserved for it: a cancel then
// leaves nothing behind, and no xferin ever runs
TEST_F(Iidcc, ReceiveCancelledWhileItWaitsForTheVersionLeavesNoPart) {
  ii_.start({"--allow-private", "--max-size", "10000000000"});
  Listener listener;
  ii_.peer_offers("bob", "big.iso", listener.port(), kFiveGiB);
  ii_.wait_fifo(ctcp_to("bob", "VERSION"));
  ii_.command("accept 1");
  ii_.wait_status("#1 bob \"big.iso\" accepted: storing as " + in_downloads("big.iso.part"));
  ii_.command("cancel 1");
  ii_.wait_status(std::regex(literal("#1 bob \"big.iso\" cancelled") + ".*"));
  EXPECT_EQ(files_in(ii_.downloads()), Lines{});
  EXPECT_FALSE(listener.called_within(200)) << "xferin ran";
}

// with no --max-size an offer must fit in the downloads folder's free space, less the margin
TEST_F(Iidcc, OfferLargerThanTheFreeSpaceIsRefused) {
  ii_.start({"--allow-private", "--accept", "bob"});
  Listener listener;
  ii_.peer_offers("bob", "huge.iso", listener.port(), std::uint64_t{1} << 62);
  ii_.wait_status(
      std::regex(literal("#1 bob \"huge.iso\" refused: 4611686018427387904 bytes do not fit in " +
                         ii_.downloads() + ": ") +
                 "[0-9]+" +
                 literal(" bytes free there, less 0 still to come to the transfers running and "
                         "a margin of 67108864 (--max-size BYTES sets a fixed limit instead)")));
  EXPECT_FALSE(listener.called_within(200));
}

// --- a mIRC-style peer past 4 GiB ------------------------------------------------------------

// the last count in a stream of 8-byte acknowledgements
std::uint64_t last_wide_ack(const std::string& acks) {
  if (acks.size() < 8) return 0;
  std::uint64_t count = 0;
  for (std::size_t i = acks.size() - 8; i < acks.size(); ++i)
    count = count << 8 | static_cast<unsigned char>(acks[i]);
  return count;
}

// a sparse file of `size` bytes, nothing of it on disk
void make_sparse(const std::string& path, std::uint64_t size) {
  write_file(path, "");
  fs::resize_file(path, size);
}

// where the peer's part ends: the rest runs across 4 GiB
constexpr std::uint64_t kResumeAt = (std::uint64_t{1} << 32) - 50000;

// mIRC sends a file past 4 GiB and reads 8-byte counts: its VERSION says so, and iidcc's xferin
// answers in 8 bytes to the end, here from a kept part resumed just below 4 GiB
TEST_F(Iidcc, MircSenderPastFourGiBGetsEightByteCounts) {
  const std::string content = random_bytes(100000, 21);
  const std::uint64_t size = kResumeAt + content.size();
  const std::string part = in_downloads("huge.iso.part");
  make_sparse(part, kResumeAt);
  write_file(part + ".from", record("MircUser", size, "huge.iso"));
  ii_.start({"--allow-private", "--accept", "mircuser"});
  Listener listener;
  const std::string port = std::to_string(listener.port());
  ii_.peer_offers("MircUser", "huge.iso", listener.port(), size);
  ii_.wait_fifo(ctcp_to("MircUser", "VERSION"));
  ii_.peer_ctcp_reply("MircUser", "VERSION mIRC v7.77 Khaled Mardam-Bey");
  ii_.wait_fifo(
      ctcp_to("MircUser", "DCC RESUME huge.iso " + port + " " + std::to_string(kResumeAt)));
  auto acks = serve(listener, content);
  ii_.peer_ctcp("MircUser", "DCC ACCEPT huge.iso " + port + " " + std::to_string(kResumeAt));
  const std::string shown = "#1 MircUser \"huge.iso\" ";
  ii_.wait_status(
      std::regex(literal(shown + "completed: " + std::to_string(size) + " bytes, ") + ".*"));
  const std::string got = acks.get();
  EXPECT_EQ(got.size() % 8, 0u) << "counts of another width among the 8-byte ones";
  EXPECT_EQ(last_wide_ack(got), size);
  EXPECT_TRUE(has_line(ii_.story(1), shown + "acknowledgements: 8 bytes, the sender's VERSION "
                                             "names mIRC: mIRC v7.77 Khaled Mardam-Bey"));
  EXPECT_EQ(fs::file_size(in_downloads("huge.iso")), size);
}

// mIRC receives our file past 4 GiB and counts in 8 bytes: xferout tells the width by itself,
// here from mIRC's RESUME just below 4 GiB to the end
TEST_F(Iidcc, MircReceiverPastFourGiBIsCountedToTheEnd) {
  ii_.start();
  const std::uint64_t size = kResumeAt + 100000;
  const std::string path = ii_.file("huge.iso", "");
  make_sparse(path, size);
  ii_.command("send MircUser " + path);
  const std::uint16_t port = port_of(wait_offer(ii_, "MircUser"));
  const std::string position = std::to_string(kResumeAt);
  ii_.peer_ctcp("MircUser", "DCC RESUME huge.iso " + std::to_string(port) + " " + position);
  ii_.wait_fifo(
      ctcp_to("MircUser", "DCC ACCEPT huge.iso " + std::to_string(port) + " " + position));
  const std::string got = std::async(std::launch::async, [port] {
                            Connection connection = connect_loopback(port);
                            return connection.read_acking_wide(kResumeAt);
                          }).get();
  EXPECT_EQ(got, std::string(100000, '\0'));
  ii_.wait_status("#1 MircUser \"huge.iso\" completed: " + std::to_string(size) +
                  " bytes, RATE Kbytes/sec, " + path);
}

// --- stalls ----------------------------------------------------------------------------------

// a fake receiver of our offer that reads and acknowledges `acknowledged` bytes and then neither
// reads nor counts, holding the connection until `released` or until xferout goes away
std::future<void> take_and_stall(std::uint16_t port, std::size_t acknowledged,
                                 std::shared_future<void> released) {
  return std::async(std::launch::async, [port, acknowledged, released] {
    Connection connection = connect_loopback(port);
    if (acknowledged > 0) {
      connection.read_exactly(acknowledged);
      connection.send_ack(static_cast<std::uint32_t>(acknowledged));
    }
    released.wait_for(30s);
  });
}

struct StallCase {
  const char* title;
  bool outgoing;
  std::size_t moved;  // what the peer acknowledged, or sent, before it stalled
  Lines options;
  std::string after;  // what follows the stalled line's own words
};

class Stall : public Iidcc, public ::testing::WithParamInterface<StallCase> {};

// the transfer ends once nothing moved for --stall-timeout, and its slot is free again
TEST_P(Stall, TransferThatMakesNoProgressIsEnded) {
  const StallCase& c = GetParam();
  Lines options = {"--allow-private", "--accept", "bob", "--stall-timeout", "3"};
  options.insert(options.end(), c.options.begin(), c.options.end());
  ii_.start(options);
  const std::string content = random_bytes(100000, 8);
  std::promise<void> release;
  std::future<void> peer;
  std::future<std::string> acks;
  Listener listener;
  if (c.outgoing) {
    ii_.command("send bob " + ii_.file("slow.bin", content));
    peer = take_and_stall(port_of(wait_offer(ii_, "bob")), c.moved, release.get_future().share());
  } else {
    acks = serve(listener, content.substr(0, c.moved), false);
    ii_.peer_offers("bob", "slow.bin", listener.port(), content.size());
  }
  std::string after = c.after;
  if (const std::size_t at = after.find("PART"); at != std::string::npos)
    after.replace(at, 4, in_downloads("slow.bin.part"));
  const std::string stalled = "#1 bob \"slow.bin\" stalled: no progress for 3 s" + after;
  ii_.wait_status(stalled);
  ii_.command("list");
  ii_.wait_status("no transfers");
  // the query's line follows the status line: by the list it is written
  EXPECT_TRUE(has_line(ii_.query("bob"),
                       "-!- iidcc: \"slow.bin\": " + stalled.substr(stalled.find("stalled"))));
  release.set_value();
  if (c.outgoing) {
    peer.get();
  } else {
    EXPECT_EQ(last_ack(acks.get()), c.moved);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Daily, Stall,
    ::testing::Values(
        StallCase{"peer_never_reads", true, 0, {}, "; 0 of 100000 bytes acknowledged"},
        StallCase{"peer_stops_reading", true, 6144, {}, "; 6144 of 100000 bytes acknowledged"},
        StallCase{"peer_stops_reading_stop_and_wait",
                  true,
                  2048,
                  {"--send-ahead", "0"},
                  "; 2048 of 100000 bytes acknowledged"},
        StallCase{"sender_stops",
                  false,
                  20000,
                  {},
                  "; part kept: PART, 20000 of 100000 bytes, to resume"}),
    titled);

// list gives the count the peer acknowledged as it is, and once it has not moved for 10 s, for
// how long, with no time left: with --stall-timeout 0 nothing ends the two transfers (a window
// short of the file, so that xferout's own wait at the end of the file does not either)
TEST_F(Iidcc, ListShowsAStalledTransferWithoutTimeLeft) {
  ii_.start(
      {"--allow-private", "--accept", "bob", "--stall-timeout", "0", "--send-ahead", "16384"});
  std::promise<void> release;
  ii_.command("send carol " + ii_.file("out.bin", random_bytes(100000, 9)));
  auto peer = take_and_stall(port_of(wait_offer(ii_, "carol")), 6144, release.get_future().share());
  ii_.wait_status("#1 carol \"out.bin\" connected: sending");
  Listener listener;
  auto acks = serve(listener, random_bytes(20000, 10), false);
  ii_.peer_offers("bob", "in.bin", listener.port(), 40000);
  ii_.wait_status("#2 bob \"in.bin\" progress: 50 %");
  const std::regex sending(
      "#1 carol \"out\\.bin\" sending: 6144 of 100000 bytes acknowledged \\(6 %\\), "
      "RATE Kbytes/sec, stalled for [0-9]+ s");
  const std::regex receiving(
      "#2 bob \"in\\.bin\" receiving: 20000 of 40000 bytes acknowledged \\(50 %\\), "
      "RATE Kbytes/sec, stalled for [0-9]+ s");
  const auto listed = [this](const std::regex& pattern) {
    const Lines status = ii_.status();
    return std::any_of(status.begin(), status.end(),
                       [&](const std::string& line) { return std::regex_match(line, pattern); });
  };
  const auto deadline = std::chrono::steady_clock::now() + scaled(30s);
  while (!listed(sending) || !listed(receiving)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "not listed as stalled";
    ii_.command("list");
    std::this_thread::sleep_for(1s);
  }
  // before, too: the count as the peer gave it, never a step's figure past it
  for (const std::string& line : ii_.status()) {
    if (line.starts_with("#1 carol \"out.bin\" sending: ") &&
        line.find("offered, not yet taken") == std::string::npos) {
      EXPECT_TRUE(std::regex_match(line, std::regex(".*sending: (0|6144) of 100000 bytes .*")))
          << line;
    }
  }
  stop();
  release.set_value();
  peer.get();
  EXPECT_EQ(last_ack(acks.get()), 20000u);
}

// --- the server's lines and pings ------------------------------------------------------------

TEST_F(Iidcc, OffersNameTheAddressTheServerSees) {
  ii_.start();
  ii_.wait_fifo("/USERHOST alice");
  EXPECT_EQ(ii_.fifo().front(), "/USERHOST alice") << "asked before anything else";
  ii_.server_says("alice=+alice@203.0.113.9");
  ii_.wait_status(
      "reach: offers name 203.0.113.9, the address the IRC server sees; no port mapping asked "
      "(--map off); if sends fail, forward a port range to this machine and give --ports LO-HI, "
      "or give --own-ip");
  ii_.command("send bob " + ii_.file("far.bin", "x"));
  const std::string offer = wait_offer(ii_, "bob");
  EXPECT_EQ(offer,
            ctcp_to("bob", "DCC SEND far.bin 3405803785 " + std::to_string(port_of(offer)) + " 1"));
}

TEST_F(Iidcc, OwnIpSaysThatNoPortIsMapped) {
  ii_.start({"--own-ip", "5.6.7.8"});
  ii_.wait_status(
      "reach: offers name 5.6.7.8 (--own-ip); no port is mapped: unless this machine has that "
      "address itself, peers need a port range forwarded by hand to it, given with --ports LO-HI");
}

// xferout ends without a line when every port of its range is taken
TEST_F(Iidcc, SendWithItsPortRangeTakenSaysSo) {
  Listener taken;
  const std::string range = std::to_string(taken.port()) + "-" + std::to_string(taken.port());
  ii_.start({"--ports", range});
  ii_.command("send bob " + ii_.file("full.bin", "x"));
  ii_.wait_status("#1 bob \"full.bin\" failed: no free port in " + range);
}

TEST_F(Iidcc, OfferToANickTheServerDoesNotKnowIsWithdrawn) {
  ii_.start();
  ii_.command("send nobody " + ii_.file("lost.bin", "x"));
  const std::uint16_t port = port_of(wait_offer(ii_, "nobody"));
  ii_.server_says("nobody No such nick/channel");
  ii_.wait_status("#1 nobody \"lost.bin\" withdrawn: the server says there is no nick nobody");
  EXPECT_THROW(connect_loopback(port), std::runtime_error) << "xferout still listens";
}

TEST_F(Iidcc, PingsBothWays) {
  ii_.start({"--answer-ping"});
  ii_.command("ping bob");
  const std::string ping = ii_.wait_fifo(std::regex("/PRIVMSG bob :\001PING [0-9]+\001"));
  ii_.wait_status("ping sent to bob");
  ii_.peer_ctcp_reply("bob",
                      ping.substr(ping.find('\001') + 1, ping.size() - ping.find('\001') - 2));
  ii_.wait_status(std::regex("lag to bob: [01] s"));
  ii_.peer_ctcp("carol", "PING 1797749000");
  ii_.wait_fifo("/NOTICE carol :\001PING 1797749000\001");
}

// --- resuming --------------------------------------------------------------------------------

struct ResumeInCase {
  const char* title;
  Lines options;
  std::string command;   // what asks the peer to resume; "" when iidcc asks by itself
  std::size_t position;  // where the peer's ACCEPT goes on from: at most the part's 40000 bytes
};

class ResumeIn : public Iidcc, public ::testing::WithParamInterface<ResumeInCase> {};

// a kept part and its record, and the same offer again: the rest comes from the peer's position
TEST_P(ResumeIn, SameOfferAgainGoesOnFromTheKeptPart) {
  const ResumeInCase& c = GetParam();
  const std::string content = random_bytes(100000, 7);
  const std::string part = in_downloads("data.bin.part");
  // what lies past the position differs from the file: only a cut there makes it whole
  write_file(part, content.substr(0, c.position) + random_bytes(40000 - c.position, 8));
  write_file(part + ".from", record("bob", content.size(), "data.bin"));
  Lines options = {"--allow-private"};
  options.insert(options.end(), c.options.begin(), c.options.end());
  ii_.start(options);
  // under --no-resume the offer waits for the user, and the note says so
  ii_.wait_status(
      "note: " + part +
      " (40000 bytes) is a part file that no transfer owns; it can be resumed: bob's "
      "offer of \"data.bin\" (100000 bytes) " +
      (c.command.empty() ? "goes on from it" : "waits, and \"resume ID\" goes on from it"));
  Listener listener;
  const std::string port = std::to_string(listener.port());
  ii_.peer_offers("bob", "data.bin", listener.port(), content.size());
  const std::string shown = "#1 bob \"data.bin\" ";
  Lines story = {shown + "offer: 100000 bytes from 127.0.0.1 port " + port};
  if (!c.command.empty()) {
    story.push_back(shown + "waiting: " + answers(1, 300) +
                    "; \"resume 1\" goes on from the 40000 bytes kept in " + part);
    ii_.wait_status(story.back());
    ii_.command(c.command);
  }
  ii_.wait_fifo(ctcp_to("bob", "DCC RESUME data.bin " + port + " 40000"));
  story.push_back(shown + "resuming: asked for the rest from byte 40000, onto " + part);
  ii_.wait_status(story.back());
  auto acks = serve(listener, content.substr(c.position));
  ii_.peer_ctcp("bob", "DCC ACCEPT data.bin " + port + " " + std::to_string(c.position));
  const std::string stored = in_downloads("data.bin");
  const std::string completed = shown + "completed: 100000 bytes, RATE Kbytes/sec, " + stored;
  ii_.wait_status(completed);
  EXPECT_EQ(last_ack(acks.get()), 100000u) << "acknowledgements count from the start of the file";
  EXPECT_TRUE(same_bytes(read_file(stored), content));
  EXPECT_EQ(files_in(ii_.downloads()), Lines{"data.bin"}) << "the part or its record left";
  story.push_back(shown + "resumed: going on from byte " + std::to_string(c.position) + " of " +
                  part);
  story.push_back(shown + "connected: receiving");
  story.push_back(completed);
  EXPECT_EQ(ii_.story(1), story);
}

INSTANTIATE_TEST_SUITE_P(
    Resume, ResumeIn,
    ::testing::Values(ResumeInCase{"by_itself", {"--accept", "bob"}, "", 40000},
                      // a nick can change hands: only the user's word lets one off --accept
                      // write into the part
                      ResumeInCase{"when_accepted", {}, "accept 1", 40000},
                      ResumeInCase{"asked_for", {"--no-resume"}, "resume 1", 40000},
                      // never taken as a fresh copy unasked
                      ResumeInCase{"asked_for_from_an_accepted_nick",
                                   {"--no-resume", "--accept", "bob"},
                                   "resume 1",
                                   40000},
                      ResumeInCase{"from_less", {"--accept", "bob"}, "", 25000}),
    titled);

struct ResumeOutCase {
  const char* title;
  std::string name;
  std::string resume_field;  // how the peer names the file in its RESUME
  std::string accept_field;  // how iidcc names it in the ACCEPT
};

class ResumeOut : public Iidcc, public ::testing::WithParamInterface<ResumeOutCase> {};

// a peer whose copy broke asks for the rest of our offer, and gets it from its position
TEST_P(ResumeOut, PeerGetsTheRestFromItsPosition) {
  const ResumeOutCase& c = GetParam();
  ii_.start();
  const std::string content = random_bytes(200000, 9);
  const std::string path = ii_.file(c.name, content);
  ii_.command("send bob " + path);
  const std::string port = std::to_string(port_of(wait_offer(ii_, "bob")));
  ii_.peer_ctcp("bob", "DCC RESUME " + c.resume_field + " " + port + " 120000");
  ii_.wait_fifo(ctcp_to("bob", "DCC ACCEPT " + c.accept_field + " " + port + " 120000"));
  const std::string shown = "#1 bob \"" + c.name + "\" ";
  ii_.wait_status(shown + "resuming: sending from byte 120000, as the peer asked");
  EXPECT_TRUE(same_bytes(take(static_cast<std::uint16_t>(std::stoi(port)), 120000).get(),
                         content.substr(120000)));
  const std::string completed = shown + "completed: 200000 bytes, RATE Kbytes/sec, " + path;
  ii_.wait_status(completed);
  EXPECT_EQ(ii_.story(1), (Lines{shown + "offered: 200000 bytes at 127.0.0.1 port " + port +
                                     ", withdrawn if not taken within 300 s",
                                 shown + "resuming: sending from byte 120000, as the peer asked",
                                 shown + "connected: sending", completed}));
}

INSTANTIATE_TEST_SUITE_P(Resume, ResumeOut,
                         ::testing::Values(ResumeOutCase{"plain", "big.bin", "big.bin", "big.bin"},
                                           ResumeOutCase{"quoted_blank", "my file.bin",
                                                         "\"my file.bin\"", "\"my file.bin\""},
                                           ResumeOutCase{"unquoted_blank", "my file.bin",
                                                         "my file.bin", "\"my file.bin\""},
                                           // WeeChat's xfer.file.convert_spaces, on by default
                                           ResumeOutCase{"blanks_as_underscores", "big two.bin",
                                                         "big_two.bin", "\"big two.bin\""}),
                         titled);

// a RESUME that cannot be taken: the peer hears why, once, and so does its query; the offer
// stands and is taken from the start
TEST_F(Iidcc, RefusedResumeIsToldToThePeerOnceAndTheOfferStands) {
  ii_.start();
  const std::string content = random_bytes(30000, 13);
  const std::string path = ii_.file("whole.bin", content);
  ii_.command("send bob " + path);
  const std::uint16_t port = port_of(wait_offer(ii_, "bob"));
  const std::string other_port = std::to_string(port == 65535 ? port - 1 : port + 1);
  const std::string stands = "; the offer goes on as it was";
  const Lines reasons = {
      "a RESUME for other.bin, not the offered name" + stands,
      "a RESUME for port " + other_port + ", not the offer's " + std::to_string(port) + stands};
  ii_.peer_ctcp("bob", "DCC RESUME other.bin " + std::to_string(port) + " 100");
  ii_.wait_status("#1 bob \"whole.bin\" refused: " + reasons[0]);
  ii_.peer_ctcp("bob", "DCC RESUME whole.bin " + other_port + " 100");
  ii_.wait_status("#1 bob \"whole.bin\" refused: " + reasons[1]);
  const Lines query = ii_.query("bob");
  for (const std::string& reason : reasons)
    EXPECT_TRUE(has_line(query, "-!- iidcc: refused the RESUME of \"whole.bin\": " + reason));
  EXPECT_TRUE(same_bytes(take(port).get(), content));
  ii_.wait_status("#1 bob \"whole.bin\" completed: 30000 bytes, RATE Kbytes/sec, " + path);
  Lines notices;
  for (const std::string& line : ii_.fifo())
    if (line.starts_with("/NOTICE ")) notices.push_back(line);
  EXPECT_EQ(notices, Lines{"/NOTICE bob :refused the RESUME of \"whole.bin\": " + reasons[0]});
}

struct ShutFifoCase {
  const char* title;
  std::chrono::milliseconds shut;  // how long ii's FIFO has no reader
  bool goes_through;               // within the time iidcc tries again
};

class ShutFifo : public Iidcc, public ::testing::WithParamInterface<ShutFifoCase> {};

// ii closes its FIFO after each writer and opens it again: a RESUME written in that moment goes
// out once ii reads again; one that cannot go out leaves the offer waiting for the user, never
// taken as a fresh copy, even from a nick on --accept
TEST_P(ShutFifo, ResumeWaitsForIiOrLeavesTheOfferWaiting) {
  const ShutFifoCase& c = GetParam();
  const std::string content = random_bytes(100000, 14);
  const std::string part = in_downloads("data.bin.part");
  write_file(part, content.substr(0, 40000));
  write_file(part + ".from", record("bob", content.size(), "data.bin"));
  ii_.start({"--allow-private", "--accept", "bob"});
  Listener listener;
  const std::string port = std::to_string(listener.port());
  const std::string resume = ctcp_to("bob", "DCC RESUME data.bin " + port + " 40000");
  const std::string shown = "#1 bob \"data.bin\" ";
  const std::string resuming = shown + "resuming: asked for the rest from byte 40000, onto " + part;
  ii_.shut_fifo();
  ii_.peer_offers("bob", "data.bin", listener.port(), content.size());
  // the RESUME is written right after this line
  ii_.wait_status(shown + "offer: 100000 bytes from 127.0.0.1 port " + port);
  std::this_thread::sleep_for(c.shut);
  ii_.open_fifo();
  if (!c.goes_through) {
    ii_.wait_status(
        std::regex(literal("error: cannot ask to resume: " + ii_.host_dir() + "/in: ") + ".*"));
    ii_.wait_status(shown + "waiting: " + answers(1, 300) +
                    "; \"resume 1\" goes on from the 40000 bytes kept in " + part);
    for (const std::string& line : ii_.fifo())
      EXPECT_FALSE(line.starts_with("/PRIVMSG")) << "written once ii read again: " << line;
    ii_.command("resume 1");
  }
  EXPECT_EQ(ii_.wait_fifo(std::regex("/PRIVMSG bob .*")), resume);
  ii_.wait_status(resuming);
  EXPECT_EQ(files_in(ii_.downloads()), (Lines{"data.bin.part", "data.bin.part.from"}))
      << "a fresh copy begun";
}

INSTANTIATE_TEST_SUITE_P(Resume, ShutFifo,
                         ::testing::Values(ShutFifoCase{"for_a_moment", 200ms, true},
                                           ShutFifoCase{"too_long", 2500ms, false}),
                         titled);

// a send in the same moment: the offer goes out once ii reads again (xferout listens within the
// moment, so the write meets the shut FIFO)
TEST_F(Iidcc, OfferWrittenWhileIiReopensItsFifoGoesOut) {
  ii_.start();
  const std::string content = random_bytes(5000, 15);
  const std::string path = ii_.file("burst.bin", content);
  ii_.shut_fifo();
  ii_.command("send bob " + path);
  std::this_thread::sleep_for(300ms);
  ii_.open_fifo();
  EXPECT_TRUE(same_bytes(take(port_of(wait_offer(ii_, "bob"))).get(), content));
  ii_.wait_status("#1 bob \"burst.bin\" completed: 5000 bytes, RATE Kbytes/sec, " + path);
}

// --- hostile offers --------------------------------------------------------------------------

struct HostileCase {
  const char* title;
  bool allow_private;
  std::string nick;
  std::string text;    // the peer's line, PORT standing for a fake sender's port
  std::string name;    // as the status shows it; "" when the line is never read as an offer
  std::string reason;  // why it is refused; with no name, the whole status line
  bool told;           // the peer is told in a NOTICE
  bool whole = true;   // false: the reason begins so, whatever hint follows
};

class Hostile : public Iidcc, public ::testing::WithParamInterface<HostileCase> {};

// refused with its reason, nothing connected to or stored, and iidcc goes on
TEST_P(Hostile, OfferIsRefused) {
  const HostileCase& c = GetParam();
  // with everything accepted at once, only the refusal stands between the offer and a transfer
  Lines options = {"--accept", "all", "--max-size", "1000000"};
  if (c.allow_private) options.push_back("--allow-private");
  ii_.start(options);
  Listener listener;
  const std::string port = std::to_string(listener.port());
  ii_.peer_says(c.nick, std::regex_replace(c.text, std::regex("PORT"), port));
  const std::string status =
      c.name.empty() ? c.reason : "#1 " + c.nick + " " + c.name + " refused: " + c.reason;
  const std::string notice = "/NOTICE " + c.nick + " :refused " + c.name + ": " + c.reason;
  const auto is = [&](const std::string& expected, const std::string& line) {
    return c.whole ? line == expected : line.starts_with(expected);
  };
  const std::string seen = ii_.wait_status(std::regex(literal(status) + (c.whole ? "" : ".*")));
  EXPECT_FALSE(listener.called_within(200)) << "connected to a refused offer";
  EXPECT_EQ(files_in(ii_.downloads()), Lines{});
  ii_.command("list");
  ii_.wait_status("no transfers");
  Lines notices;
  for (const std::string& line : ii_.fifo())
    if (line.starts_with("/NOTICE ")) notices.push_back(line);
  if (!c.told) {
    EXPECT_EQ(notices, Lines{});
  } else {
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_TRUE(is(notice, notices[0])) << notices[0];
    EXPECT_EQ(notices[0].substr(notices[0].find(": ")), seen.substr(seen.find(": ")))
        << "the peer is told what the status says";
  }
}

const std::string kOverlong(600, 'n');
const std::string kSendTo = "\001DCC SEND f.bin ";

INSTANTIATE_TEST_SUITE_P(
    Offers, Hostile,
    ::testing::Values(
        HostileCase{"all_path", true, "bob", "\001DCC SEND \"../..\" 2130706433 PORT 100\001",
                    "\"../..\"", "'..' is not a file name", true},
        HostileCase{"ends_in_slash", true, "bob", "\001DCC SEND \"dir/\" 2130706433 PORT 100\001",
                    "\"dir/\"", "an empty file name", true},
        HostileCase{
            "overlong_name", true, "bob", "\001DCC SEND " + kOverlong + " 2130706433 PORT 100\001",
            "\"" + kOverlong.substr(0, 200) + "\"", "an overlong file name (600 bytes)", true},
        HostileCase{"port_0", true, "bob", kSendTo + "2130706433 0 100\001", "\"f.bin\"",
                    "port 0 without the token of a passive offer", true},
        HostileCase{"passive_token_not_a_number", true, "bob",
                    "\001DCC SEND \"f.bin\" 2130706433 0 100 x7\001", "\"f.bin\"",
                    "a passive offer whose token is not a number of up to 20 digits", true},
        // a port with a token answers a passive offer: never one of ours here
        HostileCase{"answer_to_no_offer", true, "bob",
                    "\001DCC SEND \"f.bin\" 3221225991 PORT 100 7\001", "",
                    "refused: a DCC SEND answer from bob with token 7 that no passive offer of "
                    "ours to it has",
                    false},
        HostileCase{"oversize", true, "bob", kSendTo + "2130706433 PORT 1000001\001", "\"f.bin\"",
                    "a size of 1000001 bytes, over the limit of 1000000", true},
        HostileCase{"size_past_64_bits", true, "bob",
                    kSendTo + "2130706433 PORT 99999999999999999999\001", "\"f.bin\"",
                    "the size is too large", true},
        HostileCase{"port_not_a_number", true, "bob", kSendTo + "2130706433 PORTx 100\001",
                    "\"f.bin\"", "the port is not a number", true},
        HostileCase{"ipv6_zone", true, "bob", kSendTo + "fe80::1%eth0 PORT 100\001", "\"f.bin\"",
                    "an IPv6 address with a zone, which only the sender's own links know", true},
        HostileCase{"ipv6_malformed", true, "bob", kSendTo + "2a0e::1::2 PORT 100\001", "\"f.bin\"",
                    "a malformed IPv6 address", true},
        HostileCase{"ipv6_loopback", false, "bob", kSendTo + "::1 PORT 100\001", "\"f.bin\"",
                    "the offer points at ::1, a loopback address (--allow-private lets it through)",
                    true},
        HostileCase{"ipv6_unique_local", false, "bob", kSendTo + "fd12::7 PORT 100\001",
                    "\"f.bin\"",
                    "the offer points at fd12::7, a unique-local address (fc00::/7) "
                    "(--allow-private lets it through)",
                    true},
        HostileCase{
            "ipv6_documentation", true, "bob", kSendTo + "2001:db8::5 PORT 100\001", "\"f.bin\"",
            "the offer points at 2001:db8::5, a documentation address (2001:db8::/32)", true},
        HostileCase{"ipv6_mapped_private", false, "bob",
                    kSendTo + "::ffff:192.168.1.20 PORT 100\001", "\"f.bin\"",
                    "the offer points at 192.168.1.20, a private address (RFC 1918) "
                    "(--allow-private lets it through)",
                    true},
        HostileCase{"loopback", false, "bob", kSendTo + "2130706433 PORT 100\001", "\"f.bin\"",
                    "the offer points at 127.0.0.1, a loopback address (--allow-private lets it "
                    "through)",
                    true},
        HostileCase{"private", false, "bob", kSendTo + "3232235796 PORT 100\001", "\"f.bin\"",
                    "the offer points at 192.168.1.20, a private address (RFC 1918) "
                    "(--allow-private lets it through)",
                    true},
        HostileCase{"this_network", true, "bob", kSendTo + "0 PORT 100\001", "\"f.bin\"",
                    "the offer points at 0.0.0.0, an address in 0.0.0.0/8 (this network)", true},
        HostileCase{"multicast", true, "bob", kSendTo + "3758096385 PORT 100\001", "\"f.bin\"",
                    "the offer points at 224.0.0.1, a multicast address", true},
        HostileCase{"not_a_nick", true, "1bob", kSendTo + "2130706433 PORT 100\001", "\"f.bin\"",
                    "the sender's nick is not one to answer", false},
        HostileCase{"line_too_long", true, "bob",
                    "\001DCC SEND " + std::string(5000, 'x') + " 2130706433 PORT 100\001", "",
                    "note: ignored 1 line(s) of ii's out files longer than 4096 bytes", false}),
    titled);

// --- passive offers --------------------------------------------------------------------------

// the last field of a passive offer or answer in ii's FIFO: "... SIZE TOKEN\001"
std::string token_of(const std::string& offer) {
  const std::size_t at = offer.rfind(' ') + 1;
  return offer.substr(at, offer.size() - at - 1);
}

// what a peer writes to answer a passive offer, or to make one
std::string dcc_send(const std::string& fields) {
  return "\001DCC SEND " + fields + "\001";
}

// a fake receiver of our passive offer: takes xferout's connection and acknowledges every read
std::future<std::string> take_from(Listener& listener, std::uint32_t base = 0) {
  return std::async(std::launch::async,
                    [&listener, base] { return listener.accept_one().read_acking_every(1, base); });
}

// a fake sender of a passive offer: connects to where iidcc's answer says and sends `bytes`
std::future<std::string> send_to(std::uint16_t port, std::string bytes,
                                 Loopback family = Loopback::kIPv4) {
  return std::async(std::launch::async, [port, bytes = std::move(bytes), family] {
    Connection connection = connect_loopback(port, family);
    connection.send(bytes);
    connection.shutdown_sending();
    return connection.read_to_end();
  });
}

// our passive offer to bob of `name` holding `content`, once it is in ii's FIFO: its token, and
// the file's path
struct PassiveOffer {
  std::string token, path;
};
PassiveOffer offer_passive(FakeIi& ii, const std::string& name, const std::string& content,
                           const std::string& command = "send -p bob ") {
  const std::string path = ii.file(name, content);
  ii.command(command + path);
  const std::string offer = wait_offer(ii, "bob");
  const std::string token = token_of(offer);
  EXPECT_EQ(offer, ctcp_to("bob", "DCC SEND " + name + " 16843009 0 " +
                                      std::to_string(content.size()) + " " + token));
  return {token, path};
}

const std::string kOfferedPassive =
    "offered passive: 5000 bytes, withdrawn if not answered within 300 s; the peer listens and "
    "iidcc connects, and the peer's client may have to take it by hand (irssi: /dcc get)";

// the answer taken connects; a second one, right behind it, is refused and connects nowhere
TEST_F(Iidcc, PassiveSendConnectsWhereTheAnswerSays) {
  ii_.start({"--allow-private"});
  const std::string content = random_bytes(5000, 12);
  const auto [token, path] = offer_passive(ii_, "f.bin", content);
  const std::string shown = "#1 bob \"f.bin\" ";
  ii_.wait_status(shown + kOfferedPassive);
  Listener receiver, other;
  auto got = take_from(receiver);
  const std::string port = std::to_string(receiver.port());
  ii_.peer_says("bob", dcc_send("f.bin " + kAddress + " " + port + " 5000 " + token));
  ii_.peer_says(
      "bob", dcc_send("f.bin " + kAddress + " " + std::to_string(other.port()) + " 5000 " + token));
  EXPECT_TRUE(same_bytes(got.get(), content));
  const std::string completed = shown + "completed: 5000 bytes, RATE Kbytes/sec, " + path;
  ii_.wait_status(completed);
  EXPECT_EQ(ii_.story(1),
            (Lines{shown + kOfferedPassive,
                   shown + "answered: the peer listens at 127.0.0.1 port " + port + "; connecting",
                   shown + "refused: a second answer to an offer taken already; the offer goes on "
                           "as it was",
                   shown + "connected: sending", completed}));
  EXPECT_FALSE(other.called_within(200)) << "connected to a second answer";
}

// --passive makes every send passive, and the reach line says so
TEST_F(Iidcc, PassiveOptionMakesEveryOfferPassive) {
  ii_.start({"--passive"});
  ii_.wait_status(
      "reach: every offer goes out passive (--passive): the peer listens and iidcc connects to "
      "it; answers to passive offers name 127.0.0.1");
  const std::string first = offer_passive(ii_, "a.bin", random_bytes(5000), "send bob ").token;
  ii_.command("list");
  ii_.wait_status(std::regex(literal("#1 bob \"a.bin\" sending: offered, waiting for the peer's "
                                     "answer, 5000 bytes, withdrawn if not taken within ") +
                             "[0-9]+ s, passive"));
  ii_.command("send bob " + ii_.file("b.bin", random_bytes(5000)));
  EXPECT_NE(token_of(ii_.wait_fifo(std::regex(".*DCC SEND b\\.bin 16843009 0 5000 .*"))), first)
      << "a token given twice";
}

TEST_F(Iidcc, PassiveResumeIsAcceptedAndSentFromItsPosition) {
  ii_.start({"--allow-private"});
  const std::string content = random_bytes(100000, 13);
  const auto [token, path] = offer_passive(ii_, "r.bin", content);
  // another offer's token, even at the end of the file, neither resumes nor withdraws this one
  ii_.peer_says("bob", "\001DCC RESUME r.bin 0 100000 " + token + "1\001");
  ii_.wait_status("#1 bob \"r.bin\" refused: a RESUME with token " + token +
                  "1, not the offer's; the offer goes on as it was");
  ii_.peer_says("bob", "\001DCC RESUME r.bin 0 40000 " + token + "\001");
  ii_.wait_fifo(ctcp_to("bob", "DCC ACCEPT r.bin 0 40000 " + token));
  ii_.wait_status("#1 bob \"r.bin\" resuming: sending from byte 40000, as the peer asked");
  Listener receiver;
  auto got = take_from(receiver, 40000);
  ii_.peer_says("bob", dcc_send("r.bin " + kAddress + " " + std::to_string(receiver.port()) +
                                " 100000 " + token));
  EXPECT_TRUE(same_bytes(got.get(), content.substr(40000)));
  ii_.wait_status("#1 bob \"r.bin\" completed: 100000 bytes, RATE Kbytes/sec, " + path);
}

// an answer naming IPv6 (::1, let through by --allow-private): xferout connects over IPv6, from
// the start or from a passive RESUME's position
class PassiveSend6 : public Iidcc, public ::testing::WithParamInterface<std::uint64_t> {};

TEST_P(PassiveSend6, ConnectsToAnIpv6Answer) {
  if (!ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback here";
  const std::uint64_t position = GetParam();
  ii_.start({"--allow-private"});
  const std::string content = random_bytes(100000, 19);
  const auto [token, path] = offer_passive(ii_, "v6.bin", content);
  const std::string shown = "#1 bob \"v6.bin\" ";
  if (position != 0) {
    ii_.peer_says("bob", "\001DCC RESUME v6.bin 0 40000 " + token + "\001");
    ii_.wait_fifo(ctcp_to("bob", "DCC ACCEPT v6.bin 0 40000 " + token));
  }
  Listener receiver(Loopback::kIPv6);
  auto got = take_from(receiver, static_cast<std::uint32_t>(position));
  const std::string port = std::to_string(receiver.port());
  ii_.peer_says("bob", dcc_send("v6.bin ::1 " + port + " 100000 " + token));
  EXPECT_TRUE(same_bytes(got.get(), content.substr(position)));
  ii_.wait_status(shown + "completed: 100000 bytes, RATE Kbytes/sec, " + path);
  const Lines story = ii_.story(1);
  EXPECT_NE(std::find(story.begin(), story.end(),
                      shown + "answered: the peer listens at ::1 port " + port + "; connecting"),
            story.end());
}

INSTANTIATE_TEST_SUITE_P(FromTheStartAndResumed, PassiveSend6,
                         ::testing::Values(std::uint64_t{0}, std::uint64_t{40000}));

// an answer that names a port where nobody listens: the connect fails, and says so
TEST_F(Iidcc, PassiveSendToAnAnswerThatNobodyListensOnFails) {
  ii_.start({"--allow-private"});
  const std::string token = offer_passive(ii_, "f.bin", random_bytes(5000, 18)).token;
  std::uint16_t closed_port = 0;
  {
    Listener gone;  // a port that was free a moment ago
    closed_port = gone.port();
  }
  ii_.peer_says(
      "bob", dcc_send("f.bin " + kAddress + " " + std::to_string(closed_port) + " 5000 " + token));
  ii_.wait_status(
      "#1 bob \"f.bin\" failed: the connection to the peer's answer failed: "
      "connection refused");
}

struct HostileAnswerCase {
  const char* title;
  bool allow_private;
  std::string nick;
  std::string fields;  // after "DCC SEND ": TOKEN and PORT stand for the offer's and a listener's
  std::string status;  // the whole line
  bool cancelled_first = false;
};

class HostileAnswer : public Iidcc, public ::testing::WithParamInterface<HostileAnswerCase> {};

// one line each; nothing connects, nothing is told to the peer, and the offer goes on
TEST_P(HostileAnswer, IsRefusedAndTheOfferGoesOn) {
  const HostileAnswerCase& c = GetParam();
  ii_.start(c.allow_private ? Lines{"--allow-private"} : Lines{});
  const std::string token = offer_passive(ii_, "f.bin", random_bytes(5000, 14)).token;
  if (c.cancelled_first) {
    ii_.command("cancel 1");
    ii_.wait_status("#1 bob \"f.bin\" cancelled");
  }
  Listener listener;
  const auto filled = [&](const std::string& text) {
    return std::regex_replace(std::regex_replace(text, std::regex("TOKEN"), token),
                              std::regex("PORT"), std::to_string(listener.port()));
  };
  ii_.peer_says(c.nick, dcc_send(filled(c.fields)));
  ii_.wait_status(filled(c.status));
  EXPECT_FALSE(listener.called_within(200)) << "connected to a refused answer";
  ii_.command("list");
  if (c.cancelled_first) {
    ii_.wait_status("no transfers");
  } else {
    ii_.wait_status(std::regex(literal("#1 bob \"f.bin\" sending: offered, waiting for the "
                                       "peer's answer, 5000 bytes, ") +
                               ".*, passive"));
  }
  for (const std::string& line : ii_.fifo())
    EXPECT_FALSE(line.starts_with("/NOTICE") && !line.starts_with("/NOTICE bob :withdrew")) << line;
}

const std::string kRefusedAnswer = "#1 bob \"f.bin\" refused: an answer ";
const std::string kGoesOn = "; the offer goes on as it was";

INSTANTIATE_TEST_SUITE_P(
    Answers, HostileAnswer,
    ::testing::Values(
        HostileAnswerCase{"another_nick", true, "carol", "f.bin " + kAddress + " PORT 5000 TOKEN",
                          "refused: a DCC SEND answer from carol with token TOKEN that no "
                          "passive offer of ours to it has"},
        HostileAnswerCase{"wrong_token", true, "bob", "\"f.bin\" " + kAddress + " PORT 5000 TOKEN1",
                          "refused: a DCC SEND answer from bob with token TOKEN1 that no passive "
                          "offer of ours to it has"},
        HostileAnswerCase{"wrong_name", true, "bob", "g.bin " + kAddress + " PORT 5000 TOKEN",
                          kRefusedAnswer + "for g.bin, not the offered name" + kGoesOn},
        HostileAnswerCase{"wrong_size", true, "bob", "f.bin " + kAddress + " PORT 4999 TOKEN",
                          kRefusedAnswer + "for 4999 bytes, not the offered 5000" + kGoesOn},
        HostileAnswerCase{"port_0", true, "bob", "f.bin " + kAddress + " 0 5000 TOKEN",
                          kRefusedAnswer + "naming port 0, not one from 1 to 65535" + kGoesOn},
        HostileAnswerCase{"port_past_65535", true, "bob", "f.bin " + kAddress + " 65536 5000 TOKEN",
                          kRefusedAnswer + "naming port 65536, not one from 1 to 65535" + kGoesOn},
        HostileAnswerCase{"loopback", false, "bob", "f.bin " + kAddress + " PORT 5000 TOKEN",
                          kRefusedAnswer + "naming 127.0.0.1, a loopback address" + kGoesOn},
        HostileAnswerCase{
            "private", false, "bob", "f.bin 3232235796 PORT 5000 TOKEN",
            kRefusedAnswer + "naming 192.168.1.20, a private address (RFC 1918)" + kGoesOn},
        HostileAnswerCase{"multicast", true, "bob", "f.bin 3758096385 PORT 5000 TOKEN",
                          kRefusedAnswer + "naming 224.0.0.1, a multicast address" + kGoesOn},
        // IPv6, checked as an IPv6 offer's address is
        HostileAnswerCase{"ipv6_loopback", false, "bob", "f.bin ::1 PORT 5000 TOKEN",
                          kRefusedAnswer + "naming ::1, a loopback address" + kGoesOn},
        HostileAnswerCase{
            "ipv6_link_local", false, "bob", "f.bin fe80::1 PORT 5000 TOKEN",
            kRefusedAnswer + "naming fe80::1, a link-local address (fe80::/10)" + kGoesOn},
        HostileAnswerCase{
            "ipv6_unique_local", false, "bob", "f.bin fd12::7 PORT 5000 TOKEN",
            kRefusedAnswer + "naming fd12::7, a unique-local address (fc00::/7)" + kGoesOn},
        HostileAnswerCase{"ipv6_documentation", true, "bob", "f.bin 2001:db8::5 PORT 5000 TOKEN",
                          kRefusedAnswer +
                              "naming 2001:db8::5, a documentation address (2001:db8::/32)" +
                              kGoesOn},
        HostileAnswerCase{
            "ipv6_mapped_private", false, "bob", "f.bin ::ffff:192.168.1.20 PORT 5000 TOKEN",
            kRefusedAnswer + "naming 192.168.1.20, a private address (RFC 1918)" + kGoesOn},
        HostileAnswerCase{"ipv6_zone", true, "bob", "f.bin fe80::1%eth0 PORT 5000 TOKEN",
                          kRefusedAnswer +
                              "naming an IPv6 address with a zone, which only the sender's own "
                              "links know" +
                              kGoesOn},
        HostileAnswerCase{"ipv6_malformed", true, "bob", "f.bin 2a0e::1::2 PORT 5000 TOKEN",
                          kRefusedAnswer + "naming a malformed IPv6 address" + kGoesOn},
        HostileAnswerCase{"after_the_offer_ended", true, "bob",
                          "f.bin " + kAddress + " PORT 5000 TOKEN",
                          "refused: a DCC SEND answer from bob with token TOKEN that no passive "
                          "offer of ours to it has",
                          true}),
    titled);

// a storm of hostile answers: a line each, the commands answered meanwhile, and the answer that
// fits still taken
TEST_F(Iidcc, StormOfAnswersLeavesThePassiveOfferStanding) {
  ii_.start({"--allow-private"});
  const std::string content = random_bytes(5000, 15);
  const std::string token = offer_passive(ii_, "f.bin", content).token;
  constexpr int kStorm = 300;
  for (int i = 0; i < kStorm; ++i)
    ii_.peer_says("bob", dcc_send("f.bin " + kAddress + " " + std::to_string(1 + i) + " " +
                                  std::to_string(i) + " " + token));
  ii_.command("list");
  ii_.wait_status(std::regex(".*sending: offered, waiting for the peer's answer, .*"));
  ii_.wait_status(kRefusedAnswer + "for 299 bytes, not the offered 5000" + kGoesOn);
  Listener receiver;
  auto got = take_from(receiver);
  ii_.peer_says("bob", dcc_send("f.bin " + kAddress + " " + std::to_string(receiver.port()) +
                                " 5000 " + token));
  EXPECT_TRUE(same_bytes(got.get(), content));
  ii_.wait_status(std::regex(literal("#1 bob \"f.bin\" completed: 5000 bytes") + ".*"));
  const Lines story = ii_.story(1);
  EXPECT_EQ(std::count_if(story.begin(), story.end(),
                          [](const std::string& line) {
                            return line.find(" refused: ") != std::string::npos;
                          }),
            kStorm);
}

// a peer's passive offer: xferin listens, the answer names it with the peer's token, and the
// peer connects and sends
TEST_F(Iidcc, PassiveOfferIsAnsweredAndReceived) {
  ii_.start({"--accept", "bob"});  // its placeholder address needs no --allow-private
  const std::string content = random_bytes(70000, 16);
  ii_.peer_says("bob", dcc_send("\"in bound.bin\" 16843009 0 70000 62"));
  const std::string answer = ii_.wait_fifo(std::regex(".*DCC SEND \"in bound\\.bin\" .*"));
  const std::uint16_t port = port_of(answer.substr(0, answer.rfind(' ')) + "\001");
  EXPECT_EQ(answer, ctcp_to("bob", "DCC SEND \"in bound.bin\" " + kAddress + " " +
                                       std::to_string(port) + " 70000 62"));
  auto acks = send_to(port, content);
  const std::string stored = in_downloads("in bound.bin");
  const std::string shown = "#1 bob \"in bound.bin\" ";
  const std::string completed = shown + "completed: 70000 bytes, RATE Kbytes/sec, " + stored;
  ii_.wait_status(completed);
  EXPECT_EQ(last_ack(acks.get()), 70000u);
  EXPECT_TRUE(same_bytes(read_file(stored), content));
  EXPECT_EQ(ii_.story(1),
            (Lines{shown + "offer: 70000 bytes, passive (token 62): iidcc listens and the sender "
                           "connects",
                   shown + "accepted: storing as " + stored + ".part",
                   shown + "answered: listening at 127.0.0.1 port " + std::to_string(port) +
                       "; the sender must connect within 300 s",
                   shown + "connected: receiving", completed}));
}

// a kept part of a passive offer: the passive RESUME, the peer's ACCEPT, then the answer
TEST_F(Iidcc, PassiveOfferOfAKeptPartResumes) {
  const std::string content = random_bytes(100000, 17);
  write_file(in_downloads("kept.bin.part"), content.substr(0, 30000));
  write_file(in_downloads("kept.bin.part.from"), record("bob", 100000, "kept.bin"));
  ii_.start({"--accept", "bob"});  // a kept part resumes by itself only for a nick let in
  ii_.peer_says("bob", dcc_send("kept.bin 16843009 0 100000 7"));
  ii_.wait_fifo(ctcp_to("bob", "DCC RESUME kept.bin 0 30000 7"));
  ii_.peer_says("bob", "\001DCC ACCEPT kept.bin 0 30000 7\001");
  const std::string answer = ii_.wait_fifo(std::regex(".*DCC SEND kept\\.bin .*"));
  const std::uint16_t port = port_of(answer.substr(0, answer.rfind(' ')) + "\001");
  EXPECT_EQ(token_of(answer), "7");
  auto acks = send_to(port, content.substr(30000));
  ii_.wait_status("#1 bob \"kept.bin\" completed: 100000 bytes, RATE Kbytes/sec, " +
                  in_downloads("kept.bin"));
  EXPECT_TRUE(same_bytes(read_file(in_downloads("kept.bin")), content));
  EXPECT_EQ(files_in(ii_.downloads()), Lines{"kept.bin"});
}

// a peer's passive offer when our offers use IPv6: xferin listens on both families and the
// answer names our IPv6 address, whatever the placeholder's family (irssi's is IPv4 even over
// IPv6); with no IPv6 address of ours, the answer names IPv4 and says why
struct PassiveFamilyCase {
  const char* title;
  Lines options;
  std::string placeholder;
  std::string answered;  // the address our answer names, as written
  Loopback peer;         // how the fake sender connects
  std::string note;      // "" for none
};

class PassiveFamily : public Iidcc, public ::testing::WithParamInterface<PassiveFamilyCase> {};

TEST_P(PassiveFamily, PeersPassiveOfferIsAnsweredInTheFamilyOfOurOffers) {
  const PassiveFamilyCase& c = GetParam();
  if (!ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback here";
  Lines options = {"--accept", "bob"};
  options.insert(options.end(), c.options.begin(), c.options.end());
  ii_.start(options);
  const std::string content = random_bytes(70000, 21);
  ii_.peer_says("bob", dcc_send("in6.bin " + c.placeholder + " 0 70000 9"));
  const std::string answer = ii_.wait_fifo(std::regex(".*DCC SEND in6\\.bin .*"));
  const std::uint16_t port = port_of(answer.substr(0, answer.rfind(' ')) + "\001");
  const std::string port_text = std::to_string(port);
  EXPECT_EQ(answer,
            ctcp_to("bob", "DCC SEND in6.bin " + c.answered + " " + port_text + " 70000 9"));
  ii_.command("list");
  const std::string listed = ii_.wait_status(std::regex(
      literal("#1 bob \"in6.bin\" receiving: answered, waiting for the sender to connect, 70000 "
              "bytes, withdrawn if not taken within ") +
      "[0-9]+ s" + literal(c.answered == "::1" ? ", passive over IPv6" : ", passive")));
  auto acks = send_to(port, content, c.peer);
  const std::string stored = in_downloads("in6.bin");
  const std::string shown = "#1 bob \"in6.bin\" ";
  const std::string completed = shown + "completed: 70000 bytes, RATE Kbytes/sec, " + stored;
  ii_.wait_status(completed);
  EXPECT_EQ(last_ack(acks.get()), 70000u);
  EXPECT_TRUE(same_bytes(read_file(stored), content));
  Lines expected = {shown +
                        "offer: 70000 bytes, passive (token 9): iidcc listens and the sender "
                        "connects",
                    shown + "accepted: storing as " + stored + ".part"};
  if (!c.note.empty()) expected.push_back(shown + "note: " + c.note);
  const std::string host = c.answered == kAddress ? "127.0.0.1" : c.answered;
  expected.push_back(shown + "answered: listening at " + host + " port " + port_text +
                     "; the sender must connect within 300 s");
  expected.push_back(listed);
  expected.push_back(shown + "connected: receiving");
  expected.push_back(completed);
  EXPECT_EQ(ii_.story(1), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Families, PassiveFamily,
    ::testing::Values(
        PassiveFamilyCase{"own_ipv6", {"--own-ip", "::1"}, "16843009", "::1", Loopback::kIPv6, ""},
        // the one listening socket takes an IPv4 sender too
        PassiveFamilyCase{
            "ipv4_sender", {"--own-ip", "::1"}, "16843009", "::1", Loopback::kIPv4, ""},
        PassiveFamilyCase{
            "ipv6_placeholder", {"--own-ip", "::1"}, "2a0e::9", "::1", Loopback::kIPv6, ""},
        // no IPv6 route to a server on 127.0.0.1 and no IPv6 --own-ip
        PassiveFamilyCase{"family_6_without_an_ipv6_address",
                          {"--family", "6"},
                          "16843009",
                          kAddress,
                          Loopback::kIPv4,
                          "no IPv6 route to 127.0.0.1 to answer with; the answer names IPv4"}),
    titled);

TEST_F(Iidcc, PassiveOfferWhoseSenderNeverConnectsExpires) {
  ii_.start({"--accept", "bob", "--offer-timeout", "1"});
  ii_.peer_says("bob", dcc_send("late.bin 16843009 0 100 9"));
  ii_.wait_fifo(std::regex(".*DCC SEND late\\.bin 2130706433 [0-9]+ 100 9.*"));
  ii_.wait_status(std::regex(
      literal("#1 bob \"late.bin\" expired: the sender did not connect within 1 s") + ".*"));
  EXPECT_EQ(files_in(ii_.downloads()), Lines{});
}

// --- restarts --------------------------------------------------------------------------------

struct RestartCase {
  const char* title;
  bool list_before_kill;  // the status ends in list's lines, not in the transfers' own
};

class Restart : public Iidcc, public ::testing::WithParamInterface<RestartCase> {};

// killed with an offer waiting, a transfer running and our offer open: the next start names
// each, and takes the waiting offer only when the user accepts it
TEST_P(Restart, NextStartNamesWhatTheKilledOneLeftOpen) {
  ii_.start({"--allow-private"});
  const std::string waiting = random_bytes(10, 10), running = random_bytes(100000, 11);
  Listener waiting_sender, running_sender;
  ii_.peer_offers("carol", "waiting.txt", waiting_sender.port(), waiting.size());
  ii_.wait_status("#1 carol \"waiting.txt\" waiting: " + answers(1, 300));
  auto part_sent = serve(running_sender, running.substr(0, 40000), false);
  ii_.peer_offers("carol", "running.bin", running_sender.port(), running.size());
  ii_.command("accept 2");
  ii_.wait_status("#2 carol \"running.bin\" progress: 40 %");
  ii_.command("send dave " + ii_.file("ours.bin", random_bytes(5000)));
  ii_.wait_status(std::regex("#3 dave \"ours\\.bin\" offered: .*"));
  if (GetParam().list_before_kill) {
    ii_.command("list");
    ii_.wait_status(std::regex(
        "#3 dave \"ours\\.bin\" sending: offered, not yet taken, 5000 bytes, withdrawn .*"));
  }
  ii_.kill();
  ASSERT_EQ(part_sent.wait_for(scaled(5s)), std::future_status::ready)
      << "xferin outlived the killed iidcc";

  // the waiting offer is not taken by itself even from a nick on --accept
  ii_.start({"--allow-private", "--accept", "carol"});
  const std::string part = in_downloads("running.bin.part");
  const std::string answers_within = answers(1, 0);
  ii_.wait_status(
      std::regex(literal("#1 carol \"waiting.txt\" waiting again: iidcc was restarted; " +
                         answers_within.substr(0, answers_within.size() - 3)) +
                 "[0-9]+ s"));
  ii_.wait_status("#2 carol \"running.bin\" failed: iidcc stopped while it ran; part kept: " +
                  part + ", 40000 of 100000 bytes, to resume");
  ii_.wait_status(
      "#3 dave \"ours.bin\" dropped: our offer was open when iidcc last stopped; send it again");
  EXPECT_TRUE(same_bytes(read_file(part), running.substr(0, 40000)));
  EXPECT_FALSE(waiting_sender.called_within(200)) << "an offer waiting again was taken";
  auto acks = serve(waiting_sender, waiting);
  ii_.command("accept 1");
  ii_.wait_status("#1 carol \"waiting.txt\" completed: 10 bytes, RATE Kbytes/sec, " +
                  in_downloads("waiting.txt"));
  EXPECT_TRUE(same_bytes(read_file(in_downloads("waiting.txt")), waiting));
  // IDs go on from the last one given
  Listener next;
  ii_.peer_offers("erin", "next.txt", next.port(), 10);
  ii_.wait_status("#4 erin \"next.txt\" waiting: " + answers(4, 300));
}

// what list writes just before the kill must not make the next start forget what was open
INSTANTIATE_TEST_SUITE_P(Killed, Restart,
                         ::testing::Values(RestartCase{"plain", false},
                                           RestartCase{"list_just_before", true}),
                         titled);

// SIGTERM: an offer to us stays for the next start, as after a kill; ours is withdrawn, and the
// peer told so, since its xferout is gone
TEST_F(Iidcc, StopKeepsOffersToUsAndWithdrawsOurs) {
  ii_.start({"--allow-private"});
  Listener sender;
  ii_.peer_offers("carol", "waiting.txt", sender.port(), 10);
  ii_.wait_status("#1 carol \"waiting.txt\" waiting: " + answers(1, 300));
  ii_.command("send dave " + ii_.file("ours.bin", random_bytes(5000)));
  ii_.wait_status(std::regex("#2 dave \"ours\\.bin\" offered: .*"));
  stop();
  const Lines status = ii_.status();
  EXPECT_EQ(ii_.story(1).back(), "#1 carol \"waiting.txt\" waiting: " + answers(1, 300));
  EXPECT_TRUE(has_line(status, "#2 dave \"ours.bin\" stopped: iidcc was ended"));
  EXPECT_EQ(status.back(),
            "stopped by signal 15: ended 0 transfer(s), withdrew 1 offer(s) of ours, kept 1 "
            "offer(s) to us for the next start");
  EXPECT_TRUE(has_line(ii_.fifo(), "/NOTICE dave :withdrew the offer of \"ours.bin\""));
  EXPECT_FALSE(has_line(ii_.fifo(), "/NOTICE carol :declined \"waiting.txt\""));

  ii_.start({"--allow-private"});
  ii_.wait_status(std::regex(
      literal("#1 carol \"waiting.txt\" waiting again: iidcc was restarted; write \"accept 1\"") +
      ".*"));
  EXPECT_FALSE(has_line(ii_.status(),
                        "#2 dave \"ours.bin\" dropped: our offer was open when "
                        "iidcc last stopped; send it again"))
      << "our offer was closed at the stop";
}

TEST_F(Iidcc, OfferWhoseTimeRanOutWhileDownIsDropped) {
  ii_.start({"--allow-private"});
  Listener sender;
  ii_.peer_offers("carol", "late.txt", sender.port(), 10);
  ii_.wait_status("#1 carol \"late.txt\" waiting: " + answers(1, 300));
  ii_.kill();
  std::this_thread::sleep_for(2100ms);  // the offer's second and the one after it are over
  ii_.start({"--allow-private", "--offer-timeout", "1"});
  ii_.wait_status(
      "#1 carol \"late.txt\" dropped: the offer was waiting when iidcc last stopped; carol must "
      "offer it again");
  ii_.command("accept 1");
  ii_.wait_status("error: no offer #1 is waiting to be accepted");
}

}  // namespace
