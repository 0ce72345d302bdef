// key_file.h: restoring a key pair's set-aside key file.
#ifndef VZ_TABLES_KEY_FILE_H_
#define VZ_TABLES_KEY_FILE_H_

namespace vz {

// The key-file step that ends every successful key-pair SET: when
// "<persistent root>/<label>.key.del" exists, it is moved to
// "<persistent root>/<label>.key" and that file is copied into the runtime
// root. Nothing it does changes the SET's result.
void restore_key_file(const char *label);

}  // namespace vz

#endif  // VZ_TABLES_KEY_FILE_H_
