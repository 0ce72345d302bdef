// db.h: the frame's internal database functions and the configuration
// operation guard shared by every table.
#ifndef VZ_FRAME_DB_H_
#define VZ_FRAME_DB_H_

#include <cstdint>

#include "vererarevoziz.h"

// Steps the cursor of *ref (every caller passes location 3, the following
// key). Returns the key now under the cursor, or null at the end of the
// database or on a failure; *status tells the two apart (0 or the
// not-found status at the end, anything else a failure).
cert_en_pss_desc_t *cert_en_pss2_move2location(cert_en_pss_hdl_t *ref, uint32_t location,
                                               uint32_t *status);

// The status as "<[%x]>" in a static buffer rewritten by the next call.
const char *cert_en_err_to_str(uint32_t status);

namespace vz {

// Notes that the operation stored or deleted through db (frame/pss.h), so
// that its session's close knows the close applies writes.
void note_write(cert_en_pss_hdl_t db);

// One open of a database for one configuration operation.
//
// The constructor opens the database (cert_en_conf_open or
// cert_en_debug_conf_open). The guard closes the handle exactly once: by
// close(), or by the destructor on a path that returns without calling it.
// A failed open that still handed back a handle (the database was created
// but its default record could not be written) is closed too, so no handle
// outlives the operation.
class DbSession {
 public:
  enum Kind { kConf, kDebug };

  explicit DbSession(const char *uri, Kind kind = kConf);
  ~DbSession();
  DbSession(const DbSession &) = delete;
  DbSession &operator=(const DbSession &) = delete;

  // 0 when the open succeeded; otherwise the open's status.
  uint32_t open_status() const { return open_status_; }
  bool is_open() const { return open_status_ == 0; }
  cert_en_pss_hdl_t handle() const { return db_; }
  // The handle variable, for the cursor operations.
  cert_en_pss_hdl_t *ref() { return &db_; }
  // Closes now. Returns the close status; 0 when nothing was open. The
  // close applies what the operation wrote through the handle, in one
  // commit, or nothing (vzplat/pss2.h).
  int32_t close();
  // After close(): whether the operation stored or deleted through the
  // handle, so that the close's status is the commit's.
  bool wrote() const { return wrote_; }

 private:
  Kind kind_;
  bool wrote_ = false;
  cert_en_pss_hdl_t db_ = nullptr;
  uint32_t open_status_ = 0;
};

}  // namespace vz

#endif  // VZ_FRAME_DB_H_
