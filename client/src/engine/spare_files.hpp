// New files made ahead of the downloads that need them.
//
// Making a file is the slowest step at the start of a small download: the file
// system looks for a free inode, which takes longest after many recent
// deletions (the next sync after a clean-up). SpareFiles makes one unnamed
// file ahead on the blocking pool (O_TMPFILE, in the synced folder's file
// system) while the transfer before runs, and a download gives it its partial
// file's name (linkat) instead of creating one. A spare never named goes with
// its descriptor: nothing of it is ever left on the disk, whatever stops the
// program. Where the file system makes no unnamed files, or a folder lies on
// another file system, take() gives none and the download makes its file as
// before.
#pragma once

#include <boost/asio/thread_pool.hpp>

#include <filesystem>
#include <memory>
#include <string>

#include "engine/safe_fs.hpp"

namespace ostrel {

class SpareFiles {
 public:
  SpareFiles(boost::asio::thread_pool& pool, std::filesystem::path root);

  // Blocking: the spare file, named `name` in the folder `dir` and open for
  // reading and writing, empty; the next spare is made ahead meanwhile. None
  // (an invalid descriptor) when no spare is ready yet (one is made for the
  // next call), when something is at that name already (the spare is kept; the
  // name is left as it is), or when spares cannot be named there.
  UniqueFd take(int dir, const std::string& name);

 private:
  struct State;
  void make_ahead();

  boost::asio::thread_pool* pool_;
  std::shared_ptr<State> state_;
};

}  // namespace ostrel
