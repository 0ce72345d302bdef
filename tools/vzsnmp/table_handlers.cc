// table_handlers.cc: what the table handlers share (see table_handlers.h).
#include "table_handlers.h"

#include <utility>
#include <vector>

namespace vzsnmp {
namespace {

// Keeps two lists that live as long as the process, filled while tables register: release
// callbacks that release_tables runs at shutdown, and drop callbacks, each tagged with its table's
// arc, that empty a copy. The other functions build what a registration needs: the table's OID,
// its index description and the handler that keeps an unparsed index.
std::vector<std::pair<void (*)(void *), void *>> &releases() {
  static std::vector<std::pair<void (*)(void *), void *>> list;
  return list;
}

struct CopyDrop {
  oid arc;
  void (*drop)(void *);
  void *what;
};

std::vector<CopyDrop> &copies() {
  static std::vector<CopyDrop> list;
  return list;
}

}  // namespace

TableOid table_oid(oid arc) {
  TableOid t{};
  std::memcpy(t.name, kModuleOid, sizeof kModuleOid);
  t.name[kModuleOidLen] = 1;  // vzrObjects
  // Arc 3, say, gives kModuleOid.1.3.
  t.name[kModuleOidLen + 1] = arc;
  t.length = kModuleOidLen + 2;
  return t;
}

netsnmp_table_registration_info *one_index_table(u_char index_type, unsigned last_column) {
  auto *info = SNMP_MALLOC_TYPEDEF(netsnmp_table_registration_info);
  // The 0 ends the variadic list of index types.
  netsnmp_table_helper_add_indexes(info, index_type, 0);
  info->min_column = kFirstColumn;
  info->max_column = last_column;
  return info;
}

namespace {

int keep_index(netsnmp_mib_handler *handler, netsnmp_handler_registration *reginfo,
               netsnmp_agent_request_info *reqinfo, netsnmp_request_info *requests) {
  if (reqinfo->mode == MODE_GETNEXT || reqinfo->mode == MODE_GETBULK) {
    for (netsnmp_request_info *r = requests; r != nullptr; r = r->next) {
      if (r->processed) continue;
      netsnmp_table_request_info *info = netsnmp_extract_table_info(r);
      // An empty index stays as it is: such a request really does ask for the column's first row.
      if (info != nullptr && info->index_oid_len > 0 && info->number_indexes == 0) {
        info->number_indexes = 1;
      }
    }
  }
  return netsnmp_call_next_handler(handler, reginfo, reqinfo, requests);
}

}  // namespace

netsnmp_mib_handler *keep_index_handler() {
  return netsnmp_create_handler("vzsnmp_keep_index", keep_index);
}

void add_release_at_exit(void (*release)(void *), void *what) {
  // Only the pointer is kept, so what must stay valid until release_tables has run.
  releases().emplace_back(release, what);
}

void release_tables() {
  for (const auto &[release, what] : releases()) release(what);
}

void add_copy(oid arc, void (*drop)(void *), void *what) { copies().push_back({arc, drop, what}); }

void drop_copy(oid arc) {
  // No early exit: every entry under this arc is dropped.
  for (const CopyDrop &c : copies()) {
    if (c.arc == arc) c.drop(c.what);
  }
}

void drop_all_copies() {
  for (const CopyDrop &c : copies()) c.drop(c.what);
}

}  // namespace vzsnmp
