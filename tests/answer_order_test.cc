// The order an operation leaves its answer's words in
// (tools/common/answer_order.h): the daemon turns the words left in host
// order, `vzcfg --db` those left in network order. Together they must be
// the kind's whole request conversion, or a word would reach a caller
// turned twice or not at all. The offsets below are the record layouts
// vererarevoziz.h documents, stated apart from the catalogue.
#include "common/answer_order.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vererarevoziz.h"

namespace {

struct AnswerCase {
  uint32_t kind;
  uint32_t size;
  std::vector<uint32_t> left_in_net;  // word offsets the operation answers in network order
};

const std::vector<AnswerCase> kCases = {
    {CERT_EN_CMI_ENABLE_INFO, 8, {}},
    {CERT_EN_CMI_RSA_KEYGEN_CONFIG, 79, {}},
    {CERT_EN_CMI_TRUSTPOINT_CONFIG, 1189, {}},
    {CERT_EN_CMI_COMMON_OP_PARAM_CONFIG, 1229, {}},
    {CERT_EN_CMI_REMOTE_CONFIG, 76, {0, 4}},  // remote_id, crl_timer
    {CERT_EN_CMI_CONFIG, 4, {0}},             // the store type
    {CERT_EN_CMI_FILTER_MAP_CONFIG, 260, {}},
    {CERT_EN_CMI_SSH_AUTH_CONFIG, 200, {0}},  // iss_param
};

std::vector<uint8_t> patterned(uint32_t size) {
  std::vector<uint8_t> rec(size);
  for (size_t i = 0; i < rec.size(); ++i) rec[i] = static_cast<uint8_t>(i * 13 + 5);
  return rec;
}

std::vector<uint8_t> with_words_turned(std::vector<uint8_t> rec,
                                       const std::vector<uint32_t> &offsets) {
  if (htonl(1) == 1) return rec;  // a big-endian host turns nothing
  for (uint32_t off : offsets) std::reverse(rec.begin() + off, rec.begin() + off + 4);
  return rec;
}

TEST(AnswerOrder, TheDirectSideTurnsOnlyTheWordsLeftInNetworkOrder) {
  for (const AnswerCase &c : kCases) {
    SCOPED_TRACE("kind " + std::to_string(c.kind));
    std::vector<uint8_t> rec = patterned(c.size);
    const std::vector<uint8_t> want = with_words_turned(rec, c.left_in_net);
    vztools::answer_to_host(c.kind, rec.data());
    EXPECT_EQ(rec, want);
  }
}

TEST(AnswerOrder, BothSidesTogetherAreTheRequestConversion) {
  for (const AnswerCase &c : kCases) {
    SCOPED_TRACE("kind " + std::to_string(c.kind));
    std::vector<uint8_t> rec = patterned(c.size);
    std::vector<uint8_t> whole = rec;
    cert_en_conf_cmi_byteorder_convert(c.kind, whole.data());
    vztools::answer_to_host(c.kind, rec.data());
    vztools::answer_to_network(c.kind, rec.data());
    EXPECT_EQ(rec, whole);
  }
}

TEST(AnswerOrder, KindsWithoutARecordAreLeftAlone) {
  for (uint32_t kind : {0u, 5u, 9u, 15u}) {
    SCOPED_TRACE("kind " + std::to_string(kind));
    std::vector<uint8_t> rec = patterned(64);
    const std::vector<uint8_t> want = rec;
    vztools::answer_to_network(kind, rec.data());
    vztools::answer_to_host(kind, rec.data());
    EXPECT_EQ(rec, want);
  }
}

}  // namespace
