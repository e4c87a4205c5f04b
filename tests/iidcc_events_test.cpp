// iidcc's own lines: each format of the table read back as what it says of its transfer, and
// every event documented in the manual page's STATUS section.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "events.h"
#include "status_format.h"

namespace {

using namespace iidcc;

// `format` filled as the daemon fills it: numbers where it prints numbers, words elsewhere
std::string filled(std::string_view format) {
  std::string text;
  for (std::size_t at = 0; at < format.size(); ++at) {
    if (format[at] != '%') {
      text += format[at];
    } else if (format[++at] == 'd') {
      text += "4096";
    } else if (format[at] == 's') {
      text += "a b: c";
    } else {
      text += '%';
    }
  }
  return text;
}

const EventMeaning* first_match(const std::string& event) {
  std::string_view fields[transfer::kMaxFields];
  for (const EventMeaning& meaning : kEventMeanings) {
    if (transfer::match_status(meaning.format, event, fields) >= 0) return &meaning;
  }
  return nullptr;
}

TEST(Events, EveryEventReadsBackAsWhatItSays) {
  for (const EventMeaning& meaning : kEventMeanings) {
    const std::string event = filled(meaning.format);
    const EventMeaning* read = first_match(event);
    ASSERT_NE(read, nullptr) << event;
    // an earlier, looser format may take the line only where it means the same
    EXPECT_EQ(read->left, meaning.left) << event << " read as " << read->format;
  }
  // a line the table does not know changes nothing, whatever its word
  EXPECT_EQ(first_match("paused: by the user"), nullptr);
}

TEST(Events, FillsEveryConversionInOrder) {
  EXPECT_EQ(event_text(ev::kOffer, 10, "1.2.3.4", 5), "offer: 10 bytes from 1.2.3.4 port 5");
  EXPECT_EQ(event_text(ev::kProgress, 30), "progress: 30 %");
  EXPECT_EQ(event_text(ev::kDeclined), "declined");
  // a field is copied as it is, a '%' in it included
  EXPECT_EQ(event_text(ev::kFailed, "100% gone"), "failed: 100% gone");
}

TEST(Events, EveryTransferEventIsInTheManualPage) {
  std::ifstream page(IIDCC_MAN_PAGE);
  std::stringstream text;
  text << page.rdbuf();
  const std::string all = text.str();
  const std::size_t start = all.find(".Sh STATUS");
  const std::size_t end = all.find(".Sh ", start + 1);
  ASSERT_NE(start, std::string::npos);
  const std::string status = all.substr(start, end - start);
  for (const EventMeaning& meaning : kEventMeanings) {
    const std::string_view format = meaning.format;
    // what list writes is documented with the command
    if (meaning.format == ev::kListedOffer.text || meaning.format == ev::kListedSending.text ||
        meaning.format == ev::kListedReceiving.text)
      continue;
    const std::string word(format.substr(0, format.find_first_of(":%")));
    EXPECT_NE(status.find("Li \"" + word), std::string::npos) << word;
  }
}

}  // namespace
