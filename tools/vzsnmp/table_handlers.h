// table_handlers.h: the three ways a table of mib_tables.h or
// store_tables.h is served.
//
//   register_cached_table<T>(seconds)   a short-lived copy of the table in
//       net-snmp's table-data helper, refilled by its cache helper when it
//       is older than seconds: one walk of the daemon's table (for most
//       tables one cheap key-order step per row), the helper keeping the
//       rows in instance order, which is label order (or number order).
//       GET, GETNEXT and GETBULK answer from the copy.
//   register_direct_table<T>()          no copy: every GETNEXT is one
//       label-order step in the daemon (two at the end of a column), every
//       GET one GET by label (for a numbered table: a key-order step, and
//       a GET by number).
//   register_memory_table<T>()          the copy filled once and never
//       refreshed: the in-memory baseline the benchmark compares against.
//
// While the daemon is down a copy cannot be filled and reads as empty, so a
// walk passes over the table; the next request after the daemon is back
// fills it again. Each fill, and each answered call without a copy, is
// noted as the table's latest read (its age, daemon_link.h).
#ifndef VZSNMP_TABLE_HANDLERS_H_
#define VZSNMP_TABLE_HANDLERS_H_

#include <cstring>
#include <string>

#include "daemon_link.h"
#include "label_floor.h"
#include "mib_tables.h"
#include "net_snmp.h"

namespace vzsnmp {

// The first readable column (1 is the index).
inline constexpr unsigned kFirstColumn = 2;

// The name of the table helper's handler that finds the row of a request.
inline constexpr const char *kRowLookupHandler = "table_container";

// The table's OID: vzrObjects.kArc.
struct TableOid {
  oid name[kModuleOidLen + 2];
  size_t length;
};
TableOid table_oid(oid arc);

// Registers the table helper's description of a table with one index of
// index_type (ASN_OCTET_STR or ASN_UNSIGNED), columns 2..last_column.
netsnmp_table_registration_info *one_index_table(u_char index_type, unsigned last_column);

// A handler for a copy's chain, before its row lookup: a GETNEXT or
// GETBULK whose index the table helper could not parse keeps its index.
// The helper parses a string index only up to a length of 128 (net-snmp's
// MAX_OID_LEN) and records a longer one as no index at all, which the row
// lookup answers with the first row of the column, an instance before the
// request. The lookup needs no parsed value: it compares the request's
// index sub-identifiers with the rows' in object-identifier order, which
// is right for any index.
netsnmp_mib_handler *keep_index_handler();

// Runs at shutdown, before the library is taken down: copies release
// their rows, so nothing of ours outlives the agent.
void add_release_at_exit(void (*release)(void *), void *what);
void release_tables();

// A copy that a change of its table drops: drop(what) empties it and marks
// it stale, so the next request fills it from the daemon.
void add_copy(oid arc, void (*drop)(void *), void *what);
// Drops the copy of the table at vzrObjects.arc (none: nothing), or all.
void drop_copy(oid arc);
void drop_all_copies();

// ---- The copy ---------------------------------------------------------------

template <typename T>
struct Copy {
  static void release_rows(netsnmp_tdata *table) {
    while (netsnmp_tdata_row *row = netsnmp_tdata_row_first(table)) {
      delete static_cast<typename T::Record *>(netsnmp_tdata_remove_and_delete_row(table, row));
    }
  }

  static bool add_row(netsnmp_tdata *table, const typename T::Record &rec) {
    if (!T::has_instance(rec)) return true;  // no instance can name it
    netsnmp_tdata_row *row = netsnmp_tdata_create_row();
    if (row == nullptr) return false;
    row->data = new typename T::Record(rec);
    T::add_index(row, rec);
    if (netsnmp_tdata_add_row(table, row) != SNMPERR_SUCCESS) {
      delete static_cast<typename T::Record *>(netsnmp_tdata_delete_row(row));
    }
    return true;
  }

  // Fills the copy by the table's walk; on any failure leaves it empty.
  // Returns 0 or, for the cache helper, a negative number.
  static int load(netsnmp_tdata *table) {
    const auto add = [table](const typename T::Record &rec) { return add_row(table, rec); };
    if (read_rows<T>(add)) {
      note_table_read(T::kTableId);
      return 0;
    }
    release_rows(table);
    return -1;
  }

  static int cache_load(netsnmp_cache *, void *magic) {
    return load(static_cast<netsnmp_tdata *>(magic));
  }
  static void cache_free(netsnmp_cache *, void *magic) {
    release_rows(static_cast<netsnmp_tdata *>(magic));
  }
  static void release(void *magic) { release_rows(static_cast<netsnmp_tdata *>(magic)); }
  // The rows go now; the cache helper fills the copy again at the next
  // request, as for one that aged out.
  static void drop(void *cache_ptr) {
    auto *cache = static_cast<netsnmp_cache *>(cache_ptr);
    release_rows(static_cast<netsnmp_tdata *>(cache->magic));
    cache->valid = 0;
    cache->expired = 1;
  }

