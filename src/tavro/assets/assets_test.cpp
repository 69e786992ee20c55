/*
 * Checks the lookups against the real built-in table and the decompressor against entries broken
 * on purpose. ASSERT guards each Result before its value or error is used, so an unexpected
 * outcome ends that test at once. The broken entries are local and go straight to inflateEntry,
 * which leaves the table unchanged.
 */
#include "tavro/assets/assets.h"
#include "tavro/assets/table.h"

#include <gtest/gtest.h>

using namespace tavro;

TEST(Asset, LooksUpByNameWithBackslashesAndFreshCopies) {
    auto a = Asset("assets/credits.txt");
    ASSERT_TRUE(a) << a.error().message();
    auto b = Asset("assets\\credits.txt");
    ASSERT_TRUE(b);
    EXPECT_EQ(*a, *b);
    // Both strings are alive here, so different addresses show that each call built its own copy.
    EXPECT_NE(a->data(), b->data());
    EXPECT_NE(a->find("LICENSE FOR Boost"), std::string::npos);
    // Searching backwards from position 0 is a prefix test: the text must begin with 78 dashes and
    // a newline.
    EXPECT_EQ(a->rfind(std::string(78, '-') + "\n", 0), 0u);

    auto missing = Asset("assets/nothing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Asset assets/nothing not found");
    EXPECT_FALSE(Asset("ASSETS/credits.txt"));
}

TEST(Asset, RootCertificatesArePem) {
    for (auto name : {"assets/tls/trusted.root.crt", "assets/tls/trusted.root.dev.crt",
                      "assets/tls/masquerade.root.crt"}) {
        auto c = Asset(name);
        ASSERT_TRUE(c) << name;
        EXPECT_EQ(c->rfind("-----BEGIN CERTIFICATE-----", 0), 0u) << name;
    }
}

TEST(Asset, CorruptContentReportsTheReadError) {
    // A gzip header followed by garbage, and a stream cut short.
    static const unsigned char garbage[] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3, 0xff, 0xff, 0xff, 0xff};
    assets_detail::Entry bad{"assets/bad", garbage, sizeof garbage, 10, 0644, 0};
    auto r = assets_detail::inflateEntry(bad, "assets/bad");
    ASSERT_FALSE(r);
    // Only the prefix is compared, because the reason after it can be zlib's own wording.
    EXPECT_EQ(r.error().message().rfind("Asset assets/bad can't read by error: Read \"assets/bad\": ", 0), 0u)
        << r.error().message();

    const auto& real = assets_detail::table[0];
    assets_detail::Entry cut = real;
    // The copy still points at the stored bytes; only its length is halved, so the input runs out
    // before the stream ends.
    cut.gzSize = real.gzSize / 2;
    auto t = assets_detail::inflateEntry(cut, real.name);
    ASSERT_FALSE(t);
    EXPECT_NE(t.error().message().find("unexpected EOF"), std::string::npos);
}

TEST(Asset, CompressedFormIsTheStoredGzipWithAnETag) {
    auto page = AssetCompressed("assets\\page.html");
    ASSERT_TRUE(page) << page.error().message();
    ASSERT_GE(page->gzip.size(), 2u);
    // The gzip signature shows that the content was not decompressed on the way.
    EXPECT_EQ(static_cast<unsigned char>(page->gzip[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(page->gzip[1]), 0x8b);
    EXPECT_EQ(page->etag.front(), '"');
    EXPECT_EQ(page->etag.back(), '"');
    auto css = AssetCompressed("assets/static/css/tavro.css");
    ASSERT_TRUE(css);
    EXPECT_NE(page->etag, css->etag);
    auto missing = AssetCompressed("assets/nothing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Asset assets/nothing not found");
}
