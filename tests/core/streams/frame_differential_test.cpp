// The one-pass reader of public frames against the full JSON reader: over generated and
// mutated frames both must reach the same outcome, byte for byte.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/streams/public_frame_scan.h"
#include "core/streams/stream_frames.h"

namespace alpha {
namespace {

// Folds an outcome into one line, so a single string comparison covers kind, price and error. The
// exponent and the sign are added beside the printed price, so two decimals that print alike but
// are stored differently still count as a disagreement.
std::string describe(const PublicFrame& f) {
  std::string out = std::to_string(static_cast<int>(f.kind));
  if (f.price) {
    out += " " + f.price->to_string() + " exp " + std::to_string(f.price->exponent()) +
           (f.price->sign_bit() ? " neg" : "");
  }
  return out + " [" + f.error + "]";
}

// Produces frames from one random sequence. The constructor's seed and the order of pick() calls
// fix what comes out, so adding or removing a pick shifts the frames after it. The standard leaves
// the distribution's algorithm open, so another standard library may yield other frames from the
// same seed.
class FrameMaker {
 public:
  explicit FrameMaker(unsigned seed) : rng_(seed) {}

  std::string frame() {
    // One frame in ten is an arbitrary value, two are bare trades and seven are trades inside a
    // stream envelope.
    switch (pick(10)) {
      case 0:
        return value(0);  // any value, mostly no object
      case 1:
      case 2:
        return trade(/*wrapped=*/false);
      default:
        return trade(/*wrapped=*/true);
    }
  }

  // Byte-level damage: the reader must refuse or accept exactly as the general one.
  std::string mutate(std::string s) {
    // One byte is taken at a time, so half of a two-byte UTF-8 character can land alone and leave
    // malformed text.
    static const std::string bytes = "{}[]\",:\\ .-+eE0159pdatnul\x01\x7f\xc3\xa9\xff\t\n";
    const int edits = 1 + pick(3);
    // An edit can cut the text down to nothing. The loop must stop then, because pick(0) would ask
    // the distribution for the range 0 to -1, which it does not allow.
    for (int k = 0; k < edits && !s.empty(); ++k) {
      const auto at = static_cast<std::size_t>(pick(static_cast<int>(s.size())));
      switch (pick(5)) {
        case 0:
          s.erase(at, 1);
          break;
        case 1:
          s.insert(at, 1, bytes[static_cast<std::size_t>(pick(static_cast<int>(bytes.size())))]);
          break;
        case 2:
          // The new byte may equal the old one, so a mutated frame can come out unchanged.
          s[at] = bytes[static_cast<std::size_t>(pick(static_cast<int>(bytes.size())))];
          break;
        case 3:
          s.resize(at);
          break;
        default:
          // Repeats up to seven bytes in place: "12" at position 0 with length 2 becomes "1212".
          // substr stops at the end of the text, and a length of 0 changes nothing.
          s.insert(at, s.substr(at, static_cast<std::size_t>(pick(8))));
          break;
      }
    }
    return s;
  }

 private:
  // Both bounds of the distribution are inclusive, hence n - 1. n must be at least 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  std::string ws() {
    static const char* spaces[] = {"", "", "", " ", "\n", "\t ", "\r\n"};
    return spaces[pick(7)];
  }

  std::string price_text() {
    static const char* texts[] = {
        "0.01234",
        "0.01234000",
        "12",
        "0",
        "0.0",
        "",
        "abc",
        "1e-5",
        "1E5",
        " 1.5",
        "1.5 ",
        "-0.5",
        "+2",
        "1.",
        ".5",
        "00.10",
        "1.2.3",
        "0x10",
        "\\u0031.5",
        "1\\n",
        "\xc3\xa9",
        "Infinity",
        "NaN",
        "1_000",
        "0.00000000000000000000000000000000001",
        "123456789012345678901234567890.123456789012345678901234567890123456789",
        "99999999999999999999999999999"};
    return texts[pick(sizeof texts / sizeof *texts)];
  }

  // The usual price: digits, a point, more digits.
  std::string plain_price() {
    // At most three digits and no leading zero. Three times in four a point and one to ten digits
    // follow, otherwise the price stays whole.
    std::string out = std::to_string(pick(1000));
    if (pick(4) != 0) {
      out += ".";
      for (int n = 1 + pick(10); n > 0; --n)
        out += static_cast<char>('0' + pick(10));
    }
    return out;
  }

  // Raw tokens, written without quotes. Some break the JSON grammar, such as 01 or a lone minus,
  // and 1e400 exceeds a double, so even an unmutated frame can be one that must be refused.
  std::string number_text() {
    static const char* numbers[] = {"0",    "-0",   "0.0",   "-0.0",  "3",
                                    "0.1",  "1.5",  "-2.25", "1e400", "-1e400",
                                    "1e-5", "01",   "1.",    "-",     "18446744073709551616",
                                    "1E2",  "2e+3", ".5",    "1.0e0", "123456789012345678901234"};
    return numbers[pick(sizeof numbers / sizeof *numbers)];
  }

  // "p" and "data" are listed twice to come up more often. Their escaped spellings name the same
  // members once decoded, which a comparison of raw bytes would miss, while "P" and "p " must not
  // be taken for "p".
  std::string key() {
    static const char* keys[] = {"p",       "p",  "data", "data",    "e", "E",
                                 "s",       "q",  "m",    "stream",  "P", "d\\u0061ta",
                                 "\\u0070", "p ", "",     "\xc3\xa9"};
    return keys[pick(sizeof keys / sizeof *keys)];
  }

