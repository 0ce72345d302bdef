// snmp_trapsink.cc: the private snmptrapd and the parsing of its lines
// (see snmp_trapsink.h).
#include "support/snmp_trapsink.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

namespace vz::test {
namespace {

// Runs a private snmptrapd that logs each notification as tab-separated fields, and turns that log
// back into change and loss notices. Nothing is cached: each query reads the whole log again,
// joins broken lines, splits them into bindings and keeps those that name the wanted notification.
// A query therefore sees only what snmptrapd has written so far, and start() has to succeed before
// there is anything to read.
constexpr const char *kNotification = ".1.3.6.1.3.2718.0.1";
constexpr const char *kLostNotification = ".1.3.6.1.3.2718.0.2";
constexpr const char *kTrapOid = ".1.3.6.1.6.3.1.1.4.1.0";
constexpr const char *kChanges = ".1.3.6.1.3.2718.1.6.";

// A file that does not exist reads as empty, which lets start() poll for the log before snmptrapd
// has created it.
std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// "63 6F 72 " as the bytes it shows.
std::string from_hex(const std::string &quoted) {
  std::string out;
  // The opening quote is skipped only when there is one. The closing quote follows a space, so it
  // arrives as a token of its own and ends the loop.
  std::istringstream in(quoted.substr(quoted.empty() || quoted[0] != '"' ? 0 : 1));
  std::string byte;
  while (in >> byte) {
    if (byte == "\"") break;
    out.push_back(static_cast<char>(std::strtoul(byte.c_str(), nullptr, 16)));
  }
  return out;
}

// One line, "TRAP2, SNMP v2c, ...\tOID VALUE\tOID VALUE...": whether it is
// an inform, the notification it names and its bindings under vzrChanges
// by arc.
struct Line {
  bool inform = false;
  std::string notification;
  std::vector<std::pair<unsigned long, std::string>> changes;
};

Line split_line(const std::string &line) {
  Line out;
  std::istringstream fields(line);
  std::string field;
  // The first field is the header. An empty line returns here with no notification name, so
  // neither parser accepts it.
  if (!std::getline(fields, field, '\t')) return out;
  out.inform = field.rfind("INFORM", 0) == 0;
  while (std::getline(fields, field, '\t')) {
    const size_t space = field.find(' ');
    if (space == std::string::npos) continue;
    const std::string oid = field.substr(0, space), value = field.substr(space + 1);
    if (oid == kTrapOid) out.notification = value;
    if (oid.rfind(kChanges, 0) != 0) continue;
    // The prefix ends in a dot and strtoul stops at the next one, so .1.3.6.1.3.2718.1.6.3.0 gives
    // arc 3 and the instance part is ignored.
    out.changes.emplace_back(std::strtoul(oid.c_str() + std::string(kChanges).size(), nullptr, 10),
                             value);
  }
  return out;
}

// The log's notifications, one each: snmptrapd breaks a long hex string
// over lines, and a line that starts no notification goes on the one
// before.
std::vector<std::string> notification_lines(const std::string &log) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    const bool starts = line.rfind("TRAP2", 0) == 0 || line.rfind("INFORM", 0) == 0;
    // Text ahead of the first notification becomes an entry of its own, so there is always a last
    // line to append to.
    if (starts || lines.empty()) {
      lines.push_back(line);
    } else {
      // The space keeps the hex bytes on both sides of the break apart as tokens for from_hex.
      lines.back() += " " + line;
    }
  }
  return lines;
}

uint64_t number(const std::string &value) { return std::strtoull(value.c_str(), nullptr, 10); }

// A line, if it is a vzrConfigChange.
bool parse_line(const std::string &line, ChangeNotice *n) {
  // Fields are filled in even when the result is false, so the caller passes a fresh notice for
  // each line and uses it only on true.
  const Line l = split_line(line);
  n->inform = l.inform;
  for (const auto &[arc, value] : l.changes) {
    switch (arc) {
      case 3:
        n->table = static_cast<uint32_t>(number(value));
        break;
      case 4:
        n->key = from_hex(value);
        break;
      case 5:
        n->operation = static_cast<uint32_t>(number(value));
        break;
      case 6:
        n->first = number(value);
        break;
      case 7:
        n->last = number(value);
        break;
      case 9:
        n->key_hex = from_hex(value);
        break;
      default:
        break;
    }
  }
  return l.notification == kNotification;
}

