// varnok-sim: a simulated Varnok receiver on a pseudo-terminal (or a given
// tty), for trying the updater without hardware.
#include <array>
#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <signal.h>
#include <unistd.h>

#include "firmware/firmware_image.h"
#include "link/standard_streams.h"
#include "sim/sim_receiver.h"

namespace {

// Set by the signal handler and read by the wait loop in main. A volatile sig_atomic_t is a type
// the language lets a handler write while the interrupted code reads it.
volatile std::sig_atomic_t g_stopRequested = 0;

// Does no more than set the flag. Stopping the receiver joins a thread and the summary uses stdio,
// neither of which is allowed inside a signal handler, so both wait until main's loop has ended.
void OnSignal(int) { g_stopRequested = 1; }

// Printed to stdout for --help and to stderr behind an error message. Nothing ties it to the
// parsing chain in main: an option added, renamed or given another range there has to be changed
// here by hand.
const char kUsage[] =
    "usage: varnok-sim [options]\n"
    "Opens a pseudo-terminal, prints its device path on the first line and acts as a\n"
    "Varnok receiver on it until interrupted.\n"
    "  --attach TTY          use this tty instead of a new pseudo-terminal\n"
    "  --baud N              pace both directions at N baud (10 bits a byte)\n"
    "  --burst               with --baud: hand each frame over whole once its wire time\n"
    "                        is over, as a USB serial adapter does\n"
    "  --capture FILE        replay this GDL 90 capture as the unasked traffic\n"
    "  --no-traffic          send no unasked traffic\n"
    "  --traffic-scale K     send the traffic K times as often\n"
    "  --erase-us N          modelled time of one block erase\n"
    "  --write-us N          modelled time of one chunk write\n"
    "choices the receiver's contract leaves open (each answer still within it):\n"
    "  --erase-write-names W\n"
    "                        what byte 2 of the reply to an erase or a write says:\n"
    "                        'command' (its code, the default), 'status' (0x11) or a\n"
    "                        value 0 to 255\n"
    "  --read-header A,B,C   bytes 2 to 4 of every read-chunk reply (default: the address\n"
    "                        asked and 0), each 0 to 255\n"
    "  --confirm-late MS     answer the confirm MS milliseconds late (0 to 60000)\n"
    "  --reset HOW           meet the reset with 'answered' (a reply naming it, the\n"
    "                        default), 'answered-otherwise' (a reply with 0 in byte 2),\n"
    "                        'unanswered' (no reply), or 'answered-then-silent' (a reply,\n"
    "                        then nothing more at all until started again)\n"
    "  --chatter             an acknowledgement before each reply, a negative one and\n"
    "                        information records after it\n"
    "  --quiet-while-erasing\n"
    "                        no unasked traffic from an erase until the next other command\n"
    "faults:\n"
    "  --seed N              seed of every random fault (default 1)\n"
    "  --drop F              drop a fraction F of the replies\n"
    "  --answer-every K      answer only every K-th command\n"
    "  --never-erase B       never answer the erase of block B (from 0)\n"
    "  --corrupt F           store a fraction F of written bytes wrong\n"
    "  --confirm-status S    answer the confirm with status S (e.g. 0xEE)\n"
    "  --ignore-reset        never answer or act on the reset command\n"
    "  --bad-crc F           send a fraction F of frames with a wrong check sequence\n"
    "  --noise               send non-GDL 90 bytes between frames\n"
    "  --silent              send nothing at all\n"
    "  --delay F MS          send a fraction F of replies MS milliseconds late\n"
    "  --duplicate F         send a fraction F of replies twice\n"
    "  --hang-up-after N     pull the cable after N commands\n"
    "  --malformed F         add a malformed vendor message to a fraction F of traffic rounds\n";

// For an unknown option, or one whose value is missing at the end of the line. It ends the process
// during parsing, before the receiver exists, so nothing has to be stopped first.
[[noreturn]] void Usage(const char* bad) {
  std::fprintf(stderr, "varnok-sim: bad argument '%s'\n%s", bad, kUsage);
  std::exit(64);
}

// Callers rely on this never returning: the number parsers would otherwise hand back a rejected
// value, and ResetWay would run off its end without a result.
[[noreturn]] void BadValue(const char* option, const char* text, const char* wanted) {
  std::fprintf(stderr, "varnok-sim: bad value '%s' for %s (%s)\n%s", text, option, wanted, kUsage);
  std::exit(64);
}

// A whole integer from `min` to `max` (decimal, or 0x... hexadecimal), or
// the program ends with status 64 naming the option.
long Integer(const char* option, const char* text, long min, long max, const char* wanted) {
  // strtol sets errno on overflow but never clears it, so a value left by an earlier call would
  // make a good number look out of range.
  errno = 0;
  char* end = nullptr;
  // Base 0 lets the prefix choose the base: 0xEE gives 238, and a leading zero means octal, so 010
  // gives 8.
  const long value = std::strtol(text, &end, 0);
  // The first test catches text with no digits, including an empty string, and the second catches
  // trailing characters, as in 12k. ERANGE needs its own test because strtol clamps an overflow to
  // the end of long, which could itself lie within the limits.
  if (end == text || *end != '\0' || errno == ERANGE || value < min || value > max) BadValue(option, text, wanted);
  return value;
}

// A fraction from 0 to 1.
double Fraction(const char* option, const char* text) {
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  // The range test is written as a negation so that "nan", which strtod accepts, is refused: each
  // comparison with NaN is false, so a plain check for below 0 or above 1 would let it through.
  if (end == text || *end != '\0' || errno == ERANGE || !(value >= 0.0 && value <= 1.0))
    BadValue(option, text, "a fraction from 0 to 1");
  return value;
}

// Only a number writes `value`; with either keyword it keeps what the caller had. The text 17
// therefore gives kValue with 17 stored, although that equals the status code which "status"
// selects by name.
sim::SimChoices::Names EraseWriteNames(const char* option, const char* text, uint8_t& value) {
  if (std::strcmp(text, "command") == 0) return sim::SimChoices::Names::kCommand;
  if (std::strcmp(text, "status") == 0) return sim::SimChoices::Names::kStatus;
  value = static_cast<uint8_t>(Integer(option, text, 0, 255, "'command', 'status' or a value from 0 to 255"));
  return sim::SimChoices::Names::kValue;
}

// Three bytes, comma-separated.
std::array<uint8_t, 3> ReadHeader(const char* option, const char* text) {
  constexpr char kWanted[] = "three values from 0 to 255, comma-separated";
  std::array<uint8_t, 3> header{};
  const std::string all = text;
  std::size_t from = 0;
  for (std::size_t i = 0; i < header.size(); ++i) {
    const std::size_t comma = all.find(',', from);
    // A comma must follow each part but the last. With 1,2 the second round finds none and fails;
    // with 1,2,3,4 the third round finds one too many.
    if ((i + 1 < header.size()) != (comma != std::string::npos)) BadValue(option, text, kWanted);
    const std::string part = all.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    // An empty part, as in 1,,3, is refused by Integer because it holds no digits. The message
    // then quotes just that part, not the whole list.
    header[i] = static_cast<uint8_t>(Integer(option, part.c_str(), 0, 255, kWanted));
    // After the last part `comma` is npos and this wraps to 0, which does no harm because the loop
    // ends before `from` is used again.
    from = comma + 1;
  }
  return header;
}

sim::SimChoices::Reset ResetWay(const char* option, const char* text) {
  using Reset = sim::SimChoices::Reset;
  const struct {
    const char* name;
    Reset way;
  } ways[] = {{"answered", Reset::kAnswered},
              {"answered-otherwise", Reset::kAnsweredOtherwise},
              {"unanswered", Reset::kUnanswered},
              {"answered-then-silent", Reset::kAnsweredThenSilent}};
  for (const auto& w : ways)
    if (std::strcmp(text, w.name) == 0) return w.way;
  // Reached only when no name matched exactly.
  BadValue(option, text, "'answered', 'answered-otherwise', 'unanswered' or 'answered-then-silent'");
}

}  // namespace