  std::string value(int depth) {
    // Beyond depth 3 the choice shrinks to the six scalar cases. Arrays and objects pass on a
    // greater depth, so the recursion ends.
    switch (depth > 3 ? pick(6) : pick(9)) {
      case 0:
        return "\"" + price_text() + "\"";
      case 1:
        return number_text();
      case 2:
        return "true";
      case 3:
        return "false";
      case 4:
        return "null";
      case 5:
        return "\"ALPHA_1USDT\"";
      case 6:
        return object(depth + 1);
      case 7:
      case 8: {
        std::string out = "[" + ws();
        const int n = pick(4);
        for (int i = 0; i < n; ++i)
          out += (i ? "," : "") + ws() + value(depth + 1) + ws();
        return out + "]";
      }
    }
    return "null";
  }

  std::string object(int depth) {
    std::string out = "{" + ws();
    // Up to four members with names drawn independently, so empty objects and repeated names both
    // occur.
    const int n = pick(5);
    for (int i = 0; i < n; ++i)
      out += std::string(i ? "," : "") + ws() + "\"" + key() + "\"" + ws() + ":" + ws() +
             value(depth) + ws();
    return out + "}";
  }

  // The shape trades come in, with the price and its neighbours varied.
  std::string trade(bool wrapped) {
    std::string inner = "{" + ws() + R"("e":"aggTrade","E":1700000000000,"s":"ALPHA_1USDT",)";
    // One trade in four gets an earlier "p" as well, so the readers must agree on which of two
    // equal names counts.
    if (pick(4) == 0)
      inner += "\"p\":" + value(2) + ",";
    inner += "\"a\":" + (pick(3) == 0 ? number_text() : "123456") + ",\"p\":";
    if (pick(4) == 0)
      inner += value(2);
    else
      inner += "\"" + (pick(2) == 0 ? price_text() : plain_price()) + "\"";
    // Starting at depth 3 still allows a container for "m", but whatever is inside it is scalar.
    inner += R"(,"q":"1234.56","T":1700000000000,"m":)" + value(3) + ws() + "}";
    if (!wrapped)
      return ws() + inner + ws();
    std::string out = "{" + ws() + R"("stream":"alpha_1usdt@aggTrade",)";
    if (pick(5) == 0)
      out += "\"p\":\"7\",";
    out += "\"data\":" + ws() + inner;
    // A second "data" after the real one may be a scalar, an array or an object, so it can change
    // the outcome of a frame that was a good trade up to here.
    if (pick(6) == 0)
      out += ",\"data\":" + value(1);
    if (pick(6) == 0)
      out += ",\"p\":\"9\"";
    return out + ws() + "}" + ws();
  }

  std::mt19937 rng_;
};

// The general reader sets the expected outcome. parse_public_frame must match it on every frame,
// and scan_public_frame on those it accepts; an empty result from the scan is no disagreement.
TEST(PublicFrameReaders, AgreeOnGeneratedAndMutatedFrames) {
  FrameMaker maker(20261216);
  int fast = 0;
  int items = 0;
  const int rounds = 10000;
  for (int i = 0; i < rounds; ++i) {
    std::string text = maker.frame();
    // Even rounds keep the generated frame, odd rounds damage it.
    if (i % 2 == 1)
      text = maker.mutate(std::move(text));
    const PublicFrame general = parse_public_frame_general(text);
    const PublicFrame chosen = parse_public_frame(text);
    ASSERT_EQ(describe(chosen), describe(general)) << "frame: " << text;
    if (auto scanned = scan_public_frame(text)) {
      ASSERT_EQ(describe(*scanned), describe(general)) << "frame: " << text;
      ++fast;
      items += scanned->kind == FrameKind::Item;
    }
  }
  // Both readers must really have been exercised, the fast one on prices too.
  EXPECT_GT(fast, rounds / 10);
  // With 10000 rounds, more than 1000 frames must pass the scan and more than 500 of them must
  // carry a price. Otherwise the comparisons could succeed while hardly testing the scan.
  EXPECT_GT(items, rounds / 20);
  // At least one frame must be declined by the scan, so that the run also covers frames it leaves
  // to the general reader.
  EXPECT_LT(fast, rounds);
}

// The random test tolerates a scan that declines an ordinary trade. Here a full trade and a
// subscription reply must be accepted, so losing the fast path for them shows up as a failure.
TEST(PublicFrameReaders, FastReaderTakesTheUsualTrade) {
  const std::string frames[] = {
      R"({"stream":"alpha_1usdt@aggTrade","data":{"e":"aggTrade","E":1700000000000,)"
      R"("s":"ALPHA_1USDT","a":123456,"p":"0.01234000","q":"1234.56","f":123456,)"
      R"("l":123456,"T":1700000000000,"m":true}})",
      R"({"result":null,"id":1})",
  };
  for (const auto& text : frames) {
    auto scanned = scan_public_frame(text);
    ASSERT_TRUE(scanned) << text;
    EXPECT_EQ(describe(*scanned), describe(parse_public_frame_general(text)));
  }
}

}  // namespace
}  // namespace alpha
