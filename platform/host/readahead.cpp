// Read-ahead of a host drive's directories (see readahead.h). A read here
// is what the walk's own would be: the entry described (statx, never
// through a link), then, where it is a directory of the parent's mount,
// opened without following a link or crossing a mount (openat2), listed,
// and every entry described. The walk keeps its order and its checks: a
// listing read ahead is a listing as the walk would have read it a moment
// later, and what a deleting walk removes it checks again first (an entry's
// identity).
//
// A directory read ahead brings the reads of its own subdirectories, so
// the threads keep ahead of the walk however deep it goes. Every job has
// its place in the walk's order (its rank); the threads take the earliest
// first. The window bounds the directories held at once: what the walk
// would come to last is given up first, and what the walk has passed is
// let go.
#include "platform/host/readahead.h"

#include "platform/names.h"

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>

namespace dos::detail::host {

namespace {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// The rank of a directory the walk holds: its read-ahead's, or else its
// parent's and its own index there.
const std::vector<uint32_t>& rank_of(HostDir& dir) {
  if (!dir.ranked) {
    if (dir.parent) {
      dir.rank = rank_of(static_cast<HostDir&>(*dir.parent));
      dir.rank.push_back(static_cast<uint32_t>(dir.index));
    }
    dir.ranked = true;
  }
  return dir.rank;
}

}  // namespace

ReadAhead::ReadAhead() {
  // Threads enough to keep a device's queue full, short of the machine's
  // cores, so that the walk's own thread keeps one; a window of a few
  // directories a thread.
  unsigned n = std::thread::hardware_concurrency();
  n = std::clamp(n - n / 4, 2u, 12u);
  window_ = 256 * size_t{n};
  // Each directory held keeps a descriptor open: a quarter of what the run
  // may open at most, so that the walk's own never run short.
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
    window_ = std::min<size_t>(window_, static_cast<size_t>(lim.rlim_cur / 4));
  most_ = std::min<size_t>(n, std::max<size_t>(window_, 1));
}

// A thread more, where none waits for work and the machine's share is not
// used up: a small walk starts few. Called with mu_ held, on the walk's
// thread.
void ReadAhead::grow() {
  if (idle_ > 0 || threads_.size() >= most_) return;
  // The threads take no signal: one that ends a run comes to the run's own
  // thread, which waits for it.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  threads_.emplace_back([this] { work(); });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

std::vector<std::shared_ptr<ReadAhead::Job>> ReadAhead::jobs_for(
    const std::shared_ptr<HostDir>& dir, const std::vector<uint32_t>& rank, bool files) {
  std::vector<std::shared_ptr<Job>> fresh;
  for (size_t i = dir->is_root ? 0 : 2; i < dir->entries.size() && i < dir->kinds.size(); i++) {
    const Entry& e = dir->entries[i];
    unsigned char kind = dir->kinds[i];
    if (e.gone || e.host.empty() || (kind != DT_DIR && kind != DT_UNKNOWN)) continue;
    if (!e.pending && (!(e.attrib & FA_DIREC) || (e.attrib & FA_SYSTEM))) continue;
    auto job = std::make_shared<Job>();
    job->parent = dir;
    job->index = i;
    job->name = e.host;
    job->shown = e.name;
    job->files = files;
    job->rank = rank;
    job->rank.push_back(static_cast<uint32_t>(i));
    // An entry read already (a prefetched listing's folders) is not read
    // again: its time is what the listing takes from it.
    job->known = !e.pending;
    job->date = e.date;
    job->time = e.time;
    fresh.push_back(std::move(job));
  }
  return fresh;
}

void ReadAhead::drop(const std::shared_ptr<Job>& job) {
  if (!job->started) waiting_.erase(job);
  queued_.store(waiting_.size(), std::memory_order_relaxed);
  jobs_.erase(Key{job->parent.get(), job->index});
  all_.erase(job);
}

void ReadAhead::add(std::vector<std::shared_ptr<Job>>& fresh) {
  for (std::shared_ptr<Job>& job : fresh) {
    if (!enters_.empty() && !fcb_match(enters_, job->shown)) continue;
    if (!jobs_.emplace(Key{job->parent.get(), job->index}, job).second) continue;
    job->serial = serial_++;
    all_.insert(job);
    waiting_.insert(job);
  }
  // The window: what the walk comes to last goes first, unless it is being
  // read.
  for (auto it = all_.end(); jobs_.size() > window_ && it != all_.begin();) {
    --it;
    if ((*it)->started && !(*it)->done) continue;
    std::shared_ptr<Job> last = *it;
    it = all_.erase(it);
    if (!last->started) waiting_.erase(last);
    jobs_.erase(Key{last->parent.get(), last->index});
  }
  queued_.store(waiting_.size(), std::memory_order_relaxed);
}

void ReadAhead::ask(HostDir& dir, bool files, const std::string& enters) {
  // A directory read ahead has asked for its own (work), as this would.
  if (dir.asked && (dir.files_asked || !files) && (enters.empty() || enters == enters_)) return;
  std::shared_ptr<HostDir> self = dir.shared_from_this();
  std::vector<std::shared_ptr<Job>> fresh = jobs_for(self, rank_of(dir), files);
  if (fresh.empty()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!enters.empty() && enters != enters_) {
      // What waits that the walk will not enter is given up.
      enters_ = enters;
      for (auto it = waiting_.begin(); it != waiting_.end();) {
        std::shared_ptr<Job> job = *it++;
        if (!fcb_match(enters_, job->shown)) drop(job);
      }
    }
    for (size_t k = 0; k < fresh.size(); k++) grow();
    add(fresh);
  }
  // One sleeping thread woken, where no thread is about to look: it wakes
  // the next while work is left (work), so the walk pays for one wake-up.
  if (sleeping_.load(std::memory_order_relaxed) > 0 && looking_.load() == 0) wake_.notify_one();
}

bool ReadAhead::take(HostDir& parent, size_t i, Facts* facts, bool* described,
                     std::shared_ptr<HostDir>* dir) {
  std::unique_lock<std::mutex> lock(mu_);
  auto it = jobs_.find(Key{&parent, i});
  if (it == jobs_.end()) return false;
  std::shared_ptr<Job> job = it->second;
  // What comes before it in the walk's order the walk has passed: let go.
  while (!all_.empty() && ByRank()(*all_.begin(), job)) drop(*all_.begin());
  drop(job);
  // Not begun yet: the walk reads it itself, now.
  if (!job->started) return false;
  // Under way: most reads take a few microseconds, less than a sleep and
  // a wake-up cost, so the walk looks again for a while before it sleeps.
  if (!job->done) {
    lock.unlock();
    for (int k = 0; k < 4000 && !job->done.load(std::memory_order_acquire); k++) cpu_relax();
    lock.lock();
  }
  finished_.wait(lock, [&] { return job->done.load(); });
  *facts = job->facts;
  *described = job->described;
  *dir = std::move(job->dir);
  return true;
}

void ReadAhead::work() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (queued_.load(std::memory_order_relaxed) == 0 && !stopping_) {
      // A walk asks again within microseconds of its last question, most
      // often: a thread that looks for a while is there without a wake-up.
      looking_++;
      lock.unlock();
      for (int k = 0; k < 4000 && queued_.load(std::memory_order_relaxed) == 0; k++) cpu_relax();
      lock.lock();
      looking_--;
    }
    idle_++;
    sleeping_++;
    wake_.wait(lock, [&] { return stopping_ || queued_.load() > 0; });
    sleeping_--;
    idle_--;
    if (stopping_) return;
    // The earliest in the walk's order not under way.
    std::shared_ptr<Job> job = *waiting_.begin();
    waiting_.erase(waiting_.begin());
    queued_.store(waiting_.size(), std::memory_order_relaxed);
    job->started = true;
    if (!waiting_.empty() && sleeping_ > 0 && looking_ == 0) wake_.notify_one();
    lock.unlock();
    read(*job);
    lock.lock();
    // Its subdirectories are asked for here, in its place in the order,
    // while the walk has not taken it; it is done only then.
    if (!stopping_ && job->dir && jobs_.count(Key{job->parent.get(), job->index})) {
      add(job->below);
      job->dir->asked = true;
      job->dir->files_asked = job->files;
    }
    job->below.clear();
    job->done = true;
    finished_.notify_all();
    if (queued_.load(std::memory_order_relaxed) > 0 && sleeping_ > 0 && looking_ == 0)
      wake_.notify_one();
  }
}

// The reads of one job, on a thread of the read-ahead: nothing here
// touches what the walk's thread holds but the parent's descriptor and its
// mount, which do not change, and the job's own directory, which the walk
// takes only once the job is done.
void ReadAhead::read(Job& job) {
  const HostDir& p = *job.parent;
  uint16_t date = job.date, time = job.time;
  if (!job.known) {
    if (!facts_at(p.fd(), job.name.c_str(), &job.facts)) return;
    job.described = true;
    if (!S_ISDIR(job.facts.mode) || p.mounted(job.facts)) return;
    pack_time(job.facts.mtime, &date, &time);
  }
  int fd = open_here(p.fd(), job.name.c_str());
  if (fd < 0) return;
  auto dir = std::make_shared<HostDir>(fd);
  Self self{p.dev, p.mnt, date, time};
  if (!list(*dir, self, false)) return;
  for (size_t k = 2; k < dir->entries.size(); k++)
    if (job.files || dir->kinds[k] == DT_DIR || dir->kinds[k] == DT_UNKNOWN) dir->describe(k);
  dir->rank = job.rank;
  dir->ranked = true;
  job.below = jobs_for(dir, job.rank, job.files);
  job.dir = std::move(dir);
}

}  // namespace dos::detail::host
