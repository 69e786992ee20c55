// Files built into the executable: the credits text, the root certificates
// and the inspector's page and static files. Looked up by name
// ("assets/..."); the content is decompressed anew on every call.
#pragma once

#include "lib/base/error.h"

#include <string>
#include <string_view>
#include <vector>

namespace tavro {

// Backslashes in name are read as "/". Errors: "Asset NAME not found", or
// "Asset NAME can't read by error: Read \"NAME\": REASON" when the stored
// content does not decompress.
Result<std::string> Asset(std::string_view name);

// A built-in file as stored: its gzip bytes (a complete gzip stream, fit to
// send as Content-Encoding: gzip) and an ETag naming its content. The views
// point into the program's image and stay valid.
struct CompressedAsset {
    std::string_view gzip;
    std::string_view etag;
};
// The same lookup and "not found" error as Asset.
Result<CompressedAsset> AssetCompressed(std::string_view name);

// The names of all built-in files, sorted.
std::vector<std::string> AssetNames();

namespace assets_detail {
struct Entry;
// Decompresses one entry (exposed for tests with corrupt data).
Result<std::string> inflateEntry(const Entry& e, const std::string& name);
} // namespace assets_detail

} // namespace tavro
