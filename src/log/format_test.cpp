/*
 * These tests fix the exact bytes that the logfmt, terminal and JSON formats produce, along with
 * level names and duration text. Most are tables: each row's key-value pairs go through record()
 * into a Format, and the whole returned line is compared, so separators and the final newline
 * count too. The small types at the top give the formatters one value per way of being rendered:
 * described struct, described enum, plain enum, String() method and fmt formatter. Times depend on
 * the process time zone, which the FormatTest fixture sets before each test and JsonTimeForms
 * changes as it runs.
 */
#include "log/log.h"
#include "log/log_testing.h"

#include <boost/describe.hpp>
#include <cmath>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <limits>
#include <map>
#include <optional>
#include <system_error>

namespace tavro::log {
namespace {

using namespace std::chrono_literals;
using testing::fixedTime;
using testing::pairs;
using testing::Pairs;
using testing::record;

// Printed through its Boost.Describe member list, in declaration order, so reordering the members
// in the macro changes the expected "{Host:example.com Port:443 Tls:true}".
struct Endpoint {
    std::string Host;
    int Port;
    bool Tls;
};
BOOST_DESCRIBE_STRUCT(Endpoint, (), (Host, Port, Tls))

enum class Phase { Idle, Running };
// The description is what makes Running print as a name; Plain has none, so PlainA prints as 7.
BOOST_DESCRIBE_ENUM(Phase, Idle, Running)

enum Plain { PlainA = 7 };

// Rendered through its String() method, and the result is then quoted like any other text: "x=1"
// comes out in quotes because of the equals sign.
struct Named {
    std::string text;
    std::string String() const { return text; }
};

// Has neither a description nor a String() method, so its text can only come from the
// fmt::formatter specialisation below.
struct Celsius {
    double deg;
};

} // namespace
} // namespace tavro::log

// Inherits parsing from the double formatter and appends the unit to its output, so 21.5 gives
// "21.5°C" rather than the three decimals logfmt uses for a bare double. It has to stand outside
// the tavro namespaces, since it specialises a template of fmt.
template <> struct fmt::formatter<tavro::log::Celsius> : fmt::formatter<double> {
    auto format(const tavro::log::Celsius& c, format_context& ctx) const {
        auto out = fmt::formatter<double>::format(c.deg, ctx);
        return fmt::format_to(out, "°C");
    }
};

