/*
 * Looks files up in the compiled-in table by exact name, after turning backslashes into slashes.
 * One lookup inflates the gzip bytes into a string the caller owns, the other returns views of the
 * stored bytes without running zlib. Each lookup scans the table from its start, and nothing is
 * cached between calls.
 */
#include "tavro/assets/assets.h"

#include "lib/base/strings.h"
#include "tavro/assets/table.h"

#include <algorithm>
#include <cstring>
#include <zlib.h>

namespace tavro {

namespace assets_detail {

Result<std::string> inflateEntry(const Entry& e, const std::string& name) {
    auto readErr = [&](std::string_view why) {
        return fail("Asset " + name + " can't read by error: Read " + quotedText(name) + ": " +
                    std::string(why));
    };
    // Zeroed, so zalloc and zfree are null and zlib uses its default allocator.
    z_stream zs{};
    // 16 + MAX_WBITS: a gzip wrapper, not raw zlib.
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return readErr("gzip: cannot start decompression");
    zs.next_in = const_cast<Bytef*>(e.gz);
    zs.avail_in = static_cast<uInt>(e.gzSize);
    std::string out;
    // The recorded size is only a first guess: 10 gives a 64-byte buffer, which the loop doubles
    // to 128, 256 and so on when full. Without the floor, a size of 0 would stay 0 when doubled.
    out.resize(std::max<std::size_t>(e.size, 64));
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        if (zs.total_out == out.size()) out.resize(out.size() * 2);
        // Set anew each round, since resize may have moved the buffer.
        zs.next_out = reinterpret_cast<Bytef*>(out.data() + zs.total_out);
        zs.avail_out = static_cast<uInt>(out.size() - zs.total_out);
        rc = inflate(&zs, Z_NO_FLUSH);
        // The output has room here, so no progress with no input left means the stream was cut
        // short.
        if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
            inflateEnd(&zs);
            return readErr("unexpected EOF");
        }
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
            std::string why = zs.msg ? std::string("gzip: ") + zs.msg : "gzip: invalid data";
            inflateEnd(&zs);
            return readErr(why);
        }
    }
    out.resize(zs.total_out);
    if (inflateEnd(&zs) != Z_OK) return readErr("gzip: invalid checksum");
    return out;
}

} // namespace assets_detail

Result<std::string> Asset(std::string_view name) {
    std::string n(name);
    std::replace(n.begin(), n.end(), '\\', '/');
    for (std::size_t i = 0; i < assets_detail::tableSize; i++) {
        const auto& e = assets_detail::table[i];
        if (n == e.name) return assets_detail::inflateEntry(e, n);
    }
    return fail("Asset " + n + " not found");
}

Result<CompressedAsset> AssetCompressed(std::string_view name) {
    std::string n(name);
    std::replace(n.begin(), n.end(), '\\', '/');
    for (std::size_t i = 0; i < assets_detail::tableSize; i++) {
        const auto& e = assets_detail::table[i];
        if (n == e.name) return CompressedAsset{{reinterpret_cast<const char*>(e.gz), e.gzSize}, e.etag};
    }
    return fail("Asset " + n + " not found");
}

std::vector<std::string> AssetNames() {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < assets_detail::tableSize; i++)
        names.emplace_back(assets_detail::table[i].name);
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace tavro
