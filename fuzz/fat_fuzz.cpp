// libFuzzer target for FAT image drives: the input becomes an image file,
// which is opened, walked (every directory listed, every file read) and
// written to (directories and files made, grown, truncated and removed).
// The first write checks the whole volume first; with flag bit 5 the
// writes come before the walk, so that the check meets damage the walk
// would have met first. A damaged image must end in fatal(), never in a
// crash or a hang; here fatal() throws so that the run goes on with the
// next input.
//
// Input: one byte of flags, then the image. When the low five bits of the
// flags give 2^k bytes more than the image has, the file is extended with
// zeros (sparse) to that size, so a small seed can stand for a large
// FAT16 or FAT32 volume whose data area is mostly empty.
//
// FAT_FUZZ_VERBOSE=1 in the environment tells how each input ended.
#include "fuzz/exercise.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path = fuzzing::image_path();
  if (!fuzzing::write_image(path, data, size)) return 0;
  fuzzing::exercise(path, size > 0 && (data[0] & 0x20));
  return 0;
}
