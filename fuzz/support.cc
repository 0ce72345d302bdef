// support.cc: the fuzz targets' private databases and live-level check.
#include "support.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "vererarevoziz.h"
#include "vzplat/faults.h"
#include "vzplat/pss2.h"
#include "vzplat/settings.h"

// Stands in for the library's command runner: the key-file step's command
// is built and handed over, never run.
extern "C" int my_system_conf(const char *command, const char *, const char *) {
  // A null command gives -1, as the library's own runner does; anything else reports exit status
  // 0, so the caller goes on as after a command that succeeded.
  return command == nullptr ? -1 : 0;
}

namespace vzfuzz {
namespace {

std::string g_dir, g_conf, g_debug;
// Baseline written by fresh_databases and compared by expect_live_level_kept.
unsigned g_handles = 0, g_envs = 0;

void remove_database(const std::string &path) {
  unlink(path.c_str());
  // LMDB keeps its lock file beside the data file under this suffix. A failed unlink is ignored,
  // since on the first input neither file exists yet.
  unlink((path + "-lock").c_str());
}

// Creates an empty database the way the daemon does at start.
void create(const std::string &uri, bool debug) {
  cert_en_pss_hdl_t db = nullptr;
  const uint32_t rc =
      debug ? cert_en_debug_conf_open(uri.c_str(), &db) : cert_en_conf_open(uri.c_str(), &db);
  if (rc != 0) {
    std::fprintf(stderr, "fuzz: cannot create %s: status 0x%x\n", uri.c_str(), rc);
    abort();
  }
  if (debug) {
    cert_en_debug_conf_close(db);
  } else {
    cert_en_conf_close(db);
  }
}

}  // namespace

void broken(const std::string &what) {
  std::fprintf(stderr, "fuzz: %s\n", what.c_str());
  abort();
}

void init() {
  // A non-empty g_dir marks the setup as done, so a second call changes nothing.
  if (!g_dir.empty()) return;
  // The storage service runs strict, so that an input which makes the
  // library read what the service handed out after a later call on the
  // handle, or call a closed handle, is caught. Set before the platform
  // reads its settings, and checked.
  setenv("VZ_PLATFORM_STRICT", "1", 1);
  if (plat_strict() != 1) broken("the storage service does not run strict");
  struct stat st;
  std::string tmpl = stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
  tmpl += "/vz-fuzz.XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer, and
  // tmpl then holds the real name.
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::perror("fuzz: mkdtemp");
    abort();
  }
  g_dir = tmpl;
  g_conf = g_dir + "/conf.db";
  g_debug = g_dir + "/debug.db";
  plat_set_data_dir(g_dir.c_str());
  for (uint32_t level : {102u, 103u}) {
    plat_set_hist_level(level, 0);
    plat_set_print_level(level, 0);
  }
  // Label-order walks take their snapshots from the database named here, not from their URI
  // argument, so it must name the same file as conf_uri().
  std::snprintf(cert_en_pss_uri, sizeof cert_en_pss_uri, "%s", g_conf.c_str());
  std::snprintf(cert_en_debug_pss_uri, sizeof cert_en_debug_pss_uri, "%s", g_debug.c_str());
  // The directory goes when the fuzzer ends; its databases are rebuilt for
  // each input anyway.
  std::atexit([] {
    remove_database(g_conf);
    remove_database(g_debug);
    rmdir(g_dir.c_str());
  });
}

const char *conf_uri() { return g_conf.c_str(); }
const char *debug_uri() { return g_debug.c_str(); }
const std::string &data_dir() { return g_dir; }

void fresh_databases() {
  remove_database(g_conf);
  remove_database(g_debug);
  create(g_conf, false);
  create(g_debug, true);
  // Taken only after both creations have closed their handles, so whatever the service still holds
  // then counts as the normal level.
  plat_storage_live(&g_handles, &g_envs);
}

void expect_live_level_kept() {
  unsigned handles = 0, envs = 0;
  plat_storage_live(&handles, &envs);
  // The test is for equality, so a count that fell below the baseline aborts too.
  if (handles == g_handles && envs == g_envs) return;
  std::fprintf(stderr,
               "fuzz: storage objects left behind: %u handles (was %u), %u environments (was %u)\n",
               handles, g_handles, envs, g_envs);
  abort();
}

