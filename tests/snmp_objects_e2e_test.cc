// End to end, what the subagent serves besides the four label- and
// name-keyed tables, with the stock tools against a private snmpd: the
// remote certificate-store records and the trustpoints' operation
// parameters against what vzcfg shows, the trustpoints and key pairs in
// use against their limits, and every served value against the type its
// object declares in the module. Each test runs with the subagent's table
// copy and without it, as in snmp_e2e_test.cc.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/snmp_e2e.h"
#include "support/snmp_expect.h"
#include "vererarevoziz.h"

namespace {

using namespace vz::test::snmp_e2e;  // NOLINT: the tests' shared vocabulary

// A suite of its own: the subagent's test files share a program, and each
// instantiates its own tests only.
class SnmpObjects : public SnmpE2e {};

INSTANTIATE_TEST_SUITE_P(CacheSeconds, SnmpObjects, ::testing::Values(5, 0), [](const auto &info) {
  return info.param == 0 ? std::string("NoCopy") : std::string("Copy");
});

// The bytes of vzcfg's hex text (trailing zeros trimmed), padded to size,
// as the stock tools print an octet string.
std::string padded_hex(const std::string &digits, size_t size) {
  std::vector<unsigned char> bytes(size, 0);
  for (size_t i = 0; i + 1 < digits.size() && i / 2 < size; i += 2) {
    bytes[i / 2] = static_cast<unsigned char>(std::stoul(digits.substr(i, 2), nullptr, 16));
  }
  return hex(bytes.data(), bytes.size());
}

// The remote records walk by identifier (0 and the largest included), the
// operation parameters show for exactly the trustpoints that have them, in
// label order, and both hold what vzcfg shows; GETNEXT from starts around
// the numeric index answers the next instance.
TEST_P(SnmpObjects, RemoteRecordsAndOpParamsHoldWhatVzcfgShows) {
  with_scene([&](vz::test::SnmpScene &scene) {
    std::map<uint32_t, uint32_t> set_times;
    for (const auto &[id, hours] :
         std::vector<std::pair<uint32_t, int32_t>>{{300, 24}, {0, -1}, {4294967295u, 7}, {7, 0}}) {
      cert_en_remote_conf_t r{};
      r.remote_id = id;
      r.crl_timer = hours;
      r.remote_info[0] = static_cast<uint8_t>(id | 1);
      r.remote_info[63] = 0x5a;
      ASSERT_EQ(cmi_cert_en_remote_config(0, CERT_EN_SET_REQ, &r, 0, 0, 0), 0);
      set_times[id] = r.set_time;
    }
    for (const char *label : {"b", "aa", "c"}) {
      auto r = trustpoint(label, 1);
      ASSERT_EQ(cmi_cert_en_trustpoint_config(0, CERT_EN_SET_REQ, &r, 0, 0, 0), 0);
    }
    // "b" has no parameters; "orphan" has some but is no trustpoint.
    for (const auto &[label, param] :
         std::vector<std::pair<std::string, uint32_t>>{{"aa", 11}, {"c", 33}, {"orphan", 99}}) {
      cert_en_common_op_param_t r{};
      std::memcpy(r.label, label.data(), label.size());
      r.op_param1 = param;
      r.op_param2 = 4000000000u + param;
      r.param_data1[0] = 0xee;
      ASSERT_EQ(cmi_cert_en_common_op_param_config(0, CERT_EN_SET_REQ, &r, 0, 0, 0), 0);
    }

    std::vector<IndexedRow> remotes;
    for (const auto &row : vzcfg_rows(scene, "remote list")) {
      const auto id = row["id"].get<uint32_t>();
      remotes.push_back(
          {{id},
           {std::to_string(row["crl_timer"].get<int32_t>()),
            padded_hex(row["info_hex"].get<std::string>(), 64), date_and_time(set_times[id])}});
    }
    ASSERT_EQ(remotes.size(), 4u);
    std::vector<Row> params;
    for (const auto &tp : vzcfg_walk(scene, "trustpoints")) {
      const std::string label = tp["label"].get<std::string>();
      if (label == "b") continue;
      const auto shown = vzcfg_json(scene, "op-params show " + label);
      params.push_back(
          {label,
           {number(shown["param1"].get<uint32_t>()), number(shown["param2"].get<uint32_t>())}});
    }
    ASSERT_EQ(params.size(), 2u);

    const auto walk = bindings(scene.tool("snmpwalk", oid_text(kModule)).out);
    expect_increasing(walk);
    expect_indexed_table(walk, kRemoteStores, remotes);
    expect_table(walk, kOpParams, params);

    // GET of rows that are and are not there.
    const std::string rs = oid_text(column_oid(kRemoteStores, 2));
    const auto got = answers(scene
                                 .tool("snmpget", rs + ".7 " + rs + ".8 " +
                                                      oid_text(instance(kOpParams, 2, "aa")) + " " +
                                                      oid_text(instance(kOpParams, 2, "b")) + " " +
                                                      oid_text(instance(kOpParams, 2, "orphan")))
                                 .out);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].value, "0");
    EXPECT_EQ(got[2].value, "11");
    for (size_t i : {1, 3, 4}) EXPECT_EQ(got[i].value.rfind("No Such Instance", 0), 0u) << i;

    // GETNEXT from starts around the numeric index, against the instances
    // of vzcfg's identifiers.
    std::vector<Oid> instances;
    for (unsigned long column = 2; column <= 4; ++column) {
      for (const auto &row : remotes) {
        Oid at = column_oid(kRemoteStores, column);
        at.insert(at.end(), row.index.begin(), row.index.end());
        instances.push_back(at);
      }
    }
    const std::string table = oid_text(kModule) + ".1.7";
    for (const std::string &start :
         {table, table + ".1", table + ".1.1.5", table + ".1.2", table + ".1.2.0",
          table + ".1.2.0.5", table + ".1.2.6", table + ".1.2.7", table + ".1.2.301",
          table + ".1.2.4294967295", table + ".1.4.4294967295", table + ".1.5"}) {
      SCOPED_TRACE(start);
      const auto next = bindings(scene.tool("snmpgetnext", start).out);
      ASSERT_EQ(next.size(), 1u);
      const Oid from = parse_oid(start);
      EXPECT_LT(from, next[0].oid);
      const auto want = std::upper_bound(instances.begin(), instances.end(), from);
      if (want != instances.end()) {
        EXPECT_EQ(oid_text(next[0].oid), oid_text(*want));
      } else {
        const Oid in_table = parse_oid(table);
        EXPECT_FALSE(std::equal(in_table.begin(), in_table.end(), next[0].oid.begin()))
            << oid_text(next[0].oid);
      }
    }
  });
}

