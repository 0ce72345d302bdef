/* consumer.c: a program that uses the installed library the way a
 * developer's daemon would: it includes the installed header (as C), links
 * the installed shared object, stores the certificate-store type in a
 * database of the platform data directory and reads it back.
 * Prints "consumer: ok <version>" and exits 0 when all of it works. */
#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>
#include <vererarevoziz.h>

int main(int argc, char **argv) {
  const char *version = argc > 1 ? argv[1] : "";
  const char *name = cert_en_enable_info_to_str(0);
  if (name == NULL || strlen(name) == 0) {
    fprintf(stderr, "consumer: enable item 0 has no name\n");
    return 1;
  }
  uint32_t value = 2;
  int32_t rc = cert_en_certstore_config("consumer.db", CERT_EN_SET_REQ, &value);
  if (rc != 0) {
    fprintf(stderr, "consumer: storing the store type returned %d\n", (int)rc);
    return 1;
  }
  value = 0;
  rc = cert_en_certstore_config("consumer.db", CERT_EN_GET_REQ, &value);
  if (rc != 0 || ntohl(value) != 2) {
    fprintf(stderr, "consumer: reading the store type returned %d, value %u\n", (int)rc,
            (unsigned)ntohl(value));
    return 1;
  }
  printf("consumer: ok %s\n", version);
  return 0;
}
