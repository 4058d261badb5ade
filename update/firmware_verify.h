// The verify: what the receiver holds, proven two ways. Its flash is read back
// block by block and compared with the image, and when that matches, the
// receiver is asked to confirm the image by its size and checksum, its own
// check of what it holds (a read reply carries no address, so a reply that
// stood in for another read with the same bytes goes unseen by the read-back
// alone). Nothing is erased, written or reset: the confirm changes nothing.
#pragma once

#include <string>
#include <vector>

#include "update/image_confirm.h"

enum class VerifyVerdict {
  kHolds,       // every block read back equal to the image, and the receiver
                // approved the image with its checksum
  kDiffers,     // a block read back and differs, or the receiver's own check
                // refused the image
  kUnfinished,  // no verdict: a read or the confirm got no answer, or the
                // replies could not be told apart (`crossed`, a contradicted confirm)
};

struct VerifyOutcome {
  VerifyVerdict verdict = VerifyVerdict::kUnfinished;
  int blocks = 0;                    // blocks of the image
  int checked = 0;                   // blocks read back whole
  bool complete = false;             // every block was read back
  bool stoppedAtDifference = false;  // ended by choice at its first differing block
  std::vector<int> differing;        // blocks that differ, counted from 1 as the log shows them
  // The receiver sent more read replies than reads were answered: a late or
  // doubled one stood in for the read after it, and what was compared may be
  // another chunk's bytes. No verdict is taken from such a pass.
  bool crossed = false;
  // The read-back matched, so the receiver was asked to confirm; its answer.
  bool confirmAsked = false;
  ConfirmAnswer confirm;
  // The closing line with the verdict, as the log shows it (without its line end).
  std::string closingLine;
};

// Reads back every block of the image on the open current port, one log line
// per block; if all match, asks the receiver to confirm the image; then a
// closing line with the verdict. With `stopAtFirstDifference` the read-back
// ends at the first block that differs (enough to know that the image must
// be written).
VerifyOutcome RunFirmwareVerify(bool stopAtFirstDifference = false);

// Why an unfinished verify gave no verdict, as its closing line says it
// after "Varnok verify not finished: ".
std::string UnfinishedReason(const VerifyOutcome& outcome);
