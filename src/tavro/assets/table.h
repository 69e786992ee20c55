// The generated table behind Asset(): one entry per file below assets/.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavro::assets_detail {

struct Entry {
    const char* name;
    const unsigned char* gz; // gzip-compressed content
    std::size_t gzSize;
    std::size_t size; // metadata, kept for completeness: nothing reads it
    unsigned mode;
    long long mtime;
    const char* etag = ""; // a quoted hash of the content, for HTTP caching
};

extern const Entry table[];
extern const std::size_t tableSize;

} // namespace tavro::assets_detail
