// Read-ahead of a host drive's directories (see readahead.h). A read here
// is what the walk's own would be: the entry described (statx, never
// through a link), then, where it is a directory of the parent's mount,
// opened without following a link or crossing a mount (openat2), listed,
// and every entry described. The walk keeps its order and its checks: a
// listing read ahead is a listing as the walk would have read it a moment
// later, and what a deleting walk removes it checks again first (an entry's
// identity). The window bounds the directories held at once; a walk that
// goes deeper puts its own first and gives up what waits longest.
#include "platform/host/readahead.h"

#include "platform/host/threads.h"
#include "platform/names.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

namespace dos::detail::host {

namespace {

// Rounds of a spin of the walk's thread on a read under way: some 50
// microseconds.
constexpr int kSpins = 2000;

// A directory's read that took longer than this, and this an entry, waited
// on the device.
constexpr auto kSlow = std::chrono::microseconds(100);
constexpr auto kSlowEntry = std::chrono::microseconds(4);
// The walk's first reads that tell whether the device keeps it waiting: a
// quarter of them slow.
constexpr size_t kJudged = 64;

void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

ReadAhead::ReadAhead() {
  // A window of 32 directories a thread, so that a folder of many
  // subfolders does not push out those the walk comes to next (eight a
  // thread was measured slower on trees of wide folders, and more than 32
  // gained nothing).
  unsigned n = reading_threads();
  window_ = 32 * size_t{n};
  // Each directory held keeps a descriptor open: a quarter of what the run
  // may open at most, so that the walk's own never run short.
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
    window_ = std::min<size_t>(window_, static_cast<size_t>(lim.rlim_cur / 4));
  most_ = std::min<size_t>(n, std::max<size_t>(window_, 1));
}

// A thread more, where none waits for work and the machine's share is not
// used up: a small walk starts few. Called with mu_ held.
void ReadAhead::grow() {
  if (idle_ > 0 || threads_.size() >= most_) return;
  threads_.push_back(quiet_thread([this] { work(); }));
}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void ReadAhead::ask(HostDir& dir, bool files, const std::string& enters) {
  // Set by the walk's thread alone, as are the jobs it asks for.
  if (!enters.empty()) enters_ = enters;
  std::shared_ptr<HostDir> parent = dir.shared_from_this();
  std::vector<std::shared_ptr<Job>> fresh;
  for (size_t i = dir.is_root ? 0 : 2; i < dir.entries.size() && i < dir.kinds.size(); i++) {
    const Entry& e = dir.entries[i];
    if (!dir.may_enter(i) || (!enters_.empty() && !fcb_match(enters_, e.name))) continue;
    auto job = std::make_shared<Job>();
    job->parent = parent;
    job->index = i;
    job->name = e.host;
    job->files = files;
    job->enters = enters_;
    // An entry read already (a prefetched listing's folders) is not read
    // again: its time is what the listing takes from it.
    job->known = !e.pending;
    job->date = e.date;
    job->time = e.time;
    fresh.push_back(std::move(job));
  }
  // A lone subdirectory the walk enters at once, before a thread woken for
  // it could: a wake-up for nothing.
  if (fresh.size() < 2) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t k = 0; k < fresh.size(); k++) grow();
    // These go before what waits: the walk enters them before it comes
    // back to the others.
    for (auto it = fresh.rbegin(); it != fresh.rend(); ++it) {
      Key key{(*it)->parent.get(), (*it)->index};
      if (jobs_.count(key) != 0) continue;
      jobs_[key] = *it;
      queue_.push_front(*it);
    }
    // The window: what waits longest is given up first.
    while (jobs_.size() > window_ && !queue_.empty()) {
      std::shared_ptr<Job> last = queue_.back();
      queue_.pop_back();
      jobs_.erase(Key{last->parent.get(), last->index});
    }
  }
  // A walk that shows files works on its own thread between directories,
  // and a wake-up there costs it that time: one thread is woken, and each
  // thread woken wakes the next while jobs wait (work). A walk for folders
  // alone waits for the reads: a thread is woken a job, so that they all
  // begin at once.
  size_t wakes = files ? 1 : std::min(fresh.size(), threads_.size());
  for (size_t k = 0; k < wakes; k++) wake_.notify_one();
}

