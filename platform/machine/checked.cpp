// The drives as the services use them (see checked.h): each operation
// forwarded, its fault, where it met one, reported through fatal().
#include "platform/machine/checked.h"

#include "platform/machine.h"
#include "platform/machine/shared.h"

namespace dos::detail {

namespace {

// A fault is reported once: the end of the run that follows asks the same
// drive to finish, and it fails again with the same fault.
class Reporter {
 public:
  // The drive is held by reference, so it must outlive the reporter; check() asks it for its fault
  // afresh at each call.
  explicit Reporter(const Drive& d) : d_(d) {}
  void check() {
    if (d_.fault().empty() || reported_) return;
    // Set before the call, because fatal() itself has the drives finished: flush_drives() comes
    // back here through finish(), and must find the fault already reported.
    reported_ = true;
    fatal(d_.fault());
  }

 private:
  const Drive& d_;
  bool reported_ = false;
};

// A stream of a checked drive. Results go through checked(), which looks for a fault of the drive
// after the operation has run. The plain queries and setters, such as size() and set_owner(), are
// forwarded without a look.
class CheckedStream final : public Stream {
 public:
  // The reporter belongs to the CheckedDrive that opened the stream, so the stream must not
  // outlive that drive.
  CheckedStream(std::unique_ptr<Stream> s, Reporter& r) : s_(std::move(s)), r_(r) {}

  long read(uint64_t pos, void* buf, size_t n) override { return checked(s_->read(pos, buf, n)); }
  long write(uint64_t pos, const void* buf, size_t n) override {
    return checked(s_->write(pos, buf, n));
  }
  uint64_t size() override { return s_->size(); }
  uint64_t held() override { return s_->held(); }
  void keep_size() override { s_->keep_size(); }
  int cut_to(uint64_t size) override { return checked(s_->cut_to(size)); }
  int sync() override { return checked(s_->sync()); }
  int sync_now() override { return checked(s_->sync_now()); }
  int close() override { return checked(s_->close()); }
  int permissions() override { return s_->permissions(); }
  int set_permissions(int bits) override { return checked(s_->set_permissions(bits)); }
  bool owner(uint32_t* uid, uint32_t* gid) override { return s_->owner(uid, gid); }
  void set_owner(uint32_t uid, uint32_t gid) override { s_->set_owner(uid, gid); }
  int mtime(Time* t) override { return checked(s_->mtime(t)); }
  int set_mtime(const Time& t) override { return checked(s_->set_mtime(t)); }
  long long copy_from(Stream& src, uint64_t src_pos, uint64_t dst_pos, uint64_t n) override {
    // A source that is itself a wrapper is unwrapped, so that the stream below is handed the other
    // drive stream and not its CheckedStream. A source of another type gives null here and is
    // passed as it came.
    auto* from = dynamic_cast<CheckedStream*>(&src);
    return checked(s_->copy_from(from ? *from->s_ : src, src_pos, dst_pos, n));
  }

 private:
  template <class R>
  R checked(R r) {
    // The operation ran while the argument was evaluated, so its fault is already visible. A
    // failure that left no fault is not fatal: its result goes back to the caller.
    r_.check();
    return r;
  }
  std::unique_ptr<Stream> s_;
  Reporter& r_;
};

class CheckedDrive final : public Drive {
 public:
  explicit CheckedDrive(std::unique_ptr<Drive> d) : d_(std::move(d)), r_(*d_) {
    // A drive that failed to open ends the run here, before its note is said or a service can use
    // it.
    r_.check();
    if (!d_->note().empty()) say(d_->note());
  }

  std::shared_ptr<Dir> open_root() override { return checked(d_->open_root()); }
  std::shared_ptr<Dir> open_dir(Dir& parent, size_t i) override {
    return checked(d_->open_dir(parent, i));
  }
  std::shared_ptr<Dir> open_passing(Dir* parent, size_t i) override {
    return checked(d_->open_passing(parent, i));
  }
  long pass(Dir& parent, const std::string& name) override { return d_->pass(parent, name); }
  bool list_whole(Dir& d, std::vector<size_t>* moved) override {
    return checked(d_->list_whole(d, moved));
  }
  int make_dir(Dir& parent, const char* name) override {
    return checked(d_->make_dir(parent, name));
  }
  int remove_dir(Dir& parent, size_t i) override { return checked(d_->remove_dir(parent, i)); }
  int remove_file(Dir& parent, size_t i) override { return checked(d_->remove_file(parent, i)); }
  std::unique_ptr<Stream> open_file(Dir& parent, size_t i, OpenMode mode) override {
    return stream(d_->open_file(parent, i, mode));
  }
  std::unique_ptr<Stream> create_file(Dir& parent, const char* name) override {
    return stream(d_->create_file(parent, name));
  }
  bool case_twins() const override { return d_->case_twins(); }
  const char* system_kind() const override { return d_->system_kind(); }
  void get_dfree(dfree& d) override {
    // With no result to pass through checked(), the look for a fault is written out after the
    // call.
    d_->get_dfree(d);
    r_.check();
  }
  void get_fatinfo(fatinfo& f) override {
    d_->get_fatinfo(f);
    r_.check();
  }
  void read_ahead(Dir& d, bool files, const std::string& enters) override {
    d_->read_ahead(d, files, enters);
  }
  bool count_branch(Dir& parent, size_t i, const BranchQuery& q, BranchCount* c) override {
    return checked(d_->count_branch(parent, i, q, c));
  }
  // Also reached from fatal() by way of flush_drives(); a fault met for the first time while
  // finishing is still reported.
  void finish() override {
    d_->finish();
    r_.check();
  }
  std::string seal() override { return d_->seal(); }
  std::string place() const override { return d_->place(); }

 private:
  template <class R>
  R checked(R r) {
    r_.check();
    return r;
  }
  std::unique_ptr<Stream> stream(std::unique_ptr<Stream> s) {
    r_.check();
    // Null stays null, so the caller still sees that the file was not opened. Streams share the
    // drive's reporter, so a fault is reported once, whichever of them meets it.
    return s ? std::make_unique<CheckedStream>(std::move(s), r_) : nullptr;
  }
  // Must stay declared before r_: members are initialized in this order, and r_ binds to *d_.
  std::unique_ptr<Drive> d_;
  Reporter r_;
};

}  // namespace

// The drive must not be null, as the constructor dereferences it at once.
std::unique_ptr<Drive> checked(std::unique_ptr<Drive> drive) {
  return std::make_unique<CheckedDrive>(std::move(drive));
}

}  // namespace dos::detail
