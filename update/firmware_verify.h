// The verify: what the receiver holds, read back block by block and compared
// with the image. Nothing is erased, written, confirmed or reset.
#pragma once

#include <vector>

enum class VerifyVerdict {
  kHolds,       // every block read back and equals the image
  kDiffers,     // at least one block read back and differs
  kUnfinished,  // a read got no reply before any block differed, or the reads
                // could not be told apart (`crossed`)
};

struct VerifyOutcome {
  VerifyVerdict verdict = VerifyVerdict::kUnfinished;
  int blocks = 0;               // blocks of the image
  int checked = 0;              // blocks read back whole
  bool complete = false;        // every block was read back
  std::vector<int> differing;   // blocks that differ, counted from 1 as the log shows them
  // The receiver sent more read replies than reads were answered: a late or
  // doubled one stood in for the read after it, and what was compared may be
  // another chunk's bytes. No verdict is taken from such a pass.
  bool crossed = false;
};

// Reads back every block of the image on the open current port, one log line
// per block, then a closing line with the verdict. With `stopAtFirstDifference`
// the check ends at the first block that differs (enough to know that the
// image must be written).
VerifyOutcome RunFirmwareVerify(bool stopAtFirstDifference = false);

