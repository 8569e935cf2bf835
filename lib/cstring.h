// The image's own C string and memory routines. The host build compiles the
// same source under a prefix so the tests can call it beside the host's libc.
#pragma once
#include <stddef.h>

#ifdef MOVRA_HOST_TEST
#include <string.h>  // host code keeps calling the host's own routines
#define LIBC_NAME(name) lib_##name
#else
#define LIBC_NAME(name) name
#endif

#ifdef __cplusplus
extern "C" {
#endif
size_t LIBC_NAME(strlen)(const char* s);
size_t LIBC_NAME(strnlen)(const char* s, size_t max);
void* LIBC_NAME(memset)(void* dst, int value, size_t n);
void* LIBC_NAME(memcpy)(void* dst, const void* src, size_t n);
void* LIBC_NAME(memmove)(void* dst, const void* src, size_t n);
int LIBC_NAME(memcmp)(const void* a, const void* b, size_t n);
void* LIBC_NAME(memchr)(const void* s, int c, size_t n);
int LIBC_NAME(strcmp)(const char* a, const char* b);
char* LIBC_NAME(strchr)(const char* s, int c);
char* LIBC_NAME(strrchr)(const char* s, int c);
int LIBC_NAME(strncmp)(const char* a, const char* b, size_t n);
char* LIBC_NAME(strstr)(const char* haystack, const char* needle);
#ifdef __cplusplus
}
#endif
