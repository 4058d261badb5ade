// The station's reading of its children's JSON lines: each one's fields, and
// its clock made the station's own.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

// A line of another run (the station's children) with its "elapsed" on this
// run's clock, so that every line of one output shares one clock. A line
// without one is returned as it is.
std::string JsonRestamped(std::string_view line);

// The fields of one flat JSON object: strings unescaped, numbers, true, false
// and null as their text; nested arrays and objects as their JSON text.
// False when the line is not one whole object.
using JsonFields = std::map<std::string, std::string, std::less<>>;
bool ParseJsonObject(std::string_view line, JsonFields& fields);
