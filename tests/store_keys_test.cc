// The stored format's codec against a statement of the bytes written out by
// hand here: every key and value the codec encodes, spelled as hex, and the
// decoders reading them back, including a label or name that fills its
// field without a terminator and bytes that follow it in the caller's
// buffer, which never enter a key.
#include "format/store_keys.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Pins the stored byte layout from both sides: one test compares encoder output with literal hex,
// the others check where text is cut, that decoders return the fields the encoders were given, and
// that big-endian words work at odd offsets. hex() and zeros() turn byte arrays into strings, so a
// failed comparison prints the bytes. The tests share no state and open no store, so their order
// does not matter.
template <typename Array>
std::string hex(const Array &bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Two digits a byte: zeros(73) is 146 characters and pads a 4-byte kind to the 77 bytes of a label
// key.
std::string zeros(size_t bytes) { return std::string(2 * bytes, '0'); }

TEST(StoreKeys, EncodersWriteTheStoredBytes) {
  const std::string label64(64, 'L');
  std::string l64hex;
  // 0x4c is 'L', so the expected label is spelled without help from the codec.
  for (int i = 0; i < 64; ++i) l64hex += "4c";
  struct Case {
    const char *what;
    std::string got;
    std::string want;
  };
  // The widths add up by hand: a label key is three 4-byte words and 65 bytes of text, so "ab"
  // leaves 63 zeros; a name key is one word and 64 bytes, so "m" leaves 63 as well. The bytes of
  // 0x01020304 all differ, so a wrong byte order shows.
  const Case cases[] = {
      {"global", hex(vz::global_key()), "00000001" + zeros(73)},
      {"record", hex(vz::record_key(3, 0x01020304u)),
       "00000003"
       "00000000"
       "01020304" +
           zeros(65)},
      {"label map", hex(vz::label_map_key(2, "ab")),
       "00000002"
       "00000001"
       "00000000"
       "6162" +
           zeros(63)},
      {"label map, 64 bytes", hex(vz::label_map_key(3, label64.c_str())),
       "00000003"
       "00000001"
       "00000000" +
           l64hex + "00"},
      {"op params", hex(vz::op_param_key("t")),
       "00000006"
       "00000001"
       "00000000"
       "74" +
           zeros(64)},
      {"name", hex(vz::name_key(9, "m")),
       "00000009"
       "6d" +
           zeros(63)},
      {"id", hex(vz::id_key(7, 0x01020304u)),
       "00000007"
       "01020304"},
      {"enable", hex(vz::enable_key(3)),
       "0000000a"
       "00000003"},
      {"certstore", hex(vz::certstore_key()), "00000008"},
      {"kind", hex(vz::kind_key(16)), "00000010"},
      {"word", hex(vz::word_value(0xfffffffeu)), "fffffffe"},
      {"global value", hex(vz::global_value({2, 0x01020304u})),
       "00000002"
       "01020304"},
  };
  for (const Case &c : cases) EXPECT_EQ(c.want, c.got) << c.what;
}

TEST(StoreKeys, TextStopsAtItsFieldWithOrWithoutATerminator) {
  // A label field of 65 bytes with no terminator, followed by more bytes.
  std::vector<char> label(80, 'x');
  const auto key = vz::label_map_key(2, label.data());
  // The text begins at byte 12, behind three words, and takes 65 of the 80 bytes; the other 15
  // stay out.
  EXPECT_EQ(std::string(65, 'x'), std::string(key.begin() + 12, key.end()));
  std::vector<char> name(80, 'y');
  const auto nkey = vz::name_key(16, name.data());
  // A name field is one byte shorter than a label field and begins at byte 4, right behind the
  // kind.
  EXPECT_EQ(std::string(64, 'y'), std::string(nkey.begin() + 4, nkey.end()));
  // Bytes after a terminator never enter the key.
  const char with_tail[8] = {'a', '\0', 'z', 'z', 'z', 'z', 'z', 'z'};
  // with_tail is only 8 bytes long, less than the 64-byte field, so the encoder must also stop
  // reading at the terminator.
  EXPECT_EQ(hex(vz::name_key(9, "a")), hex(vz::name_key(9, with_tail)));
}

TEST(StoreKeys, IdKeyFromANetworkOrderImageCopiesItsBytes) {
  const uint8_t id_net[4] = {0x01, 0x02, 0x03, 0x04};
  // id_net already holds the stored order, so it is copied as it is; swapping it would give
  // 04030201.
  EXPECT_EQ(hex(vz::id_key(7, 0x01020304u)), hex(vz::id_key_net(7, id_net)));
}

TEST(StoreKeys, DecodersReadBackWhatEncodersWrote) {
  const auto rec = vz::record_key(3, 26);
  vz::LabelKeyFields f{};
  ASSERT_TRUE(vz::decode_label_key(rec.data(), rec.size(), &f));
  EXPECT_EQ(3u, f.kind);
  EXPECT_EQ(vz::kSubkindRecord, f.subkind);
  EXPECT_EQ(26u, f.index);
  EXPECT_TRUE(vz::is_record_key_of(rec.data(), rec.size(), 3));
  EXPECT_FALSE(vz::is_record_key_of(rec.data(), rec.size(), 2));
  // The length must match exactly: the same key one byte short is no record key.
  EXPECT_FALSE(vz::is_record_key_of(rec.data(), rec.size() - 1, 3));

  const auto map = vz::label_map_key(3, "corp");
  ASSERT_TRUE(vz::decode_label_key(map.data(), map.size(), &f));
  EXPECT_EQ(vz::kSubkindLabelMap, f.subkind);
  EXPECT_EQ(0u, f.index);
  EXPECT_STREQ("corp", f.label);
  // A map key has the size and kind of a record key, so the subkind has to be looked at to refuse
  // it.
  EXPECT_FALSE(vz::is_record_key_of(map.data(), map.size(), 3));
  // 68 bytes is the length of a name key (4 + 64), which must not pass for a label key.
  EXPECT_FALSE(vz::decode_label_key(map.data(), 68, &f));

  const auto en = vz::enable_key(999);
  EXPECT_EQ(999u, vz::enable_key_item(en.data()));
  EXPECT_TRUE(vz::key_is_kind(en.data(), en.size(), vz::kKindEnable));
  // Three bytes cannot hold the 4-byte kind word, so the answer is no although the bytes present
  // match.
  EXPECT_FALSE(vz::key_is_kind(en.data(), 3, vz::kKindEnable));
  EXPECT_EQ(0x01020304u, vz::id_key_id(vz::id_key(7, 0x01020304u).data()));
  const auto g = vz::decode_global_value(vz::global_value({16, 26}).data());
  EXPECT_EQ(16u, g.keypairs);
  EXPECT_EQ(26u, g.trustpoints);
}

TEST(StoreKeys, BigEndianWordsAtAnyOffset) {
  uint8_t buf[7] = {};
  vz::store_be32(buf, 3, 0xa1b2c3d4u);
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 0xa1, 0xb2, 0xc3, 0xd4}),
            std::vector<uint8_t>(buf, buf + 7));
  EXPECT_EQ(0xa1b2c3d4u, vz::load_be32(buf, 3));
  // Offset 1 covers bytes 1 to 4, which are 00 00 a1 b2: the read overlaps the word stored at 3.
  EXPECT_EQ(0x0000a1b2u, vz::load_be32(buf, 1));
}

}  // namespace
