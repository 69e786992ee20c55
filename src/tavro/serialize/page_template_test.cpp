/*
 * Tests the page template on the built-in page and on small broken templates. Two tests load
 * assets/page.html through Asset: one renders it with hostile-looking values and searches the
 * result for their escaped forms, the other checks that the static files it names exist as assets.
 * The last runs a table of bad texts through Parse and compares the error messages.
 */
#include "tavro/assets/assets.h"
#include "tavro/serialize/page_template.h"

#include <gtest/gtest.h>

namespace tavro::serialize {
namespace {

TEST(PageTemplate, BuiltInPageEscapesEveryValueForItsPlace) {
    auto text = Asset("assets/page.html");
    ASSERT_TRUE(text);
    auto t = PageTemplate::Parse("page.html", *text);
    ASSERT_TRUE(t) << t.error().message();
    pageContext c;
    c.Title = "Inspect<b>";
    c.Script = "/static/js/compiled/inspect.js";
    // Holds a closing script tag and both kinds of quotes, the characters that could end the
    // string or the script around it.
    c.PageJSON = R"({"x":"</script><script>alert(1)</script>","q":"\"'"})";
    c.CommonJSON = "{}";
    c.Nonce = "abc123";
    c.DocsURL = "javascript:alert(1)";
    std::string page = t->Execute(c);
    EXPECT_NE(page.find("<title>tavro - Inspect&lt;b&gt;</title>"), std::string::npos);
    EXPECT_NE(page.find("data-page=\"Inspect&lt;b&gt;\""), std::string::npos);
    EXPECT_EQ(page.find("</script><script>alert(1)"), std::string::npos);
    EXPECT_NE(page.find(R"(JSON.parse("{\"x\":\"\u003c/script\u003e)"), std::string::npos) << page;
    EXPECT_NE(page.find("'nonce-abc123'"), std::string::npos);
    EXPECT_NE(page.find("<script nonce=\"abc123\">"), std::string::npos);
    EXPECT_NE(page.find("href=\"about:invalid\""), std::string::npos);
    EXPECT_NE(page.find("<script src=\"/static/js/compiled/inspect.js\"></script>"), std::string::npos);
    // No chat widget unless one is configured: nothing from outside loads.
    EXPECT_EQ(page.find("async src"), std::string::npos);
    c.ChatScript = "https://chat.test/loader.js";
    // The leading space parts the origin from the nonce in front of it, as the text expected below
    // shows.
    c.ChatOrigin = " https://chat.test";
    page = t->Execute(c);
    EXPECT_NE(page.find("<script async src=\"https://chat.test/loader.js\"></script>"), std::string::npos);
    EXPECT_NE(page.find("'nonce-abc123' https://chat.test;"), std::string::npos);
}

TEST(PageTemplate, BuiltInPageNamesOnlyBuiltInFiles) {
    auto text = Asset("assets/page.html");
    ASSERT_TRUE(text);
    std::string_view s = *text;
    int found = 0;
    for (auto at = s.find("\"/static/"); at != std::string_view::npos; at = s.find("\"/static/", at + 1)) {
        auto end = s.find('"', at + 1);
        // at is the opening quote, so adding 2 skips the quote and the slash: "/static/a.js" is
        // looked up as assets/static/a.js.
        std::string path(s.substr(at + 2, end - at - 2));
        EXPECT_TRUE(Asset("assets/" + path)) << path;
        found++;
    }
    // Keeps the test from passing with nothing checked if the search text stops matching the page.
    EXPECT_GE(found, 6);
}

TEST(PageTemplate, Refused) {
    struct {
        const char* text;
        const char* why;
    } cases[] = {
        {"<p>{{Nope}}</p>", "unknown name Nope"},
        {"<p>{{Title</p>", "unclosed action"},
        {"{{#Title}}<p>", "unclosed section Title"},
        {"<p>{{/Title}}", "unexpected end of Title"},
        {"<p {{Title}}>", "outside text"},
        {"<script>var x = {{PageJSON}};</script>", "outside text"},
    };
    for (const auto& c : cases) {
        auto t = PageTemplate::Parse("t.html", c.text);
        // Has to stop the test on success, because the next line reads the error, which exists
        // only after a failure.
        ASSERT_FALSE(t) << c.text;
        // Searched as a part of the message, since Parse puts "template: t.html: " in front of the
        // reason.
        EXPECT_NE(t.error().message().find(c.why), std::string::npos) << t.error().message();
    }
}

} // namespace
} // namespace tavro::serialize
