// snmp_trapsink.h: a private notification receiver (snmptrapd) for the
// subagent's tests and benchmark: on a free UDP port of 127.0.0.1, with its
// own configuration and state directory in the scene's directory, logging
// one line a notification ("%P\t%v": TRAP2 or INFORM, then every binding,
// numeric OIDs, strings as hex) to a file of its own. snmpd_lines() is what
// the scene's snmpd needs to send it both a v2c trap and a v2c inform of
// every notification. Stopped by its pid when destroyed.
#ifndef VZ_TESTS_SUPPORT_SNMP_TRAPSINK_H_
#define VZ_TESTS_SUPPORT_SNMP_TRAPSINK_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/snmp_scene.h"

namespace vz::test {

// One vzrConfigChange as received.
struct ChangeNotice {
  bool inform = false;  // an inform, else a v2c trap
  uint32_t table = 0;
  std::string key;
  uint32_t operation = 0;
  uint64_t first = 0;
  uint64_t last = 0;
  std::string key_hex;  // vzrChangeKeyHex's bytes
};

// One vzrChangeRecordsLost as received.
struct LostNotice {
  bool inform = false;
  uint64_t first = 0;
  uint64_t last = 0;
  std::string reason;
};

class TrapSink {
 public:
  explicit TrapSink(std::string dir);
  // "" once snmptrapd listens, else what went wrong.
  std::string start();
  // The snmpd.conf lines that send every notification here as a v2c trap
  // and as a v2c inform.
  std::string snmpd_lines() const;
  // Every vzrConfigChange received so far, in the order received.
  std::vector<ChangeNotice> changes() const;
  // Every vzrChangeRecordsLost received so far, in the order received.
  std::vector<LostNotice> losses() const;
  // Waits up to limit until pred(changes()) holds; returns whether it did.
  template <typename Pred>
  bool wait_for(Pred pred, std::chrono::milliseconds limit) const;
  std::string log() const;
  // The log's size in bytes, a cheap sign that something arrived.
  size_t log_size() const;
  Child &child() { return trapd_; }

 private:
  std::string dir_;
  int port_ = 0;
  Child trapd_;
};

// Whether every sequence number from first to last is in some notice of
// the given kind (gaps listed in *gaps).
bool covers(const std::vector<ChangeNotice> &notices, bool inform, uint64_t first, uint64_t last,
            std::string *gaps);

void sleep_ms(int ms);

// Writes an import document (vzcfg import) of n filter maps, map0.., in
// dir; returns its path.
std::string write_filter_map_import(const std::string &dir, int n);

template <typename Pred>
bool TrapSink::wait_for(Pred pred, std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred(changes())) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    sleep_ms(20);
  }
}

}  // namespace vz::test

#endif  // VZ_TESTS_SUPPORT_SNMP_TRAPSINK_H_
