// The request frame and the client operations, against a stand-in message
// service: this program defines cmi_req_resp and
// vsh_print_mts_error_message itself, so the library's calls reach these
// definitions instead of the platform's, and each test sees the exact
// arguments and request bytes and scripts the answer.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "cmi/cmi_internal.h"
#include "vererarevoziz.h"

namespace {

// Each client call ends in the service function defined here, which logs its arguments with a copy
// of the request bytes and hands back whatever the global g has been told to answer. A test sets
// g, calls a client operation, and then compares the log and its own record with what it expects.
// g starts fresh for each test, and loops that count calls or prints clear those logs themselves.
// Scripted answers must be in network order, so records pass through the library's converter
// before they are set.
struct Call {
  uint32_t opcode, op, svc_arg1, svc_arg2, flags, svc_ctx, timeout;
  std::vector<uint8_t> req;  // the bytes as they reached the service
  const void *req_ptr;
  bool resp_given;
  uint32_t len;
};

// result and err are what each call returns and leaves in errno, and answer decides whether a
// response buffer is handed out. The settings hold for every call until a test changes them.
struct Service {
  int result = 0;
  int err = 0;
  bool answer = false;
  std::vector<uint8_t> answer_bytes;  // network order, as the daemon sends
  bool rewrite_len = true;
  std::vector<Call> calls;
  std::vector<std::pair<int32_t, int>> prints;
} g;

// Takes every byte of the record, so a comparison also covers what follows the terminator in a
// text field.
template <typename T>
std::vector<uint8_t> bytes_of(const T &v) {
  const auto *p = reinterpret_cast<const uint8_t *>(&v);
  return std::vector<uint8_t>(p, p + sizeof v);
}

// Works on its own copy, so the caller's record stays in host order. The conversion is its own
// inverse, so the same call serves both directions.
template <typename T>
T net_copy(T v, uint32_t kind) {
  cert_en_conf_cmi_byteorder_convert(kind, &v);
  return v;
}

class CmiClient : public ::testing::Test {
 protected:
  // g is global, so calls and answers of the test before would otherwise carry over.
  void SetUp() override { g = Service{}; }
  template <typename T>
  void answer_with(const T &net_record) {
    g.answer = true;
    g.answer_bytes = bytes_of(net_record);
  }
  // The reference points into g.calls and holds only until another call is logged or the log is
  // cleared.
  const Call &only_call() {
    EXPECT_EQ(g.calls.size(), 1u);
    return g.calls.back();
  }
};

cert_en_trustpoint_conf_t sample_trustpoint() {
  cert_en_trustpoint_conf_t tp;
  // Filling the record with a nonzero byte makes any part that is not sent or copied back stand
  // out.
  std::memset(&tp, 0x21, sizeof tp);
  tp.index = 3;
  std::snprintf(tp.label, sizeof tp.label, "%s", "tp-one");
  for (uint32_t i = 0; i < 5; ++i) tp.tp_params[i] = 100 + i;
  tp.tp_param6 = 6;
  tp.set_time = 258;
  return tp;
}

}  // namespace

// C linkage gives this the symbol name that the library calls. It therefore has to stand outside
// the unnamed namespace, which is closed above and opened again below.
extern "C" int cmi_req_resp(uint32_t opcode, uint32_t op, void *req, void **resp, uint32_t *len,
                            uint32_t svc_arg1, uint32_t svc_arg2, uint32_t flags, uint32_t svc_ctx,
                            uint32_t timeout) {
  const auto *p = static_cast<const uint8_t *>(req);
  // The bytes are copied now because the client may turn or release its buffer once the call
  // returns. The pointer is kept only to be compared.
  g.calls.push_back({opcode, op, svc_arg1, svc_arg2, flags, svc_ctx, timeout,
                     std::vector<uint8_t>(p, p + *len), req, resp != nullptr, *len});
  if (g.answer && resp != nullptr) {
    // The buffer comes from malloc because the receiver releases it with free. The extra byte
    // keeps the allocation from being empty when the answer is.
    void *buf = std::malloc(g.answer_bytes.size() + 1);
    std::memcpy(buf, g.answer_bytes.data(), g.answer_bytes.size());
    *resp = buf;
    // From here on the length says how much arrived, which is what the client has to check against
    // the size of the kind.
    if (g.rewrite_len) *len = static_cast<uint32_t>(g.answer_bytes.size());
  }
  // errno is set last so that nothing above can overwrite it.
  errno = g.err;
  return g.result;
}

