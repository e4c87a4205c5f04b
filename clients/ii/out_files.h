// New lines of ii's out files, one per query folder under PREFIX/HOST and the server's own
// PREFIX/HOST/out, found through inotify with a periodic re-scan behind it (inotify can overflow,
// or a folder can appear between two looks). A file replaced under us (another inode, or
// shorter than what was read) is read again from its start.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "lines.h"

namespace iidcc {

class OutFiles {
 public:
  // folder is "" for the server's out file
  using OnLine = std::function<void(const std::string& folder, std::string_view line)>;
  // watches host_dir; lines already in the files now are skipped: old offers are not acted on
  int open(const std::string& host_dir);  // -1 with errno
  int fd() const { return inotify_; }
  void on_events(const OnLine& on_line);  // after the inotify descriptor polled readable
  void rescan(const OnLine& on_line);
  unsigned take_dropped();  // overlong lines dropped since the last call
  ~OutFiles();

 private:
  struct Folder {
    int watch = -1;
    off_t offset = 0;
    ino_t inode = 0;
    dev_t device = 0;
    LineReader reader;
  };
  void look_at_folders(bool at_start);
  void add_folder(const std::string& name, bool at_start);
  void read_new(const std::string& name, Folder& folder, const OnLine& on_line);
  std::string out_path(const std::string& name) const;

  std::string host_dir_;
  int inotify_ = -1;
  std::map<std::string, Folder> folders_;  // "": the server's
  std::map<int, std::string> by_watch_;
  unsigned dropped_ = 0;
};

// a folder of one query partner: not a channel (#&+!), not hidden, not iidcc's own "~dcc"
bool is_query_folder(std::string_view name);

}  // namespace iidcc
