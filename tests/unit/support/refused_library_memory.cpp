/*
 * Installs counting allocation functions into OpenSSL and libcurl at program start, so a
 * RefusedLibraryMemory can refuse one numbered allocation. Each replacement asks refuse(), which
 * counts only while armed and fails the allocation when the countdown reaches zero. All the arming
 * state is thread_local, so other threads' allocations neither count nor fail.
 */
#include "support/refused_library_memory.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

namespace test_support {
namespace {

thread_local bool t_armed = false;
// With nth 2, calls one and two pass (countdown 2→1→0), call three is refused, and the countdown
// then becomes -1, so later calls pass.
thread_local int t_countdown = -1;  // allocations left before the refused one; -1: none refused
thread_local int t_asked = 0;
thread_local bool t_refused = false;
bool g_installed = false;

// As the system refuses: errno is ENOMEM.
bool refuse() {
  if (!t_armed) return false;
  ++t_asked;
  if (t_countdown < 0) return false;
  if (t_countdown-- > 0) return false;
  t_refused = true;
  errno = ENOMEM;
  return true;
}

// Newer OpenSSL records a refused allocation in its own allocator, which a
// replacement bypasses: record it as that one does.
void* note_openssl_refusal(const char* file, int line) {
  // A refusal is recorded on the error queue only for library versions at or above the threshold,
  // and only when a caller location was passed.
  if (OpenSSL_version_num() >= 0x30100000L && (file != nullptr || line != 0))
    ERR_raise(ERR_LIB_CRYPTO, ERR_R_MALLOC_FAILURE);
  return nullptr;
}

void* openssl_malloc(std::size_t size, const char* file, int line) {
  return refuse() ? note_openssl_refusal(file, line) : std::malloc(size);
}
void* openssl_realloc(void* p, std::size_t size, const char* file, int line) {
  return refuse() ? note_openssl_refusal(file, line) : std::realloc(p, size);
}
// Frees are never refused or counted.
void openssl_free(void* p, const char*, int) { std::free(p); }

void* curl_malloc(std::size_t size) { return refuse() ? nullptr : std::malloc(size); }
void curl_free_fn(void* p) { std::free(p); }
void* curl_realloc(void* p, std::size_t size) { return refuse() ? nullptr : std::realloc(p, size); }
// Written out by hand so the refusal check comes before the copy's single malloc.
char* curl_strdup(const char* text) {
  if (refuse()) return nullptr;
  std::size_t size = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(std::malloc(size));
  if (copy) std::memcpy(copy, text, size);
  return copy;
}
void* curl_calloc(std::size_t count, std::size_t size) { return refuse() ? nullptr : std::calloc(count, size); }

// Before the program's own initialisers, which may use either library.
__attribute__((constructor(101))) void install() {
  // Counts as installed only when both libraries accept. Both calls must precede any allocation by
  // either library, hence the early constructor priority.
  g_installed = CRYPTO_set_mem_functions(openssl_malloc, openssl_realloc, openssl_free) == 1 &&
                curl_global_init_mem(CURL_GLOBAL_ALL, curl_malloc, curl_free_fn, curl_realloc, curl_strdup,
                                     curl_calloc) == CURLE_OK;
}

}  // namespace

// The counters are reset before arming, so asked and refused describe this scope alone.
RefusedLibraryMemory::RefusedLibraryMemory(int nth) {
  t_refused = false;
  t_asked = 0;
  t_countdown = nth;
  t_armed = true;
}
RefusedLibraryMemory::~RefusedLibraryMemory() {
  t_armed = false;
  t_countdown = -1;
}
bool RefusedLibraryMemory::refused() const { return t_refused; }
int RefusedLibraryMemory::asked() const { return t_asked; }
bool RefusedLibraryMemory::installed() { return g_installed; }

}  // namespace test_support
