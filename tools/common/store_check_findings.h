// store_check_findings.h: what each kind of damage a store check finds is,
// and how it is worded: one constructor per finding, each with its stable
// code (for scripts) and its one line of text (for people).
//
// The codes: of one entry as the walk reads it, "unknown-key",
// "value-size", "index-range", "unterminated", "map-malformed",
// "name-mismatch" and "key-order"; of the derived data, judged over the
// whole scan by find_damage (store_check.h), "global-missing",
// "duplicate-label", "map-missing", "map-range", "map-dangling",
// "map-mismatch", "count" and the note "op-params-orphan"; of a repair,
// "keep-index"; of a file that cannot be read, "unreadable" and "linked",
// and the note "no-database". A label or name in a text is quoted and
// escaped (shown), so a line never carries a control byte or a tab.
//
// Internal to the store check and its repair; nothing here reads a store.
#ifndef VZ_TOOLS_COMMON_STORE_CHECK_FINDINGS_H_
#define VZ_TOOLS_COMMON_STORE_CHECK_FINDINGS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/store_check.h"

namespace vztools {

// A label or name for a line of text: printable ASCII as it is, anything
// else (and the quote and backslash) as \xNN, between single quotes.
std::string shown(const std::string &s);

// A word as "0x%08x".
std::string hex_word(uint32_t v);

namespace finding {

// ---- One entry, as the walk reads it ---------------------------------------

// A check of uri on the cluster that read without a quorum: what it found
// may be older than the newest commit (a note).
Finding read_without_quorum(const std::string &uri);
// The mark of a restore cut short (store_site.h); from: its value, "from
// <backup file>".
Finding unfinished_restore(const std::string &from);
// A key the format has no place for: why says what it is ("of unknown
// kind 0x...", "too short to name a kind").
Finding unknown_key(size_t key_size, const std::string &why);
// A key in the database's part of the store that is no entry of it
// (vzplat/pss2_foreign.h): beside is its bytes after the database's prefix.
Finding foreign_key(const std::string &beside);
// what ("the trustpoint at index 3") has a value of got bytes, not want.
Finding value_size(const std::string &what, size_t got, size_t want);
// A record key whose index lies outside 1-max; where names the record.
Finding index_range(const std::string &where, uint32_t max);
// A label-keyed record whose label fills its field without terminator.
Finding unterminated_label(const std::string &where);
// A text field of what without terminator; field says which ("a key
// label", "a name", "a filter-map name").
Finding unterminated(const std::string &what, const char *field);
// A label map entry whose label or value has not the entry's shape.
Finding map_malformed(const char *table, const std::string &label);
// A keyed record whose value names another key than its own.
Finding name_mismatch(const std::string &what, const std::string &named);
// A remote record whose value holds another id than its key.
Finding remote_id_mismatch(const std::string &what, uint32_t held);
// A key that does not follow the one before: the walk stops there.
Finding key_order();

// ---- Derived data ----------------------------------------------------------

// A label stored at more than one index of table.
Finding duplicate_label(const char *table, const std::string &label,
                        const std::vector<uint32_t> &indexes);

// ---- A repair --------------------------------------------------------------

// A --keep-index that picks no record of a label stored twice.
Finding keep_index(uint32_t index);

// ---- A file that cannot be read --------------------------------------------

// The note for a database not created yet.
Finding no_database(const std::string &uri);
// uri is a symbolic link or has more than one hard link.
Finding linked(const std::string &uri);
// The storage service stopped the walk with status.
Finding unreadable(uint32_t status);
// A database on the cluster that could not be read: why (the cluster's
// answer), not a damaged file.
Finding unreadable_on_cluster(uint32_t status, const std::string &why);
// Reading what crashed the reader (crashed_reader_text).
Finding crashed_reader(const std::string &what);

}  // namespace finding
}  // namespace vztools

#endif  // VZ_TOOLS_COMMON_STORE_CHECK_FINDINGS_H_
