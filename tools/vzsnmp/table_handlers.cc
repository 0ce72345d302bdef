// table_handlers.cc: what the table handlers share (see table_handlers.h).
#include "table_handlers.h"

#include <utility>
#include <vector>

namespace vzsnmp {
namespace {

std::vector<std::pair<void (*)(void *), void *>> &releases() {
  static std::vector<std::pair<void (*)(void *), void *>> list;
  return list;
}

}  // namespace

TableOid table_oid(oid arc) {
  TableOid t{};
  std::memcpy(t.name, kModuleOid, sizeof kModuleOid);
  t.name[kModuleOidLen] = 1;  // vzrObjects
  t.name[kModuleOidLen + 1] = arc;
  t.length = kModuleOidLen + 2;
  return t;
}

netsnmp_table_registration_info *string_indexed_table(unsigned last_column) {
  auto *info = SNMP_MALLOC_TYPEDEF(netsnmp_table_registration_info);
  netsnmp_table_helper_add_indexes(info, ASN_OCTET_STR, 0);
  info->min_column = kFirstColumn;
  info->max_column = last_column;
  return info;
}

void add_release_at_exit(void (*release)(void *), void *what) {
  releases().emplace_back(release, what);
}

void release_tables() {
  for (const auto &[release, what] : releases()) release(what);
}

}  // namespace vzsnmp
