// JSON numbers from doubles, for every JSON text the programs write: the
// tunnel protocol's messages and the logger's JSON lines.
#pragma once

#include <string>

namespace tavro {

// A JSON number: the shortest text that reads back as the same value (as a
// float when is32), plain decimal for magnitudes in [1e-6, 1e21), otherwise an
// exponent without leading zeros ("1e-7", "1e+21"). Returns false, appending
// nothing, for NaN and infinities, which JSON cannot hold.
bool appendJsonFloat(double v, bool is32, std::string& out);

} // namespace tavro
