// Byte-order rules of the request kinds: which bytes each kind turns, that
// every conversion is its own inverse, and the kind-8 header rule.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "cmi/cmi_internal.h"
#include "vererarevoziz.h"

namespace {

// Runs the byte-order conversion over a patterned buffer and compares the whole buffer with a copy
// whose words were reversed by hand, so a stray write shows as well as a missed one. A second run
// must restore the start. Kind 8 has tests of its own, because its header decides which payload
// integer is turned and its length may cut that integer off. The buffer is larger than the
// furthest integer used, which ends at 1633.
constexpr size_t kBuf = 2048;
// On a big-endian host htonl changes nothing, and neither may the conversion.
const bool kLittle = htonl(1) != 1;

std::vector<uint8_t> pattern() {
  std::vector<uint8_t> b(kBuf);
  // Neighbouring bytes always differ (1, 8, 15, 22 at the start), so reversing a word is visible
  // at any offset.
  for (size_t i = 0; i < kBuf; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
  return b;
}

// The bytes a little-endian host must see after turning words at offsets.
std::vector<uint8_t> expected(std::vector<uint8_t> b, const std::vector<size_t> &offsets) {
  if (!kLittle) return b;
  for (size_t off : offsets) {
    std::swap(b[off], b[off + 3]);
    std::swap(b[off + 1], b[off + 2]);
  }
  return b;
}

struct KindCase {
  uint32_t kind;
  std::vector<size_t> offsets;
};

TEST(CmiByteorder, EachKindTurnsExactlyItsIntegersAndIsItsOwnInverse) {
  // Offsets are in bytes and often odd, since the records are packed. Kind 3 has the integers of
  // kind 2 one byte further on. An empty list, also for an unknown kind, means that no byte may
  // change.
  const KindCase cases[] = {
      {0, {}},
      {1, {0, 4}},
      {2, {0, 69, 75}},
      {3, {1, 70, 76}},
      {4, {0, 1161, 1165, 1169, 1173, 1177, 1181, 1185}},
      {5, {}},
      {6, {}},
      {7, {1609}},
      {9, {}},
      {10, {708, 712}},
      {11, {0, 4, 72}},
      {12, {0}},
      {13, {256}},
      {14, {0, 196}},
      {15, {}},
      {0xffffffffu, {}},
  };
  for (const KindCase &c : cases) {
    SCOPED_TRACE(c.kind);
    const std::vector<uint8_t> start = pattern();
    std::vector<uint8_t> b = start;
    cert_en_conf_cmi_byteorder_convert(c.kind, b.data());
    EXPECT_EQ(b, expected(start, c.offsets));
    cert_en_conf_cmi_byteorder_convert(c.kind, b.data());
    EXPECT_EQ(b, start);
  }
}

TEST(CmiByteorder, TrustpointIndexAndTimeGoOutBigEndian) {
  cert_en_trustpoint_conf_t tp;
  std::memset(&tp, 0x5a, sizeof tp);
  tp.index = 3;
  // 258 is 0x0102, which gives the bytes 0, 0, 1, 2 in network order and shows two bytes in their
  // places.
  tp.set_time = 258;
  cert_en_conf_cmi_byteorder_convert(CERT_EN_CMI_TRUSTPOINT_CONFIG, &tp);
  const auto *b = reinterpret_cast<const uint8_t *>(&tp);
  EXPECT_EQ(std::vector<uint8_t>(b, b + 4), (std::vector<uint8_t>{0, 0, 0, 3}));
  EXPECT_EQ(std::vector<uint8_t>(b + 1185, b + 1189), (std::vector<uint8_t>{0, 0, 1, 2}));
  for (size_t i = 4; i < 1161; ++i) ASSERT_EQ(b[i], 0x5a) << i;
}

// A kind-8 request with op_type and hdr_word2 in host order.
std::vector<uint8_t> common_op(uint32_t op_type, uint32_t hdr_word2) {
  std::vector<uint8_t> b = pattern();
  std::memcpy(&b[4], &op_type, 4);
  std::memcpy(&b[8], &hdr_word2, 4);
  return b;
}

TEST(CmiByteorder, CommonOpTurnsHeaderAndTheIntegerOfItsOpType) {
  const std::vector<size_t> header = {0, 4, 8, 12, 16};
  // Indexed by op_type. Zero stands for no payload integer, which is unambiguous because offset 0
  // belongs to the header.
  const size_t payload_at[] = {0, 1629, 598, 85, 598, 85, 727, 727, 598, 0};
  for (uint32_t op_type = 0; op_type <= 9; ++op_type) {
    for (uint32_t word2 : {0u, 7u}) {
      SCOPED_TRACE(::testing::Message() << "op_type " << op_type << " hdr_word2 " << word2);
      const std::vector<uint8_t> host = common_op(op_type, word2);
      std::vector<size_t> turned = header;
      // With op_type 1 the word at 1629 is turned only while hdr_word2 is 0. With 7 there, just
      // the five header words change.
      if (word2 == 0 && payload_at[op_type] != 0) turned.push_back(payload_at[op_type]);
      std::vector<uint8_t> b = host;
      cert_en_conf_cmi_byteorder_convert(CERT_EN_CMI_COMMON_OP_REQ, b.data());
      EXPECT_EQ(b, expected(host, turned));
      // Network to host picks the same integer, from the turned header.
      cert_en_conf_cmi_byteorder_convert(CERT_EN_CMI_COMMON_OP_REQ, b.data());
      EXPECT_EQ(b, host);
    }
  }
}

TEST(CmiByteorder, CommonOpWithinLengthNeverTouchesBytesBeyondIt) {
  const std::vector<uint8_t> host = common_op(1, 0);  // payload integer at 1629
  std::vector<uint8_t> b = host;
  // The integer at 1629 needs 1633 bytes. With 1629 the header is still turned, but the result is
  // false.
  EXPECT_FALSE(vz::convert_common_op_within(b.data(), 1629));
  EXPECT_EQ(b, expected(host, {0, 4, 8, 12, 16}));
  b = host;
  EXPECT_TRUE(vz::convert_common_op_within(b.data(), 1633));
  EXPECT_EQ(b, expected(host, {0, 4, 8, 12, 16, 1629}));
  b = host;
  // The header takes 20 bytes, so with 19 nothing is turned at all.
  EXPECT_FALSE(vz::convert_common_op_within(b.data(), 19));
  EXPECT_EQ(b, host);
}

TEST(CmiByteorder, RecordSizesOfTheKinds) {
  // Kind 8 has no fixed size because its length travels in the request, and kind 9 has no record,
  // so both give 0.
  const std::pair<uint32_t, size_t> sizes[] = {{1, 8},    {2, 79},   {3, 80},    {4, 1189},
                                               {7, 1613}, {8, 0},    {10, 1229}, {11, 76},
                                               {12, 4},   {13, 260}, {14, 200},  {9, 0}};
  for (const auto &[kind, size] : sizes) EXPECT_EQ(vz::cmi_record_size(kind), size) << kind;
}

}  // namespace
