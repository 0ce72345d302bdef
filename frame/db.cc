// db.cc: opening, creating and closing the configuration and debug
// databases, their default records, the two cursor operations, the status
// text of traces, and the one-open guard every configuration operation uses.
//
// While a database is open the process file-creation mask is 0, so the
// storage service creates its files with exactly the mode it asks for. Each
// database kind keeps the mask that was in force before its last open in one
// saved slot; its close puts that mask back. An open that hands back no
// handle puts it back at once, so a failed open never leaves the process
// creating world-writable files.
#include "frame/db.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <cstring>

#include "format/store_keys.h"
#include "frame/byte_order.h"
#include "frame/label.h"
#include "frame/pss.h"
#include "frame/trace.h"
#include "vzplat/pss2.h"
#include "vzplat/trace.h"

namespace {

using vz::kPssNotFound;

// The masks in force before the last open of each kind; 0xfff until the
// first open.
mode_t g_saved_conf_mask = 0xfff;
mode_t g_saved_debug_mask = 0xfff;

// Receives the text of cert_en_err_to_str: "<[" 8 hex digits "]>" and a NUL.
char g_err_text[13];

// The messages of one database kind, and what differs between the two opens.
struct OpenTraits {
  mode_t *saved_mask;
  bool never_create_startup;  // a URI containing "startup" is never created
  uint32_t (*default_check)(cert_en_pss_hdl_t);
  const char *entering;
  const char *open_failed;
  const char *create_failed;
  const char *reopen_failed;
  const char *exiting;
};

struct CloseTraits {
  mode_t *saved_mask;
  const char *entering;
  const char *returning;
};

const OpenTraits kConfOpen = {
    &g_saved_conf_mask,
    true,
    cert_en_conf_default_check,
    "cert_en_conf_open: entering...",
    "cert_en_conf_open: open failed:%s will create the configuration file",
    "cert_en_conf_open: create failed:%s",
    "cert_en_conf_open: could not open pss:%s",
    "cert_en_conf_open: exiting",
};

const OpenTraits kDebugOpen = {
    &g_saved_debug_mask,
    false,
    cert_en_debug_conf_default_check,
    "cert_en_debug_conf_open: entering...",
    "cert_en_debug_conf_open: open failed:%s will create the configuration file",
    "cert_en_debug_conf_open: create failed:%s",
    "cert_en_debug_conf_open: could not open pss:%s",
    "cert_en_debug_conf_open: exiting",
};

const CloseTraits kConfClose = {
    &g_saved_conf_mask,
    "cert_en_conf_close: entering...",
    "cert_en_conf_close: returning %d",
};

const CloseTraits kDebugClose = {
    &g_saved_debug_mask,
    "cert_en_debug_conf_close: entering...",
    "cert_en_debug_conf_close: returning %d",
};

// The traits hold the message texts, so they reach the trace point as
// pointers rather than literals; each takes at most one %s or %d argument.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"

cert_en_pss_hdl_t pss_open(const char *uri, uint32_t flags, uint32_t *status) {
  return pss2_open(uri, flags, 299, 0, 0, status);
}

// After a failed open: creates the database, opens it afresh and writes
// its default record through the creating open's handle, which the storage
// service keeps and which commits each write at once: the default record
// stays whatever the operation on the handle handed back then does (its
// writes wait for its close). Returns true when *out holds an open handle,
// with *status the default check's result; otherwise *status is the status
// of the open that failed.
bool create_and_open(const OpenTraits &t, const char *uri, cert_en_pss_hdl_t *out,
                     uint32_t *status) {
  VZ_TRACE_POINT(vz::kLevelError, t.open_failed, cert_en_err_to_str(*status));
  const cert_en_pss_hdl_t created = pss_open(uri, PSS2_OPEN_CREATE, status);
  if (created == nullptr) {
    VZ_TRACE_POINT(vz::kLevelError, t.create_failed, cert_en_err_to_str(*status));
    return false;
  }
  *out = pss_open(uri, PSS2_OPEN_EXISTING, status);
  if (*out == nullptr) {
    VZ_TRACE_POINT(vz::kLevelError, t.reopen_failed, cert_en_err_to_str(*status));
    return false;
  }
  *status = t.default_check(created);
  return true;
}

uint32_t open_db(const OpenTraits &t, const char *uri, cert_en_pss_hdl_t *out) {
  VZ_TRACE_POINT(vz::kLevelTrace, t.entering);
  if (out == nullptr) return PSS2_ERR_INVALID;
  *t.saved_mask = umask(0);
  uint32_t status = 0;
  *out = pss_open(uri, PSS2_OPEN_EXISTING, &status);
  if (*out != nullptr) {
    VZ_TRACE_POINT(vz::kLevelTrace, t.exiting);
    return 0;
  }
  const bool startup =
      uri != nullptr && t.never_create_startup && std::strstr(uri, "startup") != nullptr;
  if (!startup && create_and_open(t, uri, out, &status)) {
    // A failed default check hands back the open handle: the mask stays 0
    // until its close.
    if (status == 0) VZ_TRACE_POINT(vz::kLevelTrace, t.exiting);
    return status;
  }
  // No handle: put the caller's mask back now rather than at a close that
  // will never come.
  umask(*t.saved_mask);
  return status;
}

int32_t close_db(const CloseTraits &t, cert_en_pss_hdl_t db) {
  VZ_TRACE_POINT(vz::kLevelTrace, t.entering);
  const int32_t rc = pss2_close(vz::plat(db));
  umask(*t.saved_mask);
  VZ_TRACE_POINT(vz::kLevelTrace, t.returning, rc);
  return rc;
}

#pragma GCC diagnostic pop

// True only when the lookup of key reports it absent: a present key, and a
// lookup that failed otherwise, both leave the database as it is.
bool default_absent(cert_en_pss_hdl_t db, cert_en_pss_desc_t *key) {
  uint32_t status = 0;
  cert_en_pss2_move2key(&db, key, &status);
  return status == kPssNotFound;
}

}  // namespace

