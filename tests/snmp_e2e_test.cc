// End to end: SNMP managers' stock tools (snmpwalk, snmpbulkwalk, snmpget,
// snmpgetnext, snmpbulkget, snmptable) against a private master agent
// (snmpd) that relays to the subagent vzsnmp, which reads the real daemon
// (vzd) through the client operations. Filled through the client
// operations; the order of every table, and the answer to a GETNEXT or
// GETBULK from any start, is checked against vzcfg's label-order walk.
//
// Most tests run twice: with the subagent's table copy (--cache-seconds 5)
// and without it (--cache-seconds 0, every GETNEXT a label-order step).
// Everything runs inside the private store root, so the daemon never sees
// the machine's certificate stores.
#include "support/snmp_e2e.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "support/snmp_expect.h"
#include "vererarevoziz.h"

namespace {

using namespace vz::test::snmp_e2e;  // NOLINT: the tests' shared vocabulary

std::vector<Row> trustpoint_rows(const std::vector<cert_en_trustpoint_conf_t> &recs) {
  std::vector<Row> rows;
  for (const auto &r : recs) {
    size_t used = sizeof r.tp_data;
    while (used > 0 && r.tp_data[used - 1] == 0) --used;
    Row row{r.label, {number(r.index)}};
    for (int i = 0; i < 5; ++i) row.cells.push_back(number(r.tp_params[i]));
    row.cells.push_back(number(r.tp_param6));
    row.cells.push_back(date_and_time(r.set_time));
    row.cells.push_back(number(static_cast<uint32_t>(used)));
    rows.push_back(row);
  }
  return rows;
}

// Labels in label order: shorter first, equal lengths by byte value.
bool label_less(const std::string &a, const std::string &b) {
  if (a.size() != b.size()) return a.size() < b.size();
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

INSTANTIATE_TEST_SUITE_P(CacheSeconds, SnmpE2e, ::testing::Values(5, 0), [](const auto &info) {
  return info.param == 0 ? std::string("NoCopy") : std::string("Copy");
});

TEST_P(SnmpE2e, EveryTableWalksInLabelOrderWithEveryColumn) {
  with_scene([&](vz::test::SnmpScene &scene) {
    // Labels of mixed lengths, bytes of 0x80 and above, the longest labels.
    const std::vector<std::string> tp_labels = {
        "b", "aa", "a", "ca", "\x80", "\xc3\xa9", "\xff\x01", std::string(64, 'z')};
    std::vector<cert_en_trustpoint_conf_t> tps;
    for (size_t i = 0; i < tp_labels.size(); ++i) {
      auto r = trustpoint(tp_labels[i], static_cast<uint32_t>(10 * i + 1));
      ASSERT_EQ(cmi_cert_en_trustpoint_config(0, CERT_EN_SET_REQ, &r, 0, 0, 0), 0);
      tps.push_back(r);
    }
    std::vector<cert_en_rsa_keygen_conf_t> kps;
    for (const std::string label : {"k2", "k10", "\xe2\x82\xac"}) {
      cert_en_rsa_keygen_conf_t r{};
      std::memcpy(r.label, label.data(), label.size());
      r.key_param = 2048 + static_cast<uint32_t>(label.size());
      r.key_opts[0] = 0x01;
      r.key_opts[1] = 0xfe;
      ASSERT_EQ(cmi_cert_en_rsa_keygen_config(0, CERT_EN_SET_REQ, &r, 0, 0, 0), 0);
      kps.push_back(r);
    }
    std::vector<cert_en_filter_map_conf_t> fms;
    for (const std::string &name :
         std::vector<std::string>{"m10", "m9", "\xc3\xa9t", std::string(63, 'x')}) {
      auto r = filter_map(name, "CN=" + name.substr(0, 20));
      ASSERT_EQ(cmi_cert_en_filter_map_config(0, CERT_EN_SET_REQ, &r, 0, 0, 0), 0);
      fms.push_back(r);
    }
    std::vector<cert_en_ssh_auth_conf_t> ims;
    for (const std::string name : {"CN=b", "CN=a", "O"}) {
      cert_en_ssh_auth_conf_t r{};
      r.iss_param = 70000 + static_cast<uint32_t>(name.size());
      std::memcpy(r.issuer_name, name.data(), name.size());
      std::snprintf(r.map1, sizeof r.map1, "m9");
      std::snprintf(r.map2, sizeof r.map2, "m10");
      ASSERT_EQ(cmi_cert_en_ssh_auth_config(0, CERT_EN_SET_REQ, &r, 0, 0, 0), 0);
      ims.push_back(r);
    }
    uint32_t store_type = 3, debug = 1;
    ASSERT_EQ(cmi_cert_en_config(0, CERT_EN_SET_REQ, &store_type, 0, 0, 0), 0);
    ASSERT_EQ(cmi_cert_en_enable_info_config(0, CERT_EN_SET_REQ, 0, &debug, 0, 0, 0), 0);

    // The rows in the order vzcfg's label-order walk gives, with the
    // values the daemon keeps (index and set_time are the daemon's).
    std::vector<cert_en_trustpoint_conf_t> tp_order;
    for (const auto &row : vzcfg_walk(scene, "trustpoints")) {
      for (const auto &r : tps) {
        if (r.index == row["index"].get<uint32_t>()) tp_order.push_back(r);
      }
    }
    ASSERT_EQ(tp_order.size(), tps.size());
    std::vector<Row> kp_rows, fm_rows, im_rows;
    for (const auto &row : vzcfg_walk(scene, "keypairs")) {
      for (const auto &r : kps) {
        if (r.index != row["index"].get<uint32_t>()) continue;
        kp_rows.push_back({r.label,
                           {number(r.index), number(r.key_param), hex(r.key_opts, 2),
                            date_and_time(r.set_time)}});
      }
    }
    for (const auto &row : vzcfg_walk(scene, "filter-maps")) {
      for (const auto &r : fms) {
        if (row["name"].get<std::string>() != r.map_name) continue;
        fm_rows.push_back({r.map_name,
                           {text(r.subject_name), text(r.altname_email), text(r.altname_upn),
                            date_and_time(r.set_time)}});
      }
    }
    for (const auto &row : vzcfg_walk(scene, "issuer-maps")) {
      for (const auto &r : ims) {
        if (row["issuer"].get<std::string>() != r.issuer_name) continue;
        im_rows.push_back(
            {r.issuer_name,
             {number(r.iss_param), text(r.map1), text(r.map2), date_and_time(r.set_time)}});
      }
    }
    ASSERT_EQ(kp_rows.size(), kps.size());
    ASSERT_EQ(fm_rows.size(), fms.size());
    ASSERT_EQ(im_rows.size(), ims.size());

    for (const char *tool : {"snmpwalk", "snmpbulkwalk"}) {
      SCOPED_TRACE(tool);
      const auto run = scene.tool(tool, oid_text(kModule));
      ASSERT_EQ(run.status, 0) << run.out;
      EXPECT_EQ(run.out.find("not increasing"), std::string::npos) << run.out;
      const auto walk = bindings(run.out);
      expect_increasing(walk);
      ASSERT_GE(walk.size(), 2u);
      EXPECT_EQ(oid_text(walk[0].oid), oid_text(kModule) + ".1.1.1.0");
      EXPECT_EQ(walk[0].value, "3");
      EXPECT_EQ(walk[1].value, "1");
      expect_table(walk, kTrustpoints, trustpoint_rows(tp_order));
      expect_table(walk, kKeyPairs, kp_rows);
      expect_table(walk, kFilterMaps, fm_rows);
      expect_table(walk, kIssuerMaps, im_rows);
    }
  });
}

TEST_P(SnmpE2e, GetOfARowAndOfARowThatIsNot) {
  with_scene([&](vz::test::SnmpScene &scene) {
    auto r = trustpoint("aa", 5);
    ASSERT_EQ(cmi_cert_en_trustpoint_config(0, CERT_EN_SET_REQ, &r, 0, 0, 0), 0);
    auto m = filter_map("m1", "CN=one");
    ASSERT_EQ(cmi_cert_en_filter_map_config(0, CERT_EN_SET_REQ, &m, 0, 0, 0), 0);

    const auto run = scene.tool(
        "snmpget", oid_text(instance(kTrustpoints, 3, "aa")) + " " +
                       oid_text(instance(kFilterMaps, 2, "m1")) + " " +
                       oid_text(instance(kTrustpoints, 3, "ab")) + " " +
                       oid_text(instance(kFilterMaps, 2, "m1")) + ".0 " +  // longer than the row
                       oid_text(kModule) + ".1.2.1.3.3.97.97 " +           // length 3, 2 bytes
                       oid_text(kModule) + ".1.1.1.0");                    // store type: never set
    ASSERT_EQ(run.status, 0) << run.out;
    const auto got = bindings(run.out);
    ASSERT_EQ(got.size(), 2u) << run.out;
    EXPECT_EQ(got[0].value, "5");
    EXPECT_EQ(got[1].value, text("CN=one"));
    size_t missing = 0;
    for (size_t at = 0; (at = run.out.find("No Such Instance", at)) != std::string::npos; ++at) {
      ++missing;
    }
    EXPECT_EQ(missing, 4u) << run.out;
    const auto table = scene.named_tool("snmptable", "-Ci vzrTrustpointTable");
    EXPECT_NE(table.out.find("\"aa\""), std::string::npos) << table.out;
  });
}

TEST_P(SnmpE2e, GetNextFromAnyOidAnswersTheNextInstance) {
  with_scene([&](vz::test::SnmpScene &scene) {
    for (const std::string label : {"b", "aa", "a", "ca", "\x80", "\xff\xff"}) {
      auto r = trustpoint(label, 1);
      ASSERT_EQ(cmi_cert_en_trustpoint_config(0, CERT_EN_SET_REQ, &r, 0, 0, 0), 0);
    }
    auto m = filter_map("m", "CN=m");
    ASSERT_EQ(cmi_cert_en_filter_map_config(0, CERT_EN_SET_REQ, &m, 0, 0, 0), 0);
    const auto all = bindings(scene.tool("snmpwalk", oid_text(kModule)).out);
    ASSERT_FALSE(all.empty());

    const std::string tp = oid_text(kModule) + ".1.2";
    const std::vector<std::string> asked = {
        tp,                              // the table
        tp + ".1",                       // the entry
        tp + ".1.1.1.97",                // the not-accessible index column
        tp + ".1.3",                     // a column, no index
        tp + ".1.3.0",                   // length 0
        tp + ".1.3.1",                   // a length, no bytes
        tp + ".1.3.1.97",                // a row
        tp + ".1.3.1.97.0",              // a row and more
        tp + ".1.3.1.98.300",            // a row and more above a byte
        tp + ".1.3.1.300",               // a byte above 255
        tp + ".1.3.1.128.1",             // past a high-byte row
        tp + ".1.3.2.97",                // a partial index
        tp + ".1.3.2.0.0",               // bytes of 0
        tp + ".1.3.2.97.97.97",          // a length that does not match the bytes
        tp + ".1.3.2.98.4294967295",     // the largest sub-identifier
        tp + ".1.3.2.255.255",           // the last row of a column
        tp + ".1.3.2.256",               // past every label of that length
        tp + ".1.3.65.97",               // an index longer than any label
        tp + ".1.10.2.255.255",          // the last cell of the table
        tp + ".1.11",                    // past the last column
        tp + ".2",                       // past the entry
        oid_text(kModule) + ".1.1.2.0",  // the last scalar
    };
    for (const auto &oid : asked) {
      SCOPED_TRACE(oid);
      const auto run = scene.tool("snmpgetnext", oid);
      ASSERT_EQ(run.status, 0) << run.out;
      const auto got = bindings(run.out);
      ASSERT_EQ(got.size(), 1u) << run.out;
      const Oid from = parse_oid(oid);
      EXPECT_LT(from, got[0].oid);
      const auto next =
          std::find_if(all.begin(), all.end(), [&](const Binding &b) { return from < b.oid; });
      if (next == all.end()) {
        EXPECT_FALSE(std::equal(kModule.begin(), kModule.end(), got[0].oid.begin()))
            << oid_text(got[0].oid);
      } else {
        EXPECT_EQ(oid_text(got[0].oid), oid_text(next->oid));
        EXPECT_EQ(got[0].value, next->value);
      }
    }
  });
}

// GETNEXT and GETBULK from starts of every shape, each answer held against
// the next instance computed from vzcfg's walks of the two tables (the
// instances of their labels in object-identifier order), not from
// anything of vzsnmp's. The starts sit in the filter-map table, followed
// by the issuer-map table, and in the issuer-map table, the last of the
// label-keyed tables.
TEST_P(SnmpE2e, GetNextAndGetBulkFromEveryKindOfStartAnswerTheNextInstance) {
  with_scene([&](vz::test::SnmpScene &scene) {
    const std::string long_x(63, 'x');
    std::string long_high;  // 63 bytes, most of them above 0x80
    for (int i = 0; i < 15; ++i) long_high += "\xf4\x8f\xbf\xbf";
    long_high += "zzz";
    for (const std::string &name : {std::string("a"), std::string("m1"), std::string("m9"),
                                    std::string("\xc3\xa9t"), long_x, long_high}) {
      auto r = filter_map(name, "CN=" + name.substr(0, 8));
      ASSERT_EQ(cmi_cert_en_filter_map_config(0, CERT_EN_SET_REQ, &r, 0, 0, 0), 0);
    }
    for (const std::string name : {"CN=a", "O"}) {
      cert_en_ssh_auth_conf_t r{};
      std::memcpy(r.issuer_name, name.data(), name.size());
      ASSERT_EQ(cmi_cert_en_ssh_auth_config(0, CERT_EN_SET_REQ, &r, 0, 0, 0), 0);
    }

    // The oracle: every instance of both tables, from vzcfg's rows.
    std::vector<Oid> instances;
    const auto add_rows = [&](unsigned long table, const std::string &walk,
                              const std::string &field) {
      for (const auto &row : vzcfg_walk(scene, walk)) {
        for (unsigned long column = 2; column <= 5; ++column) {
          instances.push_back(instance(table, column, row[field].get<std::string>()));
        }
      }
    };
    add_rows(kFilterMaps, "filter-maps", "name");
    add_rows(kIssuerMaps, "issuer-maps", "issuer");
    ASSERT_EQ(instances.size(), 4u * 8u);
    std::sort(instances.begin(), instances.end());
    // The n instances after from; past the issuer-map table's last, none.
    const auto following = [&](const Oid &from, size_t n) {
      std::vector<Oid> next;
      for (auto at = std::upper_bound(instances.begin(), instances.end(), from);
           at != instances.end() && next.size() < n; ++at) {
        next.push_back(*at);
      }
      return next;
    };

    const std::string fm = oid_text(kModule) + ".1.4";
    const std::string im = oid_text(kModule) + ".1.5";
    // Whether an answer lies in either table (the module goes on after).
    const auto in_tables = [&](const Oid &oid) {
      const Oid end = parse_oid(oid_text(kModule) + ".1.6");
      return parse_oid(fm) < oid && oid < end;
    };
    std::string x63, hi63;
    for (unsigned char c : long_x) x63 += "." + std::to_string(c);
    for (unsigned char c : long_high) hi63 += "." + std::to_string(c);
    const std::vector<std::string> starts = {
        fm,                               // the table
        fm + ".1",                        // the entry
        fm + ".1.1.129",                  // the index column
        fm + ".1.2",                      // index length 0: no index at all
        fm + ".1.2.0",                    // length 0
        fm + ".1.2.1",                    // length 1, no bytes
        fm + ".1.2.63",                   // the longest name's length, no bytes
        fm + ".1.2.64",                   // one past the longest
        fm + ".1.2.65",                   //
        fm + ".1.2.128",                  // the longest string an index may hold
        fm + ".1.2.129",                  // longer than that
        fm + ".1.2.255",                  //
        fm + ".1.2.4294967295",           // the largest sub-identifier
        fm + ".1.2.1.0",                  // a byte of 0
        fm + ".1.2.1.255",                // a byte of 255
        fm + ".1.2.1.256",                // above any byte
        fm + ".1.2.2.109",                // a cut index ("m" of "m1")
        fm + ".1.2.2.109.0",              // a cut index, a byte of 0
        fm + ".1.2.2.109.256",            // past every two-byte name "m."
        fm + ".1.2.1.97",                 // a row
        fm + ".1.2.1.97.0",               // a row and an extra sub-identifier
        fm + ".1.2.2.109.49.1.2.3",       // a row and several
        fm + ".1.2.2.109.49.4294967295",  //
        fm + ".1.2.63" + x63,             // a 63-byte row
        fm + ".1.2.63" + x63 + ".0",      // and more
        fm + ".1.2.63.120",               // a cut long index
        fm + ".1.2.63" + hi63,            // the column's last row
        fm + ".1.5.129",                  // the last column, past its rows
        fm + ".1.5.63" + hi63,            // the table's last cell
        fm + ".1.5.4294967295",           //
        fm + ".1.6",                      // past the last column
        fm + ".2",                        // past the entry
        im + ".1.2.129",                  // the next table
        im + ".1.5.1.79",                 // the two tables' last cell
        im + ".1.5.129",                  // past every instance of both
        im + ".1.5.4294967295",           //
    };

    constexpr size_t kPerRun = 12;  // a PDU's worth of long OIDs
    constexpr size_t kRepetitions = 3;
    for (size_t first = 0; first < starts.size(); first += kPerRun) {
      std::string list;
      const size_t last = std::min(starts.size(), first + kPerRun);
      for (size_t i = first; i < last; ++i) list += " " + starts[i];
      const size_t n = last - first;

      const auto next = scene.tool("snmpgetnext", list);
      ASSERT_EQ(next.status, 0) << next.out;
      const auto got = answers(next.out);
      ASSERT_EQ(got.size(), n) << next.out;
      // snmpbulkget: kRepetitions for each start, repetition by repetition.
      const auto bulk = scene.tool("snmpbulkget", "-Cn0 -Cr" + std::to_string(kRepetitions) + list);
      ASSERT_EQ(bulk.status, 0) << bulk.out;
      const auto bulk_got = answers(bulk.out);
      ASSERT_EQ(bulk_got.size(), n * kRepetitions) << bulk.out;

      for (size_t i = 0; i < n; ++i) {
        const std::string &start = starts[first + i];
        SCOPED_TRACE(start);
        const Oid from = parse_oid(start);
        const auto want = following(from, kRepetitions);
        EXPECT_LT(from, got[i].oid) << "answered " << oid_text(got[i].oid);
        if (want.empty()) {
          EXPECT_FALSE(in_tables(got[i].oid)) << oid_text(got[i].oid);
        } else {
          EXPECT_EQ(oid_text(got[i].oid), oid_text(want[0]));
        }
        Oid prev = from;
        for (size_t r = 0; r < kRepetitions; ++r) {
          const Oid &b = bulk_got[r * n + i].oid;
          EXPECT_LT(prev, b) << "repetition " << r << " answered " << oid_text(b);
          if (r < want.size()) {
            EXPECT_EQ(oid_text(b), oid_text(want[r])) << "repetition " << r;
          } else {
            EXPECT_FALSE(in_tables(b)) << "repetition " << r << ": " << oid_text(b);
          }
          prev = b;
        }
      }
    }
  });
}

TEST_P(SnmpE2e, AThousandFilterMapsWalkCompletelyInLabelOrder) {
  with_scene([&](vz::test::SnmpScene &scene) {
    std::vector<std::string> names;
    for (int i = 0; i < 1000; ++i) {
      names.push_back("map-" + std::to_string(i * 7919 % 1000));
      auto r = filter_map(names.back(), "CN=" + names.back());
      ASSERT_EQ(cmi_cert_en_filter_map_config(0, CERT_EN_SET_REQ, &r, 0, 0, 0), 0);
    }
    std::sort(names.begin(), names.end(), label_less);
    const std::string table = oid_text(kModule) + ".1.4";
    for (const char *tool : {"snmpwalk", "snmpbulkwalk"}) {
      SCOPED_TRACE(tool);
      const auto run = scene.tool(tool, table);
      ASSERT_EQ(run.status, 0) << run.out.substr(0, 2000);
      EXPECT_EQ(run.out.find("not increasing"), std::string::npos);
      const auto walk = bindings(run.out);
      ASSERT_EQ(walk.size(), 4 * names.size());
      expect_increasing(walk);
      for (size_t i = 0; i < walk.size(); ++i) {
        const std::string &name = names[i % names.size()];
        ASSERT_EQ(oid_text(walk[i].oid),
                  oid_text(instance(kFilterMaps, 2 + i / names.size(), name)));
      }
    }
  });
}

TEST(SnmpUsage, BadCommandLinesExitTwoWithTheUsage) {
  const std::vector<std::vector<std::string>> lines = {
      {},
      {"--agentx-socket", "/nonexistent/agentx"},
      {"--socket", "/nonexistent/vzd.sock"},
      {"--agentx-socket", "a", "--socket", "b", "--cache-seconds", "x"},
      {"--agentx-socket", "a", "--socket", "b", "--cache-seconds", "-1"},
      {"--agentx-socket", "a", "--socket", "b", "--cache-seconds", "3601"},
      {"--agentx-socket", "a", "--socket", "b", "--daemon-timeout-ms", "0"},
      {"--agentx-socket", "a", "--socket", "b", "--daemon-timeout-ms", "10001"},
      {"--agentx-socket", "a", "--socket", "b", "--daemon-timeout-ms"},
      {"--agentx-socket", "a", "--socket", "b", "--bogus"},
      {"--agentx-socket"},
  };
  for (const auto &line : lines) {
    std::string cmd = std::string(VZ_BINARY_DIR) + "/vzsnmp";
    for (const auto &a : line) cmd += " '" + a + "'";
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    std::string out;
    char buf[1024];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int status = pclose(p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << cmd << ": " << status;
    EXPECT_NE(out.find("usage: vzsnmp"), std::string::npos) << cmd << ": " << out;
  }
}

}  // namespace
