// Byte-by-byte on purpose: the image runs on ARMv4 with unaligned access
// disabled, and these routines also run before caches are on, where small
// code matters more than throughput.
#include "lib/cstring.h"

extern "C" {

size_t LIBC_NAME(strlen)(const char* s) {
  const char* p = s;
  while (*p) ++p;
  return static_cast<size_t>(p - s);
}

size_t LIBC_NAME(strnlen)(const char* s, size_t max) {
  // The bound is tested before the byte is read, so s[max] is never touched; without a NUL in
  // range the result is max.
  size_t n = 0;
  while (n < max && s[n]) ++n;
  return n;
}

void* LIBC_NAME(memset)(void* dst, int value, size_t n) {
  auto* d = static_cast<volatile unsigned char*>(dst);  // volatile: keep gcc from turning this into a call to itself
  while (n--) *d++ = static_cast<unsigned char>(value);
  return dst;
}

void* LIBC_NAME(memcpy)(void* dst, const void* src, size_t n) {
  // Copies upwards only: with dst overlapping src from above, source bytes would be overwritten
  // before they are read. Such moves need memmove.
  auto* d = static_cast<volatile unsigned char*>(dst);
  auto* s = static_cast<const unsigned char*>(src);
  while (n--) *d++ = *s++;
  return dst;
}

void* LIBC_NAME(memmove)(void* dst, const void* src, size_t n) {
  auto* d = static_cast<volatile unsigned char*>(dst);
  auto* s = static_cast<const unsigned char*>(src);
  if (d == s || n == 0) return dst;
  // The direction keeps overlapping source bytes intact until they are read. Moving "abc" up by
  // one place runs from the end: c, b, then a; upwards it would give "aaa".
  if (d < s) {
    while (n--) *d++ = *s++;
  } else {
    d += n;
    s += n;
    while (n--) *--d = *--s;
  }
  return dst;
}

int LIBC_NAME(memcmp)(const void* a, const void* b, size_t n) {
  auto* p = static_cast<const unsigned char*>(a);
  auto* q = static_cast<const unsigned char*>(b);
  for (; n; --n, ++p, ++q)
    if (*p != *q) return *p < *q ? -1 : 1;
  return 0;
}

void* LIBC_NAME(memchr)(const void* s, int c, size_t n) {
  auto* p = static_cast<const unsigned char*>(s);
  // Only the low byte of c counts, so -1 finds 0xff.
  const auto ch = static_cast<unsigned char>(c);
  for (; n; --n, ++p)
    if (*p == ch) return const_cast<unsigned char*>(p);
  return nullptr;
}

int LIBC_NAME(strcmp)(const char* a, const char* b) {
  for (;; ++a, ++b) {
    // Compared as unsigned bytes, so 0x80 sorts after 'a' whether plain char is signed or not.
    const auto x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
    if (x != y) return x < y ? -1 : 1;
    if (!x) return 0;
  }
}

int LIBC_NAME(strncmp)(const char* a, const char* b, size_t n) {
  for (; n; --n, ++a, ++b) {
    const auto x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
    if (x != y) return x < y ? -1 : 1;
    // A NUL shared by both strings ends the comparison early, so bytes after it are not read even
    // when n is larger.
    if (!x) return 0;
  }
  return 0;
}

char* LIBC_NAME(strchr)(const char* s, int c) {
  const auto ch = static_cast<char>(c);
  for (;; ++s) {
    // The match is tested before the end, so searching for 0 returns the terminator's address, not
    // null.
    if (*s == ch) return const_cast<char*>(s);
    if (!*s) return nullptr;
  }
}

char* LIBC_NAME(strrchr)(const char* s, int c) {
  const auto ch = static_cast<char>(c);
  const char* last = nullptr;
  for (;; ++s) {
    // Same order as in strchr: the terminator itself can be the last match.
    if (*s == ch) last = s;
    if (!*s) return const_cast<char*>(last);
  }
}

char* LIBC_NAME(strstr)(const char* haystack, const char* needle) {
  const size_t n = LIBC_NAME(strlen)(needle);
  // The loop below would return null for an empty needle, since no haystack byte before the end
  // equals its NUL.
  if (n == 0) return const_cast<char*>(haystack);
  // Near the end of the haystack strncmp meets its NUL and reports a difference, so a tail shorter
  // than the needle is not read past.
  for (; *haystack; ++haystack)
    if (*haystack == *needle && LIBC_NAME(strncmp)(haystack, needle, n) == 0)
      return const_cast<char*>(haystack);
  return nullptr;
}

}  // extern "C"