// The trustpoints and key pairs in use follow every SET and DELETE up to
// their limits, where a further SET fails.
TEST_P(SnmpObjects, TrustpointsAndKeyPairsInUseAgainstTheirLimits) {
  with_scene([&](vz::test::SnmpScene &scene) {
    const std::vector<std::pair<unsigned long, unsigned long>> capacity = {
        {kCapacity, 1}, {kCapacity, 2}, {kCapacity, 3}, {kCapacity, 4}};
    using Values = std::vector<std::string>;
    EXPECT_EQ(scalar_values(scene, capacity), (Values{"0", "26", "0", "16"}));
    for (int i = 0; i < 25; ++i) {
      auto r = trustpoint("tp" + std::to_string(i), 1);
      ASSERT_EQ(cmi_cert_en_trustpoint_config(0, CERT_EN_SET_REQ, &r, 0, 0, 0), 0);
    }
    const auto keypair = [](int i) {
      cert_en_rsa_keygen_conf_t r{};
      std::snprintf(r.label, sizeof r.label, "kp%d", i);
      return cmi_cert_en_rsa_keygen_config(0, CERT_EN_SET_REQ, &r, 0, 0, 0);
    };
    for (int i = 0; i < 16; ++i) ASSERT_EQ(keypair(i), 0);
    EXPECT_EQ(scalar_values(scene, capacity), (Values{"25", "26", "16", "16"}));
    EXPECT_EQ(keypair(16), static_cast<int32_t>(CERT_EN_MAX_RSA_KEYGEN_CONFIGURED));
    auto last = trustpoint("tp25", 1);
    ASSERT_EQ(cmi_cert_en_trustpoint_config(0, CERT_EN_SET_REQ, &last, 0, 0, 0), 0);
    auto over = trustpoint("tp26", 1);
    EXPECT_EQ(cmi_cert_en_trustpoint_config(0, CERT_EN_SET_REQ, &over, 0, 0, 0),
              static_cast<int32_t>(CERT_EN_MAX_TRUSTPOINT_CONFIGURED));
    EXPECT_EQ(scalar_values(scene, capacity), (Values{"26", "26", "16", "16"}));
    ASSERT_EQ(cmi_cert_en_trustpoint_config(0, CERT_EN_DELETE_REQ, &last, 0, 0, 0), 0);
    EXPECT_EQ(scalar_values(scene, capacity), (Values{"25", "26", "16", "16"}));
  });
}

