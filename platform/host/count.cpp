// The count of a host folder's branch at once (see count.h). A directory
// is read here as the walk's own read would read it: opened from its
// parent's descriptor without following a link or crossing a mount
// (openat2), listed, and every entry described (statx, never through a
// link). Each thread goes down the directories it read itself, nearest
// first, and hands the oldest it has left to a thread that waits for work;
// the totals need no order. Anything the walk would tell as it went (a
// directory it cannot enter, one too deep, a path too long, a failed read)
// gives the count up, and the walk counts that branch itself.
#include "platform/host/count.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>

namespace dos::detail::host {

namespace {

// A thread folds what it counted into the totals after this many
// directories, so that what the caller is told meanwhile moves.
constexpr uint64_t kFoldEvery = 256;
// Entries of a directory counted as one part: a directory of more is
// described by several threads at once.
constexpr size_t kPart = 512;

}  // namespace

BranchCounter::BranchCounter() {
  // As many threads as the read-ahead's, for the same reason: enough to
  // keep a device's queue full, short of the machine's cores.
  unsigned n = std::thread::hardware_concurrency();
  n = std::clamp(n - n / 4, 2u, 12u);
  // The threads take no signal: one that ends a run comes to the run's own
  // thread, which waits for the count.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  for (unsigned k = 0; k < n; k++) threads_.emplace_back([this] { work(); });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

BranchCounter::~BranchCounter() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    failed_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

// Counts entries [at.from, at.to) of dir, read at at, into t, and puts
// the subdirectories the walk would enter into below. False where the walk
// would tell something of them: the count is given up.
bool BranchCounter::count_dir(HostDir& dir, const Item& at, Tally* t,
                              std::vector<Item>* below) const {
  size_t first = below->size();
  // "." is passed over, ".." counted, as the walk counts them.
  for (size_t k = std::max<size_t>(at.from, 1); k < at.to; k++) {
    if (k >= 2) dir.describe(k);
    const Entry& e = dir.entries[k];
    if (e.gone) continue;
    t->bytes += e.size;
    t->clusters += e.size / q_.cluster + 1;
    t->entries++;
    if (k < 2 || e.attrib != FA_DIREC) continue;
    size_t path = at.path + 1 + std::strlen(e.name);
    if (at.level + 1 > q_.deepest || path > q_.longest) return false;
    below->push_back(Item{nullptr, e.host, Self{dir.dev, dir.mnt, e.date, e.time}, at.level + 1,
                          path, nullptr, 0, 0});
  }
  if (at.from == 0) t->dirs++;
  if (below->size() > first) {
    std::shared_ptr<HostDir> self = dir.shared_from_this();
    for (size_t k = first; k < below->size(); k++) (*below)[k].parent = self;
  }
  return true;
}

// The parts of dir, listed, to count: one for a small directory; for a
// large one, parts of kPart entries, which threads that wait take.
void BranchCounter::split(const std::shared_ptr<HostDir>& dir, Item at,
                          std::vector<Item>* items) const {
  size_t n = dir->entries.size();
  at.parent.reset();
  at.dir = dir;
  for (size_t from = 0; from < n || from == 0; from += kPart) {
    at.from = from;
    at.to = std::min(n, from + kPart);
    items->push_back(at);
  }
}

bool BranchCounter::count(const std::shared_ptr<HostDir>& dir, const Drive::BranchQuery& q,
                          Drive::BranchCount* c) {
  q_ = q;
  if (q_.cluster == 0) q_.cluster = 1;
  if (q_.deepest < 1) return false;
  failed_ = false;
  std::vector<Item> parts;
  split(dir, Item{nullptr, "", Self{}, 1, q.path, nullptr, 0, 0}, &parts);
  std::unique_lock<std::mutex> lock(mu_);
  total_ = Tally{};
  left_ = parts.size();
  shared_ = std::move(parts);
  wake_.notify_all();
  while (left_ > 0) {
    done_.wait_for(lock, std::chrono::milliseconds(50));
    if (left_ == 0 || !q.tick) continue;
    Tally now = total_;
    lock.unlock();
    bool go_on = q.tick(q.arg, now.dirs, now.entries);
    lock.lock();
    if (!go_on) failed_ = true;
  }
  if (failed_) return false;
  c->bytes = total_.bytes;
  c->clusters = total_.clusters;
  c->dirs = total_.dirs;
  c->entries = total_.entries;
  return true;
}

void BranchCounter::work() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    hungry_++;
    wake_.wait(lock, [&] { return stopping_ || !shared_.empty(); });
    hungry_--;
    if (stopping_) return;
    Item item = std::move(shared_.back());
    shared_.pop_back();
    lock.unlock();
    run(std::move(item));
    lock.lock();
  }
}

// Reads item and everything below it that no other thread takes.
void BranchCounter::run(Item item) {
  std::vector<Item> local;
  local.push_back(std::move(item));
  Tally t;
  uint64_t finished = 0;
  auto fold = [&] {
    std::lock_guard<std::mutex> lock(mu_);
    total_.bytes += t.bytes;
    total_.clusters += t.clusters;
    total_.dirs += t.dirs;
    total_.entries += t.entries;
    t = Tally{};
    // The items finished are counted off with their totals in: the count
    // is over only once every thread's totals are in.
    left_ -= finished;
    finished = 0;
    if (left_ == 0) done_.notify_all();
  };
  while (!local.empty()) {
    Item at = std::move(local.back());
    local.pop_back();
    if (!failed_.load(std::memory_order_relaxed)) {
      size_t before = local.size();
      bool whole = false;  // a directory read here and counted in one part
      if (!at.dir) {
        int fd = open_here(at.parent->fd(), at.name.c_str());
        auto dir = fd >= 0 ? std::make_shared<HostDir>(fd) : nullptr;
        if (!dir || !list(*dir, at.self, false)) {
          failed_ = true;
        } else {
          split(dir, std::move(at), &local);
          // Its first part is counted here, now.
          at = std::move(local.back());
          local.pop_back();
          whole = local.size() == before;
        }
      }
      if (at.dir && !failed_.load(std::memory_order_relaxed)) {
        size_t mark = local.size();
        if (!count_dir(*at.dir, at, &t, &local)) {
          failed_ = true;
          local.resize(mark);
        } else if (whole) {
          // Its descriptor serves the reads below it; its entries are
          // counted.
          std::vector<Entry>().swap(at.dir->entries);
          std::vector<unsigned char>().swap(at.dir->kinds);
        }
      }
      left_ += local.size() - before;
    }
    at.parent.reset();
    at.dir.reset();
    finished++;
    // A thread that waits for work takes the oldest half of what is left
    // here: nearest the top, the largest branches.
    if (hungry_.load(std::memory_order_relaxed) > 0 && local.size() > 1) {
      std::lock_guard<std::mutex> lock(mu_);
      size_t give = local.size() / 2;
      shared_.insert(shared_.end(), std::make_move_iterator(local.begin()),
                     std::make_move_iterator(local.begin() + static_cast<long>(give)));
      local.erase(local.begin(), local.begin() + static_cast<long>(give));
      wake_.notify_all();
    }
    if (finished >= kFoldEvery) fold();
  }
  fold();
}

}  // namespace dos::detail::host