extern "C" {

VZ_EXPORT uint32_t cert_en_conf_open(const char *uri, cert_en_pss_hdl_t *out) {
  return open_db(kConfOpen, uri, out);
}

VZ_EXPORT uint32_t cert_en_debug_conf_open(const char *uri, cert_en_pss_hdl_t *out) {
  return open_db(kDebugOpen, uri, out);
}

VZ_EXPORT int32_t cert_en_conf_close(cert_en_pss_hdl_t db) { return close_db(kConfClose, db); }

VZ_EXPORT int32_t cert_en_debug_conf_close(cert_en_pss_hdl_t db) {
  return close_db(kDebugClose, db);
}

VZ_EXPORT uint32_t cert_en_conf_default_check(cert_en_pss_hdl_t db) {
  TRACE(
      "cert_en_conf_default_check: setting default values in cert enroll daemon "
      "configuration");
  auto key_bytes = vz::global_key();
  auto value_bytes = vz::global_value({0, 0});
  cert_en_pss_desc_t key = {key_bytes.data(), sizeof key_bytes};
  cert_en_pss_desc_t value = {value_bytes.data(), sizeof value_bytes};
  if (!default_absent(db, &key)) return 0;
  const uint32_t status = vz::pss_store(db, &key, &value);
  if (status != 0) {
    TRACE_ERR("cert_en_conf_default_check: error in storing to pss:%s", cert_en_err_to_str(status));
  }
  return status;
}

VZ_EXPORT uint32_t cert_en_debug_conf_default_check(cert_en_pss_hdl_t db) {
  TRACE("cert_en_debug_conf_default_check: entering...");
  auto key_bytes = vz::enable_key(0);  // item 0, the debug switch
  auto value_bytes = vz::word_value(0);
  cert_en_pss_desc_t key = {key_bytes.data(), sizeof key_bytes};
  cert_en_pss_desc_t value = {value_bytes.data(), sizeof value_bytes};
  if (default_absent(db, &key)) {
    const uint32_t status = vz::pss_store(db, &key, &value);
    if (status != 0) {
      TRACE_ERR("cert_en_debug_conf_default_check: error in storing to pss:%s",
                cert_en_err_to_str(status));
      return status;
    }
  }
  TRACE("cert_en_debug_conf_default_check: exiting");
  return 0;
}

VZ_EXPORT cert_en_pss_desc_t *cert_en_pss2_move2key(cert_en_pss_hdl_t *ref, cert_en_pss_desc_t *key,
                                                    uint32_t *status) {
  pss2_move2key(vz::plat(ref), 1, vz::plat(key), status);
  TRACE("cert_en_pss2_move2key: rcode = %x syserr2str = %s", *status, syserr2str(*status));
  if (*status == 0) return vz::pss_getkey(*ref, status);
  if (*status == kPssNotFound) {
    TRACE("cert_en_pss2_move2key: calling pss2_getkey ");
    // The caller keeps the not-found status; a missing following key shows
    // only as the null result.
    uint32_t getkey_status = 0;
    return vz::pss_getkey(*ref, &getkey_status);
  }
  TRACE("cert_en_pss_move2key: else part ");
  return nullptr;
}

}  // extern "C"