namespace tavro::log {
namespace {

class FormatTest : public ::testing::Test {
protected:
    // In a POSIX zone string the number is what must be added to local time to reach UTC, so CET-1
    // is one hour ahead of it: 09:05:20 UTC prints as 10:05:20+0100. Setting it before each test
    // also undoes the zone left by JsonTimeForms.
    void SetUp() override { testing::setZone("CET-1"); }
};

struct Case {
    // Printed when a row fails, as the rows share one assertion.
    std::string name;
    Pairs ctx;
    // Only the part that varies: the text after "msg=hi " in LogfmtValues, and the encoded value
    // of the member "k" in JsonValues.
    std::string want;
};

// The logfmt text of single values: everything after "msg=hi ".
TEST_F(FormatTest, LogfmtValues) {
    // Typed null pointers, unlike a bare nullptr, select the overloads for text and for objects;
    // logfmt must print nil for them too.
    const char* nullText = nullptr;
    const Named* nullNamed = nullptr;
    Named named{"a b"};
    // A space, an equals sign, a double quote or a control byte puts the value in quotes, while a
    // backslash is doubled without them. An invalid UTF-8 byte passes through in an unquoted value
    // but becomes U+FFFD (EF BF BD) once the value is quoted. A bare float has three decimals, so
    // 1.23456 gives 1.235, but inside a list it takes its short form, so 1e6 gives 1e+06. A key
    // that is not text leaves "JOTTER_ERROR=" with no value, and the following pair is still
    // printed.
    std::vector<Case> cases = {
        {"plain text", pairs("k", "plain"), "k=plain"},
        {"space quotes", pairs("k", "hello world"), R"(k="hello world")"},
        {"backslash only escapes without quotes", pairs("k", R"(a\b)"), R"(k=a\\b)"},
        {"empty text", pairs("k", ""), "k="},
        {"equals sign", pairs("k", "a=b"), R"(k="a=b")"},
        {"double quote", pairs("k", R"(say "hi")"), R"(k="say \"hi\"")"},
        {"newline cr tab", pairs("k", "a\nb\rc\td"), R"(k="a\nb\rc\td")"},
        {"other control byte quoted raw", pairs("k", "a\x01"), "k=\"a\x01\""},
        {"non-ascii kept", pairs("k", "café"), "k=café"},
        {"invalid utf-8 kept when not escaped", pairs("k", "a\xff"), "k=a\xff"},
        {"invalid utf-8 replaced when escaped", pairs("k", "a \xff"), "k=\"a \xEF\xBF\xBD\""},
        {"float three decimals", pairs("k", 2.0), "k=2.000"},
        {"float rounding", pairs("k", 1.23456), "k=1.235"},
        {"float32", pairs("k", 1.5f), "k=1.500"},
        {"negative float", pairs("k", -0.25), "k=-0.250"},
        {"huge float", pairs("k", 1e21), "k=1000000000000000000000.000"},
        {"nan", pairs("k", std::nan("")), "k=NaN"},
        {"negative infinity", pairs("k", -std::numeric_limits<double>::infinity()), "k=-Inf"},
        {"bool", pairs("k", true, "j", false), "k=true j=false"},
        {"ints of every width",
         pairs("a", -3, "b", std::int8_t{-5}, "c", std::uint8_t{200}, "d",
               std::numeric_limits<std::uint64_t>::max(), "e", std::numeric_limits<std::int64_t>::min()),
         "a=-3 b=-5 c=200 d=18446744073709551615 e=-9223372036854775808"},
        {"char is text", pairs("k", 'x'), "k=x"},
        {"nil forms", pairs("a", nullptr, "b", std::optional<int>{}, "c", nullText, "d", nullNamed),
         "a=nil b=nil c=nil d=nil"},
        {"optional and pointer values", pairs("a", std::optional<int>{5}, "b", &named), R"(a=5 b="a b")"},
        {"error message", pairs("err", tavro::Error("dial tcp 127.0.0.1:9: connection refused")),
         R"(err="dial tcp 127.0.0.1:9: connection refused")"},
        {"durations", pairs("a", 90s, "b", 1500us, "c", 0ns, "d", -2h, "e", 1us, "f", 7ns),
         "a=1m30s b=1.5ms c=0s d=-2h0m0s e=1µs f=7ns"},
        {"time", pairs("k", fixedTime()), "k=2026-12-14T10:05:20+0100"},
        {"self-describing value escaped", pairs("k", Named{"x=1"}), R"(k="x=1")"},
        {"list", pairs("k", std::vector<int>{1, 2, 3}), R"(k="[1 2 3]")"},
        {"list of texts and floats", pairs("k", std::vector<double>{1.5, 1e6, 0.0001}),
         R"(k="[1.5 1e+06 0.0001]")"},
        {"map", pairs("k", std::map<std::string, int>{{"a", 1}, {"b", 2}}), R"(k="map[a:1 b:2]")"},
        {"record with field names", pairs("k", Endpoint{"example.com", 443, true}),
         R"(k="{Host:example.com Port:443 Tls:true}")"},
        {"described enum", pairs("k", Phase::Running), "k=Running"},
        {"plain enum is its number", pairs("k", PlainA), "k=7"},
        {"fmt formatter", pairs("k", Celsius{21.5}), "k=21.5°C"},
        {"error code message", pairs("k", std::make_error_code(std::errc::connection_refused)),
         R"(k="Connection refused")"},
        {"path", pairs("k", std::filesystem::path("/var/log/a b.log")), R"(k="/var/log/a b.log")"},
        {"key that is not text loses its value", pairs(5, "v", "b", 1), "JOTTER_ERROR= b=1"},
        {"keys are never escaped", pairs("a key", 1), "a key=1"},
    };
    for (const auto& c : cases) {
        std::string line = LogfmtFormat()(record(Lvl::Info, "hi", c.ctx));
        EXPECT_EQ(line, "t=2026-12-14T10:05:20+0100 lvl=info msg=hi " + c.want + "\n") << c.name;
    }
}

TEST_F(FormatTest, LogfmtLine) {
    struct LineCase {
        Lvl lvl;
        std::string msg;
        Pairs ctx;
        std::string want;
    };
    // The message follows the quoting rules of values, so an empty one leaves a bare "msg=". Level
    // names are four letters wide, hence eror and dbug.
    std::vector<LineCase> cases = {
        {Lvl::Info, "open config file", pairs("path", "/home/pi/x.yml", "err", nullptr),
         "t=2026-12-14T10:05:20+0100 lvl=info msg=\"open config file\" path=/home/pi/x.yml err=nil\n"},
        {Lvl::Error, "x", {}, "t=2026-12-14T10:05:20+0100 lvl=eror msg=x\n"},
        {Lvl::Debug, "", {}, "t=2026-12-14T10:05:20+0100 lvl=dbug msg=\n"},
        {Lvl::Crit, "a\"b", {}, "t=2026-12-14T10:05:20+0100 lvl=crit msg=\"a\\\"b\"\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LogfmtFormat()(record(c.lvl, c.msg, c.ctx)), c.want) << c.msg;
}

TEST_F(FormatTest, Terminal) {
    // The prefix carries month, day and time only, with neither year nor offset.
    const std::string t = "[12-14|10:05:20] ";
    // Builds a coloured key: the ANSI colour sequence, the key, then the reset. The rows pass the
    // colour of their level, such as 32 for info and 35 for crit, because keys share it.
    auto key = [](int color, std::string k) { return "\x1b[" + std::to_string(color) + "m" + k + "\x1b[0m"; };
    struct TermCase {
        std::string name;
        Lvl lvl;
        std::string msg;
        Pairs ctx;
        std::string want;
    };
    // One space always follows the message, and the padding comes on top of it: "open config file"
    // has 16 bytes, so 24 more spaces fill it to 40. A 39-byte message therefore shows two spaces
    // before the first key and a 40-byte one shows one. Without a context only the single space
    // remains. The message is not escaped, so its own newline reaches the output.
    std::vector<TermCase> cases = {
        {"no context: no padding", Lvl::Info, "hi", {}, "\x1b[32mINFO\x1b[0m" + t + "hi \n"},
        {"padded to 40", Lvl::Info, "open config file", pairs("path", "/home/pi/x.yml", "err", nullptr),
         "\x1b[32mINFO\x1b[0m" + t + "open config file " + std::string(24, ' ') + key(32, "path") +
             "=/home/pi/x.yml " + key(32, "err") + "=nil\n"},
        {"crit", Lvl::Crit, "m", pairs("a", 1),
         "\x1b[35mCRIT\x1b[0m" + t + "m " + std::string(39, ' ') + key(35, "a") + "=1\n"},
        {"eror", Lvl::Error, "m", {}, "\x1b[31mEROR\x1b[0m" + t + "m \n"},
        {"warn", Lvl::Warn, "m", {}, "\x1b[33mWARN\x1b[0m" + t + "m \n"},
        {"dbug", Lvl::Debug, "m", {}, "\x1b[36mDBUG\x1b[0m" + t + "m \n"},
        {"message of 40 bytes is not padded", Lvl::Info, std::string(40, 'x'), pairs("a", "b c"),
         "\x1b[32mINFO\x1b[0m" + t + std::string(40, 'x') + " " + key(32, "a") + "=\"b c\"\n"},
        {"message written raw", Lvl::Info, "a \"b\"\n", {}, "\x1b[32mINFO\x1b[0m" + t + "a \"b\"\n \n"},
        {"key that is not text", Lvl::Info, std::string(39, 'y'), pairs(true, 1),
         "\x1b[32mINFO\x1b[0m" + t + std::string(39, 'y') + "  " + key(32, "JOTTER_ERROR") + "=\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TerminalFormat()(record(c.lvl, c.msg, c.ctx)), c.want) << c.name;
}

TEST_F(FormatTest, JsonValues) {
    std::vector<Case> cases = {
        {"integer", pairs("k", 42), "42"},
        {"unsigned max", pairs("k", std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {"whole float", pairs("k", 2.0), "2"},
        {"float", pairs("k", 1.5), "1.5"},
        {"float32 shortest", pairs("k", 0.1f), "0.1"},
        {"float from 1e21 in exponent form", pairs("k", 1e21), "1e+21"},
        {"float below 1e20 stays fixed", pairs("k", 123456789012345678.0), "123456789012345680"},
        {"small float exponent trimmed", pairs("k", 1e-7), "1e-7"},
        {"small float", pairs("k", 0.000001), "0.000001"},
        {"bool as text", pairs("k", true), R"("true")"},
        {"nil", pairs("k", nullptr), R"("<nil>")"},
        {"null reference", pairs("k", static_cast<const Named*>(nullptr)), R"("nil")"},
        {"html characters", pairs("k", "<a&b>"), R"("\u003ca\u0026b\u003e")"},
        {"escapes", pairs("k", "q\"b\\n\nr\rt\t\x01\x7f"),
         R"("q\"b\\n\nr\rt\t\u0001)"
         "\x7f\""},
        {"invalid utf-8", pairs("k", "a\xffz"), R"("a\ufffdz")"},
        {"line separators", pairs("k", "a\u2028b\u2029"), R"("a\u2028b\u2029")"},
        {"non-ascii kept", pairs("k", "café"), R"("café")"},
        {"time as logfmt text", pairs("k", fixedTime()), R"("2026-12-14T10:05:20+0100")"},
        {"duration", pairs("k", 90s), R"("1m30s")"},
        {"error", pairs("k", tavro::Error("boom <now>")), R"("boom \u003cnow\u003e")"},
        {"self-describing", pairs("k", Named{"n\"x"}), R"("n\"x")"},
        {"list", pairs("k", std::vector<std::string>{"a", "b"}), R"("[a b]")"},
    };
    for (const auto& c : cases) {
        std::string line = JsonFormat()(record(Lvl::Info, "hi", c.ctx));
        // The key "k" sorts before lvl, msg and t, so the value under test comes first and the
        // rest of the line is constant.
        EXPECT_EQ(line, R"({"k":)" + c.want +
                            R"(,"lvl":"info","msg":"hi","t":"2026-12-14T10:05:20.123456789+01:00"})"
                            "\n")
            << c.name;
    }
}

TEST_F(FormatTest, JsonObject) {
    struct ObjCase {
        std::string name;
        Pairs ctx;
        std::string want;
    };
    // The three built-in members are adjacent in byte order, so a context key lands before or
    // after this run unless it sorts between them.
    const std::string tail = R"("lvl":"warn","msg":"m","t":"2026-12-14T10:05:20.123456789+01:00")";
    // Upper case sorts before lower case in byte order, which puts B before a and JOTTER_ERROR
    // ahead of the built-in members. Members are unique by key and the last one set wins, so a
    // context key "msg" replaces the message. A key that is not text is stored under the empty
    // key, with the problem named in JOTTER_ERROR. An infinite or NaN value discards the whole
    // object, and only the error member is left.
    std::vector<ObjCase> cases = {
        {"members in byte order", pairs("z", 1, "B", 2, "a", 3), R"({"B":2,"a":3,)" + tail + R"(,"z":1})"},
        {"later key replaces earlier", pairs("a", 1, "a", 2), R"({"a":2,)" + tail + "}"},
        {"context replaces message", pairs("msg", "other"),
         R"({"lvl":"warn","msg":"other","t":"2026-12-14T10:05:20.123456789+01:00"})"},
        {"key that is not text", pairs(5, "v"),
         R"({"":"v","JOTTER_ERROR":"5 is not a string key",)" + tail + "}"},
        {"nil key", pairs(nullptr, 1.5),
         R"({"":1.5,"JOTTER_ERROR":"\u003cnil\u003e is not a string key",)" + tail + "}"},
        {"unencodable float", pairs("a", 1, "x", std::numeric_limits<double>::infinity()),
         R"({"JOTTER_ERROR":"json: unsupported value: +Inf"})"},
        {"nan", pairs("x", std::nanf("")), R"({"JOTTER_ERROR":"json: unsupported value: NaN"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(JsonFormat()(record(Lvl::Warn, "m", c.ctx)), c.want + "\n") << c.name;
    }
}

TEST_F(FormatTest, JsonTimeForms) {
    struct TimeCase {
        const char* zone;
        long nanos;
        std::string want;
    };
    // The fraction loses its trailing zeros and disappears at zero: 120000000 ns is .12 and 5000
    // ns is .000005. UTC is written as Z. The sign in the zone string is the reverse of the
    // printed one: XST+3:30 lies west of UTC, so 09:05:20 UTC becomes 05:35:20-03:30.
    std::vector<TimeCase> cases = {
        {"CET-1", 123456789, "2026-12-14T10:05:20.123456789+01:00"},
        {"CET-1", 120000000, "2026-12-14T10:05:20.12+01:00"},
        {"CET-1", 0, "2026-12-14T10:05:20+01:00"},
        {"UTC0", 5000, "2026-12-14T09:05:20.000005Z"},
        {"XST+3:30", 0, "2026-12-14T05:35:20-03:30"},
    };
    for (const auto& c : cases) {
        testing::setZone(c.zone);
        std::string line = JsonFormat()(record(Lvl::Info, "m", {}, fixedTime(c.nanos)));
        EXPECT_EQ(line, R"({"lvl":"info","msg":"m","t":")" + c.want + "\"}\n") << c.zone;
    }
    // Set again so that this check does not depend on which row of the table comes last. Logfmt
    // writes the offset without the colon that JSON uses, even for half hours.
    testing::setZone("XST+3:30");
    EXPECT_EQ(LogfmtFormat()(record(Lvl::Info, "m", {})), "t=2026-12-14T05:35:20-0330 lvl=info msg=m\n");
}

TEST_F(FormatTest, LevelNames) {
    EXPECT_EQ(LvlName(Lvl::Error), "eror");
    EXPECT_EQ(LvlUpperName(Lvl::Debug), "DBUG");
    // A value beyond the last level ends the process instead of returning a made-up name; the
    // death test runs the call in a child process.
    EXPECT_DEATH((void)LvlName(static_cast<Lvl>(5)), "bad level");
}

// Uses no fixture because durations do not depend on the time zone.
TEST(DurationText, GoForms) {
    struct DurCase {
        std::chrono::nanoseconds d;
        const char* want;
    };
    // Below one second a single unit with a fraction is used, so 1100ns is 1.1µs. From a minute up
    // the smaller units are printed even when zero, as in 3h0m0s. The minimum matters because its
    // magnitude does not fit in a signed 64-bit count, so it cannot simply be negated before
    // formatting.
    std::vector<DurCase> cases = {
        {0ns, "0s"},
        {1ns, "1ns"},
        {999ns, "999ns"},
        {1100ns, "1.1µs"},
        {2200us, "2.2ms"},
        {1s, "1s"},
        {1500ms, "1.5s"},
        {90s, "1m30s"},
        {3h, "3h0m0s"},
        {-90s, "-1m30s"},
        {1h + 2min + 3s + 4ms, "1h2m3.004s"},
        {std::chrono::nanoseconds::min(), "-2562047h47m16.854775808s"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DurationText(c.d), c.want);
}

} // namespace
} // namespace tavro::log
