// Test helper: the transcript of a clean run, the one the worker logs for the
// embedded image when the receiver answers every command at once. Written
// here from the protocol's sizes (1024-byte blocks, 128-byte chunks), not from
// the updater's own constants, so a mistake in those shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace test {

// The scan's first line, after the empty line that starts every run.
inline constexpr char kLookingUp[] = "\r\nLooking up Varnok..\r\n";

// n dots, as the worker logs one per send or pass.
std::string Dots(std::size_t n);

// The embedded image's 16-bit sum of bytes, added up here; or that of `image`.
uint16_t ImageSum();
uint16_t ImageSum(std::span<const uint8_t> image);

// The scan's lines for a receiver found on `port`, after kLookingUp.
std::string FoundOn(const std::string& port);

// From the first erase to the line that announces the reset, for the
// embedded image or for `image`.
std::string CleanUpdateLog();
std::string CleanUpdateLog(std::span<const uint8_t> image);

// The whole transcript of a clean run on `port`, "Update successful" last.
std::string CleanRunTranscript(const std::string& port);

}  // namespace test
