// status_names.cc: the programs' table of status names and sentences.
#include "common/status_names.h"

#include <cstdio>

#include "common/daemon_requests.h"
#include "vererarevoziz.h"
#include "vzplat/election.h"
#include "vzplat/pss2.h"

namespace vzcfg {
namespace {

// Turns a status number into text for people. status_text and status_name both look the number up
// with find, which searches one constant table and keeps -1 apart from it. The sentence after a
// name normally comes from the table; a storage I/O error on the cluster gets one built at call
// time from the cluster's last error, so ask for that text before another cluster call can change
// it.
struct StatusName {
  uint32_t status;
  const char *name;
  const char *sentence;  // null: the name says enough
};

// The library's not-found status is the storage service's: its row comes
// first, so it keeps the name the interface gives it.
#define VZCFG_STATUS(s, sentence) \
  { static_cast<uint32_t>(s), #s, sentence }
// find takes the first row whose number matches, so where two constants share a value the earlier
// row's name is the one shown. The macro makes the name from the constant's own spelling; the
// standby row is written out because its shown name differs from its constant's.
constexpr StatusName kStatusNames[] = {
    VZCFG_STATUS(CERT_EN_OK, nullptr),
    VZCFG_STATUS(CERT_EN_PSS_ERR_NOT_FOUND, nullptr),
    VZCFG_STATUS(CERT_EN_TRUSTPOINT_NOT_FOUND, nullptr),
    VZCFG_STATUS(CERT_EN_TRUSTPOINT_NO_MORE, nullptr),
    VZCFG_STATUS(CERT_EN_MAX_TRUSTPOINT_CONFIGURED, "the table already holds 26 trustpoints"),
    VZCFG_STATUS(CERT_EN_DUPLICATE_TRUSTPOINT_LABEL, nullptr),
    VZCFG_STATUS(CERT_EN_TRUSTPOINT_INDEX_INVALID, nullptr),
    VZCFG_STATUS(CERT_EN_RSA_KEYGEN_NOT_FOUND, nullptr),
    VZCFG_STATUS(CERT_EN_RSA_KEYGEN_NO_MORE, nullptr),
    VZCFG_STATUS(CERT_EN_MAX_RSA_KEYGEN_CONFIGURED, "the table already holds 16 key pairs"),
    VZCFG_STATUS(CERT_EN_DUPLICATE_RSA_KEYGEN_LABEL, nullptr),
    VZCFG_STATUS(CERT_EN_RSA_KEYGEN_INDEX_INVALID, nullptr),
    VZCFG_STATUS(CERT_EN_CA_AUTHENTICATED,
                 "the trustpoint's CA certificate is in the certificate store, so it stays"),
    VZCFG_STATUS(CERT_EN_ITEM_UNKNOWN, nullptr),
    VZCFG_STATUS(CERT_EN_NO_MORE_ENTRIES, nullptr),
    VZCFG_STATUS(CERT_EN_LABEL_TOO_LONG, nullptr),
    VZCFG_STATUS(CERT_EN_NOT_SUPPORTED, "the daemon does not carry out this request itself"),
    VZCFG_STATUS(CERT_EN_BAD_REQUEST, "the daemon refused the request as malformed"),
    VZCFG_STATUS(CERT_EN_DB_REPLACED,
                 "the daemon's database file was moved aside, removed or replaced; the daemon "
                 "takes over what the path names now after a check (see its log): try again"),
    {vztools::kStatusStandby, "VZD_STANDBY",
     "this daemon is a standby of the cluster: it serves reads; writes go to the active daemon"},
    VZCFG_STATUS(PSS2_ERR_INVALID, nullptr),
    VZCFG_STATUS(PSS2_ERR_IO,
                 "the storage could not read or write the database (on files: a full or failing "
                 "disk; on the cluster: the daemon's log says why)"),
    VZCFG_STATUS(PSS2_ERR_CORRUPT, "the database file is damaged or is not a database"),
    VZCFG_STATUS(PSS2_ERR_NO_DB, "the database does not exist"),
    VZCFG_STATUS(PSS2_ERR_NO_CURSOR, nullptr),
    VZCFG_STATUS(PSS2_ERR_NOMEM, "out of memory or storage resources"),
    VZCFG_STATUS(PSS2_ERR_ACCESS, "permission denied, or the database's directory does not exist"),
    VZCFG_STATUS(PSS2_ERR_LINKED,
                 "the database path is a symbolic link or its file has more than one hard link; "
                 "a database is opened only by its one name"),
    VZCFG_STATUS(
        PSS2_ERR_REMOVED,
        "the database was removed from outside the cluster's storage service; it is "
        "not made again empty: recreate it on purpose (vzcfg --db URI repair --recreate) or "
        "restore a backup"),
};
#undef VZCFG_STATUS

// The configuration operations' answer to a null record has no constant
// in the interface; it is shown by what it means.
constexpr StatusName kNullRecord = {static_cast<uint32_t>(-1), "null record", nullptr};

// Returns a row of static storage, or null for an unknown number, which both callers must test.
// The comparison is unsigned, so a status with its top bit set, negative as int32_t, still matches
// its row.
const StatusName *find(int32_t status) {
  if (status == -1) return &kNullRecord;
  for (const StatusName &row : kStatusNames) {
    if (row.status == static_cast<uint32_t>(status)) return &row;
  }
  return nullptr;
}

}  // namespace

// PSS2_ERR_IO on the cluster is not a disk: what the cluster said, when this
// process made the call, or where to look when the daemon did.
std::string cluster_io_sentence() {
  const std::string why = vzplat::cluster_last_error();
  return "the cluster could not carry out the read or write: " +
         (why.empty() ? std::string("the daemon's log says why") : why);
}

std::string status_text(int32_t status) {
  // The longest names in the table have 34 characters; with " (0x", eight digits, ")" and the
  // terminator that makes 48 bytes. A name too long for the buffer would be cut short by snprintf,
  // not overrun it.
  char head[64];
  const StatusName *row = find(status);
  if (row == nullptr) {
    std::snprintf(head, sizeof head, "status 0x%x", static_cast<unsigned>(status));
    return head;
  }
  // Printed as -1 because hexadecimal would show 0xffffffff, which looks like a real status.
  if (status == -1) {
    std::snprintf(head, sizeof head, "%s (-1)", row->name);
    return head;
  }
  std::snprintf(head, sizeof head, "%s (0x%x)", row->name, static_cast<unsigned>(status));
  // Must come before the table's sentence is used: the PSS2_ERR_IO row has one too, worded for
  // files and cluster alike, and would hide the cluster's own reason.
  if (status == static_cast<int32_t>(PSS2_ERR_IO) && vzplat::store_on_cluster()) {
    return std::string(head) + ": " + cluster_io_sentence();
  }
  return row->sentence == nullptr ? head : std::string(head) + ": " + row->sentence;
}

std::string status_name(int32_t status) {
  const StatusName *row = find(status);
  // An unknown status gives an empty string, not a number as in status_text, so a caller can test
  // for it.
  return row == nullptr ? "" : row->name;
}

}  // namespace vzcfg
