/*
 * Turns HTML with placeholders into a finished page in two steps. Parse cuts the text into pieces
 * and runs the literal ones through htmlState, whose state at a placeholder decides how its value
 * will be escaped. Execute then walks the pieces in order, looks each value up in the context, and
 * either appends it escaped or uses it to keep or skip a section. Values are unknown while
 * parsing, so the state follows the literal text alone. Execute changes nothing in the template,
 * so one parsed template can be rendered again with other values.
 */
#include "tavro/serialize/page_template.h"

#include "lib/base/hex.h"

#include <algorithm>
#include <cctype>

namespace tavro::serialize {

namespace {

// The result is a view into c or of a string literal, so c must outlive it. Debug is turned into
// "true" or an empty string so that {{#Debug}} works by the same emptiness test as the text
// fields.
std::string_view fieldValue(const pageContext& c, std::string_view f) {
    if (f == "Title") return c.Title;
    if (f == "Script") return c.Script;
    if (f == "PageJSON") return c.PageJSON;
    if (f == "CommonJSON") return c.CommonJSON;
    if (f == "Nonce") return c.Nonce;
    if (f == "DocsURL") return c.DocsURL;
    if (f == "ChatScript") return c.ChatScript;
    if (f == "ChatOrigin") return c.ChatOrigin;
    if (f == "Debug") return c.Debug ? "true" : "";
    return {};
}

bool knownField(std::string_view f) {
    // Must list the same names as fieldValue: a name found only here would parse but render as
    // empty, and one found only there would be refused by Parse.
    static constexpr std::string_view names[] = {"Title",   "Script",     "PageJSON",   "CommonJSON", "Nonce",
                                                 "DocsURL", "ChatScript", "ChatOrigin", "Debug"};
    return std::find(std::begin(names), std::end(names), f) != std::end(names);
}

// The cast to unsigned char matters, since tolower is undefined for negative values, which bytes
// above 0x7F can be where char is signed.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Where the HTML before a placeholder leaves it: in text, in a quoted
// attribute value (and which attribute), in a script's quoted string.
struct htmlState {
    // Kept between calls to feed, because the literals around placeholders arrive one at a time.
    // After <a href=" the state is AttrValue with attr "href", and the next literal, starting with
    // the closing quote, goes on from there.
    enum { Text, Tag, AttrValue, Script, ScriptString } where = Text;
    std::string attr;    // the attribute being read or last named
    std::string tagName; // of the tag being read
    char quote = 0;

    void feed(std::string_view s) {
        for (std::size_t i = 0; i < s.size(); i++) {
            char c = s[i];
            switch (where) {
            case Text:
                // A "<" opens a tag only before a letter or a slash, so "a < b" stays text.
                if (c == '<' && i + 1 < s.size() &&
                    (std::isalpha(static_cast<unsigned char>(s[i + 1])) || s[i + 1] == '/')) {
                    where = Tag;
                    tagName.clear();
                    attr.clear();
                    std::size_t j = i + 1;
                    if (s[j] == '/') j++;
                    while (j < s.size() && std::isalnum(static_cast<unsigned char>(s[j])))
                        tagName += s[j++];
                    tagName = lower(tagName);
                    // The slash stays in the name so that a stray </script> in text is not taken
                    // for the start of a script when its ">" comes.
                    if (s[i + 1] == '/') tagName = "/" + tagName;
                    // The loop adds one, so the next character read is the first after the tag
                    // name.
                    i = j - 1;
                }
                break;
            case Tag:
                if (c == '>') {
                    where = tagName == "script" ? Script : Text;
                } else if (c == '"' || c == '\'') {
                    where = AttrValue;
                    quote = c;
                } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '-') {
                    // A letter or dash that follows neither an alphanumeric character nor a dash
                    // starts a new name. In <a data-page= the "d" after the space clears attr,
                    // while the "p" after the dash adds to it, giving "data-page".
                    if (i > 0 && !(std::isalnum(static_cast<unsigned char>(s[i - 1])) || s[i - 1] == '-'))
                        attr.clear();
                    attr += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                }
                break;
            case AttrValue:
                if (c == quote) {
                    where = Tag;
                    // Without this, a quoted value with no name before it would count as belonging
                    // to the previous attribute.
                    attr.clear();
                }
                break;
            case Script:
                // Double quotes alone open a string here. In a single-quoted string the state
                // stays Script, and Parse refuses a placeholder there.
                if (c == '"') {
                    where = ScriptString;
                } else if (c == '<' && lower(s.substr(i, 9)) == "</script>") {
                    where = Text;
                    // Eight of the nine characters of the closing tag; the loop adds the last.
                    i += 8;
                }
                break;
            case ScriptString:
                if (c == '\\')
                    i++;
                else if (c == '"')
                    where = Script;
                break;
            }
        }
    }
};

bool safeURL(std::string_view u) {
    auto colon = u.find(':');
    auto slash = u.find_first_of("/?#");
    if (colon == std::string_view::npos || (slash != std::string_view::npos && slash < colon)) return true;
    std::string scheme = lower(u.substr(0, colon));
    return scheme == "http" || scheme == "https";
}

} // namespace

