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
  // Closes now. Returns the close status; 0 when nothing was open.
  int32_t close();

 private:
  Kind kind_;
  cert_en_pss_hdl_t db_ = nullptr;
  uint32_t open_status_ = 0;
};

}  // namespace vz

#endif  // VZ_FRAME_DB_H_
