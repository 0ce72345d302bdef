// mib_tables.cc: the cells, a record's cells by its catalogue row, and the
// scalars (see mib_tables.h).
#include "mib_tables.h"

#include <ctime>

#include "daemon_link.h"

namespace vzsnmp {

// Turns fields of the daemon's records into typed cells and puts cells into SNMP variables. The
// builders make a Cell by value, each table's cell() picks a record field by column number and
// passes it to one of them, and set_cell hands the finished cell to net-snmp. Scalars take a
// shorter path: register_scalar ties a reader function to an OID, and scalar_handler runs that
// reader for each GET, so their values are fetched from the daemon when asked for and not kept.
Cell number_cell(u_char type, uint32_t value) {
  Cell c;
  c.type = type;
  c.number = value;
  return c;
}

// The sign survives the unsigned field: -1 is stored as a u_long of all ones, and set_cell's cast
// back to long gives -1 again.
Cell integer_cell(int32_t value) {
  Cell c;
  c.type = ASN_INTEGER;
  c.number = static_cast<u_long>(static_cast<long>(value));
  return c;
}

// The field need not be terminated: the scan stops at field_size. The text is then cut to max_len,
// and bytes_cell applies its own limit after that.
Cell text_cell(const char *field, size_t field_size, size_t max_len) {
  size_t n = strnlen(field, field_size);
  if (n > max_len) n = max_len;
  return bytes_cell(field, n);
}

Cell bytes_cell(const void *bytes, size_t length) {
  Cell c;
  c.type = ASN_OCTET_STR;
  // Input longer than the 64 bytes of Cell::bytes is cut without notice, so 80 bytes give a cell
  // of 64.
  c.length = length < sizeof c.bytes ? length : sizeof c.bytes;
  std::memcpy(c.bytes, bytes, c.length);
  return c;
}

// The year goes in high byte first: seconds = 0 is 1970, or 0x07b2, so the octets start 7, 178, 1,
// 1. The month gets +1 because tm_mon counts from 0. The zero after the seconds is the tenths, and
// '+', 0, 0 is the UTC offset, which holds only because gmtime_r is used.
Cell date_and_time_cell(uint32_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  const int year = tm.tm_year + 1900;
  const u_char octets[11] = {static_cast<u_char>(year >> 8),
                             static_cast<u_char>(year & 0xff),
                             static_cast<u_char>(tm.tm_mon + 1),
                             static_cast<u_char>(tm.tm_mday),
                             static_cast<u_char>(tm.tm_hour),
                             static_cast<u_char>(tm.tm_min),
                             static_cast<u_char>(tm.tm_sec),
                             0,
                             '+',
                             0,
                             0};
  return bytes_cell(octets, sizeof octets);
}

// net-snmp copies the value, so the cell may be a local or a temporary. The size passed has to be
// that of the C type behind the ASN type: a long or u_long for numbers, not four bytes.
void set_cell(netsnmp_variable_list *vb, const Cell &cell) {
  if (cell.type == ASN_OCTET_STR) {
    snmp_set_var_typed_value(vb, ASN_OCTET_STR, cell.bytes, cell.length);
  } else if (cell.type == ASN_INTEGER) {
    const long value = static_cast<long>(cell.number);  // the net-snmp type of an INTEGER
    snmp_set_var_typed_value(vb, ASN_INTEGER, &value, sizeof value);
  } else {
    snmp_set_var_typed_value(vb, cell.type, &cell.number, sizeof cell.number);
  }
}

namespace {

// The used part of a data block: up to and including its last non-zero
// byte. The bytes themselves stay out of reach of a read-only manager.
uint32_t used_length(const uint8_t *block, size_t size) {
  while (size > 0 && block[size - 1] == 0) --size;
  // Zeros inside the data count and trailing ones do not: {5, 0, 7, 0, 0} gives 3, and an all-zero
  // block gives 0.
  return static_cast<uint32_t>(size);
}

// A field shown as its bytes must fit a cell whole.
constexpr bool bytes_fit_cells() {
  for (const cat::Record &r : cat::kRecords) {
    for (const cat::Field &f : r.fields) {
      if (f.mib_column != 0 && f.form == cat::Form::kBytes && f.size > sizeof Cell::bytes) {
        return false;
      }
    }
  }
  return true;
}
static_assert(bytes_fit_cells(), "a MIB column of bytes is wider than a cell");

}  // namespace

Cell record_cell(const cat::Record &row, const void *rec, unsigned column) {
  const cat::Field *f = vztools::at_position(row, &cat::Field::mib_column, column);
  if (f == nullptr) return Cell{};
  switch (f->form) {
    case cat::Form::kWord:
      return vztools::is_set_time(*f) ? date_and_time_cell(vztools::word_of(rec, *f))
                                      : unsigned_cell(vztools::word_of(rec, *f));
    case cat::Form::kSignedWord:
      return integer_cell(vztools::signed_word_of(rec, *f));
    case cat::Form::kLabel:
    case cat::Form::kName:
      return text_cell(vztools::text_of(rec, *f), f->size, f->size - 1);
    case cat::Form::kBytes:
      return bytes_cell(vztools::bytes_of(rec, *f), f->size);
    case cat::Form::kBlock:
      return unsigned_cell(used_length(vztools::bytes_of(rec, *f), f->size));
    case cat::Form::kByte:
      return unsigned_cell(*vztools::bytes_of(rec, *f));
  }
  return Cell{};
}

namespace {

// The certificate-store type: the value of request kind 12.
bool read_store_type(Cell *cell) {
  // The cell is filled even when the call fails, with whatever value holds by then; scalar_handler
  // uses it only when the reader returns true.
  uint32_t value = 0;
  const int32_t rc = call_daemon(
      [&] { return cmi_cert_en_config(kSvcCtx, CERT_EN_GET_REQ, &value, kNoPrint, 0, 0); });
  *cell = unsigned_cell(value);
  return daemon_reply(rc) == Reply::kAnswer;
}

// Debug item 0, the daemon's own debug switch.
bool read_daemon_debug(Cell *cell) {
  uint32_t value = 0;
  const int32_t rc = call_daemon([&] {
    return cmi_cert_en_enable_info_config(kSvcCtx, CERT_EN_GET_REQ, 0, &value, kNoPrint, 0, 0);
  });
  *cell = unsigned_cell(value);
  // A refusal and a daemon that is down both give false here, so a manager cannot tell them apart
  // from this scalar.
  return daemon_reply(rc) == Reply::kAnswer;
}

// A scalar answers at every GET; a value that is not there (a setting the
// daemon does not give: not set, or the daemon down) is noSuchInstance,
// which a walk passes over.
int scalar_handler(netsnmp_mib_handler *handler, netsnmp_handler_registration *,
                   netsnmp_agent_request_info *reqinfo, netsnmp_request_info *requests) {
  if (reqinfo->mode != MODE_GET) return SNMP_ERR_NOERROR;
  const auto read = reinterpret_cast<ScalarRead>(handler->myvoid);
  for (netsnmp_request_info *request = requests; request != nullptr; request = request->next) {
    // A request already marked processed has its answer, which must not be overwritten.
    if (request->processed) continue;
    Cell cell;
    if (read(&cell)) {
      set_cell(request->requestvb, cell);
    } else {
      // The error belongs to this one request; the others in the list still get their values.
      netsnmp_set_request_error(reqinfo, request, SNMP_NOSUCHINSTANCE);
    }
  }
  return SNMP_ERR_NOERROR;
}

}  // namespace

// The OID is the six arcs of kModuleOid and three more: group 1, arc 2 becomes
// 1.3.6.1.3.2718.1.1.2. The instance's final 0 is not given here, as netsnmp_register_scalar adds
// it.
void register_scalar(const char *name, oid group, oid arc, ScalarRead read) {
  oid name_oid[kModuleOidLen + 3];
  std::memcpy(name_oid, kModuleOid, sizeof kModuleOid);
  name_oid[kModuleOidLen] = 1;  // vzrObjects
  name_oid[kModuleOidLen + 1] = group;
  name_oid[kModuleOidLen + 2] = arc;
  netsnmp_mib_handler *handler = netsnmp_create_handler(name, scalar_handler);
  // scalar_handler is shared by all scalars and finds its reader only through myvoid, so this has
  // to be set before the scalar is registered.
  handler->myvoid = reinterpret_cast<void *>(read);
  netsnmp_handler_registration *reg = netsnmp_handler_registration_create(
      name, handler, name_oid, kModuleOidLen + 3, HANDLER_CAN_RONLY);
  netsnmp_register_scalar(reg);
}

void register_scalars() {
  constexpr oid kScalars = 1;  // vzrScalars
  constexpr const cat::Record &kStoreType = *cat::by_request_kind(CERT_EN_CMI_CONFIG);
  constexpr const cat::Record &kDebug = *cat::by_request_kind(CERT_EN_CMI_ENABLE_INFO);
  register_scalar(kStoreType.mib_object, kScalars, kStoreType.mib_arc, read_store_type);
  register_scalar(kDebug.mib_object, kScalars, kDebug.mib_arc, read_daemon_debug);
}

}  // namespace vzsnmp
