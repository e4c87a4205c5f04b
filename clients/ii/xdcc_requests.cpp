/*
 * Reads XDCC lines into one normal form and keeps the list of requests that still admit offers.
 * Parsing strips blanks and CTCP marks, checks the verb and then the pack numbers; a refusal with
 * an empty error means the line is no request, one with text means a request that cannot stand.
 * The book matches by folder and by that normal form, and its vector's order is what makes the
 * first match the oldest. Expired requests stop matching at once but take up room until expire
 * removes them.
 */
#include "xdcc_requests.h"

#include <algorithm>

#include "text.h"

namespace iidcc {

namespace {

// "#N" or "N"
std::optional<std::uint64_t> pack_number(std::string_view text) {
  consume(&text, "#");
  std::optional<std::uint64_t> number = count_or_none(text);
  // The upper bound also keeps the batch arithmetic in request_of far from overflow.
  if (!number || *number == 0 || *number > kMaxPackNumber) return std::nullopt;
  return number;
}

Parsed<XdccLine> request_of(std::string_view verb, const std::vector<std::string_view>& args) {
  if (args.size() != 1) return refused<XdccLine>("");
  const std::string_view arg = args[0];
  if (equal_nocase(verb, "send") || equal_nocase(verb, "get")) {
    std::optional<std::uint64_t> pack = pack_number(arg);
    if (!pack) return refused<XdccLine>("no pack number 1 to " + std::to_string(kMaxPackNumber));
    // Written anew from the number, so "send 5" and "get #5" both give "#5" and the book sees them
    // as the same request.
    return accepted(XdccLine{XdccLine::Kind::kRequest, "#" + std::to_string(*pack), 1});
  }
  const std::size_t dash = arg.find('-');
  if (dash == std::string_view::npos) return refused<XdccLine>("");
  std::optional<std::uint64_t> first = pack_number(arg.substr(0, dash));
  std::optional<std::uint64_t> last = pack_number(arg.substr(dash + 1));
  if (!first || !last || *first > *last)
    return refused<XdccLine>("no range of packs from 1 to " + std::to_string(kMaxPackNumber));
  // Both ends count: 1-50 is 50 packs and stands, 1-51 is 51 and is refused. The order was checked
  // above, so the unsigned subtraction cannot wrap.
  if (*last - *first + 1 > kMaxBatchPacks)
    return refused<XdccLine>("a batch of " + std::to_string(*last - *first + 1) +
                             " packs, more than " + std::to_string(kMaxBatchPacks));
  return accepted(XdccLine{XdccLine::Kind::kRequest,
                           "#" + std::to_string(*first) + "-" + std::to_string(*last),
                           static_cast<unsigned>(*last - *first + 1)});
}

std::string_view without_ctcp(std::string_view text) {
  text = trim_blanks(text);
  // A lone \001 is both front and back; without the size test, size() - 2 would wrap.
  if (text.size() >= 2 && text.front() == '\001' && text.back() == '\001')
    text = trim_blanks(text.substr(1, text.size() - 2));
  return text;
}

}  // namespace

bool is_xdcc_line(std::string_view text) {
  return equal_nocase(first_word(without_ctcp(text)).first, "xdcc");
}

Parsed<XdccLine> parse_xdcc_line(std::string_view text) {
  if (!is_xdcc_line(text)) return refused<XdccLine>("");
  std::vector<std::string_view> words = split_blanks(without_ctcp(text));
  if (words.size() < 2) return refused<XdccLine>("");
  const std::string_view verb = words[1];
  if (equal_nocase(verb, "remove") || equal_nocase(verb, "cancel"))
    return accepted(XdccLine{XdccLine::Kind::kCancel, {}, 0});
  if (!equal_nocase(verb, "send") && !equal_nocase(verb, "get") && !equal_nocase(verb, "batch"))
    return refused<XdccLine>("");
  return request_of(verb, {words.begin() + 2, words.end()});
}

RequestBook::Added RequestBook::add(const Request& request) {
  for (Request& standing : requests_) {
    // Looked for before the limit is tested, so a full book can still renew. The renewed request
    // keeps its place in the order but gets the new count and expiry.
    if (standing.folder == request.folder && standing.packs == request.packs) {
      standing = request;
      return Added::kRenewed;
    }
  }
  if (requests_.size() >= kMaxRequests) return Added::kFull;
  requests_.push_back(request);
  return Added::kStands;
}

bool RequestBook::stands_for(std::string_view folder, std::int64_t now) const {
  return std::any_of(requests_.begin(), requests_.end(),
                     [&](const Request& r) { return r.folder == folder && now < r.expires; });
}

std::optional<Request> RequestBook::answer(std::string_view folder, std::int64_t now) {
  auto oldest = std::find_if(requests_.begin(), requests_.end(), [&](const Request& r) {
    return r.folder == folder && now < r.expires;
  });
  if (oldest == requests_.end()) return std::nullopt;
  // Counted down before the copy, so a request for 3 packs comes back with 2, 1 and then 0 left,
  // and is erased at 0. A request must be added with at least 1 offer, as the count is unsigned.
  --oldest->offers;
  // Copied because the erase below ends the life of what oldest points to.
  Request answered = *oldest;
  if (oldest->offers == 0) requests_.erase(oldest);
  return answered;
}

std::vector<Request> RequestBook::forget(std::string_view folder) {
  std::vector<Request> dropped;
  std::erase_if(requests_, [&](const Request& r) {
    if (r.folder != folder) return false;
    // Saved before erase_if removes it, so the caller can still name the request.
    dropped.push_back(r);
    return true;
  });
  return dropped;
}

std::vector<Request> RequestBook::expire(std::int64_t now) {
  std::vector<Request> dropped;
  std::erase_if(requests_, [&](const Request& r) {
    // The exact opposite of the test in stands_for and answer: at the second expires itself a
    // request no longer admits offers and is dropped here.
    if (now < r.expires) return false;
    dropped.push_back(r);
    return true;
  });
  return dropped;
}

}  // namespace iidcc
