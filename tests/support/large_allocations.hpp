// How many large blocks a piece of code takes from the heap, for tests of
// code that must not copy big values it only needs the start of. Counted
// through the sanitizer allocator's hooks, so only sanitizer builds can
// tell; elsewhere the count is unknown.
#pragma once

#include <cstddef>
#include <optional>

#if defined(__SANITIZE_ADDRESS__)
#define HALVORA_TEST_ALLOCATION_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HALVORA_TEST_ALLOCATION_HOOKS 1
#endif
#endif

#ifdef HALVORA_TEST_ALLOCATION_HOOKS
// The sanitizer runtime's own interface (GCC ships no header for it).
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void*, std::size_t),
    void (*free_hook)(const volatile void*));
#endif

namespace halvora::testing {
namespace large_allocation_detail {

// Per thread, so allocations of other threads never count.
inline thread_local std::size_t threshold = 0;  // 0: not counting
inline thread_local std::size_t count = 0;

inline void on_malloc(const volatile void*, std::size_t size) {
  if (threshold != 0 && size >= threshold) ++count;
}
inline void on_free(const volatile void*) {}

}  // namespace large_allocation_detail

// Runs `call` and returns how many allocations of at least `min_bytes` it
// made on this thread; nullopt (after running it) when the build cannot
// count them.
template <typename Call>
std::optional<std::size_t> large_allocations(std::size_t min_bytes, Call&& call) {
#ifdef HALVORA_TEST_ALLOCATION_HOOKS
  namespace detail = large_allocation_detail;
  static const bool installed =
      __sanitizer_install_malloc_and_free_hooks(detail::on_malloc, detail::on_free) != 0;
  if (!installed) {
    call();
    return std::nullopt;
  }
  detail::count = 0;
  detail::threshold = min_bytes;
  call();
  detail::threshold = 0;
  return detail::count;
#else
  (void)min_bytes;
  call();
  return std::nullopt;
#endif
}

}  // namespace halvora::testing
