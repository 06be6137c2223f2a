// LD_PRELOAD shim that counts the calls of the malloc family, for allocations
// per query (bench/alloc_count.sh). libstdc++'s operator new and OpenSSL's
// CRYPTO_malloc end in malloc (the aligned new in aligned_alloc), so they are
// counted too. The totals are written once, at exit (zelvane ends with
// _Exit, so that is caught as well as exit), to the file named by
// ZELVANE_ALLOC_COUNT_OUT (appended) or to stderr: one line of
// "malloc=N calloc=N realloc=N memalign=N free=N free_null=N allocs=N".
//
// The allocator itself is glibc's, reached through its __libc_* entry points,
// which need no dlsym (dlsym allocates, so resolving malloc through it would
// recurse on the first call).
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t n, size_t size);
extern void* __libc_realloc(void* p, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);
extern void* __libc_valloc(size_t size);
extern void* __libc_pvalloc(size_t size);
extern void __libc_free(void* p);

// One cache line each, so that the workers' counting does not share one.
enum { kMalloc, kCalloc, kRealloc, kMemalign, kFree, kFreeNull, kCounters };
static struct { _Alignas(64) atomic_ullong n; } counts[kCounters];

static inline void count(int which) { atomic_fetch_add_explicit(&counts[which].n, 1, memory_order_relaxed); }

void* malloc(size_t size) {
    count(kMalloc);
    return __libc_malloc(size);
}

void* calloc(size_t n, size_t size) {
    count(kCalloc);
    return __libc_calloc(n, size);
}

void* realloc(void* p, size_t size) {
    count(kRealloc);
    return __libc_realloc(p, size);
}

void* reallocarray(void* p, size_t n, size_t size) {
    size_t bytes;
    if (__builtin_mul_overflow(n, size, &bytes)) {
        errno = ENOMEM;
        return NULL;
    }
    return realloc(p, bytes);
}

void free(void* p) {
    count(p != NULL ? kFree : kFreeNull);
    __libc_free(p);
}

void* memalign(size_t alignment, size_t size) {
    count(kMemalign);
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
    count(kMemalign);
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
    count(kMemalign);
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* p = __libc_memalign(alignment, size);
    if (p == NULL) return ENOMEM;
    *out = p;
    return 0;
}

void* valloc(size_t size) {
    count(kMemalign);
    return __libc_valloc(size);
}

void* pvalloc(size_t size) {
    count(kMemalign);
    return __libc_pvalloc(size);
}

// Formats without stdio: snprintf may allocate, and this runs while the
// process is going away.
static char* put_u64(char* at, unsigned long long v) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0) *at++ = digits[--n];
    return at;
}

static char* put_str(char* at, const char* s) {
    size_t n = strlen(s);
    memcpy(at, s, n);
    return at + n;
}

static void report(void) {
    static atomic_flag reported = ATOMIC_FLAG_INIT;
    if (atomic_flag_test_and_set(&reported)) return;
    static const char* const names[kCounters] = {
        "malloc=", " calloc=", " realloc=", " memalign=", " free=", " free_null="};
    char line[256];
    char* at = line;
    unsigned long long allocs = 0;
    for (int i = 0; i < kCounters; ++i) {
        unsigned long long v = atomic_load_explicit(&counts[i].n, memory_order_relaxed);
        if (i < kFree) allocs += v;
        at = put_u64(put_str(at, names[i]), v);
    }
    at = put_u64(put_str(at, " allocs="), allocs);
    *at++ = '\n';
    const char* path = getenv("ZELVANE_ALLOC_COUNT_OUT");
    int fd = 2;
    if (path != NULL && *path != '\0') fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t ignored = write(fd, line, (size_t)(at - line));
    (void)ignored;
    if (fd != 2) close(fd);
}

__attribute__((destructor)) static void report_at_exit(void) { report(); }

// _Exit runs no destructors; these take its place and end the process the
// way glibc's do.
__attribute__((noreturn)) void _exit(int status) {
    report();
    for (;;) syscall(SYS_exit_group, status);
}

__attribute__((noreturn)) void _Exit(int status) { _exit(status); }