cert_en_pss_desc_t *cert_en_pss2_move2location(cert_en_pss_hdl_t *ref, uint32_t location,
                                               uint32_t *status) {
  const uint32_t rc = pss2_move2location(vz::plat(ref), 1, location, status);
  if (vz::trace_wants(vz::kLevelTrace)) {
    // syserr2str may share one buffer between its calls; keep the first text.
    const vz::FieldText<63> rc_text(syserr2str(rc));
    TRACE("pss2_move2location returned: %s with errcode: %s\n", rc_text.c_str(),
          syserr2str(*status));
  }
  if (*status != 0) return nullptr;
  cert_en_pss_desc_t *key = vz::pss_getkey(*ref, status);
  TRACE("pss2_getkey returned: %s , key %p", cert_en_err_to_str(*status), static_cast<void *>(key));
  return *status == 0 ? key : nullptr;
}

// "<[%x]>" written by hand: traces ask for it on every step.
const char *cert_en_err_to_str(uint32_t status) {
  char digits[8];
  size_t n = 0;
  do {
    digits[n++] = "0123456789abcdef"[status & 0xf];
    status >>= 4;
  } while (status != 0);
  char *p = g_err_text;
  *p++ = '<';
  *p++ = '[';
  while (n > 0) *p++ = digits[--n];
  *p++ = ']';
  *p++ = '>';
  *p = '\0';
  return g_err_text;
}

namespace vz {

namespace {

// The plain handle this thread last stored or deleted through, for the
// operation frame's close (an operation writes through one handle at a
// time).
thread_local cert_en_pss_hdl_t t_last_writer = nullptr;

}  // namespace

void note_write(cert_en_pss_hdl_t db) { t_last_writer = db; }

DbSession::DbSession(const char *uri, Kind kind) : kind_(kind) {
  open_status_ = kind_ == kConf ? cert_en_conf_open(uri, &db_) : cert_en_debug_conf_open(uri, &db_);
}

DbSession::~DbSession() { close(); }

int32_t DbSession::close() {
  if (db_ == nullptr) return 0;
  const cert_en_pss_hdl_t db = db_;
  db_ = nullptr;
  wrote_ = t_last_writer == db;
  if (wrote_) t_last_writer = nullptr;
  return kind_ == kConf ? cert_en_conf_close(db) : cert_en_debug_conf_close(db);
}

}  // namespace vz
