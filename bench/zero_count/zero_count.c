/* memset as one `rep stosb`, for bench/instructions: preloaded into a process under callgrind, which
 * counts that instruction once per byte stored, so memset's instruction count is the number of bytes
 * it fills (plus two or three per call) whatever size glibc's own memset would pick its method by. */
#include <stddef.h>

__attribute__((visibility("default"))) void* memset(void* destination, int value, size_t size)
{
    void* start = destination;
    __asm__ volatile("rep stosb" : "+D"(destination), "+c"(size) : "a"(value) : "memory");
    return start;
}