std::string jsStringEscape(std::string_view s) {
    std::string out;
    out.reserve(s.size() + s.size() / 8);
    for (std::size_t i = 0; i < s.size(); i++) {
        auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\'':
            out += "\\'";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '<':
        case '>':
        case '&':
        case '=':
        case '`':
            out += "\\u00";
            appendHexByte(out, c);
            break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                appendHexByte(out, c);
            } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                       (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                        static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
                // Line and paragraph separators end a string in older engines.
                out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
                // Skips the other two bytes of the three-byte UTF-8 sequence that was just
                // replaced.
                i += 2;
            } else {
                // Other bytes, including the rest of UTF-8 text, pass through unchanged.
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

Result<PageTemplate> PageTemplate::Parse(std::string_view name, std::string_view text) {
    PageTemplate t;
    t.name_ = std::string(name);
    htmlState st;
    std::vector<std::size_t> open; // unfinished sections
    std::size_t pos = 0;
    auto err = [&](std::string why) { return fail("template: " + std::string(name) + ": " + why); };
    while (pos < text.size()) {
        auto at = text.find("{{", pos);
        std::string_view lit =
            text.substr(pos, at == std::string_view::npos ? std::string_view::npos : at - pos);
        if (!lit.empty()) {
            // Text inside a section is fed as well, as if the section were kept, since Parse
            // cannot know the values.
            st.feed(lit);
            t.pieces_.push_back({std::string(lit)});
        }
        if (at == std::string_view::npos) break;
        auto end = text.find("}}", at);
        if (end == std::string_view::npos) return err("unclosed action");
        std::string_view action = text.substr(at + 2, end - at - 2);
        // In <p>{{Title}}</p>, at is 3 and end is 10, so the action is the 5 characters from 5 on,
        // and reading goes on at 12.
        pos = end + 2;
        Piece p;
        if (!action.empty() && (action[0] == '#' || action[0] == '/')) {
            std::string f(action.substr(1));
            if (!knownField(f)) return err("unknown name " + f);
            p.field = f;
            if (action[0] == '#') {
                // The index this start piece gets when it is pushed below. The vector serves as a
                // stack, with the innermost section last.
                open.push_back(t.pieces_.size());
            } else {
                // An end must name the innermost open section, so {{#Title}}{{#Debug}}{{/Title}}
                // is refused.
                if (open.empty() || t.pieces_[open.back()].field != f) return err("unexpected end of " + f);
                t.pieces_[open.back()].sectionEnd = static_cast<int>(t.pieces_.size());
                open.pop_back();
                p.isSectionEnd = true;
            }
            t.pieces_.push_back(std::move(p));
            // Section marks print nothing and need no escaping, so they skip the check below and
            // may stand inside a tag or a script.
            continue;
        }
        std::string f(action);
        // Names match exactly, so {{ Title }} with spaces is refused, and so is {{}}. That also
        // keeps an empty field free to mark literal pieces in Execute.
        if (!knownField(f)) return err("unknown name " + f);
        p.field = f;
        switch (st.where) {
        case htmlState::Text:
            p.escape = Escape::Text;
            break;
        case htmlState::AttrValue:
            // feed lowercases attribute names, so HREF is found too.
            p.escape = (st.attr == "href" || st.attr == "src") ? Escape::URL : Escape::Attr;
            break;
        case htmlState::ScriptString:
            p.escape = Escape::JSString;
            break;
        default:
            return err("{{" + f + "}} outside text, a quoted attribute or a script string");
        }
        t.pieces_.push_back(std::move(p));
    }
    if (!open.empty()) return err("unclosed section " + t.pieces_[open.back()].field);
    return t;
}

std::string PageTemplate::Execute(const pageContext& ctx) const {
    std::string out;
    for (std::size_t i = 0; i < pieces_.size(); i++) {
        const Piece& p = pieces_[i];
        if (p.field.empty()) {
            out += p.literal;
            continue;
        }
        if (p.isSectionEnd) continue;
        std::string_view v = fieldValue(ctx, p.field);
        if (p.sectionEnd >= 0) {
            // Jumps to the end piece, and the loop then steps past it, leaving out nested sections
            // as well. For {{#Debug}}x{{/Debug}}y the start is piece 0 and its end piece 2, so
            // without Debug the next piece read is 3, the "y".
            if (v.empty()) i = static_cast<std::size_t>(p.sectionEnd);
            continue;
        }
        switch (p.escape) {
        case Escape::Text:
        case Escape::Attr:
            out += htmlEscape(v);
            break;
        case Escape::URL:
            // An accepted URL still needs HTML escaping, as it may hold "&" or quotes.
            out += safeURL(v) ? htmlEscape(v) : "about:invalid";
            break;
        case Escape::JSString:
            out += jsStringEscape(v);
            break;
        }
    }
    return out;
}

} // namespace tavro::serialize
