// Read-ahead of a host drive's directories (see readahead.cpp): the
// subdirectories a walk is about to enter, and theirs as they are listed,
// are opened, listed and their entries described on a few threads of
// their own, so that the device has many reads to serve at once; the walk
// takes each as it comes to it, in its own order, on its own thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "platform/host/hostdir.h"

namespace dos::detail::host {

class ReadAhead {
 public:
  ReadAhead();
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Asks for the subdirectories of dir that its listing shows (entries from
  // 2 on whose type is a directory or untold): the walk enters them in
  // order, the first first; with files, the details of every entry in
  // them, else those of their subdirectories alone. What they hold is read
  // ahead too, as far as the window goes. enters, where not empty, is the
  // FCB pattern of the walk's search for the directories it enters: from
  // then on only those it matches are read ahead.
  void ask(HostDir& dir, bool files, const std::string& enters);

  // What was read of entry i of parent: its details (described, where the
  // entry was not described when asked), and, where it is a directory of
  // parent's mount that could be opened, the directory opened and listed,
  // its entries described. Waits for a read under way. False where none was
  // asked (or it was given up): the caller reads it itself.
  bool take(HostDir& parent, size_t i, Facts* facts, bool* described,
            std::shared_ptr<HostDir>* dir);

 private:
  struct Job {
    std::shared_ptr<HostDir> parent;
    size_t index = 0;
    std::string name;
    std::string shown;  // its 8.3 name
    // Where the directory comes in the walk's order: the indexes of the
    // entries from the walk's first directory down to it. The walk enters
    // directories in increasing rank.
    std::vector<uint32_t> rank;
    uint64_t serial = 0;  // order of asking, among jobs of one rank
    bool files = false;   // the details of files are read too
    bool started = false;
    std::atomic<bool> done = false;
    bool known = false;           // the entry was described when asked: not read again
    uint16_t date = 0, time = 0;  // its time, where known
    bool described = false;       // facts hold the entry's details
    Facts facts;
    std::shared_ptr<HostDir> dir;
    std::vector<std::shared_ptr<Job>> below;  // its subdirectories, to read next
  };
  struct ByRank {
    bool operator()(const std::shared_ptr<Job>& a, const std::shared_ptr<Job>& b) const {
      return a->rank != b->rank ? a->rank < b->rank : a->serial < b->serial;
    }
  };
  using Key = std::pair<const HostDir*, size_t>;

  // The jobs for the subdirectories of dir (of rank rank) its entries show.
  static std::vector<std::shared_ptr<Job>> jobs_for(const std::shared_ptr<HostDir>& dir,
                                                    const std::vector<uint32_t>& rank, bool files);
  // Adds jobs not asked yet, and keeps to the window. Called with mu_ held.
  void add(std::vector<std::shared_ptr<Job>>& fresh);
  void drop(const std::shared_ptr<Job>& job);
  void grow();
  void work();
  static void read(Job& job);

  std::mutex mu_;
  std::condition_variable wake_, finished_;
  std::map<Key, std::shared_ptr<Job>> jobs_;        // asked and not taken
  std::set<std::shared_ptr<Job>, ByRank> all_;      // the same, in the walk's order
  std::set<std::shared_ptr<Job>, ByRank> waiting_;  // those not started, in that order
  uint64_t serial_ = 0;
  std::string enters_;  // the FCB pattern of the directories the walk enters; "" for all
  size_t window_;
  size_t most_ = 2;  // threads at most
  size_t idle_ = 0;  // threads waiting for work
  // What threads outside the lock look at: how many jobs wait to be
  // started, and how many threads sleep (woken by wake_) or look for work
  // before they do.
  std::atomic<size_t> queued_ = 0;
  std::atomic<int> sleeping_ = 0, looking_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace dos::detail::host
