#include "helper_lines.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "text.h"

namespace iidcc {

namespace {

using Kind = HelperLine::Kind;

std::optional<std::int64_t> signed_number(std::string_view text) {
  if (text.size() > 18) return std::nullopt;
  const bool negative = consume(&text, "-");
  const auto value = count_or_none(text);
  if (!value) return std::nullopt;
  const auto magnitude = static_cast<std::int64_t>(*value);
  return negative ? -magnitude : magnitude;
}

// "FIELD REST": the leading number and the rest
std::optional<std::pair<std::int64_t, std::string_view>> leading_number(std::string_view line) {
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto number = signed_number(line.substr(0, space));
  if (!number) return std::nullopt;
  return std::pair{*number, line.substr(space + 1)};
}

bool one_word(std::string_view text) {
  return !text.empty() && text.find(' ') == std::string_view::npos;
}

// "... completed. RATE Kbytes/sec": the rate, when the line ends so
std::optional<std::string> completion_rate(std::string_view rest) {
  if (!consume_suffix(&rest, " Kbytes/sec")) return std::nullopt;
  const auto at = rest.rfind(" completed. ");
  if (at == std::string_view::npos) return std::nullopt;
  const auto rate = rest.substr(at + 12);
  if (!one_word(rate)) return std::nullopt;
  return std::string(rate);
}

// "PREFIX PEER" + suffix, the peer one word
bool peer_line(std::string_view rest, std::string_view prefix, std::string_view suffix) {
  return consume(&rest, prefix) && consume_suffix(&rest, suffix) && one_word(rest);
}

// "PREFIX PEER NUMBER"
std::optional<std::int64_t> progress_figure(std::string_view rest, std::string_view prefix) {
  if (!consume(&rest, prefix)) return std::nullopt;
  const auto space = rest.rfind(' ');
  if (space == std::string_view::npos || !one_word(rest.substr(0, space))) return std::nullopt;
  return signed_number(rest.substr(space + 1));
}

// "... NUMBER." at the end after the given words: the number
std::optional<std::int64_t> trailing_errno(std::string_view rest, std::string_view words) {
  if (!consume_suffix(&rest, ".")) return std::nullopt;
  const auto space = rest.rfind(' ');
  if (space == std::string_view::npos) return std::nullopt;
  if (!rest.substr(0, space).ends_with(words)) return std::nullopt;
  return signed_number(rest.substr(space + 1));
}

HelperLine line_of(Kind kind, std::int64_t pid, std::int64_t first = 0) {
  HelperLine line;
  line.kind = kind;
  line.pid = pid;
  line.first = first;
  return line;
}

HelperLine completion(std::int64_t pid, std::string rate) {
  auto line = line_of(Kind::kCompleted, pid);
  line.rate = std::move(rate);
  return line;
}

HelperLine failure(std::int64_t pid, std::string reason) {
  auto line = line_of(Kind::kFailed, pid);
  line.reason = std::move(reason);
  return line;
}

}  // namespace

HelperLine parse_sender_line(std::string_view line, bool first_line) {
  const auto lead = leading_number(line);
  if (!lead) return {};
  if (first_line) {  // "PORT PID"
    const auto announced_pid = signed_number(lead->second);
    if (!announced_pid) return {};
    return line_of(Kind::kAnnounced, *announced_pid, lead->first);
  }
  const auto [pid, rest] = *lead;
  if (rest.starts_with("DCC Send ")) {
    if (auto rate = completion_rate(rest)) return completion(pid, std::move(*rate));
    if (rest.ends_with(": Read error.")) return line_of(Kind::kReadError, pid);
    if (peer_line(rest, "DCC Send accept to ", " established."))
      return line_of(Kind::kWaiting, pid);
    if (peer_line(rest, "DCC Send connection to ", " established."))
      return line_of(Kind::kConnected, pid);
    if (const auto value = progress_figure(rest, "DCC Send progress to ")) {
      return line_of(Kind::kProgress, pid, *value);
    }
    return {};
  }
  if (!rest.starts_with("DCCError Send ")) return {};
  if (rest.ends_with(": Cannot read file.")) return failure(pid, "cannot read the file");
  if (rest.ends_with(": Write error.")) return failure(pid, "the peer went away (write error)");
  if (const auto error = trailing_errno(rest, ": Accept error"))
    return failure(pid, "accept failed (errno " + std::to_string(*error) + ")");
  return {};
}

HelperLine parse_receiver_line(std::string_view line, bool first_line) {
  if (first_line) {
    const auto pid = signed_number(line);
    if (!pid) return {};
    return line_of(Kind::kAnnounced, *pid);
  }
  const auto lead = leading_number(line);
  if (!lead) return {};
  const auto [pid, rest] = *lead;
  if (rest.starts_with("DCC Get: ")) {
    if (auto rate = completion_rate(rest)) return completion(pid, std::move(*rate));
    return {};
  }
  if (peer_line(rest, "DCC Get connection to ", " established."))
    return line_of(Kind::kConnected, pid);
  if (const auto count = progress_figure(rest, "DCC Get progress to ")) {
    return line_of(Kind::kProgress, pid, *count);
  }
  if (rest.starts_with("DCCError Get: ")) {
    if (rest.ends_with(" Cannot create output file."))
      return failure(pid, "cannot create the output file");
    if (rest.ends_with(" Write error on output."))
      return failure(pid, "cannot write the output file (disk full or file too big)");
    if (rest.ends_with(" Write error on transfer.")) return failure(pid, "the sender went away");
    return {};
  }
  if (!rest.starts_with("DCCError Get ")) return {};
  if (const auto error = trailing_errno(rest, " connection failed")) {
    if (*error == 0) return failure(pid, "connection failed (host not found)");
    return failure(pid, "connection failed (errno " + std::to_string(*error) + ")");
  }
  return {};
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

std::uint64_t sender_progress_count(std::int64_t value, std::uint64_t size) {
  constexpr std::uint64_t kBlock = 2048;
  if (value <= 0) return 0;
  const auto lines = static_cast<std::uint64_t>(value / 10);
  const std::uint64_t blocks_per_line = size / kBlock / 10 + 1;
  const std::uint64_t blocks_in_file = size / kBlock + 1;
  if (lines >= blocks_in_file / blocks_per_line + 1) return size;  // past the end, and no overflow
  return std::min(size, lines * blocks_per_line * kBlock);
}

}  // namespace iidcc
