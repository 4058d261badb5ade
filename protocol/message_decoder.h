// Decoding of the receiver's vendor messages (ID 0x7C): command replies into
// the reply slot; acknowledgements and information records into the log.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint8_t kReadChunkCountLimit = 140;  // a read-chunk count of this or more is refused
constexpr std::size_t kInfoNameLength = 14;

// A vendor message without its check bytes. Reader thread; each log line it
// writes goes out whole, in one LogPrintf.
void OnVendorMessage(const uint8_t* message, std::size_t length);

// The 14-character name of an information record type.
const char* InfoRecordName(uint8_t type);
