// The count of a host folder's branch at once (Drive::count_branch), on a
// few threads of its own: each directory is opened, listed and its entries
// described as a walk would read it, and counted where it is read, in no
// order, so that the device has as many reads to serve as threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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

  // Counts dir, listed, and the branch below it as Drive::count_branch
  // says; dir is at level 1 and its DOS path q.path long. False, with c
  // untouched, where a walk must count it.
  bool count(const std::shared_ptr<HostDir>& dir, const Drive::BranchQuery& q,
             Drive::BranchCount* c);

 private:
  // A directory to read: the entry name of parent, at a level, its DOS path
  // that long; or, where dir is set, entries [from, to) of that directory,
  // listed, to describe and count (a large directory is counted in parts).
  struct Item {
    std::shared_ptr<HostDir> parent;
    std::string name;
    Self self;
    unsigned level = 0;
    size_t path = 0;
    std::shared_ptr<HostDir> dir;
    size_t from = 0, to = 0;
  };
  struct Tally {
    uint64_t bytes = 0, clusters = 0, dirs = 0, entries = 0;
  };

  bool count_dir(HostDir& dir, const Item& at, Tally* t, std::vector<Item>* below) const;
  void split(const std::shared_ptr<HostDir>& dir, Item at, std::vector<Item>* items) const;
  void work();
  void run(Item item);
  void add(const Tally& t);

  std::mutex mu_;
  std::condition_variable wake_, done_;
  std::vector<Item> shared_;         // read by no thread yet: for any to take
  std::atomic<size_t> hungry_{0};    // threads waiting for an item
  std::atomic<size_t> left_{0};      // items not yet read to their end
  std::atomic<bool> failed_{false};  // the count is given up
  Drive::BranchQuery q_;
  Tally total_;  // under mu_
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace dos::detail::host