  // The table-data helper has found the row (or none) of every request and
  // turned GETNEXT into GET; this fills in the column's value.
  static int handler(netsnmp_mib_handler *, netsnmp_handler_registration *,
                     netsnmp_agent_request_info *reqinfo, netsnmp_request_info *requests) {
    if (reqinfo->mode != MODE_GET) return SNMP_ERR_NOERROR;
    for (netsnmp_request_info *request = requests; request != nullptr; request = request->next) {
      if (request->processed) continue;
      const auto *rec =
          static_cast<const typename T::Record *>(netsnmp_tdata_extract_entry(request));
      const netsnmp_table_request_info *info = netsnmp_extract_table_info(request);
      if (rec == nullptr || info == nullptr) {
        netsnmp_set_request_error(reqinfo, request, SNMP_NOSUCHINSTANCE);
        continue;
      }
      set_cell(request->requestvb, T::cell(*rec, info->colnum));
    }
    return SNMP_ERR_NOERROR;
  }

  static netsnmp_tdata *register_table(netsnmp_handler_registration **reg_out) {
    const TableOid where = table_oid(T::kArc);
    netsnmp_tdata *table = netsnmp_tdata_create_table(T::kName, 0);
    netsnmp_handler_registration *reg = netsnmp_create_handler_registration(
        T::kName, handler, where.name, where.length, HANDLER_CAN_RONLY);
    netsnmp_tdata_register(reg, table, one_index_table(T::kIndexType, T::kLastColumn));
    netsnmp_inject_handler_before(reg, keep_index_handler(), kRowLookupHandler);
    add_release_at_exit(release, table);
    *reg_out = reg;
    return table;
  }
};

template <typename T>
bool register_memory_table() {
  netsnmp_handler_registration *reg = nullptr;
  return Copy<T>::load(Copy<T>::register_table(&reg)) == 0;
}

// ---- No copy ------------------------------------------------------------------

// A table indexed by a label.
template <typename T>
struct Direct {
  // The row of the least label after label (the empty label: the first).
  static Step next_row(const std::string &label, typename T::Record *rec) {
    const Step step = T::step_after(label, rec);
    if (step != Step::kFailed) note_table_read(T::kTableId);
    return step;
  }

  static bool get_row(const std::string &label, typename T::Record *rec) {
    const Reply reply = T::get(label, rec);
    if (reply != Reply::kDown) note_table_read(T::kTableId);
    return reply == Reply::kAnswer;
  }

  static void answer_get(netsnmp_agent_request_info *reqinfo, netsnmp_request_info *request,
                         const netsnmp_table_request_info *info) {
    std::string label;
    typename T::Record rec;
    if (!label_of_instance(info->index_oid, info->index_oid_len, T::kMaxLabel, &label) ||
        !get_row(label, &rec)) {
      netsnmp_set_request_error(reqinfo, request, SNMP_NOSUCHINSTANCE);
      return;
    }
    set_cell(request->requestvb, T::cell(rec, info->colnum));
  }

