// The inspector's page template: HTML with {{Name}} placeholders and
// {{#Name}}...{{/Name}} sections (kept only when Name is not empty). Each
// placeholder is escaped for where it stands, worked out once when the
// template is parsed: element text and attribute values are HTML-escaped,
// URL attributes (href, src) accept only relative or http(s) URLs, and a
// placeholder inside a script must sit in a double-quoted string literal,
// whose escaping it then gets.
#pragma once

#include "lib/base/error.h"
#include "lib/errpage/errpage.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::serialize {

// The values a page is made from.
struct pageContext {
    std::string Title;
    bool Debug = false;
    std::string Script;     // URL of the page script
    std::string PageJSON;   // the page's data
    std::string CommonJSON; // the data both pages share
    std::string Nonce;      // lets the page's own inline script run
    std::string DocsURL;    // the online documentation
    std::string ChatScript; // the chat widget's loader, empty: no widget
    std::string ChatOrigin; // its origin, allowed to run scripts
};

class PageTemplate {
public:
    // Fails for an unknown name, an unclosed section or placeholder, or a
    // placeholder in a place it cannot be escaped for.
    static Result<PageTemplate> Parse(std::string_view name, std::string_view text);
    std::string Execute(const pageContext& ctx) const;
    const std::string& name() const { return name_; }

    enum class Escape { Text, Attr, URL, JSString };
    struct Piece {
        std::string literal; // when field is empty
        std::string field;
        Escape escape = Escape::Text;
        int sectionEnd = -1; // a section start: index of its end piece
        bool isSectionEnd = false;
    };

private:
    std::string name_;
    std::vector<Piece> pieces_;
};

// Element content and quoted attributes: the 502 page's escaper.
using errpage::htmlEscape;
std::string jsStringEscape(std::string_view s);

} // namespace tavro::serialize
