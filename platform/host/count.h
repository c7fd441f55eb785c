// The count of a host folder's branches at once (Drive::count_branch), on
// a few threads of their own: each directory is opened, listed and its
// entries described as a walk would read it, and counted where it is read,
// in no order, so that the device has as many reads to serve as threads.
// The branches a walk counts one after another (the subdirectories of one
// directory, in its order) are counted together: the first asked for need
// not be done before the threads go on to the next.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/drive.h"
#include "platform/host/hostdir.h"

namespace dos::detail::host {

class BranchCounter {
 public:
  BranchCounter();
  ~BranchCounter();
  BranchCounter(const BranchCounter&) = delete;
  BranchCounter& operator=(const BranchCounter&) = delete;

  // Begins the count of the branch of entry i of parent, a subdirectory a
  // walk enters, as Drive::count_branch says (q.tick aside): from dir,
  // where it is listed already (read ahead), else from the entry. It is at
  // level 1, its DOS path q.path long.
  void start(const std::shared_ptr<HostDir>& parent, size_t i, const std::shared_ptr<HostDir>& dir,
             const Drive::BranchQuery& q);
  // True where the count of entry i of parent was begun and not taken.
  bool begun(const HostDir& parent, size_t i);
  // Branches begun and not taken.
  size_t pending();
  // Waits for the count of entry i of parent, q.tick called meanwhile, and
  // takes it: false, with c untouched, where none was begun or a walk must
  // count it.
  bool take(const HostDir& parent, size_t i, const Drive::BranchQuery& q, Drive::BranchCount* c);

 private:
  struct Tally {
    uint64_t bytes = 0, clusters = 0, dirs = 0, entries = 0;
  };
  // One branch counted: what bounds it, what is left of it to read, and
  // its totals so far.
  struct Branch {
    std::shared_ptr<HostDir> parent;  // keeps its key a directory's own
    Drive::BranchQuery q;
    std::atomic<size_t> left{0};  // items not yet read to their end
    std::atomic<bool> failed{false};
    Tally total;  // under mu_
  };
  // A directory to read: the entry name of parent, at a level, its DOS path
  // that long; or, where dir is set, entries [from, to) of that directory,
  // listed, to describe and count (a large directory is counted in parts).
  struct Item {
    Branch* branch = nullptr;
    std::shared_ptr<HostDir> parent;
    std::string name;
    Self self;
    unsigned level = 0;
    size_t path = 0;
    std::shared_ptr<HostDir> dir;
    size_t from = 0, to = 0;
  };
  using Key = std::pair<const HostDir*, size_t>;

  static bool count_dir(HostDir& dir, const Item& at, Tally* t, std::vector<Item>* below);
  static void split(const std::shared_ptr<HostDir>& dir, Item at, std::vector<Item>* items);
  void work();
  void run(Item item);

  std::mutex mu_;
  std::condition_variable wake_, done_;
  std::map<Key, std::unique_ptr<Branch>> branches_;  // begun and not taken
  std::vector<Item> shared_;                         // read by no thread yet: for any to take
  std::atomic<size_t> hungry_{0};                    // threads waiting for an item
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace dos::detail::host
