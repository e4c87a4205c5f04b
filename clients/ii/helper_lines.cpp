#include "helper_lines.h"

#include <optional>
#include <string>

#include "status_format.h"
#include "status_lines.h"
#include "status_text.h"
#include "text.h"

namespace iidcc {

namespace {

using Kind = HelperLine::Kind;
namespace sent = transfer::sender_lines;
namespace got = transfer::receiver_lines;

constexpr int kNone = -1;

// What one of the programs' lines means to iidcc: the format it was printed from, and which of
// its fields hold what. Walked in order; the first format that matches the line wins.
struct LineMeaning {
  const char* format;
  Kind kind;
  // the leading field: a number, the process ID or (in progress lines and xferout's connected
  // line) the data connection's descriptor; iidcc knows its children by their pipes, not by it
  int lead = 0;
  int peer = kNone;                  // a nick: one word
  int figure = kNone;                // to HelperLine::first
  int error = kNone;                 // failed: the errno the line ends with
  const char* reason = "";           // failed: in plain words
  const char* zero_error = nullptr;  // failed: the words for an errno of 0
};

// "PORT PID": the announced port is the figure
constexpr LineMeaning kSenderAnnouncement{
    .format = sent::kAnnouncement.text, .kind = Kind::kAnnounced, .lead = 1, .figure = 0};
constexpr LineMeaning kReceiverAnnouncement{.format = got::kAnnouncement.text,
                                            .kind = Kind::kAnnounced};

// a completion first: a path may end in another line's words
constexpr LineMeaning kSenderMeanings[] = {
    {.format = sent::kCompleted.text, .kind = Kind::kCompleted, .peer = 2},
    // printed last, so it is how the run ended: the peer never counted the whole file
    {.format = sent::kReadError.text,
     .kind = Kind::kFailed,
     .peer = 2,
     .reason = "the peer stopped acknowledging (read error)"},
    {.format = sent::kWaiting.text, .kind = Kind::kWaiting, .peer = 1},
    {.format = sent::kConnected.text, .kind = Kind::kConnected, .peer = 1},
    {.format = sent::kProgress.text, .kind = Kind::kProgress, .peer = 1, .figure = 2},
    {.format = sent::kCannotReadFile.text,
     .kind = Kind::kFailed,
     .peer = 2,
     .reason = "cannot read the file"},
    {.format = sent::kWriteError.text,
     .kind = Kind::kFailed,
     .peer = 2,
     .reason = "the peer went away (write error)"},
    {.format = sent::kAcceptFailed.text,
     .kind = Kind::kFailed,
     .peer = 2,
     .error = 3,
     .reason = kAcceptFailedWords},
};

constexpr LineMeaning kReceiverMeanings[] = {
    {.format = got::kCompleted.text, .kind = Kind::kCompleted, .peer = 2},
    {.format = got::kConnected.text, .kind = Kind::kConnected, .peer = 1},
    {.format = got::kProgress.text, .kind = Kind::kProgress, .peer = 1, .figure = 2},
    {.format = got::kConnectionFailed.text,
     .kind = Kind::kFailed,
     .peer = 2,
     .error = 3,
     .reason = "connection failed",
     // xferin reports a host it could not find with the errno it had before it looked
     .zero_error = "host not found"},
    {.format = got::kCannotCreate.text,
     .kind = Kind::kFailed,
     .peer = 2,
     .reason = "cannot create the output file"},
    {.format = got::kWriteErrorOnOutput.text,
     .kind = Kind::kFailed,
     .peer = 2,
     .reason = "cannot write the output file (disk full or file too big)"},
    {.format = got::kWriteErrorOnTransfer.text,
     .kind = Kind::kFailed,
     .peer = 2,
     .reason = "the sender went away"},
};

// a printed integer; more than 18 digits cannot be one of the programs' figures
std::optional<std::int64_t> signed_number(std::string_view text) {
  if (text.size() > 18) return std::nullopt;
  const bool negative = consume(&text, "-");
  const auto value = count_or_none(text);
  if (!value) return std::nullopt;
  const auto magnitude = static_cast<std::int64_t>(*value);
  return negative ? -magnitude : magnitude;
}

std::string failure_reason(const LineMeaning& meaning, std::int64_t error) {
  if (meaning.error == kNone) return meaning.reason;
  if (error == 0 && meaning.zero_error != nullptr)
    return std::string(meaning.reason) + " (" + meaning.zero_error + ")";
  if (error < 0 || error > 4095)
    return std::string(meaning.reason) + " (error " + std::to_string(error) + ")";
  return std::string(meaning.reason) + ": " + plain_error(static_cast<int>(error));
}

// The line as `meaning` reads it; nullopt when its format does not match or a field is not what
// the meaning says it holds.
std::optional<HelperLine> read_as(const LineMeaning& meaning, std::string_view line) {
  std::string_view fields[transfer::kMaxFields];
  if (transfer::match_status(meaning.format, line, fields) < 0) return std::nullopt;
  if (meaning.peer != kNone && fields[meaning.peer].find(' ') != std::string_view::npos)
    return std::nullopt;
  HelperLine read;
  read.kind = meaning.kind;
  const auto number = [&](int field) { return signed_number(fields[field]); };
  if (!number(meaning.lead)) return std::nullopt;
  if (meaning.figure != kNone) {
    const auto figure = number(meaning.figure);
    if (!figure) return std::nullopt;
    read.first = *figure;
  }
  if (meaning.kind == Kind::kFailed) {
    std::int64_t error = 0;
    if (meaning.error != kNone) {
      const auto value = number(meaning.error);
      if (!value) return std::nullopt;
      error = *value;
    }
    read.reason = failure_reason(meaning, error);
  }
  return read;
}

// The announcement only as the first line, and nothing else there.
template <std::size_t N>
HelperLine read_line(const LineMeaning& announcement, const LineMeaning (&meanings)[N],
                     std::string_view line, bool first_line) {
  if (first_line) return read_as(announcement, line).value_or(HelperLine{});
  for (const LineMeaning& meaning : meanings) {
    if (auto read = read_as(meaning, line)) return *read;
  }
  return {};
}

}  // namespace

HelperLine parse_sender_line(std::string_view line, bool first_line) {
  return read_line(kSenderAnnouncement, kSenderMeanings, line, first_line);
}

HelperLine parse_receiver_line(std::string_view line, bool first_line) {
  return read_line(kReceiverAnnouncement, kReceiverMeanings, line, first_line);
}

int progress_tenths(std::uint64_t count, std::uint64_t size) {
  if (count >= size) return 10;
  // count * 10 >= step * size, without the product: step * size / 10 rounded up, in parts
  const auto whole = size / 10, part = size % 10;
  int step = 0;
  while (step < 10) {
    const auto next = static_cast<std::uint64_t>(step + 1);
    if (count < next * whole + (next * part + 9) / 10) break;
    ++step;
  }
  return step;
}

}  // namespace iidcc