  // The next instance after the request's: the next row in its column,
  // else the first row of the next column, else nothing (the agent goes on
  // past the table).
  static void answer_getnext(netsnmp_request_info *request, const netsnmp_table_request_info *info,
                             netsnmp_handler_registration *reginfo) {
    unsigned column = info->colnum;
    const LabelFloor floor = label_floor(info->index_oid, info->index_oid_len, T::kMaxLabel);
    typename T::Record rec;
    Step step = floor.kind == LabelFloor::kAfterAll ? Step::kEnd : next_row(floor.label, &rec);
    if (step == Step::kEnd && column < T::kLastColumn) {
      ++column;
      step = next_row(std::string(), &rec);
    }
    if (step != Step::kRow) return;
    const size_t n = label_length(T::label(rec), T::kLabelField);
    if (n == 0 || n > T::kMaxLabel || reginfo->rootoid_len + 3 + n > MAX_OID_LEN) return;
    oid name[MAX_OID_LEN];
    size_t len = reginfo->rootoid_len;
    std::memcpy(name, reginfo->rootoid, len * sizeof(oid));
    name[len++] = 1;  // the entry
    name[len++] = column;
    name[len++] = n;
    for (size_t i = 0; i < n; ++i) name[len++] = static_cast<unsigned char>(T::label(rec)[i]);
    snmp_set_var_objid(request->requestvb, name, len);
    set_cell(request->requestvb, T::cell(rec, column));
  }
};

// A table indexed by a number (an Unsigned32): a row's instance is its
// identifier, and the daemon's key order is the identifiers' order.
template <typename T>
requires(T::kIndexType == ASN_UNSIGNED) struct Direct<T> {
  static void answer_get(netsnmp_agent_request_info *reqinfo, netsnmp_request_info *request,
                         const netsnmp_table_request_info *info) {
    typename T::Record rec;
    const bool one = info->index_oid_len == 1 && info->index_oid[0] <= UINT32_MAX;
    const Reply reply =
        one ? T::get(static_cast<uint32_t>(info->index_oid[0]), &rec) : Reply::kRefused;
    if (reply != Reply::kDown) note_table_read(T::kTableId);
    if (reply != Reply::kAnswer) {
      netsnmp_set_request_error(reqinfo, request, SNMP_NOSUCHINSTANCE);
      return;
    }
    set_cell(request->requestvb, T::cell(rec, info->colnum));
  }

  // The row after the instance sub[0..len): an instance (n, ...) lies
  // between the row n and the row n + 1.
  static Step row_after(const oid *sub, size_t len, typename T::Record *rec) {
    if (len == 0) return T::first(rec);
    if (sub[0] > UINT32_MAX) return Step::kEnd;
    return T::step_after(static_cast<uint32_t>(sub[0]), rec);
  }

  static void answer_getnext(netsnmp_request_info *request, const netsnmp_table_request_info *info,
                             netsnmp_handler_registration *reginfo) {
    unsigned column = info->colnum;
    typename T::Record rec;
    Step step = row_after(info->index_oid, info->index_oid_len, &rec);
    if (step == Step::kEnd && column < T::kLastColumn) {
      ++column;
      step = T::first(&rec);
    }
    if (step != Step::kFailed) note_table_read(T::kTableId);
    if (step != Step::kRow) return;
    oid name[MAX_OID_LEN];
    size_t len = reginfo->rootoid_len;
    std::memcpy(name, reginfo->rootoid, len * sizeof(oid));
    name[len++] = 1;  // the entry
    name[len++] = column;
    name[len++] = T::id(rec);
    snmp_set_var_objid(request->requestvb, name, len);
    set_cell(request->requestvb, T::cell(rec, column));
  }
};

// Answers each GET and GETNEXT of a table without a copy.
template <typename T>
int direct_handler(netsnmp_mib_handler *, netsnmp_handler_registration *reginfo,
                   netsnmp_agent_request_info *reqinfo, netsnmp_request_info *requests) {
  for (netsnmp_request_info *request = requests; request != nullptr; request = request->next) {
    if (request->processed) continue;
    const netsnmp_table_request_info *info = netsnmp_extract_table_info(request);
    if (info == nullptr) continue;
    if (reqinfo->mode == MODE_GET) Direct<T>::answer_get(reqinfo, request, info);
    if (reqinfo->mode == MODE_GETNEXT) Direct<T>::answer_getnext(request, info, reginfo);
  }
  return SNMP_ERR_NOERROR;
}

template <typename T>
void register_direct_table() {
  const TableOid where = table_oid(T::kArc);
  netsnmp_handler_registration *reg = netsnmp_create_handler_registration(
      T::kName, direct_handler<T>, where.name, where.length, HANDLER_CAN_RONLY);
  netsnmp_register_table(reg, one_index_table(T::kIndexType, T::kLastColumn));
}

// While a table's copy is not filled, a GETNEXT that only asks for the
// table's first instance (a walk of the table before it crossing over) is
// answered by one label-order step instead of filling the whole copy; a
// walk of the table itself fills it at its second step.
template <typename T>
struct FirstRow {
  static bool only_first_instances(netsnmp_request_info *requests) {
    for (netsnmp_request_info *r = requests; r != nullptr; r = r->next) {
      if (r->processed) continue;
      const netsnmp_table_request_info *info = netsnmp_extract_table_info(r);
      if (info == nullptr || info->colnum != kFirstColumn || info->index_oid_len != 0) return false;
    }
    return true;
  }

  static int handler(netsnmp_mib_handler *handler, netsnmp_handler_registration *reginfo,
                     netsnmp_agent_request_info *reqinfo, netsnmp_request_info *requests) {
    auto *cache = static_cast<netsnmp_cache *>(handler->myvoid);
    const bool filled = cache->valid && !netsnmp_cache_check_expired(cache);
    if (reqinfo->mode != MODE_GETNEXT || filled || !only_first_instances(requests)) {
      return netsnmp_call_next_handler(handler, reginfo, reqinfo, requests);
    }
    for (netsnmp_request_info *r = requests; r != nullptr; r = r->next) {
      if (!r->processed) Direct<T>::answer_getnext(r, netsnmp_extract_table_info(r), reginfo);
    }
    return SNMP_ERR_NOERROR;
  }
};

template <typename T>
void register_cached_table(int seconds) {
  netsnmp_handler_registration *reg = nullptr;
  netsnmp_tdata *table = Copy<T>::register_table(&reg);
  const TableOid where = table_oid(T::kArc);
  netsnmp_cache *cache = netsnmp_cache_create(seconds, Copy<T>::cache_load, Copy<T>::cache_free,
                                              where.name, where.length);
  cache->magic = table;
  add_copy(T::kArc, Copy<T>::drop, cache);
  netsnmp_mib_handler *first_row = netsnmp_create_handler("vzsnmp_first_row", FirstRow<T>::handler);
  first_row->myvoid = cache;
  // Both before the row lookup, so the copy is fresh when the rows are
  // found; the first-row step before the copy.
  netsnmp_inject_handler_before(reg, first_row, kRowLookupHandler);
  netsnmp_inject_handler_before(reg, netsnmp_cache_handler_get(cache), kRowLookupHandler);
}

}  // namespace vzsnmp

#endif  // VZSNMP_TABLE_HANDLERS_H_
