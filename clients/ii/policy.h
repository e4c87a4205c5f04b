// Transitional, for iidcc.cpp alone until it includes the headers of what it uses: every topic of
// iidcc's pure library, and iidcc.cpp's own form of an unfinished part. Nothing else includes it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "address_policy.h"
#include "auto_accept.h"
#include "commands.h"
#include "ctcp.h"
#include "file_names.h"
#include "gateway_lines.h"
#include "helper_lines.h"
#include "ii_messages.h"
#include "outside_text.h"
#include "own_address.h"
#include "part_files.h"
#include "peer_talk.h"
#include "previous_run.h"
#include "status_text.h"

namespace iidcc {

// UnfinishedPart as iidcc.cpp lists its fields, with a slot between the sizes and the record that
// UnfinishedPart does not have: iidcc.cpp leaves it "" and nothing reads it
struct Unfinished {
  std::string part;
  bool part_exists = false;
  bool folder_exists = true;
  std::string downloads;
  std::uint64_t count = 0, size = 0;
  std::string_view unused;
  bool record = false;
  operator UnfinishedPart() const {
    return {part, part_exists, folder_exists, downloads, count, size, record};
  }
};

}  // namespace iidcc