// A line, if it is a vzrChangeRecordsLost.
bool parse_lost_line(const std::string &line, LostNotice *n) {
  const Line l = split_line(line);
  n->inform = l.inform;
  for (const auto &[arc, value] : l.changes) {
    if (arc == 11) n->first = number(value);
    if (arc == 12) n->last = number(value);
    if (arc == 13) n->reason = from_hex(value);
  }
  return l.notification == kLostNotification;
}

}  // namespace

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string write_filter_map_import(const std::string &dir, int n) {
  nlohmann::json maps = nlohmann::json::array();
  for (int i = 0; i < n; ++i) {
    maps.push_back(
        {{"name", "map" + std::to_string(i)}, {"subject", "CN=user" + std::to_string(i)}});
  }
  const std::string path = dir + "/import.json";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before its path is returned.
  std::ofstream(path) << nlohmann::json{
      {"format", "vererarevoziz-config"}, {"version", 1}, {"filter_maps", maps}};
  return path;
}

// The port is picked here, not in start(), so snmpd_lines() can name it at any time.
TrapSink::TrapSink(std::string dir) : dir_(std::move(dir)), port_(free_udp_port()) {}

std::string TrapSink::start() {
  mkdir((dir_ + "/trapd-state").c_str(), 0700);
  {
    // The enclosing block closes the file, so its lines are on disk before snmptrapd reads them.
    std::ofstream conf(dir_ + "/snmptrapd.conf", std::ios::trunc);
    conf << "authCommunity log public\ndoNotRetainNotificationLogs yes\n";
  }
  const std::string log = dir_ + "/trapd.log";
  // The parsers depend on these options: -On and -Oq give a numeric OID, a space and the value,
  // -Ox gives strings as quoted hex, and the -F format puts a tab between the header and the
  // bindings.
  if (!trapd_.start(
          {"/usr/sbin/snmptrapd", "-f", "-C", "-c", dir_ + "/snmptrapd.conf", "-Lf", log, "-m", "",
           "-On", "-Oq", "-Ox", "-n", "-F", "%P\t%v\n", "udp:127.0.0.1:" + std::to_string(port_)},
          {"MIBS=", "SNMPCONFPATH=" + dir_, "SNMP_PERSISTENT_DIR=" + dir_ + "/trapd-state"},
          dir_ + "/trapd.out")) {
    return "cannot start snmptrapd";
  }
  // Up to 500 tries 10 ms apart, about 5 seconds, for the version line in the log; returning
  // earlier could lose the first notifications.
  for (int i = 0; i < 500; ++i) {
    if (slurp(log).find("NET-SNMP version") != std::string::npos) return "";
    sleep_ms(10);
  }
  return "snmptrapd did not start: " + slurp(log) + slurp(dir_ + "/trapd.out");
}

std::string TrapSink::snmpd_lines() const {
  const std::string to = "127.0.0.1:" + std::to_string(port_);
  // With both sinks set, one change is logged once as a trap and once as an inform, so callers
  // tell them apart by the inform flag.
  return "trap2sink " + to + " public\ninformsink " + to + " public\n";
}

std::vector<ChangeNotice> TrapSink::changes() const {
  std::vector<ChangeNotice> list;
  for (const std::string &line : notification_lines(slurp(dir_ + "/trapd.log"))) {
    ChangeNotice n;
    if (parse_line(line, &n)) list.push_back(n);
  }
  return list;
}

std::vector<LostNotice> TrapSink::losses() const {
  std::vector<LostNotice> list;
  for (const std::string &line : notification_lines(slurp(dir_ + "/trapd.log"))) {
    LostNotice n;
    if (parse_lost_line(line, &n)) list.push_back(n);
  }
  return list;
}

std::string TrapSink::log() const { return slurp(dir_ + "/trapd.log"); }

size_t TrapSink::log_size() const {
  struct stat st {};
  // A log that cannot be found counts as size 0.
  return stat((dir_ + "/trapd.log").c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

// Notices may overlap and come in any order, since each sequence number is looked up on its own.
// For 1 to 5 with notices 1-3 and 5-5, the result is false and " 4" is appended to gaps, which is
// not cleared first. An empty range, first above last, is covered.
bool covers(const std::vector<ChangeNotice> &notices, bool inform, uint64_t first, uint64_t last,
            std::string *gaps) {
  bool all = true;
  for (uint64_t seq = first; seq <= last; ++seq) {
    bool found = false;
    for (const ChangeNotice &n : notices) {
      if (n.inform == inform && n.first <= seq && seq <= n.last) {
        found = true;
        break;
      }
    }
    if (!found) {
      all = false;
      if (gaps != nullptr) *gaps += " " + std::to_string(seq);
    }
  }
  return all;
}

}  // namespace vz::test
