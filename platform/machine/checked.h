// A drive as the services use it: the operations of the drive below, and
// where one of them met a fault (Drive::fault), the end of the run with it.
// This is the one place where a drive's fault becomes fatal(); no drive
// ends the program itself.
#pragma once

#include <memory>

#include "platform/drive.h"

namespace dos::detail {

// The drive, checked at once: one that could not be opened ends the run.
std::unique_ptr<Drive> checked(std::unique_ptr<Drive> drive);

}  // namespace dos::detail
