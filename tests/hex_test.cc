// The programs' one hex codec (common/hex.h): what it writes it reads
// back, it takes either case, and it refuses an odd length or any
// character that is not a hex digit, naming where, so vzcfg can say which
// character of an option is wrong and the store check's parent takes no
// half-read line from its child.
#include "common/hex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Hex, WritesLowercaseAndReadsItBack) {
  const std::vector<uint8_t> bytes = {0x00, 0x0f, 0xa5, 0xff};
  const std::string text = vztools::hex_of(bytes.data(), bytes.size());
  EXPECT_EQ(text, "000fa5ff");
  std::vector<uint8_t> back;
  ASSERT_TRUE(vztools::decode_hex(text, &back));
  EXPECT_EQ(back, bytes);
}

TEST(Hex, DecodesEitherCaseAndRefusesWhatIsNotHexSayingWhere) {
  struct Case {
    const char *text;
    bool ok;
    size_t bad;  // when refused
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"", true, 0, {}},     {"AbCd", true, 0, {0xab, 0xcd}},
      {"abc", false, 3, {}}, {"0g", false, 1, {}},
      {"+1", false, 0, {}},  // no sign, no space, no 0x: only digits
      {" 1", false, 0, {}},  {"0x12", false, 1, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<uint8_t> out;
    size_t bad = 99;
    EXPECT_EQ(vztools::decode_hex(c.text, &out, &bad), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, c.bytes);
    } else {
      EXPECT_EQ(bad, c.bad);
    }
  }
}

}  // namespace
