// path_commands.cc: the store roots and file paths of a trustpoint or a
// key pair as the library composes them, for this VDC or a given one, in
// the local or the remote subtree.
#include <string>
#include <utility>
#include <vector>

#include "cli.h"
#include "vererarevoziz.h"
#include "vzplat/settings.h"

namespace vzcfg {
namespace {

// Every path operation returns a static buffer: each result is copied at once.
using PathList = std::vector<std::pair<std::string, std::string>>;

// Treats null and an empty string alike as a path that could not be composed, and stops the
// command before anything is printed.
void add_path(PathList *paths, const char *name, const char *value) {
  // Building a std::string from a null pointer is undefined, so null becomes an empty text first
  // and meets the check below.
  std::string text = value != nullptr ? value : "";
  if (text.empty()) fail_usage(std::string("paths: the ") + name + " path would be too long");
  paths->emplace_back(name, text);
}

// Must run before the first path getter: the VDC and the local or remote choice are library
// settings that the getters take no argument for.
void prepare_paths(const Invocation &inv) {
  check_text(inv.args[0], kLabelMax, "label", false);
  check_file_label(inv.args[0], "paths: label");
  if (const std::string *vdc = inv.opt("--vdc")) plat_set_vdc(parse_u32(*vdc, 0, 65535, "--vdc"));
  // Set in both cases, so a run without --remote asks for the local subtree explicitly.
  set_remote_cert_lookup(inv.opt("--remote") != nullptr ? 1 : 0);
}

// The order matters: run_paths_keypair takes the persistent root from position 1.
PathList store_roots() {
  PathList paths;
  add_path(&paths, "runtime_root", get_cert_store_path_runtime());
  add_path(&paths, "persistent_root", get_cert_store_path_persistent());
  return paths;
}

void print_paths(Context &ctx, const PathList &paths) {
  if (ctx.out.json()) {
    Json obj = Json::object();
    for (const auto &p : paths) obj[p.first] = p.second;
    ctx.out.document(obj);
  } else {
    ctx.out.fields(paths);
  }
}

void run_paths_trustpoint(Context &ctx, const Invocation &inv) {
  prepare_paths(inv);
  const char *tp = inv.args[0].c_str();
  PathList paths = store_roots();
  add_path(&paths, "ca_cert", cert_en_get_ca_cert_path_for_trustpoint(tp));
  add_path(&paths, "ca_cert_chain_1", cert_en_get_ca_cert_chain_path_for_trustpoint(tp, 1));
  add_path(&paths, "crl", cert_en_get_crl_path_for_trustpoint(tp));
  add_path(&paths, "ca_auth_tmp", cert_en_get_ca_auth_cert_path_for_trustpoint(tp));
  add_path(&paths, "import_tmp", cert_en_get_import_cert_path_for_trustpoint(tp));
  print_paths(ctx, paths);
}

void run_paths_keypair(Context &ctx, const Invocation &inv) {
  prepare_paths(inv);
  const char *label = inv.args[0].c_str();
  PathList paths = store_roots();
  // A copy, not a reference: the add_path calls below may reallocate the vector, which would leave
  // a reference into it dangling.
  std::string persistent = paths[1].second;
  add_path(&paths, "private_key", cert_en_get_rsa_pvt_key_path(label));
  add_path(&paths, "persistent_key",
           cert_en_get_rsa_pvt_key_path_wrt_dir(label, persistent.c_str()));
  // Has to follow persistent_key directly, because back() must be that entry. A persistent key
  // path of /a/k gives /a/k.del.
  paths.emplace_back("set_aside_key", paths.back().second + ".del");
  print_paths(ctx, paths);
}

const std::vector<OptionSpec> kPathOptions = {
    {"--remote", nullptr, "the remote subtree of both stores"},
    {"--vdc", "N", "this VDC number instead of the platform's"}};

}  // namespace

// Both actions take exactly one argument, which is why the run functions read args[0] without
// looking at the count.
void add_path_actions(std::vector<Action> &actions) {
  actions.push_back({"paths", "trustpoint", "LABEL",
                     "store roots and file paths of a trustpoint for the current VDC", 1, 1,
                     kPathOptions, run_paths_trustpoint, false});
  actions.push_back({"paths", "keypair", "LABEL",
                     "store roots and key file paths of a key pair for the current VDC", 1, 1,
                     kPathOptions, run_paths_keypair, false});
}

}  // namespace vzcfg
