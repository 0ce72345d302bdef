// config_ops_fuzz.cc: every configuration operation with arbitrary
// operation codes and record bytes, over fresh databases, checking after
// each call what a user relies on.
//
// Input: a sequence of calls, each a table byte, an operation byte (see
// vzfuzz::op_code) and the record's bytes (host order, as a caller passes
// them). After every call:
//   - the global counts never exceed 26 trustpoints or 16 key pairs and
//     equal the records a key-order walk finds;
//   - no label is stored twice and each record's label map entry leads
//     back to it (a GET by label finds the record's index);
//   - the storage service keeps no handle or environment of the call.
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "support.h"
#include "vererarevoziz.h"

namespace {

using vzfuzz::Input;

[[noreturn]] void broken(const char *what, const std::string &detail) {
  vzfuzz::broken(std::string(what) + ": " + detail);
}

struct TrustpointOps {
  using Rec = cert_en_trustpoint_conf_t;
  static constexpr const char *kName = "trustpoints";
  static constexpr uint32_t kMax = 26;
  static constexpr int kCount = 1;  // counts[1] = num_trustpoint
  static int32_t call(int op, Rec *r) {
    return cert_en_trustpoint_config(vzfuzz::conf_uri(), op, r);
  }
};

struct KeypairOps {
  using Rec = cert_en_rsa_keygen_conf_t;
  static constexpr const char *kName = "key pairs";
  static constexpr uint32_t kMax = 16;
  static constexpr int kCount = 0;  // counts[0] = num_rsakey
  static int32_t call(int op, Rec *r) {
    return cert_en_rsa_keygen_config(vzfuzz::conf_uri(), op, r);
  }
};

template <typename T>
void check_label_table(const uint32_t counts[2]) {
  using Rec = typename T::Rec;
  const uint32_t count = counts[T::kCount];
  if (count > T::kMax) broken(T::kName, "count " + std::to_string(count));
  std::set<std::string> labels;
  std::set<uint32_t> indexes;
  Rec r{};
  for (uint32_t steps = 0; T::call(CERT_EN_GETNEXT_REQ, &r) == 0; ++steps) {
    if (steps > T::kMax) broken(T::kName, "a key-order walk finds more than the most");
    const std::string label(r.label, strnlen(r.label, sizeof r.label));
    const uint32_t index = r.index;
    if (index < 1 || index > T::kMax) broken(T::kName, "stored index " + std::to_string(index));
    if (!indexes.insert(index).second) broken(T::kName, "index walked twice");
    if (!labels.insert(label).second) broken(T::kName, "label '" + label + "' stored twice");
    Rec by_label{};
    std::memcpy(by_label.label, r.label, sizeof r.label);
    if (T::call(CERT_EN_GET_REQ, &by_label) != 0 || by_label.index != index) {
      broken(T::kName,
             "label '" + label + "' does not lead back to index " + std::to_string(index));
    }
    Rec next{};
    next.index = index;
    r = next;
  }
  if (indexes.size() != count) {
    broken(T::kName, "count " + std::to_string(count) + " but " + std::to_string(indexes.size()) +
                         " records");
  }
}

void check_invariants() {
  uint32_t counts[2] = {0, 0};
  const int32_t rc = cert_en_global_config(vzfuzz::conf_uri(), CERT_EN_GET_REQ, counts);
  if (rc != 0) broken("global record", "GET gives " + std::to_string(rc));
  check_label_table<TrustpointOps>(counts);
  check_label_table<KeypairOps>(counts);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vzfuzz::init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Input in(data, size);
  vzfuzz::fresh_databases();
  for (int calls = 0; !in.empty() && calls < 64; ++calls) {
    vzfuzz::one_call(in);
    check_invariants();
    vzfuzz::expect_live_level_kept();
  }
  return 0;
}
