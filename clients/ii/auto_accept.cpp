/*
 * Checks a change to the accept list and applies it in two steps: change_accept_list does no
 * checking of its own, so its argument must have passed parse_accept_change.
 */
#include "auto_accept.h"

#include <algorithm>

#include "ii_messages.h"
#include "text.h"

namespace iidcc {

Parsed<std::string> parse_accept_change(std::string_view argument) {
  const auto [word, rest] = first_word(argument);
  if (word.empty() || !rest.empty())
    return refused<std::string>("usage: autoaccept NICK|-NICK|all|none");
  std::string_view nick = word;
  // Only the copy loses its "-"; the word returned keeps it, since change_accept_list reads it as
  // removal.
  consume(&nick, "-");
  if (word == "all" || word == "none" || valid_nick(nick)) return accepted(std::string(word));
  return refused<std::string>(invalid_nick_reason(word));
}

void change_accept_list(std::string_view argument, bool* all, std::vector<std::string>* nicks) {
  const bool remove = consume(&argument, "-");
  // The folder name is worked out once, after the "-" has been taken off.
  const auto same = [folder = ii_folder_name(argument)](const std::string& listed) {
    return ii_folder_name(listed) == folder;
  };
  if (argument == "all" && !remove) {
    *all = true;
  } else if (argument == "none" && !remove) {
    *all = false;
    // Turning on "all" keeps the listed nicks; "none" drops them along with the flag.
    nicks->clear();
  } else if (remove) {
    std::erase_if(*nicks, same);
  } else if (std::none_of(nicks->begin(), nicks->end(), same)) {
    nicks->emplace_back(argument);
  }
}

std::string accept_list_text(bool all, const std::vector<std::string>& nicks) {
  if (all) return "autoaccept: all";
  if (nicks.empty()) return "autoaccept: nobody";
  std::string text = "autoaccept:";
  for (std::size_t i = 0; i < nicks.size(); ++i) text += (i == 0 ? " " : ", ") + nicks[i];
  return text;
}

}  // namespace iidcc