// Exit status is 0 after --help or a normal stop, 1 when the line cannot be opened, and 64 for bad
// arguments. Options are applied from left to right, so a repeated one overrides its earlier
// value.
int main(int argc, char** argv) {
  OpenStandardStreams();
  sim::SimOptions options;
  std::string attach;
  // Upper limit for the counts stored as int, so the narrowing cast in `count` cannot change a
  // value.
  constexpr long kIntMax = std::numeric_limits<int>::max();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Kept apart from argv[i] because value() moves `i` on, and error messages must still name the
    // option.
    const char* option = argv[i];
    // Takes the next argument whatever it looks like, even one starting with dashes, and advances
    // `i` so the loop doesn't read it as an option. When none is left, `i` hasn't moved and Usage
    // names the option itself.
    const auto value = [&]() -> const char* {
      if (i + 1 >= argc) Usage(argv[i]);
      return argv[++i];
    };
    const auto count = [&](long min, const char* wanted) {
      return static_cast<int>(Integer(option, value(), min, kIntMax, wanted));
    };
    const auto fraction = [&] { return Fraction(option, value()); };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--attach")
      attach = value();
    else if (arg == "--baud")
      options.baud = count(1, "a whole number of baud above 0");
    else if (arg == "--burst")
      options.burst = true;
    else if (arg == "--capture")
      options.captureFile = value();
    else if (arg == "--no-traffic")
      options.traffic = false;
    else if (arg == "--traffic-scale")
      options.trafficScale = count(1, "a whole number from 1");
    else if (arg == "--erase-us")
      options.eraseMicros = count(0, "whole microseconds from 0");
    else if (arg == "--write-us")
      options.writeMicros = count(0, "whole microseconds from 0");
    else if (arg == "--erase-write-names")
      options.choices.eraseWriteNames = EraseWriteNames(option, value(), options.choices.eraseWriteValue);
    else if (arg == "--read-header") {
      options.choices.readHeader = ReadHeader(option, value());
      // The flag is separate from the bytes because 0,0,0 is a valid header and also the default
      // content of `readHeader`.
      options.choices.fixedReadHeader = true;
    } else if (arg == "--confirm-late")
      options.choices.confirmDelayMs =
          static_cast<int>(Integer(option, value(), 0, 60000, "whole milliseconds from 0 to 60000"));
    else if (arg == "--reset")
      options.choices.reset = ResetWay(option, value());
    else if (arg == "--chatter")
      options.choices.chatter = true;
    else if (arg == "--quiet-while-erasing")
      options.choices.quietWhileErasing = true;
    else if (arg == "--seed")
      options.faults.seed = static_cast<uint32_t>(Integer(option, value(), 0, std::numeric_limits<uint32_t>::max(),
                                                          "a whole number from 0 to 4294967295"));
    else if (arg == "--drop")
      options.faults.dropReplies = fraction();
    else if (arg == "--answer-every")
      options.faults.answerEveryKth = count(1, "a whole number from 1");
    else if (arg == "--never-erase")
      options.faults.neverEraseBlock = count(0, "a block number from 0");
    else if (arg == "--corrupt")
      options.faults.corruptBytes = fraction();
    else if (arg == "--confirm-status")
      options.faults.confirmStatus = static_cast<int>(Integer(option, value(), 0, 255, "a status from 0 to 255"));
    else if (arg == "--ignore-reset")
      options.faults.ignoreReset = true;
    else if (arg == "--bad-crc")
      options.faults.badCheckSequence = fraction();
    else if (arg == "--noise")
      options.faults.noise = true;
    else if (arg == "--silent")
      options.faults.silent = true;
    else if (arg == "--delay") {
      // Two values are consumed in the order the usage gives: --delay 0.5 200 stores 0.5 here and
      // 200 below. Swapping the statements would swap their meaning.
      options.faults.delayReplies = fraction();
      options.faults.delayMs = count(0, "whole milliseconds from 0");
    } else if (arg == "--duplicate")
      options.faults.duplicateReplies = fraction();
    else if (arg == "--hang-up-after")
      options.faults.hangUpAfterCommands = count(0, "a number of commands from 0");
    else if (arg == "--malformed")
      options.faults.malformedMessages = fraction();
    else
      Usage(argv[i]);
  }

  // Blocked everywhere (the receiver's thread inherits the mask) except in
  // sigsuspend, so a signal between the test and the wait is not lost.
  sigset_t stopSignals, previous;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // `previous` keeps the mask from before the block. sigsuspend puts it in force only while it
  // waits, so that is where a pending SIGINT or SIGTERM gets delivered and the flag is set.
  sigprocmask(SIG_BLOCK, &stopSignals, &previous);
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  sim::SimReceiver receiver(options);
  // An empty `attach` means the option wasn't given, so a new pseudo-terminal is opened.
  if (!(attach.empty() ? receiver.Start() : receiver.Attach(attach))) {
    std::fprintf(stderr, "varnok-sim: cannot open %s\n", attach.empty() ? "a pseudo-terminal" : attach.c_str());
    return 1;
  }
  std::printf("%s\n", receiver.DevicePath().c_str());
  // stdout is fully buffered when it goes to a pipe, and the program now waits indefinitely;
  // without the flush a script reading the device path would not get it.
  std::fflush(stdout);

  while (!g_stopRequested) sigsuspend(&previous);

  // Read before Stop(), which discards the running receiver's state; afterwards Stats() returns
  // all zeros.
  const sim::SimStats stats = receiver.Stats();
  receiver.Stop();
  // Asked after Stop(), which joins the receiver's thread and then keeps a copy of the flash, so
  // no write can still be under way. Only the start of the window is compared, and whatever
  // follows the image is ignored.
  const bool holds = receiver.HoldsImage({kFirmwareImage, kFirmwareImageSize});
  // Goes to stderr so that stdout carries nothing but the device path.
  std::fprintf(stderr, "varnok-sim: %llu commands, %d resets; flash %s the firmware image\n",
               static_cast<unsigned long long>(stats.commands), stats.resets, holds ? "holds" : "does not hold");
  // The status doesn't depend on `holds`: a run whose flash lacks the image also ends with 0, and
  // only the summary tells them apart.
  return 0;
}