bool ReadAhead::take(HostDir& parent, size_t i, Facts* facts, bool* described,
                     std::shared_ptr<HostDir>* dir) {
  std::unique_lock<std::mutex> lock(mu_);
  auto it = jobs_.find(Key{&parent, i});
  if (it == jobs_.end()) return false;
  std::shared_ptr<Job> job = it->second;
  jobs_.erase(it);
  if (!job->started) {
    // Not begun yet: the walk reads it itself, now.
    queue_.erase(std::find(queue_.begin(), queue_.end(), job));
    return false;
  }
  // A read under way takes microseconds: the walk waits for it awake, as
  // long as a sleep and a wake-up would cost, before it sleeps.
  if (!job->done) {
    lock.unlock();
    for (int k = 0; k < kSpins && !job->done.load(std::memory_order_acquire); k++) pause();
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
  std::vector<std::shared_ptr<Job>> parts;
  for (;;) {
    idle_++;
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    idle_--;
    if (stopping_) return;
    std::shared_ptr<Job> job = queue_.front();
    queue_.pop_front();
    if (job->whole) {
      // A part of another job's directory.
      lock.unlock();
      describe(*job->whole->dir, job->from, job->to, true);
      lock.lock();
      if (--job->whole->parts == 0) finish(*job->whole);
      continue;
    }
    job->started = true;
    bool more = job->files && !queue_.empty() && idle_ > 0;
    lock.unlock();
    if (more) wake_.notify_one();
    bool slow = false;
    parts.clear();
    read(*job, &slow, &parts);
    judge(slow);
    // The parent is the walk's: it is let go of on the walk's thread alone.
    lock.lock();
    if (parts.empty()) {
      finish(*job);
      continue;
    }
    // A large directory: the threads that wait read its other parts while
    // this one reads its first.
    job->parts = parts.size() + 1;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) queue_.push_front(*it);
    size_t wakes = std::min(parts.size(), idle_);
    lock.unlock();
    for (size_t k = 0; k < wakes; k++) wake_.notify_one();
    describe(*job->dir, 2, parts.front()->from, true);
    lock.lock();
    if (--job->parts == 0) finish(*job);
  }
}

// A job read to its end: the walk may take it. Called with mu_ held.
void ReadAhead::finish(Job& job) {
  job.done = true;
  finished_.notify_all();
}

// Whether the device keeps the walk waiting: told by the first reads the
// walk asked for (one slow now and then is the machine's, not the
// device's). Called with mu_ not held.
void ReadAhead::judge(bool slow) {
  size_t n = reads_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n > kJudged) return;
  size_t s = slow ? slows_.fetch_add(1, std::memory_order_relaxed) + 1 : slows_.load();
  if (s >= kJudged / 4) cold_.store(true, std::memory_order_relaxed);
}

// Directory name of p, opened and listed, its entries described (with
// files, every one; else its subdirectories); null where it cannot be.
std::shared_ptr<HostDir> ReadAhead::read_dir(const HostDir& p, const std::string& name, bool files,
                                             uint16_t date, uint16_t time, bool described) {
  int fd = open_here(p.fd(), name.c_str());
  if (fd < 0) return nullptr;
  auto dir = std::make_shared<HostDir>(fd);
  Self self{p.dev, p.mnt, date, time};
  if (!list(*dir, self, false)) return nullptr;
  if (described) describe(*dir, 2, dir->entries.size(), files);
  return dir;
}

// The details of entries [from, to) of dir: with files, every one; else
// the subdirectories'.
void ReadAhead::describe(HostDir& dir, size_t from, size_t to, bool files) {
  for (size_t k = from; k < to; k++)
    if (files || dir.kinds[k] == DT_DIR || dir.kinds[k] == DT_UNKNOWN) dir.describe(k);
}

// The reads of one job, on a thread of the read-ahead: nothing here
// touches what the walk's thread holds but the parent's descriptor and its
// mount, which do not change. A directory read whose one subdirectory the
// walk enters has that one read too, and so on down (a chain of folders
// the walk would enter one by one, each before a thread woken for it could
// read it), a few levels at most.
void ReadAhead::read(Job& job, bool* slow, std::vector<std::shared_ptr<Job>>* parts) {
  const HostDir& p = *job.parent;
  uint16_t date = job.date, time = job.time;
  auto began = std::chrono::steady_clock::now();
  if (!job.known) {
    if (!facts_at(p.fd(), job.name.c_str(), &job.facts)) return;
    job.described = true;
    if (!S_ISDIR(job.facts.mode) || p.mounted(job.facts)) return;
    pack_time(job.facts.mtime, &date, &time);
  }
  // A large directory's details are read in parts, on several threads (the
  // job's own first), where the walk reads every entry's.
  job.dir = read_dir(p, job.name, job.files, date, time, false);
  size_t entries = job.dir ? job.dir->entries.size() : 0;
  if (job.files && entries > 2 + 2 * kPart) {
    for (size_t from = 2 + kPart; from < entries; from += kPart) {
      auto part = std::make_shared<Job>();
      part->whole = job.shared_from_this();
      part->from = from;
      part->to = std::min(entries, from + kPart);
      parts->push_back(std::move(part));
    }
    return;
  }
  if (job.dir) describe(*job.dir, 2, entries, job.files);
  // A read from the caches takes a few microseconds an entry; one that
  // took much longer waited on the device.
  auto took = std::chrono::steady_clock::now() - began;
  *slow = took > kSlow + kSlowEntry * static_cast<long>(entries);
  HostDir* at = job.dir.get();
  for (int depth = 0; at && depth < 16; depth++) {
    size_t lone = 0, found = 0;
    for (size_t k = 2; k < at->entries.size() && found < 2; k++) {
      if (!at->may_enter(k)) continue;
      if (!job.enters.empty() && !fcb_match(job.enters, at->entries[k].name)) continue;
      lone = k;
      found++;
    }
    if (found != 1) break;
    const Entry& e = at->entries[lone];
    at->opened = read_dir(*at, e.host, job.files, e.date, e.time);
    at->opened_index = lone;
    at = at->opened.get();
  }
}

}  // namespace dos::detail::host
