#pragma once
// A page cache over SQLite's default one that passes on a truncation only when a page at
// or past its limit may be held.
//
// Every commit truncates the cache to the database's size. The default cache walks its
// whole hash table for that whenever its highest key ever used lies past the limit, and
// rebalancing a b-tree parks a page at a key past the end of any database for a moment
// (its pending-byte page). From the first split that swaps two pages on, every commit of
// the connection walked all its cached pages: half a millisecond for 8,000 of them.
//
// Here each cache keeps its own bound: the highest key a page was fetched under, and the
// few keys past it that pages were moved to and not moved away from yet. A truncation
// below both holds nothing to drop; anything else goes through as before.
struct sqlite3_pcache_methods2;

namespace kyr::core::sqlite {

// Registers it as SQLite's page cache; once, before the library initializes
// (configure_library calls it). Leaves SQLite's own when that is refused.
void install_page_cache();

// Whether it is SQLite's page cache in this process.
bool page_cache_installed();

// Its methods when installed, else null (for tests).
const sqlite3_pcache_methods2* page_cache_methods();

// Truncations passed on to the default cache, of all caches (for tests).
unsigned long long page_cache_truncations_passed();

}  // namespace kyr::core::sqlite
