// Where test and bench builds differ from the shipped one, in one place:
// what a build does after each write and flush of a medium, and whether it
// flushes at all. The logic around it is the same in every build.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dos::detail::fat::seam {

// After each write that reached the medium. Test builds record it
// (BRANCHKIT_WRITE_LOG) and may end the process right after it, as a power
// cut would (BRANCHKIT_CRASH_AFTER=N, exit code 99).
void wrote(const void* buf, size_t n, uint64_t off);
// Whether flushes are made: not in the bench build that measures what they
// cost (BRANCHKIT_NO_FLUSH).
bool flushes();
// After each flush that completed; test builds record it.
void flushed();
// Before each write and each flush: 0, or the errno with which it fails, as
// on a failing or full disk. Test builds fail the N-th write
// (BRANCHKIT_FAIL_WRITE=N), every write from the N-th (BRANCHKIT_FAIL_FROM=N)
// or the N-th flush (BRANCHKIT_FAIL_FLUSH=N), with EIO, or with ENOSPC where
// BRANCHKIT_FAIL_ERRNO=ENOSPC.
int write_fault();
int flush_fault();

}  // namespace dos::detail::fat::seam
