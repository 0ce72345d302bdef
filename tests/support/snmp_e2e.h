// snmp_e2e.h: what the end-to-end tests of the subagent share: the
// module's object identifiers, the bindings of the stock tools' output
// (-On -Oq -Ox), records to fill the daemon with, waits on the scene, and
// the fixture that runs each test with the daemon, snmpd and vzsnmp up,
// once with the subagent's table copy (--cache-seconds 5) and once without
// it (0), inside the private store root.
#ifndef VZ_TESTS_SUPPORT_SNMP_E2E_H_
#define VZ_TESTS_SUPPORT_SNMP_E2E_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/snmp_scene.h"
#include "support/test_env.h"
#include "vererarevoziz.h"
#include "vzplat/settings.h"

namespace vz::test::snmp_e2e {

using Clock = std::chrono::steady_clock;
using Oid = std::vector<unsigned long>;

// vererarevozizMIB and the arcs under its objects.
inline const Oid kModule = {1, 3, 6, 1, 3, 2718};
inline constexpr unsigned long kTrustpoints = 2, kKeyPairs = 3, kFilterMaps = 4, kIssuerMaps = 5,
                               kRemoteStores = 7, kOpParams = 8, kCapacity = 9, kSubagent = 10;

struct Binding {
  Oid oid;
  std::string value;  // a number, or quoted hex bytes ("41 42 ")
};

inline Oid parse_oid(const std::string &text) {
  Oid oid;
  std::istringstream in(text);
  std::string part;
  while (std::getline(in, part, '.')) {
    if (!part.empty()) oid.push_back(std::stoul(part));
  }
  return oid;
}

inline std::string oid_text(const Oid &oid) {
  std::string s;
  for (unsigned long v : oid) s += "." + std::to_string(v);
  return s;
}

inline Oid column_oid(unsigned long table, unsigned long column) {
  Oid oid = kModule;
  oid.insert(oid.end(), {1, table, 1, column});
  return oid;
}

inline Oid instance(unsigned long table, unsigned long column, const std::string &label) {
  Oid oid = column_oid(table, column);
  oid.push_back(label.size());
  for (unsigned char c : label) oid.push_back(c);
  return oid;
}

// The scalar vzrObjects.group.arc.0.
inline std::string scalar_oid(unsigned long group, unsigned long arc) {
  return oid_text(kModule) + ".1." + std::to_string(group) + "." + std::to_string(arc) + ".0";
}

inline cert_en_trustpoint_conf_t trustpoint(const std::string &label, uint32_t param) {
  cert_en_trustpoint_conf_t r{};
  std::memcpy(r.label, label.data(), label.size());
  for (int i = 0; i < 5; ++i) r.tp_params[i] = param + i;
  r.tp_param6 = param + 100;
  r.tp_data[0] = 0xab;
  r.tp_data[param % 50 + 1] = 0xcd;  // the used part ends here
  return r;
}

inline cert_en_filter_map_conf_t filter_map(const std::string &name, const std::string &subject) {
  cert_en_filter_map_conf_t r{};
  std::memcpy(r.map_name, name.data(), name.size());
  std::snprintf(r.subject_name, sizeof r.subject_name, "%s", subject.c_str());
  std::snprintf(r.altname_email, sizeof r.altname_email, "%s@example.org", subject.c_str());
  return r;
}

// Every binding of a tool run with -On -Oq -Ox, exceptions included (their
// value is the tool's text, "No more variables ..."), in answer order.
inline std::vector<Binding> answers(const std::string &out) {
  std::vector<Binding> list;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (!list.empty()) {
      std::string &v = list.back().value;
      if (v.size() >= 1 && v[0] == '"' && (v.size() == 1 || v.back() != '"')) {
        v += line;
        continue;
      }
    }
    if (line.empty() || line[0] != '.') continue;
    const size_t space = line.find(' ');
    list.push_back({parse_oid(line.substr(0, space)),
                    space == std::string::npos ? "" : line.substr(space + 1)});
  }
  return list;
}

// The bindings of a tool run with -On -Oq -Ox, without the exceptions
// (noSuchObject, noSuchInstance, endOfMibView), which are no values.
inline std::vector<Binding> bindings(const std::string &out) {
  std::vector<Binding> list;
  for (Binding &b : answers(out)) {
    if (b.value.rfind("No ", 0) != 0) list.push_back(std::move(b));
  }
  return list;
}

