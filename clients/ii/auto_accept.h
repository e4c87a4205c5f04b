// The nicks whose offers are taken without asking (iidcc's --accept), changed while iidcc runs
// with the command "autoaccept NICK", "autoaccept -NICK", "autoaccept all" or "autoaccept none".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "outside_text.h"

namespace iidcc {

// the argument of the command checked: a nick, "-" and a nick, "all" or "none"
Parsed<std::string> parse_accept_change(std::string_view argument);
// applies a checked argument to the list (nicks compared as ii names their folders)
void change_accept_list(std::string_view argument, bool* all, std::vector<std::string>* nicks);
// "autoaccept: all", "autoaccept: bob, weebot", "autoaccept: nobody"
std::string accept_list_text(bool all, const std::vector<std::string>& nicks);

}  // namespace iidcc
