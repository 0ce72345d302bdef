// import_fuzz.cc: the operator tool's import on arbitrary text, into fresh
// database files (the tool's direct backend).
//
// Checked for each document: the import ends with success or with the
// tool's own error (no other exception leaves it); a refused document
// (exit status 2, "nothing written") leaves both databases exactly as they
// were; the storage service keeps no handle or environment of it.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "backend.h"
#include "cli.h"
#include "support.h"

namespace {

const vzcfg::Action *g_import = nullptr;
std::vector<vzcfg::Action> g_actions;
std::string g_doc;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vzfuzz::init();
  // The tool's report of each import is not of interest here.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) vzfuzz::broken("cannot silence stdout");
  vzcfg::add_transfer_actions(g_actions);
  for (const auto &a : g_actions) {
    if (std::string(a.table) == "import") g_import = &a;
  }
  if (g_import == nullptr) vzfuzz::broken("the tool has no import");
  g_doc = vzfuzz::data_dir() + "/doc.json";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  vzfuzz::fresh_databases();
  FILE *f = std::fopen(g_doc.c_str(), "wb");
  if (f == nullptr || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0) {
    vzfuzz::broken("cannot write the document");
  }
  const vzfuzz::Entries conf_before = vzfuzz::entries(vzfuzz::conf_uri());
  const vzfuzz::Entries debug_before = vzfuzz::entries(vzfuzz::debug_uri());
  {
    vzcfg::Context ctx;
    ctx.backend = vzcfg::make_direct_backend(vzfuzz::conf_uri(), vzfuzz::debug_uri());
    vzcfg::Invocation inv;
    inv.args = {g_doc};
    try {
      g_import->run(ctx, inv);
    } catch (const vzcfg::ToolError &e) {
      if (e.exit_code == vzcfg::kExitUsage &&
          (vzfuzz::entries(vzfuzz::conf_uri()) != conf_before ||
           vzfuzz::entries(vzfuzz::debug_uri()) != debug_before)) {
        vzfuzz::broken("a refused document changed the databases: " + e.message);
      }
    } catch (const std::exception &e) {
      vzfuzz::broken(std::string("import let an exception out: ") + e.what());
    }
  }
  vzfuzz::expect_live_level_kept();
  return 0;
}
