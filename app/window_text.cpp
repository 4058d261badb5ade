// The windows' texts, from the build's settings.
#include "app/window_text.h"

#include "varnok_settings.h"

// Returns a new string on each call: the banner is one constant, the instructions are joined
// around the support contacts.
std::string BannerText() { return kBannerText; }

std::string InstructionsText() {
  // The first piece must be a std::string, since + cannot join plain character arrays.
  return std::string(
             "1) Move the power switch on Varnok to 'ADS-B' position.\r\n"
             "2) Move the mode switch on Varnok to 'Apple'\r\n"
             "3) Plug the Varnok into a USB port on the computer.\r\n"
             "4) Click the \"Find and Program\" button below to start the update.\r\n"
             "\r\n"
             "Please contact Customer Support at ") +
         kSupportPhone + " or " + kSupportEmail + " if you have any questions.";
}
