// Column aligner for help output: tab-separated cells in consecutive lines
// form columns; each column is padded with tab characters to the next tab
// stop. Cells are measured in UTF-8 code points.
#pragma once

#include <string>
#include <string_view>

namespace tavro::cli {

struct TabwriterOptions {
    int minWidth = 0;
    int tabWidth = 8;
    int padding = 1;
};

std::string alignColumns(std::string_view text, TabwriterOptions opt = {});

} // namespace tavro::cli
