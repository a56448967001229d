/*
 * Checks how pasted header text becomes an ordered map of names and values. Each ParseCase pairs a
 * text with the entries it should give, and a single parameterised test parses the text, flattens
 * the map and compares. Two tables feed that test: one isolates the parsing rules, the other holds
 * whole blocks in the layouts browsers copy. A separate plain test covers the white-space helpers,
 * including broken UTF-8.
 */
#include "frontend/header_parser.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace alpha {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Flattens the map in its iteration order, so the comparison covers order as well as content. For
// "a: 1\nb: 2\na: 3" the result must be a=3 and then b=2: the repeated name keeps its first place
// but takes the last value.
Entries entries_of(const HeaderMap& map) {
  return Entries(map.begin(), map.end());
}

// Rows are aggregates filled in member order, so a field inserted before the last one would shift
// the initialisers of every row.
struct ParseCase {
  // Also becomes the test's name through the lambda that ends each table, so googletest needs it
  // non-empty, unique within its table and made of letters, digits and underscores.
  const char* name;
  // Holds the pasted block with real control characters in it. A hex escape swallows any hex
  // digits after it, which is why the line-break case splits its literal between "\x1c" and "f:
  // 6"; joined, the f would become part of the escape.
  std::string text;
  // An empty list means that the text yields no header, as for blank input, "just one line" or
  // "accept\n:path: /", where the pseudo-header keeps the bare name from finding a value.
  Entries expected;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ParseCase. Without it a failing case would be shown as a dump of the struct's bytes instead of
// its name.
void PrintTo(const ParseCase& c, std::ostream* os) {
  *os << c.name;
}

// Carries no state of its own; it ties both tables to the same test. The table's prefix and the
// row's name make up the full test name, as in Rules/HeaderParser.Parses/empty.
class HeaderParser : public testing::TestWithParam<ParseCase> {};

// Many rows turn on one pairing rule: a line with no value takes the next line as its value. In
// "cookie:\nx-csrf: abc\nlang: en" the cookie takes "x-csrf: abc" whole, and lang is then read as
// usual. A following line that starts with a colon is not taken, so "cookie:\n:path: /x" leaves
// the cookie empty.
TEST_P(HeaderParser, Parses) {
  EXPECT_EQ(entries_of(_internal_parse_headers(GetParam().text)), GetParam().expected);
}

// Every value below is made up.
INSTANTIATE_TEST_SUITE_P(
    Rules, HeaderParser,
    testing::Values(
        ParseCase{"two_lines_in_order",
                  "accept: */*\ncontent-type: application/json",
                  {{"accept", "*/*"}, {"content-type", "application/json"}}},
        ParseCase{"later_colons_belong_to_the_value",
                  "if-modified-since: Mon, 01 Jan 2024 00:00:00 GMT",
                  {{"if-modified-since", "Mon, 01 Jan 2024 00:00:00 GMT"}}},
        ParseCase{"no_blank_after_colon", "x-a:1", {{"x-a", "1"}}},
        ParseCase{"two_line_form_without_colon", "accept\n*/*", {{"accept", "*/*"}}},
        ParseCase{"empty_value_takes_next_line",
                  "cookie:\nsid=abc; path=/x:y",
                  {{"cookie", "sid=abc; path=/x:y"}}},
        ParseCase{"value_line_taken_whole_even_when_it_looks_like_a_header",
                  "cookie:\nx-csrf: abc\nlang: en",
                  {{"cookie", "x-csrf: abc"}, {"lang", "en"}}},
        ParseCase{
            "empty_value_before_pseudo_header_stays_empty", "cookie:\n:path: /x", {{"cookie", ""}}},
        ParseCase{"empty_value_on_last_line", "a: 1\ncookie:", {{"a", "1"}, {"cookie", ""}}},
        ParseCase{"pseudo_header_lines_dropped",
                  ":authority: www.example.test\n:method: POST\n:path: /x\n:scheme: https\n"
                  "accept: */*",
                  {{"accept", "*/*"}}},
        ParseCase{"bare_pseudo_header_followed_by_pseudo_header",
                  ":authority\n:method\nPOST\naccept: */*",
                  {{"accept", "*/*"}}},
        // A bare pseudo-header name takes the next line as its value, like any bare name,
        // and both are dropped; read alone, the value would pair with the next name.
        ParseCase{"bare_pseudo_header_value_dropped_with_it",
                  ":scheme\nhttps\naccept\n*/*",
                  {{"accept", "*/*"}}},
        ParseCase{"last_line_without_colon_ignored", "a: 1\nlonely", {{"a", "1"}}},
        ParseCase{"name_line_before_pseudo_header_ignored", "accept\n:path: /", {}},
        ParseCase{
            "bracketed_block", "(\naccept: */*\nx-a: 1\n)", {{"accept", "*/*"}, {"x-a", "1"}}},
        ParseCase{"bracketed_block_drops_first_line_and_tail",
                  "(copied 3 headers\naccept: */*\nx-a: 1\n) end: of block",
                  {{"accept", "*/*"}, {"x-a", "1"}}},
        ParseCase{"one_line_bracket_parsed_whole", "(accept: */*)", {{"(accept", "*/*)"}}},
        ParseCase{"bracket_closed_before_first_line_break_parsed_whole",
                  "(a: 1)\nb: 2",
                  {{"(a", "1)"}, {"b", "2"}}},
        ParseCase{"opening_bracket_without_closing_one", "(\na: 1", {{"(", "a: 1"}}},
        ParseCase{"repeated_name_keeps_first_place_and_last_value",
                  "a: 1\nb: 2\na: 3",
                  {{"a", "3"}, {"b", "2"}}},
        ParseCase{
            "names_keep_their_case", "Accept: x\naccept: y", {{"Accept", "x"}, {"accept", "y"}}},
        ParseCase{"every_kind_of_line_break",
                  "a: 1\rb: 2\r\nc: 3\vd: 4\fe: 5\x1c"
                  "f: 6\x1dg: 7\x1eh: 8\u0085i: 9\u2028j: 10\u2029k: 11",
                  {{"a", "1"},
                   {"b", "2"},
                   {"c", "3"},
                   {"d", "4"},
                   {"e", "5"},
                   {"f", "6"},
                   {"g", "7"},
                   {"h", "8"},
                   {"i", "9"},
                   {"j", "10"},
                   {"k", "11"}}},
        ParseCase{"blank_lines_and_crlf_pairs_dropped",
                  "\r\n\r\na: 1\r\n\r\n\r\nb: 2\r\n",
                  {{"a", "1"}, {"b", "2"}}},
        ParseCase{"unicode_white_space_trimmed",
                  "\u3000 accept\u00a0:\u2003*/*\u3000\n\u00a0\u3000\n\tx-a :  1 \u205f",
                  {{"accept", "*/*"}, {"x-a", "1"}}},
        ParseCase{
            "zero_width_space_is_not_white_space", "a: \u200bx\u200b", {{"a", "\u200bx\u200b"}}},
        ParseCase{"white_space_only", " \t\u3000\n\u00a0\r\n", {}}, ParseCase{"empty", "", {}},
        ParseCase{"no_line_yields_a_name", "just one line", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Blocks as the browsers copy them (all values invented).
INSTANTIATE_TEST_SUITE_P(
    BrowserCopies, HeaderParser,
    testing::Values(
        // Chrome, HTTP/2, one header per line.
        ParseCase{"chrome_http2_one_line_form",
                  ":authority: www.example.test\n"
                  ":method: POST\n"
                  ":path: /bapi/defi/v1/private/alpha-trade/get-listen-key\n"
                  ":scheme: https\n"
                  "accept: */*\n"
                  "accept-language: zh-CN,zh;q=0.9,en;q=0.8\n"
                  "bnc-uuid: 00000000-1111-2222-3333-444444444444\n"
                  "clienttype: web\n"
                  "content-type: application/json\n"
                  "cookie: bnc-uuid=0000-1111; lang=zh-CN; theme=dark; "
                  "p20t=web.12345.ABCDEF; cr00=FAKE==; expires=Mon, 01 Jan 2024 00:00:00 GMT\n"
                  "csrftoken: 0123456789abcdef0123456789abcdef\n"
                  "origin: https://www.example.test\n"
                  "referer: https://www.example.test/zh-CN/alpha/bsc/0xabc\n"
                  "user-agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like "
                  "Gecko) Chrome/126.0.0.0 Safari/537.36\n",
                  {{"accept", "*/*"},
                   {"accept-language", "zh-CN,zh;q=0.9,en;q=0.8"},
                   {"bnc-uuid", "00000000-1111-2222-3333-444444444444"},
                   {"clienttype", "web"},
                   {"content-type", "application/json"},
                   {"cookie",
                    "bnc-uuid=0000-1111; lang=zh-CN; theme=dark; p20t=web.12345.ABCDEF; "
                    "cr00=FAKE==; expires=Mon, 01 Jan 2024 00:00:00 GMT"},
                   {"csrftoken", "0123456789abcdef0123456789abcdef"},
                   {"origin", "https://www.example.test"},
                   {"referer", "https://www.example.test/zh-CN/alpha/bsc/0xabc"},
                   {"user-agent",
                    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
                    "Chrome/126.0.0.0 Safari/537.36"}}},
        // Chrome's header table copied by selection: each name and value on its own line.
        ParseCase{"chrome_http2_name_and_value_on_separate_lines",
                  ":authority:\nwww.example.test\n"
                  ":method:\nPOST\n"
                  ":path:\n/bapi/defi/v1/private/alpha-trade/get-listen-key\n"
                  ":scheme:\nhttps\n"
                  "accept:\n*/*\n"
                  "clienttype:\nweb\n"
                  "content-type:\napplication/json\n"
                  "cookie:\nlang=zh-CN; p20t=web.1.FAKE; s9r1=A:B:C==\n"
                  "csrftoken:\nfeedfacefeedface\n",
                  {{"accept", "*/*"},
                   {"clienttype", "web"},
                   {"content-type", "application/json"},
                   {"cookie", "lang=zh-CN; p20t=web.1.FAKE; s9r1=A:B:C=="},
                   {"csrftoken", "feedfacefeedface"}}},
        ParseCase{"chrome_names_without_colons",
                  ":authority\nwww.example.test\n:scheme\nhttps\n"
                  "accept\n*/*\ncookie\na=b; c=d:e\n",
                  {{"accept", "*/*"}, {"cookie", "a=b; c=d:e"}}},
        // Firefox's raw view: a request line first, HTTP/2 given as "HTTP/2".
        ParseCase{"firefox_raw_with_request_line",
                  "POST /bapi/defi/v1/private/alpha-trade/get-listen-key HTTP/2\n"
                  "Host: www.example.test\n"
                  "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 "
                  "Firefox/128.0\n"
                  "Accept: */*\n"
                  "Accept-Language: zh-CN,zh;q=0.8,en-US;q=0.5\n"
                  "Content-Type: application/json\n"
                  "clienttype: web\n"
                  "csrftoken: 00ff00ff00ff00ff\n"
                  "Origin: https://www.example.test\n"
                  "Connection: keep-alive\n"
                  "Cookie: bnc-uuid=abcd; lang=zh-CN; p20t=web.99.FAKE==; "
                  "theme=dark; se_sd=AAA=BBB:CCC\n"
                  "Sec-Fetch-Dest: empty\n"
                  "TE: trailers\n",
                  {{"Host", "www.example.test"},
                   {"User-Agent",
                    "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0"},
                   {"Accept", "*/*"},
                   {"Accept-Language", "zh-CN,zh;q=0.8,en-US;q=0.5"},
                   {"Content-Type", "application/json"},
                   {"clienttype", "web"},
                   {"csrftoken", "00ff00ff00ff00ff"},
                   {"Origin", "https://www.example.test"},
                   {"Connection", "keep-alive"},
                   {"Cookie",
                    "bnc-uuid=abcd; lang=zh-CN; p20t=web.99.FAKE==; theme=dark; "
                    "se_sd=AAA=BBB:CCC"},
                   {"Sec-Fetch-Dest", "empty"},
                   {"TE", "trailers"}}},
        // HTTP/1.1 raw view on Windows, pasted with CR LF.
        ParseCase{"raw_http11_with_crlf",
                  "POST /bapi/x HTTP/1.1\r\nHost: www.example.test\r\ncookie: a=1; b=2\r\n\r\n",
                  {{"Host", "www.example.test"}, {"cookie", "a=1; b=2"}}},
        // An absolute request target holds a colon; it is still the request line.
        ParseCase{"request_line_with_absolute_target",
                  "GET https://www.example.test/x HTTP/1.1\nAccept: */*",
                  {{"Accept", "*/*"}}},
        // Only a first line shaped like a request line is dropped.
        ParseCase{"lower_case_first_line_is_a_name",
                  "post /x http/1.1\nAccept: */*",
                  {{"post /x http/1.1", "Accept: */*"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Only the ends are trimmed: the ideographic space, no-break space, line separator and next-line
// character go, while the plain space between a and b stays.
TEST(HeaderParserText, UnicodeTrimAndBlank) {
  EXPECT_EQ(trim_unicode("\u3000\u00a0 a b \u2028\u0085"), "a b");
  // A text of nothing but white space must shrink to an empty string, so trimming from one end may
  // not run past the other.
  EXPECT_EQ(trim_unicode("\u3000"), "");
  EXPECT_TRUE(is_blank_text(" \t\r\n\u3000\u00a0\u2029"));
  EXPECT_FALSE(is_blank_text(" x "));
  // Invalid UTF-8 is kept, never read as white space.
  EXPECT_EQ(trim_unicode(" \xff\xa0 "), "\xff\xa0");
  // 0xC2 is the first byte of the two-byte forms of U+0085 and U+00A0, both of which are trimmed
  // when complete. Here the text ends before the second byte, so the lone byte is kept and nothing
  // may be read beyond the end.
  EXPECT_EQ(trim_unicode(" \xc2"), "\xc2");
}

}  // namespace
}  // namespace alpha
