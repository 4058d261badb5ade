// --json: a single run's events, one JSON object per line on standard output
// instead of the transcript, for scripts and for the station, which runs one
// varnok-flash per receiver and reads each one's lines
// (cli/station/child_lines.h); and the words those lines use for how a run
// ended and why a device did not open.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "cli/json_text.h"
#include "cli/run_outcome.h"
#include "link/serial_port.h"
#include "update/firmware_verify.h"

// A single run's events. JsonBegin before the worker starts; the sink and the
// hook are installed in place of the console's; JsonEnd writes the result.
// `device` is the --port device, empty for the scan (named once found).
// `verifyFirst`: the update verifies before it writes (--skip-current), so
// its first progress is the verify's.
void JsonBegin(const std::string& device, bool verifyOnly = false, bool verifyFirst = false);
void JsonLog(const char* text, std::size_t length);
// The worker's found event: the "found" object, with the device's USB serial.
void JsonFound(const char* port, const char* device);
void JsonProgress(std::size_t done, std::size_t total);
// A verify's outcome: {"event":"verify", "holds", "verdict" (holds, differs,
// unfinished), "blocks", "checked", "complete", "differing": the blocks that
// differ, counted from 1, "crossed", "confirm" (JsonConfirm) and, when the
// receiver answered it, "confirm_status" and "returned_cs"}.
void JsonVerify(const VerifyOutcome& outcome);
// The receiver's own check as the verify event names it: not_asked (the
// read-back did not match, or did not finish), approved, refused,
// contradicted, no_answer or cut_short.
const char* JsonConfirm(const VerifyOutcome& outcome);
// An interrupted run's place, for its result: `text` as RunReached says it
// ("after 12 of 58 blocks were written and verified"), and the block counts
// where the block pass had begun (`blocks` 0 otherwise).
void JsonReached(std::string_view text, std::size_t blocksDone, std::size_t blocks);

// --simulate: the simulated receiver's flash as the run left it, a
// "simulated" object with "holds", "reset" and the sentence as "text".
void JsonSimulated(bool holds, bool reset, std::string_view text);

// The run is over with `status` (interrupted: 128 + the signal): the rest of
// a log line without its end is written as it stands, then the result, whose
// "result" is the final line the worker ended with and whose "outcome" takes
// the verify's verdict into account. A run on a named device that could not
// be opened says why in the result's "open_failure" (busy, permission,
// not_found, configuration, other).
void JsonEnd(int status, const RunOutcome& outcome, SerialErrorKind openFailure = SerialErrorKind::kNone);

// Why a device did not open, as the JSON says it: busy, permission,
// not_found, configuration or other; nullptr for kNone.
const char* JsonOpenFailure(SerialErrorKind kind);

// The one word for how a run with exit `status` ended, beside its sentence:
// updated, failed, not_found, busy, no_permission, interrupted or error; for
// a verify only (--verify) holds or differs in place of updated and failed;
// current for an update that found the image there already (its verify's
// `verdict` "holds") and wrote nothing; and not_verified for one whose
// verify gave no verdict ("unfinished" or "crossed"), which wrote nothing.
const char* JsonOutcome(int status, bool verifyOnly = false, std::string_view verdict = {});
