// raw_store.h: stored keys and entries written or read directly through
// the storage service, for tests that damage a store the way a crash, a
// second writer or a bad disk could.
#ifndef VZ_TESTS_SUPPORT_RAW_STORE_H_
#define VZ_TESTS_SUPPORT_RAW_STORE_H_

#include <cstdint>
#include <string>
#include <vector>

namespace vz::test {

using Bytes = std::vector<uint8_t>;

// A 77-byte key: kind, subkind, index and a label (zero-filled).
Bytes label_key(uint32_t kind, uint32_t subkind, uint32_t index, const std::string &label);
// A big-endian word.
Bytes be_word(uint32_t v);
// The global record's value with these counts.
Bytes counts_value(uint32_t keypairs, uint32_t trustpoints);

// On the existing database of uri. Each returns the storage status.
uint32_t raw_store(const std::string &uri, const Bytes &key, const Bytes &value);
uint32_t raw_delete(const std::string &uri, const Bytes &key);
// The stored value, or empty when absent.
Bytes raw_fetch(const std::string &uri, const Bytes &key);

}  // namespace vz::test

#endif  // VZ_TESTS_SUPPORT_RAW_STORE_H_
