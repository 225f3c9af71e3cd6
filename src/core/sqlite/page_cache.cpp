#include "core/sqlite/page_cache.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <new>

namespace kyr::core::sqlite {

namespace {

sqlite3_pcache_methods2 g_inner{};
bool g_installed = false;
std::atomic<unsigned long long> g_passed{0};

// Moved keys are few: a rebalance parks one page at a time and moves it back at once.
constexpr std::size_t kMovedKept = 8;

struct Cache {
  sqlite3_pcache* inner = nullptr;
  unsigned highest = 0;            // the highest key a page was fetched under
  unsigned moved[kMovedKept] = {};  // keys past `highest` that pages were moved to
  std::size_t n_moved = 0;
  bool lost = false;  // more moved keys than kept: every truncation goes through
};

Cache* cache_of(sqlite3_pcache* p) { return reinterpret_cast<Cache*>(p); }

void forget_moved(Cache& c, unsigned key) {
  for (std::size_t i = 0; i < c.n_moved; ++i) {
    if (c.moved[i] == key) {
      c.moved[i] = c.moved[--c.n_moved];
      return;
    }
  }
}

bool may_hold_from(const Cache& c, unsigned limit) {
  if (c.lost || c.highest >= limit) return true;
  return std::any_of(c.moved, c.moved + c.n_moved, [limit](unsigned key) { return key >= limit; });
}

int x_init(void*) { return g_inner.xInit(g_inner.pArg); }

void x_shutdown(void*) {
  if (g_inner.xShutdown != nullptr) g_inner.xShutdown(g_inner.pArg);
}

sqlite3_pcache* x_create(int page_size, int extra_size, int purgeable) {
  auto* c = new (std::nothrow) Cache;
  if (c == nullptr) return nullptr;
  c->inner = g_inner.xCreate(page_size, extra_size, purgeable);
  if (c->inner == nullptr) {
    delete c;
    return nullptr;
  }
  return reinterpret_cast<sqlite3_pcache*>(c);
}

void x_cachesize(sqlite3_pcache* p, int pages) { g_inner.xCachesize(cache_of(p)->inner, pages); }

int x_pagecount(sqlite3_pcache* p) { return g_inner.xPagecount(cache_of(p)->inner); }

sqlite3_pcache_page* x_fetch(sqlite3_pcache* p, unsigned key, int create) {
  auto& c = *cache_of(p);
  sqlite3_pcache_page* page = g_inner.xFetch(c.inner, key, create);
  // Without create only a page already held comes back, under a key already counted.
  if (page != nullptr && create != 0) c.highest = std::max(c.highest, key);
  return page;
}

void x_unpin(sqlite3_pcache* p, sqlite3_pcache_page* page, int discard) {
  g_inner.xUnpin(cache_of(p)->inner, page, discard);
}

void x_rekey(sqlite3_pcache* p, sqlite3_pcache_page* page, unsigned old_key, unsigned new_key) {
  auto& c = *cache_of(p);
  g_inner.xRekey(c.inner, page, old_key, new_key);
  // Keys are unique in a cache: nothing holds the old one any more.
  forget_moved(c, old_key);
  if (new_key <= c.highest) return;
  if (c.n_moved < kMovedKept) {
    c.moved[c.n_moved++] = new_key;
  } else {
    c.lost = true;
  }
}

void x_truncate(sqlite3_pcache* p, unsigned limit) {
  auto& c = *cache_of(p);
  if (!may_hold_from(c, limit)) return;
  g_inner.xTruncate(c.inner, limit);
  g_passed.fetch_add(1, std::memory_order_relaxed);
  // Every page left has a key below the limit, whatever was lost count of.
  const unsigned below = limit == 0 ? 0 : limit - 1;
  c.highest = c.lost ? below : std::min(c.highest, below);
  c.lost = false;
  for (std::size_t i = 0; i < c.n_moved;) {
    if (c.moved[i] >= limit) {
      c.moved[i] = c.moved[--c.n_moved];
    } else {
      ++i;
    }
  }
}

void x_destroy(sqlite3_pcache* p) {
  auto* c = cache_of(p);
  g_inner.xDestroy(c->inner);
  delete c;
}

void x_shrink(sqlite3_pcache* p) {
  if (g_inner.xShrink != nullptr) g_inner.xShrink(cache_of(p)->inner);
}

const sqlite3_pcache_methods2 kMethods{1,       nullptr, x_init,  x_shutdown, x_create,  x_cachesize, x_pagecount,
                                       x_fetch, x_unpin, x_rekey, x_truncate, x_destroy, x_shrink};

}  // namespace

void install_page_cache() {
  sqlite3_pcache_methods2 inner{};
  // Refused once the library is initialized: SQLite's own cache stays.
  if (sqlite3_config(SQLITE_CONFIG_GETPCACHE2, &inner) != SQLITE_OK || inner.xCreate == nullptr ||
      inner.xInit == nullptr) {
    return;
  }
  g_inner = inner;
  g_installed = sqlite3_config(SQLITE_CONFIG_PCACHE2, &kMethods) == SQLITE_OK;
}

bool page_cache_installed() { return g_installed; }

const sqlite3_pcache_methods2* page_cache_methods() { return g_installed ? &kMethods : nullptr; }

unsigned long long page_cache_truncations_passed() { return g_passed.load(std::memory_order_relaxed); }

}  // namespace kyr::core::sqlite
