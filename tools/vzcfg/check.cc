// check.cc: `vzcfg check` and `vzcfg repair`.
//
// check reads a whole configuration (the --db files, each in a child
// process; or the daemon's, through its check request) and prints one
// finding a line. Exit status: 0 clean (notes alone give 0), 1 damage
// found, 2 a file cannot be read. It never writes.
//
// repair (--db only) copies the file aside, prints each change before it is
// made, rebuilds the label maps and counts from the records, and checks the
// result; a label stored at two indexes waits for --keep-index. --dry-run
// prints the plan and changes nothing. Exit status as check's, for the
// store as the repair leaves it. On the cluster, --restore FILE puts back
// the entries of a backup repair took (common/store_site.h) into the --db
// database, then checks it.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "backend.h"
#include "cli.h"
#include "common/daemon_requests.h"
#include "common/requests.h"
#include "common/store_check.h"
#include "common/store_repair.h"
#include "common/store_site.h"
#include "format/store_format.h"
#include "vererarevoziz.h"
#include "vzplat/msg.h"
#include "vzplat/pss2.h"
#include "vzplat/settings.h"

namespace vzcfg {
namespace {

using vztools::CheckOutcome;
using vztools::DbRole;
using vztools::Finding;
using vztools::Verdict;
using vztools::worse;

const char *verdict_name(Verdict v) {
  switch (v) {
    case Verdict::kClean:
      return "clean";
    case Verdict::kDamaged:
      return "damaged";
    default:
      return "unreadable";
  }
}

Json findings_json(const std::vector<Finding> &findings) {
  Json list = Json::array();
  for (const Finding &f : findings) {
    list.push_back(
        Json{{"severity", f.damage ? "damage" : "note"}, {"code", f.code}, {"text", f.text}});
  }
  return list;
}

std::string finding_line(const Finding &f) { return (f.damage ? "damage: " : "note: ") + f.text; }

// Reads the daemon's answer pages (common/daemon_requests.h, the store
// check request).
CheckOutcome check_through_daemon(const std::string &socket) {
  CheckOutcome out;
  for (uint32_t first = 0;;) {
    uint8_t req[vztools::kCheckRequestSize];
    vztools::encode_check_request(req, first);
    void *resp = nullptr;
    uint32_t len = sizeof req;
    const int rc = daemon_result(socket, cmi_req_resp(vztools::kStoreCheckOpcode, vztools::kSvcCtx,
                                                      req, &resp, &len, 0, 0, 0, 0, 0));
    if (rc != 0) fail_status("check", rc);
    vztools::CheckPage page;
    const bool ok = vztools::decode_check_page(static_cast<const uint8_t *>(resp), len, &page);
    std::free(resp);
    if (!ok) throw ToolError{kExitFailed, "check: the daemon's answer is malformed"};
    out.verdict = page.verdict;
    const uint32_t here = static_cast<uint32_t>(page.findings.size());
    for (Finding &f : page.findings) out.findings.push_back(std::move(f));
    first += here;
    // Every page brings at least one finding, or the list is complete.
    if (here == 0 || first >= page.total) return out;
  }
}

void run_check(Context &ctx, const Invocation &) {
  CheckOutcome all;
  if (ctx.db().direct()) {
    add_outcome(&all, vztools::check_isolated(cert_en_pss_uri, DbRole::kConf), DbRole::kConf);
    if (vztools::debug_db_is_separate()) {
      add_outcome(&all, vztools::check_isolated(cert_en_debug_pss_uri, DbRole::kDebug),
                  DbRole::kDebug);
    }
  } else {
    all = check_through_daemon(plat_socket_path());
  }
  if (ctx.out.json()) {
    ctx.out.document(
        Json{{"verdict", verdict_name(all.verdict)}, {"findings", findings_json(all.findings)}});
  } else {
    for (const Finding &f : all.findings) ctx.out.line(finding_line(f));
    if (all.findings.empty()) ctx.out.line("no damage found");
  }
  if (all.verdict != Verdict::kClean) throw ToolError{static_cast<int>(all.verdict), ""};
}

std::set<uint32_t> parse_keep(const Invocation &inv) {
  std::set<uint32_t> keep;
  auto it = inv.opts.find("--keep-index");
  if (it == inv.opts.end()) return keep;
  const std::string &text = it->second;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t comma = text.find(',', start);
    const std::string item = text.substr(start, comma == std::string::npos ? comma : comma - start);
    char *end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(item.c_str(), &end, 10);
    if (item.empty() || item[0] < '0' || item[0] > '9' || *end != '\0' || errno != 0 || v == 0 ||
        v > vz::kMaxTrustpoints) {
      fail_usage("--keep-index: give indexes 1-26, separated by commas");
    }
    keep.insert(static_cast<uint32_t>(v));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return keep;
}

Json repair_json(const vztools::RepairReport &r, const std::vector<std::string> &said) {
  Json changes = Json::array();
  for (const std::string &s : said) changes.push_back(s);
  Json left = findings_json(r.plan.left);
  Json doc{{"findings", findings_json(r.before.findings)}, {"changes", changes}, {"left", left}};
  if (!r.backup.empty()) doc["backup"] = r.backup;
  if (!r.error.empty()) doc["error"] = r.error;
  doc["verdict"] = verdict_name(r.after.verdict);
  return doc;
}

// Repairs one file; returns the verdict it leaves.
Verdict repair_one(Context &ctx, const std::string &uri, DbRole role,
                   const vztools::RepairOptions &options) {
  std::vector<std::string> said;
  const bool json = ctx.out.json();
  const auto planned = [&](const CheckOutcome &before, const vztools::RepairPlan &plan) {
    if (json) return;
    for (const Finding &f : before.findings) ctx.out.line(finding_line(f));
    for (const Finding &f : plan.left) ctx.out.line("left as it is: " + f.text);
    for (const std::string &s : plan.shown) ctx.out.line("  " + s);
  };
  const auto say = [&](const std::string &line) {
    said.push_back(line);
    if (!json) std::cout << line << std::endl;  // flushed before the change is made
  };
  const vztools::RepairReport r = vztools::repair_store(uri, role, options, planned, say);
  if (json) {
    ctx.out.document(repair_json(r, said));
  } else {
    if (!r.error.empty()) ctx.out.line("stopped: " + r.error);
    if (!options.dry_run && r.before.verdict != Verdict::kUnreadable) {
      for (const Finding &f : r.after.findings) {
        if (f.damage && r.changes_made > 0) ctx.out.line("after repair: " + finding_line(f));
      }
      ctx.out.line(r.after.verdict == Verdict::kClean ? "the store is clean"
                                                      : "damage is left in the store");
    }
  }
  if (r.before.verdict == Verdict::kUnreadable) return Verdict::kUnreadable;
  if (!r.error.empty()) return worse(r.after.verdict, Verdict::kDamaged);
  return options.dry_run ? r.before.verdict : r.after.verdict;
}

// The entries of a backup back into the --db database, then its check.
void run_restore(Context &ctx, const std::string &file) {
  if (const std::string no = vztools::store_site().restore_refusal(); !no.empty()) {
    fail_usage("--restore: " + no);
  }
  std::string error;
  const long n = vztools::restore_entries(cert_en_pss_uri, file, &error);
  if (n < 0) throw ToolError{kExitFailed, "repair --restore: " + error};
  const CheckOutcome after = vztools::check_isolated(cert_en_pss_uri, DbRole::kConf);
  if (ctx.out.json()) {
    ctx.out.document(Json{{"restored", n},
                          {"from", file},
                          {"verdict", verdict_name(after.verdict)},
                          {"findings", findings_json(after.findings)}});
  } else {
    ctx.out.line("restored " + std::to_string(n) + " entries of " + cert_en_pss_uri + " from " +
                 file);
    for (const Finding &f : after.findings) ctx.out.line(finding_line(f));
    if (after.findings.empty()) ctx.out.line("the store is clean");
  }
  if (after.verdict != Verdict::kClean) throw ToolError{static_cast<int>(after.verdict), ""};
}

// Makes anew, empty, a database removed from outside the cluster
// (PSS2_ERR_REMOVED): clears the cluster's record of its removal, then a
// read through the library makes it as at a first start (its default
// record too), then the check. A database that exists is left as it is.
void run_recreate(Context &ctx) {
  uint32_t status = 0;
  pss2_hdl_t db = pss2_open(cert_en_pss_uri, PSS2_OPEN_RECREATE, 0600, 0, 0, &status);
  if (db != nullptr) {
    pss2_close(db);
  } else if (status != PSS2_ERR_NO_DB) {
    fail_status("repair --recreate", static_cast<int32_t>(status));
  }
  cert_en_filter_map_conf_t probe{};
  const int32_t made = cert_en_filter_map_config(cert_en_pss_uri, CERT_EN_GET_REQ, &probe);
  if (made != 0 && made != static_cast<int32_t>(CERT_EN_PSS_ERR_NOT_FOUND)) {
    fail_status("repair --recreate", made);
  }
  const CheckOutcome after = vztools::check_isolated(cert_en_pss_uri, DbRole::kConf);
  ctx.out.line(std::string(cert_en_pss_uri) +
               (db != nullptr ? " exists: nothing to recreate"
                              : " is made anew, empty: put back a backup with repair --restore "
                                "FILE, or an export with import"));
  for (const Finding &f : after.findings) ctx.out.line(finding_line(f));
  if (after.verdict != Verdict::kClean) throw ToolError{static_cast<int>(after.verdict), ""};
}

void run_repair(Context &ctx, const Invocation &inv) {
  if (!ctx.db().direct()) {
    fail_usage(
        "repair works on database files: give --db FILE (the daemon repairs what it can at "
        "start)");
  }
  if (const auto restore = inv.opts.find("--restore"); restore != inv.opts.end()) {
    return run_restore(ctx, restore->second);
  }
  if (inv.opts.count("--recreate") != 0) return run_recreate(ctx);
  vztools::RepairOptions options;
  options.dry_run = inv.opts.count("--dry-run") != 0;
  options.keep = parse_keep(inv);
  Verdict v = repair_one(ctx, cert_en_pss_uri, DbRole::kConf, options);
  if (vztools::debug_db_is_separate()) {
    v = worse(v, repair_one(ctx, cert_en_debug_pss_uri, DbRole::kDebug, options));
  }
  if (v != Verdict::kClean) throw ToolError{static_cast<int>(v), ""};
}

}  // namespace

void add_check_actions(std::vector<Action> &actions) {
  actions.push_back({"check",
                     "",
                     "",
                     "read the whole configuration and report damage (exit 0 clean, 1 damage, "
                     "2 unreadable)",
                     0,
                     0,
                     {},
                     run_check,
                     true,
                     true});
  actions.push_back(
      {"repair",
       "",
       "",
       "with --db: copy the file aside, then rebuild label maps and counts from the records",
       0,
       0,
       {{"--dry-run", nullptr, "print the plan, change nothing"},
        {"--keep-index", "N[,N]", "for a label stored twice: the index whose record to keep"},
        {"--restore", "FILE",
         "on the cluster: put back the entries of a backup FILE repair took, then check"},
        {"--recreate", nullptr,
         "on the cluster: make anew, empty, a database removed from outside, then check"}},
       run_repair,
       true,
       true});
}

}  // namespace vzcfg