// The values of the scalars vzrObjects.group.arc, GET in one request (""
// for an exception), and -Ot so that TimeTicks read as plain numbers.
inline std::vector<std::string> scalar_values(
    const vz::test::SnmpScene &scene,
    const std::vector<std::pair<unsigned long, unsigned long>> &which) {
  std::string list;
  for (const auto &[group, arc] : which) list += " " + scalar_oid(group, arc);
  const auto got = answers(scene.tool("snmpget", "-Ot" + list).out);
  std::vector<std::string> values;
  for (const auto &b : got) values.push_back(b.value.rfind("No ", 0) == 0 ? "" : b.value);
  values.resize(which.size());
  return values;
}

// Whether oid is of the configuration (the settings and the tables of
// vzrObjects 1 to 8 but the changes, 6), which reads as empty while the
// daemon does not answer; the changes and the objects after the tables are
// the subagent's own.
inline bool in_configuration(const Oid &oid) {
  constexpr unsigned long kChanges = 6;
  return oid.size() > kModule.size() + 1 &&
         std::equal(kModule.begin(), kModule.end(), oid.begin()) && oid[kModule.size()] == 1 &&
         oid[kModule.size() + 1] >= 1 && oid[kModule.size() + 1] <= kOpParams &&
         oid[kModule.size() + 1] != kChanges;
}

inline bool in_module(const Oid &oid) {
  return oid.size() > kModule.size() && std::equal(kModule.begin(), kModule.end(), oid.begin());
}

// Polls the trustpoint table until it shows want rows; returns how long it
// took, or a negative duration after limit.
inline std::chrono::duration<double> until_rows(const vz::test::SnmpScene &scene, size_t want,
                                                std::chrono::seconds limit) {
  const auto start = Clock::now();
  const std::string table = oid_text(kModule) + ".1.2.1.2";
  while (Clock::now() - start < limit) {
    if (bindings(scene.tool("snmpwalk", table).out).size() == want) return Clock::now() - start;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return std::chrono::duration<double>(-1);
}

// Counts the occurrences of what in text.
inline size_t count_of(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

// Waits up to limit for the subagent's log to hold text.
inline bool log_says(const vz::test::SnmpScene &scene, const std::string &text,
                     std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (scene.subagent_log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

class SnmpE2e : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    plat_reset();
    dir_ = vz::test::make_temp_dir("vzsnmp-e2e");
  }
  void TearDown() override {
    plat_reset();
    vz::test::remove_tree(dir_);
  }

  // Runs body with the daemon, snmpd and vzsnmp (with the test's cache
  // setting, or the given arguments) up, inside the private store root.
  void with_scene(const std::function<void(vz::test::SnmpScene &)> &body,
                  std::vector<std::string> vzsnmp_args = {}) {
    if (vzsnmp_args.empty()) vzsnmp_args = {"--cache-seconds", std::to_string(GetParam())};
    vz::test::run_in_store_namespace([&] {
      vz::test::SnmpScene scene(VZ_BINARY_DIR, VZ_SOURCE_DIR, dir_);
      ASSERT_EQ(scene.start_vzd(), "");
      ASSERT_EQ(scene.start_snmpd(), "");
      ASSERT_EQ(scene.start_vzsnmp(vzsnmp_args), "");
      plat_set_socket_path(scene.vzd_socket().c_str());
      body(scene);
    });
  }

  // What vzcfg --json prints for args, through the daemon.
  nlohmann::json vzcfg_json(const vz::test::SnmpScene &scene, const std::string &args) {
    const std::string cmd =
        std::string(VZ_BINARY_DIR) + "/vzcfg --socket " + scene.vzd_socket() + " --json " + args;
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << cmd;
    const auto doc = nlohmann::json::parse(out, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << cmd << ": " << out;
    return doc;
  }

  // The rows of a label-order walk as vzcfg gives it, by a JSON field.
  std::vector<nlohmann::json> vzcfg_walk(const vz::test::SnmpScene &scene,
                                         const std::string &table) {
    return vzcfg_rows(scene, "walk " + table);
  }

  // The rows vzcfg --json prints for args, as a list.
  std::vector<nlohmann::json> vzcfg_rows(const vz::test::SnmpScene &scene,
                                         const std::string &args) {
    const auto doc = vzcfg_json(scene, args);
    EXPECT_TRUE(doc.is_array()) << args << ": " << doc.dump();
    return doc.is_array() ? doc.get<std::vector<nlohmann::json>>() : std::vector<nlohmann::json>{};
  }

  std::string dir_;
};

}  // namespace vz::test::snmp_e2e

#endif  // VZ_TESTS_SUPPORT_SNMP_E2E_H_
