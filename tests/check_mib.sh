#!/usr/bin/env bash
# check_mib.sh MIBDIR: the project's MIB module passes `smilint -l 6` without
# a single message, and net-snmp's translator reads it into a tree, both with
# MIBDIR searched after the system's MIB folders.
set -euo pipefail
mibs=$1
module=VERERAREVOZIZ-MIB
out=$(SMIPATH=":$mibs" smilint -l 6 "$mibs/$module.txt" 2>&1) || true
if [ -n "$out" ]; then
  printf 'smilint -l 6 %s:\n%s\n' "$module" "$out" >&2
  exit 1
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
tree=$(SNMP_PERSISTENT_DIR=$tmp SNMPCONFPATH=$tmp MIBDIRS="$(net-snmp-config --default-mibdirs):$mibs" \
  MIBS=$module snmptranslate -Tp 2>&1)
for object in vzrCertStoreType vzrTrustpointTable vzrKeyPairTable vzrFilterMapTable \
  vzrIssuerMapTable vzrIssuerMapSetTime vzrConfigChange vzrChangeCount vzrTableChangeTime \
  vzrRemoteStoreTable vzrOpParamsTable vzrTrustpointsInUse vzrDaemonState vzrTableAge \
  vzrChangeKeyHex vzrChangeRecordsLost vzrLostRecords; do
  if ! grep -q "$object" <<<"$tree"; then
    printf 'snmptranslate -Tp of %s lacks %s:\n%s\n' "$module" "$object" "$tree" >&2
    exit 1
  fi
done
if grep -qi 'cannot find\|error' <<<"$tree"; then
  printf 'snmptranslate of %s complained:\n%s\n' "$module" "$tree" >&2
  exit 1
fi
