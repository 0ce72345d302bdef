// raw_store_fuzz.cc: the configuration operations over a database whose
// stored keys and values are arbitrary: damaged records, wrong sizes,
// unterminated labels, keys of unknown kinds. (LMDB's own pages are left
// whole: LMDB keeps no checksums, and the tool's check reads untrusted
// files in a child process.)
//
// Input: entries written as they are through the storage service, each a
// key length byte (0 ends the list), the key, a value length (2 bytes) and
// the value; then configuration calls as in config_ops_fuzz. Before and
// after the calls every table with a GETNEXT is walked in key order, and
// the four label-walked tables in label order: every walk ends within as many steps
// as there are entries, and the storage service keeps no handle or
// environment of any of it.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <vector>

#include "support.h"
#include "vererarevoziz.h"
#include "vzplat/pss2.h"

namespace {

using vzfuzz::Input;

void write_raw_entries(Input &in) {
  uint32_t status = 0;
  pss2_hdl_t db = pss2_open(vzfuzz::conf_uri(), PSS2_OPEN_EXISTING, 0, 0, 0, &status);
  if (db == nullptr) abort();
  for (int n = 0; n < 64; ++n) {
    const uint8_t klen = in.byte();
    if (klen == 0) break;
    std::vector<uint8_t> key(klen);
    in.fill(key.data(), key.size());
    const size_t high = in.byte();
    std::vector<uint8_t> value((high << 8 | in.byte()) % 2048);
    in.fill(value.data(), value.size());
    pss2_desc_t k{key.data(), static_cast<uint32_t>(key.size())};
    pss2_desc_t v{value.data(), static_cast<uint32_t>(value.size())};
    pss2_store(db, &k, &v);
  }
  pss2_close(db);
}

// Steps through one table with op from a zeroed record until the operation
// says there is no more; a walk that goes on longer than the database has
// entries is stuck.
template <typename Rec, typename Fn>
void walk(const char *name, int op, size_t limit, Fn call) {
  Rec r;
  std::memset(&r, 0, sizeof r);
  for (size_t steps = 0; call(op, &r) == 0; ++steps) {
    if (steps > limit) {
      std::fprintf(stderr, "fuzz: the %s walk of %s does not end (%zu entries)\n",
                   op == CERT_EN_SNMP_GETNEXT_REQ ? "label-order" : "key-order", name, limit);
      abort();
    }
    if constexpr (std::is_same_v<Rec, cert_en_remote_conf_t>) {
      r.remote_id = ntohl(r.remote_id);  // left in network order
    }
    if constexpr (requires { r.label; }) {
      // A label-order step goes on from the label alone, as the agent asks
      // for it: a non-zero index would make its lookup one by index.
      if (op == CERT_EN_SNMP_GETNEXT_REQ) r.index = 0;
    }
  }
}

void walk_every_table() {
  const char *conf = vzfuzz::conf_uri();
  const size_t limit = vzfuzz::entries(conf).size();
  for (int op : {CERT_EN_GETNEXT_REQ, CERT_EN_SNMP_GETNEXT_REQ}) {
    walk<cert_en_trustpoint_conf_t>("trustpoints", op, limit, [&](int o, auto *r) {
      return cert_en_trustpoint_config(conf, o, r);
    });
    walk<cert_en_rsa_keygen_conf_t>("key pairs", op, limit, [&](int o, auto *r) {
      return cert_en_rsa_keygen_config(conf, o, r);
    });
    walk<cert_en_filter_map_conf_t>("filter maps", op, limit, [&](int o, auto *r) {
      return cert_en_filter_map_config(conf, o, r);
    });
    walk<cert_en_ssh_auth_conf_t>("issuer maps", op, limit, [&](int o, auto *r) {
      return cert_en_ssh_auth_config(conf, o, r);
    });
  }
  walk<cert_en_remote_conf_t>("remote stores", CERT_EN_GETNEXT_REQ, limit, [&](int o, auto *r) {
    return cert_en_remote_certstore_config(conf, o, r);
  });
  uint32_t counts[2] = {0, 0}, store_type = 0;
  cert_en_global_config(conf, CERT_EN_GET_REQ, counts);
  cert_en_certstore_config(conf, CERT_EN_GET_REQ, &store_type);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vzfuzz::init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Input in(data, size);
  vzfuzz::fresh_databases();
  write_raw_entries(in);
  walk_every_table();
  vzfuzz::expect_live_level_kept();
  for (int calls = 0; !in.empty() && calls < 16; ++calls) vzfuzz::one_call(in);
  walk_every_table();
  vzfuzz::expect_live_level_kept();
  return 0;
}
