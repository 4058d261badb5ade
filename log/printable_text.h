// Text that a device or another program chose (a USB manufacturer, product
// or serial number, a link's name, a process name), made safe to show on a
// terminal, in a window and in a run's file.
#pragma once

#include <string>
#include <string_view>

// What a replaced character becomes: ASCII, so it shows the same on every
// terminal and code page.
constexpr char kReplacedCharacter = '?';

// `text` as UTF-8 with every character that could drive a terminal or
// reorder what is shown replaced by kReplacedCharacter: the C0 controls (tab
// and line ends too), DEL, the C1 controls U+0080 to U+009F (CSI and OSC
// among them), the bidirectional controls (U+061C, U+200E, U+200F, U+202A to
// U+202E, U+2066 to U+2069), the line and paragraph separators, and every
// byte that is not part of valid UTF-8 (a lone 0x9B is CSI to some
// terminals). Other characters are kept as they are.
std::string PrintableText(std::string_view text);

// Whether PrintableText keeps the character.
bool PrintableCharacter(char32_t code);

// The length of the valid UTF-8 sequence at `at` (shortest form, no
// surrogates, at most U+10FFFF), with its code point in `code`; 0 when the
// byte there starts none.
std::size_t Utf8SequenceAt(std::string_view text, std::size_t at, char32_t& code);