// With the module loaded, a walk names every object served and finds each
// value of the type its object declares (the tools say "Wrong Type"
// otherwise).
TEST_P(SnmpObjects, EveryServedValueHasItsObjectsType) {
  with_scene([&](vz::test::SnmpScene &scene) {
    auto tp = trustpoint("a", 1);
    ASSERT_EQ(cmi_cert_en_trustpoint_config(0, CERT_EN_SET_REQ, &tp, 0, 0, 0), 0);
    cert_en_rsa_keygen_conf_t kp{};
    std::snprintf(kp.label, sizeof kp.label, "k");
    ASSERT_EQ(cmi_cert_en_rsa_keygen_config(0, CERT_EN_SET_REQ, &kp, 0, 0, 0), 0);
    auto fm = filter_map("m", "CN=m");
    ASSERT_EQ(cmi_cert_en_filter_map_config(0, CERT_EN_SET_REQ, &fm, 0, 0, 0), 0);
    cert_en_ssh_auth_conf_t im{};
    std::snprintf(im.issuer_name, sizeof im.issuer_name, "O");
    ASSERT_EQ(cmi_cert_en_ssh_auth_config(0, CERT_EN_SET_REQ, &im, 0, 0, 0), 0);
    cert_en_remote_conf_t rs{};
    rs.remote_id = 3;
    rs.crl_timer = -2;
    ASSERT_EQ(cmi_cert_en_remote_config(0, CERT_EN_SET_REQ, &rs, 0, 0, 0), 0);
    cert_en_common_op_param_t op{};
    std::snprintf(op.label, sizeof op.label, "a");
    ASSERT_EQ(cmi_cert_en_common_op_param_config(0, CERT_EN_SET_REQ, &op, 0, 0, 0), 0);
    uint32_t store_type = 2;
    ASSERT_EQ(cmi_cert_en_config(0, CERT_EN_SET_REQ, &store_type, 0, 0, 0), 0);

    const auto run = scene.named_tool("snmpwalk", "vererarevozizMIB");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out.find("Wrong Type"), std::string::npos) << run.out;
    for (const char *object :
         {"vzrCertStoreType.0", "vzrTrustpointDataLength.\"a\"", "vzrKeyPairSetTime.\"k\"",
          "vzrFilterMapSubjectName.\"m\"", "vzrIssuerMapMap2.\"O\"",
          "vzrRemoteStoreCrlTimer.3 = INTEGER: -2 hours", "vzrRemoteStoreInfo.3",
          "vzrOpParamsParam2.\"a\"", "vzrTrustpointsInUse.0 = Gauge32: 1",
          "vzrKeyPairsLimit.0 = Gauge32: 16", "vzrDaemonState.0 = INTEGER: answering(1)",
          "vzrDaemonCalls.0 = Counter32:", "vzrDaemonCallFailures.0 = Counter32: 0",
          "vzrTableAge.opParams = Timeticks:"}) {
      EXPECT_NE(run.out.find(object), std::string::npos) << object << "\n" << run.out;
    }
  });
}

}  // namespace
