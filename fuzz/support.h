// support.h: what the fuzz targets share: a private pair of databases that
// each input starts from afresh, and the check that every input leaves the
// storage service's live handles and environments where it found them.
//
// The key-file step's shell command is not run (this file's
// my_system_conf stands in for the library's command runner), so no input
// reaches the machine's certificate stores.
#ifndef VZ_FUZZ_SUPPORT_H_
#define VZ_FUZZ_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace vzfuzz {

// Reports a broken promise on standard error ("fuzz: what") and aborts,
// which the fuzzer records as a crash with its input.
[[noreturn]] void broken(const std::string &what);

// Once per process: the storage service's strict mode
// (VZ_PLATFORM_STRICT=1), a temporary data directory (on tmpfs when there
// is one) with the URIs of a configuration and a debug database, set as the
// library's cert_en_pss_uri and cert_en_debug_pss_uri; trace output off.
// Aborts when the service does not run strict.
void init();
const char *conf_uri();
const char *debug_uri();
const std::string &data_dir();

// Removes both databases and creates them empty again, then records the
// storage service's live handles and environments.
void fresh_databases();
// Aborts, naming the counts, when the live handles or environments differ
// from those recorded by the last fresh_databases.
void expect_live_level_kept();

// Every entry of a database in key order (key bytes, value bytes), read
// through the storage service.
using Entries = std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>>;
Entries entries(const char *uri);

// Reads the input front to back; past its end every read gives zeros.
class Input {
 public:
  Input(const uint8_t *data, size_t size) : p_(data), left_(size) {}
  bool empty() const { return left_ == 0; }
  size_t left() const { return left_; }
  uint8_t byte() {
    if (left_ == 0) return 0;
    --left_;
    return *p_++;
  }
  uint32_t word() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | byte();
    return v;
  }
  // Fills n bytes of out; bytes past the input's end are zero.
  void fill(void *out, size_t n) {
    const size_t take = n < left_ ? n : left_;
    if (take > 0) std::memcpy(out, p_, take);
    if (take < n) std::memset(static_cast<uint8_t *>(out) + take, 0, n - take);
    p_ += take;
    left_ -= take;
  }

 private:
  const uint8_t *p_;
  size_t left_;
};

// An operation code worth trying: the five the operations know, 0, or an
// arbitrary value.
int op_code(uint8_t b);

// One configuration call read from the input: a table byte (trustpoints,
// key pairs, filter maps, issuer maps, remote stores, op-params, the store
// type, enable items, the global record), an operation byte (op_code) and
// the record's bytes in host order, as a caller passes them.
void one_call(Input &in);

}  // namespace vzfuzz

#endif  // VZ_FUZZ_SUPPORT_H_
