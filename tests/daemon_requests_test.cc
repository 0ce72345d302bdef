// The codec of the daemon's own requests (common/daemon_requests.h): the
// bytes of a check answer page and of a partial set head, stated here
// apart from the codec; paging that hands back every finding once and in
// order; and answers whose lengths do not fit, which the reader refuses
// before it copies anything.
#include "common/daemon_requests.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using vztools::CheckOutcome;
using vztools::CheckPage;
using vztools::Finding;
using vztools::Verdict;

// Appends v as four bytes, highest first: 0x01020304 becomes 1, 2, 3, 4.
void word(Bytes *b, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b->push_back(static_cast<uint8_t>(v >> shift));
}

// Adds the characters alone, with no length and no terminator; the caller puts the lengths in
// front with word().
void text(Bytes *b, const std::string &s) { b->insert(b->end(), s.begin(), s.end()); }

// Gives the encoder exactly cap bytes to fill, then shrinks the buffer to the size it returns, so
// comparing two pages also compares their lengths.
Bytes encoded_page(const CheckOutcome &all, uint32_t first, uint32_t cap) {
  Bytes buf(cap);
  buf.resize(vztools::encode_check_page(all, first, buf.data(), cap));
  return buf;
}

TEST(DaemonRequests, CheckPageBytesFromTheStartAndFromAFinding) {
  const CheckOutcome all{Verdict::kDamaged, {{true, "count", "c"}, {false, "n", "tx"}}};
  Bytes whole;
  // The header is verdict 1, total 2 and 2 findings in this page. Each finding follows as damage
  // flag, code length, text length and then the characters: 1, 5, 1 and "countc".
  for (uint32_t v : {1u, 2u, 2u, 1u, 5u, 1u}) word(&whole, v);
  text(&whole, "countc");
  for (uint32_t v : {0u, 1u, 2u}) word(&whole, v);
  text(&whole, "ntx");
  EXPECT_EQ(encoded_page(all, 0, 4096), whole);

  // Starting at finding 1, the total stays 2 while the page's own count drops to 1.
  Bytes second;
  for (uint32_t v : {1u, 2u, 1u, 0u, 1u, 2u}) word(&second, v);
  text(&second, "ntx");
  EXPECT_EQ(encoded_page(all, 1, 4096), second);

  // Past the last finding, or with no room for one: the header alone.
  Bytes none;
  for (uint32_t v : {1u, 2u, 0u}) word(&none, v);
  EXPECT_EQ(encoded_page(all, 2, 4096), none);
  // The first finding needs 12 + 5 + 1 = 18 bytes after the 12 of the header, so a cap of 29 is
  // one byte short and no part of it is written.
  EXPECT_EQ(encoded_page(all, 0, 12 + 12 + 5), none);
}

TEST(DaemonRequests, PagesOfWholeFindingsHandBackEveryFindingInOrder) {
  CheckOutcome all{Verdict::kUnreadable, {}};
  // The texts grow from 0 to 39 characters. The largest finding takes 12 + 6 + 39 = 57 bytes, so
  // each fits a 200 byte page beside the header, while all 40 together need several pages.
  for (int i = 0; i < 40; ++i) {
    all.findings.push_back({i % 3 == 0, "code" + std::to_string(i), std::string(i, 'x')});
  }
  std::vector<Finding> got;
  int pages = 0;
  for (uint32_t first = 0; first < all.findings.size(); ++pages) {
    const Bytes page = encoded_page(all, first, 200);
    ASSERT_LE(page.size(), 200u);
    CheckPage p;
    ASSERT_TRUE(vztools::decode_check_page(page.data(), static_cast<uint32_t>(page.size()), &p));
    EXPECT_EQ(p.verdict, Verdict::kUnreadable);
    EXPECT_EQ(p.total, 40u);
    // Must stop the test: first moves on by the number of findings received, so an empty page
    // would repeat the same request forever.
    ASSERT_FALSE(p.findings.empty()) << "a page with room for the next finding brought none";
    first += static_cast<uint32_t>(p.findings.size());
    got.insert(got.end(), p.findings.begin(), p.findings.end());
  }
  EXPECT_GT(pages, 1);
  ASSERT_EQ(got.size(), all.findings.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].damage, all.findings[i].damage) << i;
    EXPECT_EQ(got[i].code, all.findings[i].code) << i;
    EXPECT_EQ(got[i].text, all.findings[i].text) << i;
  }
}

