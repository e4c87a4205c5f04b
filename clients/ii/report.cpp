/*
 * Turns events into lines and sends them to the status file, a partner's folder or ii's FIFO. Both
 * files go through append_ii_line, while what is meant for the server goes through tell_ii. A
 * failed FIFO write comes back as a status line, and a failed status write goes to stderr, so
 * reporting a failure never loops.
 */
#include "report.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "events.h"
#include "files.h"
#include "ii_messages.h"
#include "local_route.h"
#include "monotonic_clock.h"
#include "programs.h"
#include "status_text.h"

namespace iidcc {

namespace {

// one line of ii's form, "EPOCH LEAD TEXT", appended to the file at path: the one place where
// text from outside is made safe, wherever in text it came
int append_ii_line(const std::string& path, std::string_view lead, std::string_view text) {
  // Only text is masked and cut to kMaxLineBytes; lead goes in as it is, so callers must pass a
  // fixed string there.
  return append_line(path, std::to_string(time(nullptr)) + " " + std::string(lead) +
                               masked(text, kMaxLineBytes) + "\n");
}

}  // namespace

void say(Daemon& d, const std::string& text) {
  if (append_ii_line(d.paths.status, "", text) != 0)
    fprintf(stderr, "iidcc: %s: %s\n", d.paths.status.c_str(), strerror(errno));
}

void say_transfer(Daemon& d, const Transfer& t, const std::string& event) {
  say(d, event_text(ev::kTransferLine, t.id, t.nick, quoted_name(t.name), event));
}

void tell_partner(Daemon& d, const Transfer& t, const std::string& text) {
  std::string folder = d.paths.host_dir + "/" + t.folder;
  // The conversation copy is best effort: a folder or file that cannot be written drops the line
  // without a word.
  if (make_folder(folder) != 0) return;
  append_ii_line(folder + "/out", "-!- iidcc: ", text);
}

bool tell_peer(Daemon& d, const Transfer& t, const std::string& text) {
  // With notices off, d.notices is not asked at all. A send that fails after take() gives nothing
  // back.
  if (!d.options.notices || !d.notices.take(common::monotonic_seconds())) return false;
  return tell_ii(d, plain_notice(t.nick, masked(text, kMaxLineBytes)), "tell " + t.nick);
}

bool tell_ii(Daemon& d, const Parsed<std::string>& line, const std::string& what) {
  if (!line) {
    say(d, event_text(ev::kCannot, what, line.error));
    return false;
  }
  if (write_fifo_line(d.paths.ii_fifo, *line.value) != 0) {
    // Copied at once, because later calls may change errno and the buffer strerror returns.
    const std::string why = strerror(errno);
    say(d, event_text(ev::kCannotFifo, what, d.paths.ii_fifo,
                      errno == ENXIO || errno == ENOENT ? event_text(ev::kIsIiRunning, why) : why));
    return false;
  }
  return true;
}

std::string answers(const Daemon& d, const Transfer& t, std::int64_t seconds) {
  return event_text(ev::kAnswers, t.id, t.id, d.paths.dcc_dir, seconds);
}

}  // namespace iidcc
