// The token list without widgets: usable entries, the search, the cache file and the
// download-else-cache rule.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "gui/logic/token_list.h"
#include "support/temp_files.h"

namespace alpha {
namespace {

namespace fs = std::filesystem;
using alpha::test::read_file;

// The smallest usable entry: the tests below add keys to it or spoil one of its three.
Json token(const char* name, const char* symbol, const char* base) {
  return Json{{"name", name}, {"symbol", symbol}, {"base_asset", base}};
}

// Gives each test a fresh directory, so no cache file is carried from one test to the next.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "token_list_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// Both sides are lower-cased, also beyond ASCII: "äb" finds "ÄBC". Names play no part, as "Alpha B
// C" is found by "abc".
TEST(TokenSearch, PrefixOfTheLowerCasedSymbol) {
  const auto tokens = *tokens_from_document(
      Json::array({token("Alpha B C", "ABC", "tok-abc"), token("Alpha B C D", "ABCD", "tok-abcd"),
                   token("Other", "XYZ", "tok-xyz"), token("Umlaut", "ÄBC", "tok-ae")}));
  // The expected matches are positions in tokens. "abc" equals the first symbol but also begins
  // "ABCD", so two entries match and it is not a single exact match; "abcd" leaves position 1
  // alone and is. The leading blank in " abc" is not trimmed, so nothing matches.
  const struct {
    const char* text;
    std::vector<std::size_t> matches;
    bool exact;
  } cases[] = {
      {"abc", {0, 1}, false}, {"abcd", {1}, true}, {"ABCD", {1}, true}, {"ab", {0, 1}, false},
      {" abc", {}, false},    {"x", {2}, false},   {"xyz", {2}, true},  {"äb", {3}, false},
      {"ÄBC", {3}, true},     {"q", {}, false},
  };
  for (const auto& c : cases) {
    const auto matches = match_tokens(tokens, c.text);
    EXPECT_EQ(matches, c.matches) << c.text;
    EXPECT_EQ(is_single_exact_match(tokens, matches, c.text), c.exact) << c.text;
  }
  // Only one entry that begins with the text but is longer: shown, not an exact match.
  const auto one = *tokens_from_document(Json::array({token("A", "ABC", "a")}));
  EXPECT_FALSE(is_single_exact_match(one, match_tokens(one, "ab"), "ab"));
}

TEST(TokenDocument, KeepsUsableEntriesAndTheirOtherKeys) {
  Json extra = token("Full", "FUL", "tok-ful");
  extra["decimals"] = 18;
  // One of the four elements survives. The others are a plain string, an object without a symbol
  // and an object whose symbol is a number.
  const Json document = Json::array({extra, Json("text"), Json{{"name", "no symbol"}},
                                     Json{{"name", "n"}, {"symbol", 5}, {"base_asset", "b"}}});
  const auto tokens = tokens_from_document(document);
  ASSERT_TRUE(tokens);
  ASSERT_EQ(tokens->size(), 1u);
  // The whole object is compared, so the extra key "decimals" must come through too.
  EXPECT_EQ((*tokens)[0], extra);
  // A document that is not an array gives no list at all, which differs from the empty list that
  // an empty array gives.
  EXPECT_FALSE(tokens_from_document(Json{{"tokens", Json::array()}}));
  EXPECT_TRUE(tokens_from_document(Json::array())->empty());
}

TEST_F(TempDir, CacheFileIsWhatPythonsJsonDumpWrites) {
  // The values are ones that JSON writers may format differently: text outside ASCII, a quote, a
  // backslash and a line break to escape, a small number (Python writes 1.234e-05) and a nested
  // array to indent.
  Json entry = token("比特币 🚀", "BTC", "tok-btc");
  entry["quote"] = "a\"b\\c\n";
  entry["price"] = 0.00001234;
  entry["tags"] = Json::array({"x", 1});
  const Json document = Json::array({entry, token("E", "ETH", "tok-eth")});
  const fs::path cache = dir_ / kTokenCacheFileName;
  // The writer returns a value on failure, so false here means that the file was written.
  ASSERT_FALSE(write_token_cache(cache, document));
  EXPECT_FALSE(fs::exists(dir_ / "tokens_cache.json.tmp"));

  // The oracle reads our file and writes it again the way the cache must look.
  const fs::path oracle = dir_ / "oracle.json";
  const std::string command =
      "/usr/bin/python3 -c \"import json,sys; d=json.load(open(sys.argv[1], "
      "encoding='utf-8')); json.dump(d, open(sys.argv[2], 'w', "
      "encoding='utf-8'), indent=2, ensure_ascii=False)\" '" +
      cache.string() + "' '" + oracle.string() + "'";
  // Zero needs both the shell and the Python script to succeed; the test depends on python3 being
  // at that path.
  ASSERT_EQ(std::system(command.c_str()), 0);
  // Compared byte for byte, so indentation, escapes and number format count, not just the parsed
  // content.
  EXPECT_EQ(read_file(cache), read_file(oracle));
  EXPECT_EQ(read_token_cache(cache), document);
}

// The steps share one cache file and build on each other: what the good download stores is what
// the later failures fall back on, so their order matters.
TEST_F(TempDir, DownloadElseCacheElseEmpty) {
  const fs::path cache = dir_ / kTokenCacheFileName;
  const Json list = Json::array({token("A", "AAA", "tok-a"), token("B", "BBB", "tok-b")});
  const TokenDownloader good = [&] { return TokenDownload{list, {}}; };
  // A failed download is an empty document with a message; a good one has the document and no
  // message.
  const TokenDownloader down = [] { return TokenDownload{{}, "timed out"}; };

  // No cache yet and no server: the message and an empty list.
  TokenLoad loaded = load_token_list(down, cache);
  EXPECT_EQ(loaded.failure, "timed out");
  EXPECT_TRUE(loaded.tokens.empty());

  // A good download is written to the cache and returned without a message.
  loaded = load_token_list(good, cache);
  EXPECT_FALSE(loaded.failure);
  EXPECT_EQ(loaded.tokens.size(), 2u);
  EXPECT_EQ(read_token_cache(cache), list);

  // The server gone again: the message, then the cached list.
  loaded = load_token_list(down, cache);
  EXPECT_EQ(loaded.failure, "timed out");
  EXPECT_EQ(loaded.tokens.size(), 2u);

  // A document that is not a list fails like a download and leaves the cache alone.
  loaded = load_token_list([] { return TokenDownload{Json{{"a", 1}}, {}}; }, cache);
  ASSERT_TRUE(loaded.failure);
  // The two entries come from the cache that the good download wrote.
  EXPECT_EQ(loaded.tokens.size(), 2u);

  // An empty list is a good download: cached, and nothing to choose from.
  loaded = load_token_list([] { return TokenDownload{Json::array(), {}}; }, cache);
  EXPECT_FALSE(loaded.failure);
  EXPECT_TRUE(loaded.tokens.empty());
  // The exact text shows that the empty list replaced the two cached entries, so a later failure
  // would not bring them back.
  EXPECT_EQ(read_file(cache), "[]");
}

TEST_F(TempDir, UnwritableCacheCountsAsAFailedDownload) {
  // The parent directory does not exist, so the write fails although the download itself was good.
  const fs::path cache = dir_ / "missing-dir" / kTokenCacheFileName;
  const TokenLoad loaded = load_token_list(
      [] {
        return TokenDownload{Json::array({token("A", "AAA", "a")}), {}};
      },
      cache);
  ASSERT_TRUE(loaded.failure);
  EXPECT_NE(loaded.failure->find("tokens_cache.json"), std::string::npos);
  // The downloaded entry is not used, and the fallback finds no cache to read, so the list is
  // empty.
  EXPECT_TRUE(loaded.tokens.empty());
}

// Control characters and bidirectional marks in a name, symbol or asset: the entry is
// refused when the list is read, and counted for the log line. Markup is plain text and
// stays (the window shows it as such).
TEST(TokenDocument, RefusesEntriesWithControlCharactersOrBidiMarks) {
  const struct {
    const char* text;
    bool kept;
  } cases[] = {
      {"<h1>X</h1>", true},     {"**X**", true},          {"[a](b)", true},
      {"中文 ✅", true},         {"A\tB", false},          {"A\nB", false},
      {"A\rB", false},          {"A\x7f", false},         {"A\xc2\x85", false},  // NEL
      {"\xe2\x80\x8eZ", false}, {"\xe2\x80\x8fZ", false}, {"\xe2\x80\xaaZ", false},
      {"\xe2\x80\xaeZ", false}, {"\xe2\x81\xa6Z", false}, {"\xe2\x81\xa9Z", false},
      {"\xd8\x9cZ", false},     {"\xe2\x80\xa8Z", false},  // U+2028
  };
  for (const auto& c : cases) {
    // PrintToString escapes the control characters, which keeps the trace of a failing case
    // readable.
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(is_plain_display_text(c.text), c.kept);
    // The text goes into name, symbol and base_asset in turn while the other two stay good, so a
    // check that skipped one of the fields would show up here.
    for (int field = 0; field < 3; ++field) {
      Json entry = token("Name", "SYM", "sym");
      entry[field == 0 ? "name" : field == 1 ? "symbol" : "base_asset"] = c.text;
      // Starts at a number the function would not give for two entries, so the check for 0 proves
      // that the count is written even when nothing is refused.
      std::size_t refused = 99;
      const auto tokens =
          tokens_from_document(Json::array({token("A", "AAA", "a"), entry}), &refused);
      ASSERT_TRUE(tokens);
      // The good entry beside it is kept in both cases: one bad entry does not cost the whole
      // list.
      EXPECT_EQ(tokens->size(), c.kept ? 2u : 1u);
      EXPECT_EQ(refused, c.kept ? 0u : 1u);
    }
  }
}

TEST_F(TempDir, LoadCountsTheRefusedEntries) {
  const fs::path cache = dir_ / kTokenCacheFileName;
  // The second entry is refused for its name and the third for its symbol. The third's symbol is
  // split into two literals because a C straight after the hex escape would be read as another hex
  // digit.
  const Json list = Json::array({token("A", "AAA", "a"), token("B\x1b[31m", "BBB", "b"),
                                 token("C",
                                       "C\xe2\x80\xae"
                                       "C",
                                       "c"),
                                 token("<h1>X</h1>", "**X**", "x")});
  const TokenLoad loaded = load_token_list([&] { return TokenDownload{list, {}}; }, cache);
  EXPECT_FALSE(loaded.failure);
  EXPECT_EQ(loaded.refused, 2u);
  ASSERT_EQ(loaded.tokens.size(), 2u);
  // The markup entry moves up to position 1 once the two before it are gone.
  EXPECT_EQ(loaded.tokens[1]["symbol"], "**X**");
}

// The cache goes through the private writer: a link at its name or at the old fixed
// temporary name is not followed, and the file is owner-only.
TEST_F(TempDir, CacheWriteFollowsNoLink) {
  const fs::path cache = dir_ / kTokenCacheFileName;
  const fs::path victim = dir_ / "victim";
  const Json list = Json::array({token("A", "AAA", "a")});
  const struct {
    const char* link;
    // True when the write must report a failure. A link at the temporary name does not stop the
    // write; a link at the cache's own name does.
    bool refused;
  } cases[] = {{"tokens_cache.json.tmp", false}, {"tokens_cache.json", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    // Both names are cleared because the first round leaves a real cache file, and create_symlink
    // fails on a name that exists. Removing a link leaves its target alone.
    fs::remove(cache);
    fs::remove(dir_ / "tokens_cache.json.tmp");
    std::ofstream(victim, std::ios::binary) << "untouched";
    fs::create_symlink(victim, dir_ / c.link);
    EXPECT_EQ(write_token_cache(cache, list).has_value(), c.refused);
    // Checked in both rounds: whether the write succeeds or is refused, the link's target keeps
    // its content.
    EXPECT_EQ(read_file(victim), "untouched");
    if (!c.refused) {
      EXPECT_FALSE(fs::is_symlink(cache));
      // The permission bits must be exactly read and write for the owner, so one bit more for
      // group or others fails the test.
      EXPECT_EQ(fs::status(cache).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
    }
  }
}

TEST_F(TempDir, UnreadableCacheGivesAnEmptyList) {
  const fs::path cache = dir_ / kTokenCacheFileName;
  // JSON cut off in the middle: the file exists but cannot be parsed.
  std::ofstream(cache) << "[{\"name\": ";
  EXPECT_FALSE(read_token_cache(cache));
  const TokenLoad loaded = load_token_list([] { return TokenDownload{{}, "refused"}; }, cache);
  EXPECT_TRUE(loaded.tokens.empty());
  // The message is the download's own; the broken cache does not replace it.
  EXPECT_EQ(loaded.failure, "refused");
}

// A server of the deployment's own is used only when its host is named; otherwise the
// exchange's list is the source.
TEST(TokenListServer, NamedOnlyByAHostThatIsNotBlank) {
  struct Case {
    const char* host;
    bool named;
  };
  // Blanks and tabs alone count as no host, and a host with a port counts as named.
  for (const Case& c : {Case{"", false}, Case{" \t", false}, Case{"tokens.example", true},
                        Case{"127.0.0.1:8443", true}}) {
    EXPECT_EQ(names_token_list_server(c.host), c.named) << '"' << c.host << '"';
  }
}

// The volume is taken as Json so that a test can give it as text, as a number or, with null, not
// at all.
Json with_volume(const char* symbol, Json volume) {
  Json entry = token(symbol, symbol, "ALPHA_1");
  // For null the key is left out altogether, not stored as a null value.
  if (!volume.is_null())
    entry["volume_24h"] = std::move(volume);
  return entry;
}

// Reduces a list to its symbols, so that the tests can compare the order in one line.
std::vector<std::string> symbols_of(const std::vector<TokenEntry>& tokens) {
  std::vector<std::string> symbols;
  for (const auto& entry : tokens)
    symbols.push_back(entry["symbol"].get<std::string>());
  return symbols;
}

// Largest 24-hour volume first, compared as decimals (not as texts); entries without a
// readable volume after the others in their own order.
TEST(TokenOrder, ByVolumeLargestFirst) {
  // As texts "9" would come before "10". TEN and TEN2 are equal as decimals (10 and 10.000) and
  // must keep their order here, so the sort has to be stable. "many" is no number, so BAD stays
  // between NONE1 and NONE2 at the end.
  std::vector<TokenEntry> tokens = {
      with_volume("NONE1", nullptr), with_volume("NINE", "9"),      with_volume("TEN", "10"),
      with_volume("BAD", "many"),    with_volume("TINY", "0.5"),    with_volume("NUM", 11.25),
      with_volume("TEN2", "10.000"), with_volume("NONE2", nullptr),
  };
  sort_tokens_by_volume(tokens);
  EXPECT_EQ(symbols_of(tokens), (std::vector<std::string>{"NUM", "TEN", "TEN2", "NINE", "TINY",
                                                          "NONE1", "BAD", "NONE2"}));
}

TEST_F(TempDir, LoadedListsAreInOrderOfVolume) {
  const fs::path cache = dir_ / kTokenCacheFileName;
  const Json list =
      Json::array({with_volume("LOW", "5"), with_volume("HIGH", "500"), with_volume("MID", "50")});
  // By value 500, 50, 5; the list above has them in another order, so an unsorted result would
  // fail.
  const std::vector<std::string> order = {"HIGH", "MID", "LOW"};
  EXPECT_EQ(symbols_of(load_token_list(
                           [&] {
                             return TokenDownload{list, {}};
                           },
                           cache)
                           .tokens),
            order);
  // The cache keeps the server's order; the list from it is sorted the same.
  EXPECT_EQ(read_token_cache(cache), list);
  // This download fails, so the entries come from the cache file written by the first load.
  EXPECT_EQ(symbols_of(load_token_list(
                           [] {
                             return TokenDownload{{}, "down"};
                           },
                           cache)
                           .tokens),
            order);
}

TEST(TokenDisplay, NameThenTheFiguresTheListGives) {
  Json full = token("Koge", "KOGE", "ALPHA_22");
  // The price loses its trailing zeros (47.99000000 becomes 47.99), and the volume is shown in
  // units of 100,000,000: 123456789.5 gives 1.23.
  full["chain"] = "BSC";
  full["price"] = "47.99000000";
  full["volume_24h"] = "123456789.5";
  // An entry added by hand has no figures, so the mark in brackets follows the symbol directly.
  Json added = added_token_entry("MINE", "ALPHA_9");
  // A part that cannot be shown is dropped together with its separator: the chain and the price
  // go, and the volume, given here as a number, remains.
  Json odd = token("Odd", "ODD", "ALPHA_3");
  odd["chain"] = "B\u202eSC";  // a reversing mark: not shown
  odd["price"] = "n/a";
  odd["volume_24h"] = 9500;
  const struct {
    Json entry;
    const char* text;
  } cases[] = {
      {token("Plain", "PLN", "ALPHA_1"), "Plain"},
      {full, "Koge · BSC · 价格 47.99 · 24h成交额 1.23亿"},
      {added, "MINE [手动添加]"},
      {odd, "Odd · 24h成交额 9500"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(token_display_text(c.entry), c.text);

  // Below 10,000 the volume is a whole number without a unit; from there it is divided by 10,000,
  // and from 100,000,000 by that, with two decimals. The unit is chosen before rounding: 99999999
  // is still under the upper limit, so 9999.9999 is shown as 10000.00 of the smaller unit.
  const struct {
    const char* volume;
    const char* text;
  } volumes[] = {{"0", "0"},
                 {"9999.4", "9999"},
                 {"10000", "1.00万"},
                 {"8800000", "880.00万"},
                 {"99999999", "10000.00万"},
                 {"100000000", "1.00亿"},
                 {"125000000", "1.25亿"}};
  for (const auto& v : volumes)
    EXPECT_EQ(format_volume_text(Decimal(v.volume)), v.text) << v.volume;
}

TEST(AddedTokens, AheadOfTheListUnlessTheListNamesThem) {
  const std::vector<TokenEntry> list = {token("Listed", "LST", "ALPHA_1"),
                                        token("Other", "OTH", "ALPHA_2")};
  // DUP has the same asset as the listed OTH, so the listed entry stays and DUP is dropped,
  // although their symbols differ. MINE is not in the list and goes to the front.
  const std::vector<TokenEntry> added = {added_token_entry("MINE", "ALPHA_9"),
                                         added_token_entry("DUP", "ALPHA_2")};
  EXPECT_EQ(symbols_of(with_added_tokens(list, added)),
            (std::vector<std::string>{"MINE", "LST", "OTH"}));
}

TEST(AddedTokens, WhatTheDialogTakes) {
  // Blanks around the text are trimmed and letters raised to upper case, so " alpha_7 " gives
  // "ALPHA_7". The underscore and at least one digit are required, and a blank inside or a letter
  // in place of the number is refused.
  const struct {
    const char* text;
    std::optional<std::string> asset;
  } assets[] = {{"ALPHA_118", "ALPHA_118"}, {" alpha_7 ", "ALPHA_7"},    {"ALPHA_", std::nullopt},
                {"ALPHA118", std::nullopt}, {"ALPHA_1 2", std::nullopt}, {"ALPHA_x", std::nullopt},
                {"", std::nullopt}};
  for (const auto& a : assets)
    EXPECT_EQ(typed_base_asset(a.text), a.asset) << a.text;
  // Trimmed as well, and text outside ASCII is accepted. Nothing left after trimming, 33
  // characters or a control character give no symbol.
  const struct {
    std::string text;
    std::optional<std::string> symbol;
  } symbols[] = {{" KOGE ", "KOGE"},
                 {"中文", "中文"},
                 {"", std::nullopt},
                 {"  ", std::nullopt},
                 {std::string(33, 'A'), std::nullopt},
                 {"A\x1b[31m", std::nullopt}};
  for (const auto& c : symbols)
    EXPECT_EQ(typed_symbol(c.text), c.symbol) << c.text;
}

}  // namespace
}  // namespace alpha
