// The exchange's own Alpha list read into entries of our list's form: what is taken,
// what is skipped, and which replies are no list at all.

#include "frontend/exchange_token_list.h"

#include <gtest/gtest.h>

namespace alpha {
namespace {

// Wraps a data value in the reply form that the reader accepts, with code "000000" and success
// true, so a test varies the data alone. Replies with another outer shape are written out in
// RepliesThatAreNoList.
Json envelope(Json data) {
  return Json{
      {"code", "000000"}, {"message", nullptr}, {"data", std::move(data)}, {"success", true}};
}

// The figures are strings except liquidity, which is a number, so one entry covers both forms.
// Each call returns a fresh object, which lets a test erase or overwrite keys without touching
// another test's entry.
Json full_entry() {
  return Json{{"tokenId", "X1"},
              {"chainId", "56"},
              {"chainName", "BSC"},
              {"name", "Koge"},
              {"symbol", "KOGE"},
              {"price", "47.99"},
              {"percentChange24h", "-0.12"},
              {"volume24h", "123456789.5"},
              {"liquidity", 5000000},
              {"alphaId", "ALPHA_22"}};
}

TEST(ExchangeTokenList, AFullEntryBecomesOurFormWithItsFigures) {
  const auto list = read_exchange_token_list(envelope(Json::array({full_entry()})));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->skipped, 0u);
  // The whole array is compared, so a key too many fails as well as one missing: tokenId and
  // chainId must not come over. The number 5000000 has to arrive as the string "5000000".
  EXPECT_EQ(list->entries, Json::array({Json{{"name", "Koge"},
                                             {"symbol", "KOGE"},
                                             {"base_asset", "ALPHA_22"},
                                             {"chain", "BSC"},
                                             {"price", "47.99"},
                                             {"volume_24h", "123456789.5"},
                                             {"percent_change_24h", "-0.12"},
                                             {"liquidity", "5000000"}}}));
}

// Each case changes one key of a full entry. A bad alphaId or symbol costs the whole entry, while
// a bad name, chain or figure does not.
TEST(ExchangeTokenList, EntriesWithoutAUsableIdOrSymbolAreSkipped) {
  const struct {
    const char* what;
    const char* key;
    Json value;  // null: the key left out
    bool kept;
  } cases[] = {
      {"no alphaId", "alphaId", nullptr, false},
      {"empty alphaId", "alphaId", "", false},
      {"alphaId a number", "alphaId", 118, false},
      {"lower-case alphaId", "alphaId", "alpha_22", false},
      {"alphaId without digits", "alphaId", "ALPHA_", false},
      {"alphaId with more after the digits", "alphaId", "ALPHA_22x", false},
      {"alphaId of ten digits", "alphaId", "ALPHA_1234567890", false},
      {"no symbol", "symbol", nullptr, false},
      {"empty symbol", "symbol", "", false},
      {"symbol a number", "symbol", 7, false},
      {"symbol of 65 bytes", "symbol", std::string(65, 'A'), false},
      {"no name: the symbol names it", "name", nullptr, true},
      {"markup in the name stays text", "name", "<b>Koge</b>", true},
      {"no chain", "chainName", nullptr, true},
      {"price not a number", "price", "n/a", true},
      {"negative volume", "volume24h", "-1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json entry = full_entry();
    // Null serves as the mark for an erased key, so this table cannot express a key that is
    // present with a JSON null.
    if (c.value.is_null())
      entry.erase(c.key);
    else
      entry[c.key] = c.value;
    // The untouched second entry shows that reading goes on after a skip: a dropped first entry
    // gives skipped 1 and size 1, a kept one gives 0 and 2.
    const auto list = read_exchange_token_list(envelope(Json::array({entry, full_entry()})));
    ASSERT_TRUE(list);
    EXPECT_EQ(list->skipped, c.kept ? 0u : 1u);
    ASSERT_EQ(list->entries.size(), c.kept ? 2u : 1u);
  }
}

TEST(ExchangeTokenList, WhatIsLeftOutOfAKeptEntry) {
  Json entry = full_entry();
  entry.erase("name");
  // A number here is dropped rather than turned into text, unlike the numeric percentChange24h
  // below.
  entry["chainName"] = 56;
  entry["price"] = "n/a";
  entry["volume24h"] = "-1";
  entry["percentChange24h"] = -3.5;
  const auto list = read_exchange_token_list(envelope(Json::array({entry})));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->entries.size(), 1u);
  const Json& got = list->entries[0];
  // The symbol stands in for the erased name; the full entry's own name is spelled "Koge", so the
  // two cannot be confused.
  EXPECT_EQ(got["name"], "KOGE");
  EXPECT_FALSE(got.contains("chain"));
  EXPECT_FALSE(got.contains("price"));
  EXPECT_FALSE(got.contains("volume_24h"));
  EXPECT_EQ(got["percent_change_24h"], "-3.5");  // a change may be below zero
}

TEST(ExchangeTokenList, RepliesThatAreNoList) {
  const Json no_list[] = {
      Json::array({full_entry()}),  // our own form, not the envelope
      Json{{"code", "000000"}, {"data", nullptr}, {"success", true}},
      Json{{"code", "000000"}, {"data", Json{{"list", Json::array()}}}, {"success", true}},
      Json{{"code", "100001005"}, {"message", "请重新登录"}, {"success", false}},
      Json("text"),
  };
  for (const auto& reply : no_list)
    EXPECT_FALSE(read_exchange_token_list(reply)) << reply.dump();
  // An empty list is a list: nothing to choose from.
  const auto empty = read_exchange_token_list(envelope(Json::array()));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->entries.empty());
  // Entries that are not objects count as skipped.
  const auto odd = read_exchange_token_list(envelope(Json::array({5, nullptr, "x"})));
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->skipped, 3u);
}

}  // namespace
}  // namespace alpha
