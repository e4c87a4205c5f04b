#include "settings.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "process.h"
#include "status_lines.h"

namespace transfer {

namespace {

// A plain decimal count: digits only, no sign or blank, at most `max`.
bool parse_count(const char* text, std::uint64_t max, std::uint64_t* value) {
  if (*text == '\0') return false;
  std::uint64_t total = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    const auto digit = static_cast<std::uint64_t>(*p - '0');
    if (total > (max - digit) / 10) return false;
    total = total * 10 + digit;
  }
  *value = total;
  return true;
}

// "LO-HI", two port numbers with 1 <= LO <= HI.
bool parse_port_range(const char* text, PortRange* range) {
  char low_text[8];
  std::size_t length = 0;
  while (text[length] != '\0' && text[length] != '-') {
    if (length + 1 == sizeof low_text) return false;
    low_text[length] = text[length];
    ++length;
  }
  if (text[length] != '-') return false;
  low_text[length] = '\0';
  std::uint64_t low = 0, high = 0;
  if (!parse_count(low_text, 65535, &low) || !parse_count(text + length + 1, 65535, &high))
    return false;
  if (low == 0 || low > high) return false;
  range->low = static_cast<std::uint16_t>(low);
  range->high = static_cast<std::uint16_t>(high);
  return true;
}

// The value of a variable that is set and not empty; nullptr otherwise.
const char* value_of(Lookup lookup, const char* name) {
  const char* value = lookup(name);
  return value == nullptr || *value == '\0' ? nullptr : value;
}

const char* environment_lookup(const char* name) {
  return std::getenv(name);
}

}  // namespace

const char* parse_sender_settings(Lookup lookup, SenderSettings* settings) {
  if (const char* text = value_of(lookup, "XFEROUT_SEND_AHEAD")) {
    if (!parse_count(text, kMaxSendAhead, &settings->send_ahead))
      return sender_lines::kBadSendAhead;
  }
  if (const char* text = value_of(lookup, "XFEROUT_PORTS")) {
    if (!parse_port_range(text, &settings->ports)) return sender_lines::kBadPorts;
  }
  if (const char* text = value_of(lookup, "XFEROUT_OFFSET")) {
    if (!parse_count(text, INT64_MAX, &settings->offset)) return sender_lines::kBadOffset;
    settings->sends_from_offset = true;
  }
  if (const char* text = value_of(lookup, "XFEROUT_PROGRESS")) {
    if (!parse_count(text, kMaxProgressSeconds, &settings->progress_seconds) ||
        settings->progress_seconds == 0)
      return sender_lines::kBadProgress;
  }
  return nullptr;
}

const char* parse_receiver_settings(Lookup lookup, ReceiverSettings* settings) {
  if (const char* text = value_of(lookup, "XFERIN_RESUME")) {
    if (!parse_count(text, INT64_MAX, &settings->resume_position))
      return receiver_lines::kBadResume;
    settings->resumes = true;
  }
  if (const char* text = value_of(lookup, "XFERIN_READ_BYTES")) {
    if (!parse_count(text, kMaxReadBytes, &settings->read_bytes) ||
        settings->read_bytes < kMinReadBytes)
      return receiver_lines::kBadReadBytes;
  }
  if (const char* text = value_of(lookup, "XFERIN_ACK_BYTES")) {
    if (std::strcmp(text, "4") == 0)
      settings->ack_bytes = 4;
    else if (std::strcmp(text, "8") == 0)
      settings->ack_bytes = 8;
    else
      return receiver_lines::kBadAckBytes;
  }
  return nullptr;
}

SenderSettings read_sender_settings() {
  SenderSettings settings;
  if (const char* error = parse_sender_settings(environment_lookup, &settings))
    exit_with_usage(error);
  return settings;
}

ReceiverSettings read_receiver_settings() {
  ReceiverSettings settings;
  if (const char* error = parse_receiver_settings(environment_lookup, &settings))
    exit_with_usage(error);
  return settings;
}

}  // namespace transfer
