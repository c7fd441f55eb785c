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

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>

#include "platform/host/threads.h"

namespace dos::detail::host {

namespace {

// A thread folds what it counted into the totals after this many
// directories, so that what the caller is told meanwhile moves.
constexpr uint64_t kFoldEvery = 256;

}  // namespace

BranchCounter::BranchCounter() {
  for (unsigned k = reading_threads(); k > 0; k--)
    threads_.push_back(quiet_thread([this] { work(); }));
}

BranchCounter::~BranchCounter() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    for (auto& [key, b] : branches_) b->failed = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

// Counts entries [at.from, at.to) of dir, read at at, into t, and puts
// the subdirectories the walk would enter into below. False where the walk
// would tell something of them: the count is given up.
bool BranchCounter::count_dir(HostDir& dir, const Item& at, Tally* t, std::vector<Item>* below) {
  const Drive::BranchQuery& q = at.branch->q;
  size_t first = below->size();
  // "." is passed over, ".." counted, as the walk counts them.
  for (size_t k = std::max<size_t>(at.from, 1); k < at.to; k++) {
    if (k >= 2) dir.describe(k);
    const Entry& e = dir.entries[k];
    if (e.gone) continue;
    t->bytes += e.size;
    t->clusters += e.size / q.cluster + 1;
    t->entries++;
    if (k < 2 || e.attrib != FA_DIREC) continue;
    size_t path = at.path + 1 + std::strlen(e.name);
    if (at.level + 1 > q.deepest || path > q.longest) return false;
    below->push_back(Item{at.branch, nullptr, e.host, Self{dir.dev, dir.mnt, e.date, e.time},
                          at.level + 1, path, nullptr, 0, 0});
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
void BranchCounter::split(const std::shared_ptr<HostDir>& dir, Item at, std::vector<Item>* items) {
  size_t n = dir->entries.size();
  at.parent.reset();
  at.dir = dir;
  for (size_t from = 0; from < n || from == 0; from += kPart) {
    at.from = from;
    at.to = std::min(n, from + kPart);
    items->push_back(at);
  }
}

void BranchCounter::start(const std::shared_ptr<HostDir>& parent, size_t i,
                          const std::shared_ptr<HostDir>& dir, const Drive::BranchQuery& q) {
  auto b = std::make_unique<Branch>();
  b->parent = parent;
  b->q = q;
  if (b->q.cluster == 0) b->q.cluster = 1;
  const Entry& e = parent->entries[i];
  Item top{b.get(), parent, e.host, Self{parent->dev, parent->mnt, e.date, e.time}, 1, q.path,
           nullptr, 0,      0};
  std::vector<Item> items;
  if (dir)
    split(dir, std::move(top), &items);
  else
    items.push_back(std::move(top));
  b->left = items.size();
  std::lock_guard<std::mutex> lock(mu_);
  // Those that wait are taken last first: the one the walk asks for next
  // goes on top.
  shared_.insert(shared_.begin(), std::make_move_iterator(items.begin()),
                 std::make_move_iterator(items.end()));
  if (q.deepest < 1) b->failed = true;
  branches_[Key{parent.get(), i}] = std::move(b);
  wake_.notify_all();
}

bool BranchCounter::begun(const HostDir& parent, size_t i) {
  std::lock_guard<std::mutex> lock(mu_);
  return branches_.count(Key{&parent, i}) != 0;
}

size_t BranchCounter::pending() {
  std::lock_guard<std::mutex> lock(mu_);
  return branches_.size();
}

bool BranchCounter::take(const HostDir& parent, size_t i, const Drive::BranchQuery& q,
                         Drive::BranchCount* c) {
  std::unique_lock<std::mutex> lock(mu_);
  auto it = branches_.find(Key{&parent, i});
  if (it == branches_.end()) return false;
  Branch& b = *it->second;
  while (b.left > 0) {
    done_.wait_for(lock, std::chrono::milliseconds(50));
    if (b.left == 0 || !q.tick) continue;
    Tally now = b.total;
    lock.unlock();
    bool go_on = q.tick(q.arg, now.dirs, now.entries);
    lock.lock();
    // A signal stops every count: the run ends.
    if (!go_on)
      for (auto& [key, other] : branches_) other->failed = true;
  }
  bool counted = !b.failed;
  if (counted) {
    c->bytes = b.total.bytes;
    c->clusters = b.total.clusters;
    c->dirs = b.total.dirs;
    c->entries = b.total.entries;
  }
  std::unique_ptr<Branch> gone = std::move(it->second);
  branches_.erase(it);
  lock.unlock();
  return counted;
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

// Reads item and everything below it that no other thread takes: all of
// one branch.
void BranchCounter::run(Item item) {
  Branch& b = *item.branch;
  std::vector<Item> local;
  local.push_back(std::move(item));
  Tally t;
  uint64_t finished = 0;
  auto fold = [&] {
    std::lock_guard<std::mutex> lock(mu_);
    b.total.bytes += t.bytes;
    b.total.clusters += t.clusters;
    b.total.dirs += t.dirs;
    b.total.entries += t.entries;
    t = Tally{};
    // The items finished are counted off with their totals in: the count
    // is over only once every thread's totals are in.
    b.left -= finished;
    finished = 0;
    if (b.left == 0) done_.notify_all();
  };
  while (!local.empty()) {
    Item at = std::move(local.back());
    local.pop_back();
    if (!b.failed.load(std::memory_order_relaxed)) {
      size_t before = local.size();
      bool whole = false;  // a directory read here and counted in one part
      if (!at.dir) {
        int fd = open_here(at.parent->fd(), at.name.c_str());
        auto dir = fd >= 0 ? std::make_shared<HostDir>(fd) : nullptr;
        if (!dir || !list(*dir, at.self, false)) {
          b.failed = true;
        } else {
          split(dir, std::move(at), &local);
          // Its first part is counted here, now.
          at = std::move(local.back());
          local.pop_back();
          whole = local.size() == before;
        }
      }
      if (at.dir && !b.failed.load(std::memory_order_relaxed)) {
        size_t mark = local.size();
        if (!count_dir(*at.dir, at, &t, &local)) {
          b.failed = true;
          local.resize(mark);
        } else if (whole && at.dir.use_count() > 1) {
          // Its descriptor serves the reads below it; its entries are
          // counted.
          std::vector<Entry>().swap(at.dir->entries);
          std::vector<unsigned char>().swap(at.dir->kinds);
        }
      }
      b.left += local.size() - before;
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