Entries entries(const char *uri) {
  Entries out;
  uint32_t status = 0;
  pss2_hdl_t db = pss2_open(uri, PSS2_OPEN_EXISTING, 0, 0, 0, &status);
  // A database that cannot be opened gives the same empty list as one without entries.
  if (db == nullptr) return out;
  // A single zero byte is the least non-empty key in byte order, so the walk starts at the front.
  uint8_t first = 0;
  pss2_desc_t start{&first, 1};
  pss2_move2key(&db, 0, &start, &status);
  for (pss2_desc_t *k; (k = pss2_getkey(db, &status)) != nullptr;) {
    const auto *kp = static_cast<const uint8_t *>(k->ptr);
    // The key is copied before pss2_getvalue, because a descriptor is valid only until the next
    // call on the same handle.
    std::vector<uint8_t> key(kp, kp + k->len);
    pss2_desc_t *v = pss2_getvalue(db, &status);
    const auto *vp = v == nullptr ? nullptr : static_cast<const uint8_t *>(v->ptr);
    out.emplace_back(std::move(key), vp == nullptr ? std::vector<uint8_t>()
                                                   : std::vector<uint8_t>(vp, vp + v->len));
    if (pss2_move2location(&db, 0, PSS2_LOC_NEXT, &status) != 0) break;
  }
  pss2_close(db);
  return out;
}

// Fills every byte of the record, with zeros once the input runs out. Labels and names are taken
// as they come and may lack a terminator.
template <typename Rec>
Rec read_record(Input &in) {
  Rec r;
  in.fill(&r, sizeof r);
  return r;
}

void one_call(Input &in) {
  // Bytes 0 to 255 fold onto nine choices: 26 gives 8, the default case, and 255 gives 3, the
  // issuer maps.
  const uint8_t table = in.byte() % 9;
  const int op = op_code(in.byte());
  const char *conf = conf_uri();
  switch (table) {
    case 0: {
      auto r = read_record<cert_en_trustpoint_conf_t>(in);
      cert_en_trustpoint_config(conf, op, &r);
      break;
    }
    case 1: {
      auto r = read_record<cert_en_rsa_keygen_conf_t>(in);
      cert_en_rsa_keygen_config(conf, op, &r);
      break;
    }
    case 2: {
      auto r = read_record<cert_en_filter_map_conf_t>(in);
      cert_en_filter_map_config(conf, op, &r);
      break;
    }
    case 3: {
      auto r = read_record<cert_en_ssh_auth_conf_t>(in);
      cert_en_ssh_auth_config(conf, op, &r);
      break;
    }
    case 4: {
      auto r = read_record<cert_en_remote_conf_t>(in);
      cert_en_remote_certstore_config(conf, op, &r);
      break;
    }
    case 5: {
      auto r = read_record<cert_en_common_op_param_t>(in);
      cert_en_common_op_param_config(conf, op, &r);
      break;
    }
    case 6: {
      uint32_t value = in.word();
      cert_en_certstore_config(conf, op, &value);
      break;
    }
    case 7: {
      const uint32_t item = in.byte();
      uint32_t value = in.word();
      // Both URIs are needed, since item 0 lives in the debug database and the others in the
      // configuration database.
      cert_en_enable_info_config(conf, debug_uri(), op, item, &value);
      break;
    }
    default: {
      // Braced initialisers are evaluated left to right, so the first word read always becomes
      // counts[0].
      uint32_t counts[2] = {in.word(), in.word()};
      cert_en_global_config(conf, op, counts);
      break;
    }
  }
}

int op_code(uint8_t b) {
  if (b < 8) return b;
  if (b < 16) return CERT_EN_SNMP_GETNEXT_REQ;
  // The signed byte gives codes of both signs: 16 becomes 16000048 and 255 becomes -1000003. The
  // largest magnitude, 128 * 1000003, still fits an int, and the smallest is far above any known
  // code.
  return static_cast<int8_t>(b) * 1000003;
}

}  // namespace vzfuzz
