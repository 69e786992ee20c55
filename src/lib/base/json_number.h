// Numbers from doubles: JSON numbers for every JSON text the programs write
// (the tunnel protocol's messages, the logger's JSON lines), and the shortest
// round-trip text they are made of.
#pragma once

#include <charconv>
#include <string>

namespace tavro {

// A JSON number: the shortest text that reads back as the same value (as a
// float when is32), plain decimal for magnitudes in [1e-6, 1e21), otherwise an
// exponent without leading zeros ("1e-7", "1e+21"). Returns false, appending
// nothing, for NaN and infinities, which JSON cannot hold.
bool appendJsonFloat(double v, bool is32, std::string& out);

// The shortest text that reads back as v (as a float when is32) in the given
// form; also what the logger's other number texts are made of.
void appendShortestFloat(double v, bool is32, std::chars_format form, std::string& out);

} // namespace tavro