TEST(DaemonRequests, AnswersWhoseLengthsDoNotFitAreRefused) {
  // verdict, total, n, then findings as given.
  auto answer = [](uint32_t verdict, uint32_t n, const std::vector<uint32_t> &words,
                   const std::string &bytes) {
    // The same n serves as total and as page count, so a refused case fails for its verdict or its
    // lengths and not for a mismatch of the two.
    Bytes b;
    for (uint32_t v : {verdict, n, n}) word(&b, v);
    for (uint32_t v : words) word(&b, v);
    text(&b, bytes);
    return b;
  };
  // "abxyz" leaves 5 bytes after a finding's header, so lengths 2 and 3 fit exactly and 2 and 4 do
  // not. In the wrapping case 0xffffffff + 6 is 5 in 32 bits, so a check of the plain 32-bit sum
  // would let it through.
  const struct {
    const char *name;
    Bytes bytes;
    bool ok;
  } cases[] = {
      {"one whole finding", answer(1, 1, {1, 2, 3}, "abxyz"), true},
      {"no findings", answer(0, 0, {}, ""), true},
      {"shorter than the header", Bytes(11, 0), false},
      {"a verdict beyond unreadable", answer(3, 0, {}, ""), false},
      {"a finding's header cut", answer(1, 1, {1, 2}, ""), false},
      {"the text runs past the end", answer(1, 1, {1, 2, 4}, "abxyz"), false},
      {"the code runs past the end", answer(1, 1, {1, 6, 0}, "abxyz"), false},
      {"lengths that wrap", answer(1, 1, {1, 0xffffffffu, 6}, "abxyz"), false},
      {"more findings than bytes", answer(1, 2, {1, 2, 3}, "abxyz"), false},
  };
  for (const auto &c : cases) {
    CheckPage page;
    EXPECT_EQ(
        vztools::decode_check_page(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), &page),
        c.ok)
        << c.name;
  }
}

TEST(DaemonRequests, PartialSetAndCheckRequestBytes) {
  // Two spans give 24 bytes: 8 for kind and count, then 8 for each span's offset and length.
  Bytes payload(vztools::partial_set_record_off(2));
  vztools::encode_partial_set_head(payload.data(), 13, 2);
  vztools::encode_partial_set_span(payload.data(), 0, {0, 65});
  vztools::encode_partial_set_span(payload.data(), 1, {200, 4});
  Bytes want;
  for (uint32_t v : {13u, 2u, 0u, 65u, 200u, 4u}) word(&want, v);
  EXPECT_EQ(payload, want);

  uint32_t kind = 0, count = 0;
  // A length of 8 is enough although count says 2, so success here does not show that the spans
  // are present. The span decoder takes no length either; its caller has to make sure of that
  // first.
  ASSERT_TRUE(vztools::decode_partial_set_head(payload.data(), 8, &kind, &count));
  EXPECT_EQ(kind, 13u);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(vztools::decode_partial_set_span(payload.data(), 1).off, 200u);
  EXPECT_EQ(vztools::decode_partial_set_span(payload.data(), 1).len, 4u);
  EXPECT_FALSE(vztools::decode_partial_set_head(payload.data(), 7, &kind, &count));

  uint32_t first = 0;
  uint8_t req[vztools::kCheckRequestSize];
  vztools::encode_check_request(req, 0x01020304u);
  EXPECT_EQ(Bytes(req, req + 4), (Bytes{1, 2, 3, 4}));
  ASSERT_TRUE(vztools::decode_check_request(req, 4, &first));
  EXPECT_EQ(first, 0x01020304u);
  // The length has to be exactly 4; a longer request is refused just as a shorter one is.
  EXPECT_FALSE(vztools::decode_check_request(req, 3, &first));
  EXPECT_FALSE(vztools::decode_check_request(req, 5, &first));
}

}  // namespace
