// The names under which received files are stored.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "outside_text.h"

namespace iidcc {

inline constexpr std::size_t kMaxNameBytes = 200;  // stored file name, before ".part"/".N"
inline constexpr unsigned kMaxNameTries = 1000;    // name, name.1, ... name.999

// the name to store: last component after '/' and '\', control bytes and leading dots -> '_';
// "", "." and ".." refused with a reason; capped at kMaxNameBytes (keeping a short extension and
// never cutting a UTF-8 sequence)
Parsed<std::string> sanitise_name(std::string_view offered);
// first of name, name.1, name.2, ... for which taken(candidate) is false; taken is asked for both
// the final name and its ".part"; nullopt after kMaxNameTries tries
std::optional<std::string> free_name(const std::string& name,
                                     const std::function<bool(const std::string&)>& taken);

}  // namespace iidcc