extern "C" int vsh_print_mts_error_message(int32_t print_handle, int err) {
  g.prints.emplace_back(print_handle, err);
  return 0;
}

namespace {

TEST_F(CmiClient, TrustpointGetSendsANetworkOrderCopyWithTheTenArguments) {
  cert_en_trustpoint_conf_t tp = sample_trustpoint();
  // The call overwrites tp with the answer, so the request has to be compared with a copy taken
  // before.
  const cert_en_trustpoint_conf_t sent = tp;
  cert_en_trustpoint_conf_t stored = sample_trustpoint();
  // The answer differs from the request in two fields, so a record that was never copied back
  // would be noticed.
  stored.index = 7;
  stored.set_time = 999;
  answer_with(net_copy(stored, CERT_EN_CMI_TRUSTPOINT_CONFIG));

  // The numbers 11, 22 and 33 differ so that service arguments passed in the wrong places show up
  // below.
  EXPECT_EQ(cmi_cert_en_trustpoint_config(11, CERT_EN_GET_REQ, &tp, 0, 22, 33), 0);

  const Call &c = only_call();
  EXPECT_EQ(c.opcode, 8431u);
  EXPECT_EQ(c.op, 1u);
  EXPECT_EQ(c.svc_arg1, 22u);
  EXPECT_EQ(c.svc_arg2, 33u);
  EXPECT_EQ(c.flags, 0u);
  EXPECT_EQ(c.svc_ctx, 11u);
  EXPECT_EQ(c.timeout, 10u);
  EXPECT_EQ(c.len, 1189u);
  EXPECT_TRUE(c.resp_given);
  // The request must be sent from a copy, so that the caller's record is not turned into network
  // order under its hands.
  EXPECT_NE(c.req_ptr, static_cast<const void *>(&tp));
  EXPECT_EQ(c.req, bytes_of(net_copy(sent, CERT_EN_CMI_TRUSTPOINT_CONFIG)));
  // States the first four bytes outright, so that the check does not rest on the converter alone.
  EXPECT_EQ((std::vector<uint8_t>(c.req.begin(), c.req.begin() + 4)),
            (std::vector<uint8_t>{0, 0, 0, 3}));
  EXPECT_EQ(bytes_of(tp), bytes_of(stored));  // answer copied back in host order
}

using RecordCall = std::function<int32_t(uint32_t op)>;

TEST_F(CmiClient, EachRecordOperationSendsItsKindAndOnlySnmpFormsRewriteGetnext) {
  cert_en_trustpoint_conf_t tp{};
  cert_en_rsa_keygen_conf_t rsa{};
  cert_en_rsa_keygen_req_t kreq{};
  cert_en_enroll_req_t enroll{};
  cert_en_common_op_param_t param{};
  cert_en_remote_conf_t remote{};
  cert_en_filter_map_conf_t map{};
  cert_en_ssh_auth_conf_t ssh{};
  struct Case {
    const char *name;
    RecordCall call;
    uint32_t opcode;
    uint32_t size;
    bool snmp;
  };
  // A plain operation and its SNMP form share opcode and size, as both trustpoint rows do with
  // 8431 and 1189, so only the operation code sent can tell them apart. No answer is scripted
  // here, and the records stay as they are.
  const Case cases[] = {
      {"trustpoint",
       [&](uint32_t op) { return cmi_cert_en_trustpoint_config(0, op, &tp, 0, 0, 0); }, 8431, 1189,
       false},
      {"trustpoint_snmp",
       [&](uint32_t op) { return cmi_cert_en_trustpoint_config_snmp(0, op, &tp, 0, 0, 0); }, 8431,
       1189, true},
      {"rsa", [&](uint32_t op) { return cmi_cert_en_rsa_keygen_config(0, op, &rsa, 0, 0, 0); },
       8433, 79, false},
      {"rsa_snmp",
       [&](uint32_t op) { return cmi_cert_en_rsa_keygen_config_snmp(0, op, &rsa, 0, 0, 0); }, 8433,
       79, true},
      {"keygen_req", [&](uint32_t op) { return cmi_cert_en_rsa_keygen_req(0, op, &kreq, 0, 0, 0); },
       8432, 80, false},
      {"enroll", [&](uint32_t op) { return cmi_cert_en_enroll_req(0, op, &enroll, 0, 0, 0); }, 8434,
       1613, false},
      {"common_op_param",
       [&](uint32_t op) { return cmi_cert_en_common_op_param_config(0, op, &param, 0, 0, 0); },
       8457, 1229, false},
      {"remote", [&](uint32_t op) { return cmi_cert_en_remote_config(0, op, &remote, 0, 0, 0); },
       7945, 76, false},
      {"filter_map",
       [&](uint32_t op) { return cmi_cert_en_filter_map_config(0, op, &map, 0, 0, 0); }, 7948, 260,
       false},
      {"map_name_snmp",
       [&](uint32_t op) { return cmi_cert_en_map_name_config_snmp(0, op, &map, 0, 0, 0); }, 7948,
       260, true},
      {"ssh_auth", [&](uint32_t op) { return cmi_cert_en_ssh_auth_config(0, op, &ssh, 0, 0, 0); },
       7949, 200, false},
      {"iss_name_snmp",
       [&](uint32_t op) { return cmi_cert_en_iss_name_config_snmp(0, op, &ssh, 0, 0, 0); }, 7949,
       200, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (uint32_t op : {1u, 2u, 3u, 4u, 175u}) {
      g.calls.clear();
      EXPECT_EQ(c.call(op), 0);
      ASSERT_EQ(g.calls.size(), 1u);
      EXPECT_EQ(g.calls[0].opcode, c.opcode);
      EXPECT_EQ(g.calls[0].len, c.size);
      // An SNMP form sends 175 when it is given 2. A plain form passes 2 through, and every other
      // code reaches the service unchanged from both.
      EXPECT_EQ(g.calls[0].op, (c.snmp && op == 2) ? 175u : op);
    }
  }
}

TEST_F(CmiClient, KeygenRequestCopiesBackAllEightyBytes) {
  cert_en_rsa_keygen_req_t req{};
  cert_en_rsa_keygen_req_t reply{};
  // Values are set both in keygen_opt and inside the key pair, so copying back just one of the two
  // parts would fail the comparison.
  reply.keygen_opt = 0x7e;
  reply.keypair.index = 4;
  reply.keypair.key_opts[0] = 9;
  reply.keypair.set_time = 77;
  answer_with(net_copy(reply, CERT_EN_CMI_RSA_KEYGEN_REQ));
  EXPECT_EQ(cmi_cert_en_rsa_keygen_req(0, 5, &req, 0, 0, 0), 0);
  EXPECT_EQ(bytes_of(req), bytes_of(reply));
}

TEST_F(CmiClient, EnableInfoSendsItemAndValueAndReturnsOnlyTheValue) {
  // The answer carries a different item, 7, from the 0 that was asked for. The caller has passed
  // the item by value and gets back only the 9.
  cert_en_enable_info_req_t reply{7, 9};
  answer_with(net_copy(reply, CERT_EN_CMI_ENABLE_INFO));
  uint32_t value = 1;
  EXPECT_EQ(cmi_cert_en_enable_info_config(1, CERT_EN_SET_REQ, 0, &value, 0, 2, 3), 0);
  const Call &c = only_call();
  EXPECT_EQ(c.opcode, 8436u);
  EXPECT_EQ(c.len, 8u);
  EXPECT_EQ(c.req, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(value, 9u);
}

TEST_F(CmiClient, CertstoreValueGoesOutBigEndianAndComesBackInHostOrder) {
  // A bare integer needs no converter, and htonl already puts it in network order.
  answer_with(htonl(2u));
  uint32_t value = 5;
  EXPECT_EQ(cmi_cert_en_config(0, CERT_EN_GET_REQ, &value, 0, 0, 0), 0);
  const Call &c = only_call();
  EXPECT_EQ(c.opcode, 7947u);
  // The caller's value is sent even with a GET, and the answer then replaces it.
  EXPECT_EQ(c.req, (std::vector<uint8_t>{0, 0, 0, 5}));
  EXPECT_EQ(value, 2u);
}

TEST_F(CmiClient, CommonOpSendsReqLenAndLeavesTheCallersHeaderInNetworkOrder) {
  // The header words are reached through a cast pointer, so the byte buffer has to be aligned for
  // them.
  alignas(4) uint8_t buf[100] = {};
  auto *req = reinterpret_cast<cert_en_common_op_req_t *>(buf);
  req->hdr_word0 = 1;
  // With op_type 3 and hdr_word2 left at 0, the payload integer is the one at offset 85, which
  // fits well within the 100 bytes.
  req->op_type = 3;
  req->hdr_word3 = 4;
  req->req_len = 100;
  std::vector<uint8_t> reply_bytes(100, 0);
  cert_en_common_op_req_t reply_hdr{0x11, 3, 0, 0x44, 100};
  std::memcpy(reply_bytes.data(), &reply_hdr, sizeof reply_hdr);
  // This is the last byte of the word at 85. On a little-endian host the conversion below moves it
  // to the front of the word, and the client must bring it back to 88.
  reply_bytes[85 + 3] = 0x55;  // host-order word on the answer side
  cert_en_conf_cmi_byteorder_convert(CERT_EN_CMI_COMMON_OP_REQ, reply_bytes.data());
  g.answer = true;
  g.answer_bytes = reply_bytes;

  void *resp = nullptr;
  EXPECT_EQ(cmi_cert_en_common_op_req_resp(0, 9, req, &resp, 0, 0, 0), 0);
  const Call &c = only_call();
  EXPECT_EQ(c.opcode, 8439u);
  EXPECT_EQ(c.op, 9u);
  EXPECT_EQ(c.len, 100u);
  // Unlike the record operations, this one makes no copy, so the header of the caller's request is
  // in network order afterwards. A caller that wants to use the fields again has to turn them
  // back.
  EXPECT_EQ(c.req_ptr, static_cast<const void *>(req));  // the caller's own buffer
  EXPECT_EQ(req->req_len, htonl(100u));
  EXPECT_EQ(req->op_type, htonl(3u));
  EXPECT_EQ(req->hdr_word0, htonl(1u));
  ASSERT_NE(resp, nullptr);
  const auto *answer = static_cast<const uint8_t *>(resp);
  cert_en_common_op_req_t got;
  std::memcpy(&got, answer, sizeof got);
  EXPECT_EQ(got.hdr_word0, 0x11u);
  EXPECT_EQ(got.req_len, 100u);
  EXPECT_EQ(answer[85 + 3], 0x55);
  // The response buffer now belongs to the caller.
  std::free(resp);
}

TEST_F(CmiClient, ServiceFailureLeavesTheRecordAndPrintsOnlyForAPositiveHandle) {
  g.result = -1;
  g.err = ECONNREFUSED;
  // Zero and a negative handle both mean that nothing is printed, while the error is returned in
  // the same way for all three.
  for (int32_t handle : {0, -3, 5}) {
    SCOPED_TRACE(handle);
    g.prints.clear();
    cert_en_trustpoint_conf_t tp = sample_trustpoint();
    const std::vector<uint8_t> before = bytes_of(tp);
    // Cleared so that the value found afterwards must come from this call and not from the round
    // before.
    errno = 0;
    EXPECT_EQ(cmi_cert_en_trustpoint_config(0, CERT_EN_SET_REQ, &tp, handle, 0, 0), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_EQ(bytes_of(tp), before);
    if (handle > 0) {
      ASSERT_EQ(g.prints.size(), 1u);
      EXPECT_EQ(g.prints[0], std::make_pair(handle, ECONNREFUSED));
    } else {
      EXPECT_TRUE(g.prints.empty());
    }
  }
}

TEST_F(CmiClient, DaemonStatusOrMissingAnswerLeavesTheRecordUnchanged) {
  struct Case {
    int result;
    bool answer;
  };
  // The first case is a status from the daemon that comes with an answer, the second a success
  // without one. In both the result is passed on and the caller's record must stay as it was.
  for (const Case c : {Case{static_cast<int>(CERT_EN_TRUSTPOINT_NO_MORE), true}, Case{0, false}}) {
    SCOPED_TRACE(c.result);
    g.calls.clear();
    g.result = c.result;
    g.answer = c.answer;
    g.answer_bytes.assign(1189, 0xee);  // freed, never copied
    cert_en_trustpoint_conf_t tp = sample_trustpoint();
    const std::vector<uint8_t> before = bytes_of(tp);
    EXPECT_EQ(cmi_cert_en_trustpoint_config(0, CERT_EN_GET_REQ, &tp, 1, 0, 0), c.result);
    EXPECT_EQ(bytes_of(tp), before);
    uint32_t value = 4;
    // The single value follows the same rule as a whole record: without a successful answer it
    // keeps its 4.
    EXPECT_EQ(cmi_cert_en_enable_info_config(0, CERT_EN_GET_REQ, 2, &value, 1, 0, 0), c.result);
    EXPECT_EQ(value, 4u);
  }
  // Both operations were given the positive handle 1. A status from the daemon is not a failure of
  // the service, so no message is printed for it.
  EXPECT_TRUE(g.prints.empty());
}

TEST_F(CmiClient, AnAnswerShorterThanItsKindIsAProtocolError) {
  g.answer = true;
  // 100 bytes arrive where this kind needs 1189. The service itself reports success, so the client
  // has to find the fault from the length, and it then prints it like a service failure.
  g.answer_bytes.assign(100, 0xee);
  cert_en_trustpoint_conf_t tp = sample_trustpoint();
  const std::vector<uint8_t> before = bytes_of(tp);
  errno = 0;
  EXPECT_EQ(cmi_cert_en_trustpoint_config(0, CERT_EN_GET_REQ, &tp, 2, 0, 0), -1);
  EXPECT_EQ(errno, EPROTO);
  EXPECT_EQ(bytes_of(tp), before);
  ASSERT_EQ(g.prints.size(), 1u);
  EXPECT_EQ(g.prints[0].second, EPROTO);
}

TEST_F(CmiClient, CommonOpAnswerIsConvertedOnlyWithinTheLengthThatArrived) {
  // The answer's op_type 1 selects the integer at 1629, past its 40 bytes.
  std::vector<uint8_t> reply(40, 0xcd);
  // The header is written in network order by hand because the service hands these bytes over as
  // they are.
  cert_en_common_op_req_t hdr{htonl(1u), htonl(1u), 0, 0, htonl(40u)};
  std::memcpy(reply.data(), &hdr, sizeof hdr);
  g.answer = true;
  g.answer_bytes = reply;
  alignas(4) uint8_t buf[40] = {};
  auto *req = reinterpret_cast<cert_en_common_op_req_t *>(buf);
  req->op_type = 1;  // would select 1629 too: the request is turned within 40 bytes
  req->req_len = 40;
  void *resp = nullptr;
  errno = 0;
  EXPECT_EQ(cmi_cert_en_common_op_req_resp(0, 1, req, &resp, 0, 0, 0), -1);
  EXPECT_EQ(errno, EPROTO);
  // The request header was turned although the payload integer lay beyond the 40 bytes, so the two
  // steps do not depend on each other.
  EXPECT_EQ(req->req_len, htonl(40u));
  std::free(resp);  // the caller releases whatever it was handed
}

TEST_F(CmiClient, OpcodeTableAndKindsWithoutARule) {
  // Indexed by kind. Zero marks the kinds that have no opcode: 0, 5, 6, 9 and 15.
  const uint32_t opcodes[] = {0,    8436, 8433, 8432, 8431, 0,    0,    8434,
                              8439, 0,    8457, 7945, 7947, 7948, 7949, 0};
  for (uint32_t kind = 0; kind < 16; ++kind) EXPECT_EQ(cert_en_cmi_opcode(kind), opcodes[kind]);
  EXPECT_EQ(cert_en_cmi_opcode(0xffffffffu), 0u);

  uint8_t rec[16];
  // Sixteen different bytes, so that any word turned by mistake would change the request.
  for (uint8_t i = 0; i < 16; ++i) rec[i] = i;
  uint32_t len = sizeof rec;
  // Kind 9 has neither an opcode nor a conversion rule. The request still goes out, with opcode 0
  // and its bytes untouched, and a null response pointer is passed on as null.
  EXPECT_EQ(cert_en_cmi(9, 3, rec, nullptr, &len, 0, 0, 0, 0), 0);
  const Call &c = only_call();
  EXPECT_EQ(c.opcode, 0u);
  EXPECT_FALSE(c.resp_given);
  for (uint8_t i = 0; i < 16; ++i) EXPECT_EQ(c.req[i], i);
}

}  // namespace
