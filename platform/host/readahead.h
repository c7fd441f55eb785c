// Read-ahead of a host drive's directories (see readahead.cpp): the
// subdirectories a walk is about to enter are opened, listed and their
// entries described on a few threads of their own, so that the device
// has many reads to serve at once; the walk takes each as it comes to it,
// in its own order, on its own thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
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
  // 2 on whose type is a directory or untold), in order: the walk enters
  // the first first; with files, the details of every entry in them, else
  // those of their subdirectories alone. Those beyond the window are left
  // to be read when the walk comes to them. enters, where not empty, is the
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

  // True once a read the walk asked for waited on the device.
  bool cold() const { return cold_.load(std::memory_order_relaxed); }

 private:
  struct Job : std::enable_shared_from_this<Job> {
    std::shared_ptr<HostDir> parent;
    size_t index = 0;
    std::string name;
    bool files = false;  // the details of files are read too
    std::string enters;  // the walk's pattern of the directories it enters, as asked
    bool started = false;
    std::atomic<bool> done{false};  // set under mu_; read without it while the walk spins
    bool known = false;             // the entry was described when asked: not read again
    uint16_t date = 0, time = 0;    // its time, where known
    bool described = false;         // facts hold the entry's details
    Facts facts;
    std::shared_ptr<HostDir> dir;
    // A part of a large directory's details, read on another thread: the
    // job whose directory it is, and its entries [from, to).
    std::shared_ptr<Job> whole;
    size_t from = 0, to = 0;
    size_t parts = 0;  // of a job's parts, those not read yet (under mu_)
  };
  using Key = std::pair<const HostDir*, size_t>;

  void grow();
  void judge(bool slow);
  void work();
  static void read(Job& job, bool* slow, std::vector<std::shared_ptr<Job>>* parts);
  static void describe(HostDir& dir, size_t from, size_t to, bool files);
  void finish(Job& job);
  static std::shared_ptr<HostDir> read_dir(const HostDir& p, const std::string& name, bool files,
                                           uint16_t date, uint16_t time, bool described = true);

  std::mutex mu_;
  std::condition_variable wake_, finished_;
  std::map<Key, std::shared_ptr<Job>> jobs_;  // asked and not taken
  std::deque<std::shared_ptr<Job>> queue_;    // asked and not started, the next first
  std::string enters_;  // the FCB pattern of the directories the walk enters; "" for all
  size_t window_;
  size_t most_ = 2;                          // threads at most
  size_t idle_ = 0;                          // threads waiting for work
  std::atomic<bool> cold_{false};            // the device keeps the walk waiting (judge)
  std::atomic<size_t> reads_{0}, slows_{0};  // the walk's reads, and those slow
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace dos::detail::host
