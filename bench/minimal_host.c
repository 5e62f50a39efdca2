/*
 * The least a host can do to trace the PLC: the yardstick korvel1-host's
 * CPU, memory and start-up are measured against (bench/lean_host_rounds.py).
 *
 *   minimal_host LIBRARY SECONDS [VCD_FILE]
 *
 * It loads the library as korvel1-host does (dlopen, the same exports),
 * sets a 1 ms tick, traces every variable, starts the PLC and takes every
 * fill on a thread of its own: it keeps the last values, counts the fills
 * and, given a file, writes each change of a value to a Value Change Dump
 * (time in us since the start). After SECONDS it stops the PLC and prints
 * one line:
 *
 *   fills=N first_fill_clock_ns=T
 *
 * where T is CLOCK_MONOTONIC at the first fill, the clock korvel1-host
 * reports its own first fill on.
 */
#define _POSIX_C_SOURCE 200809L
#include <dlfcn.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "korvel1_variables.h"

enum { kVariables = KORVEL1_VARIABLE_COUNT };

static const uint32_t type_codes[kVariables] = {
#define KORVEL1_BENCH_CODE(index, ident, name, code) code,
    KORVEL1_FOR_EACH_VARIABLE(KORVEL1_BENCH_CODE)
#undef KORVEL1_BENCH_CODE
};

static struct {
    int (*startPLC)(int, char **);
    void (*stopPLC)(void);
    uint64_t *common_ticktime;
    int (*suspendDebug)(int);
    void (*resumeDebug)(void);
    void (*RegisterDebugVariable)(uint32_t, void *);
    int (*GetDebugData)(uint32_t *, uint32_t *, void **);
    void (*FreeDebugData)(void);
} api;

static atomic_int quit;
static atomic_int debug_done;
static uint64_t fills;
static int64_t first_fill_ns = -1;
static int64_t start_ns;
static uint8_t last_values[kVariables * 127u];
static uint32_t fill_size;
static FILE *vcd;

static int64_t monotonic_ns(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
}

static void *resolve(void *module, const char *name) {
    void *address = dlsym(module, name);
    if (!address) {
        fprintf(stderr, "minimal_host: the library has no %s\n", name);
        exit(1);
    }
    return address;
}

/* The identifier of the n-th variable: printable characters, least
 * significant first, as VCD readers take any. */
static void identifier(unsigned n, char *out) {
    do {
        *out++ = (char)('!' + n % 94u);
        n /= 94u;
    } while (n-- > 0);
    *out = '\0';
}

static void vcd_header(void) {
    char id[8];
    fputs("$timescale 1 us $end\n$scope module KORVEL1 $end\n", vcd);
    for (unsigned n = 0; n < kVariables; ++n) {
        identifier(n, id);
        const unsigned width =
            type_codes[n] == KORVEL1_CODE_BOOL ? 1u : KORVEL1_VALUE_SIZE(type_codes[n]) * 8u;
        fprintf(vcd, "$var wire %u %s v%u $end\n", width, id, n);
    }
    fputs("$upscope $end\n$enddefinitions $end\n", vcd);
}

static void vcd_value(unsigned n, const uint8_t *bytes) {
    char id[8];
    identifier(n, id);
    const uint32_t code = type_codes[n];
    if (code == KORVEL1_CODE_BOOL) {
        fprintf(vcd, "%c%s\n", bytes[0] ? '1' : '0', id);
        return;
    }
    uint64_t word = 0;
    const unsigned size = KORVEL1_VALUE_SIZE(code);
    if (code == KORVEL1_CODE_TIME) {
        int32_t sec, nsec;
        memcpy(&sec, bytes, 4);
        memcpy(&nsec, bytes + 4, 4);
        word = (uint64_t)((int64_t)sec * 1000000000 + nsec);
    } else {
        memcpy(&word, bytes, size < 8u ? size : 8u);
    }
    char bits[65];
    int length = 0;
    for (int bit = (int)(size * 8u) - 1; bit >= 0; --bit) {
        const char c = (word >> bit) & 1u ? '1' : '0';
        if (length == 0 && c == '0' && bit > 0) continue;
        bits[length++] = c;
    }
    bits[length] = '\0';
    fprintf(vcd, "b%s %s\n", bits, id);
}

/* Writes the variables whose bytes changed and keeps the new ones. */
static void vcd_changes(const uint8_t *buffer, int64_t time_ns) {
    int stamped = 0;
    uint32_t offset = 0;
    for (unsigned n = 0; n < kVariables; ++n) {
        const unsigned size = KORVEL1_VALUE_SIZE(type_codes[n]);
        if (fills == 1 || memcmp(last_values + offset, buffer + offset, size) != 0) {
            if (!stamped) fprintf(vcd, "#%lld\n", (long long)(time_ns / 1000));
            stamped = 1;
            vcd_value(n, buffer + offset);
        }
        offset += size;
    }
}

static void *debug_loop(void *unused) {
    (void)unused;
    while (!atomic_load(&quit)) {
        uint32_t tick = 0, size = 0;
        void *buffer = NULL;
        if (api.GetDebugData(&tick, &size, &buffer) != 0) {
            const struct timespec pause = {0, 5000000};
            nanosleep(&pause, NULL);
            continue;
        }
        if (atomic_load(&quit)) break;
        const int64_t now = monotonic_ns();
        ++fills;
        if (first_fill_ns < 0) first_fill_ns = now;
        if (size <= sizeof last_values && buffer) {
            if (vcd) vcd_changes(buffer, now - start_ns);
            memcpy(last_values, buffer, size);
            fill_size = size;
        }
        api.FreeDebugData();
    }
    atomic_store(&debug_done, 1);
    return NULL;
}

int main(int argc, char **argv) {
    if (argc < 3) {
        fputs("usage: minimal_host LIBRARY SECONDS [VCD_FILE]\n", stderr);
        return 2;
    }
    start_ns = monotonic_ns();
    void *module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        fprintf(stderr, "minimal_host: %s\n", dlerror());
        return 1;
    }
    *(void **)&api.startPLC = resolve(module, "startPLC");
    *(void **)&api.stopPLC = resolve(module, "stopPLC");
    api.common_ticktime = resolve(module, "common_ticktime__");
    *(void **)&api.suspendDebug = resolve(module, "suspendDebug");
    *(void **)&api.resumeDebug = resolve(module, "resumeDebug");
    *(void **)&api.RegisterDebugVariable = resolve(module, "RegisterDebugVariable");
    *(void **)&api.GetDebugData = resolve(module, "GetDebugData");
    *(void **)&api.FreeDebugData = resolve(module, "FreeDebugData");
    if (argc > 3) {
        vcd = fopen(argv[3], "w");
        if (!vcd) {
            perror(argv[3]);
            return 1;
        }
        vcd_header();
    }

    *api.common_ticktime = 1000000u;
    char name[] = "minimal_host";
    char *arguments[] = {name, NULL};
    if (api.startPLC(1, arguments) != 0) {
        api.stopPLC();
        return 1;
    }
    /* As korvel1-host: the traces go in after the start, then debugging is on. */
    api.suspendDebug(0);
    for (uint32_t index = 0; index < kVariables; ++index)
        api.RegisterDebugVariable(index, NULL);
    api.resumeDebug();
    pthread_t debug_thread;
    pthread_create(&debug_thread, NULL, debug_loop, NULL);

    const double seconds = atof(argv[2]);
    const struct timespec duration = {(time_t)seconds,
                                      (long)((seconds - (double)(time_t)seconds) * 1e9)};
    nanosleep(&duration, NULL);

    /* As korvel1-host: the debug thread leaves at its next fill, so it never
     * waits on what stopPLC closes; if fills have stopped, stopPLC wakes it. */
    atomic_store(&quit, 1);
    const int64_t deadline = monotonic_ns() + 1000000000;
    while (!atomic_load(&debug_done) && monotonic_ns() < deadline) {
        const struct timespec pause = {0, 2000000};
        nanosleep(&pause, NULL);
    }
    api.stopPLC();
    pthread_join(debug_thread, NULL);
    if (vcd) fclose(vcd);
    printf("fills=%llu first_fill_clock_ns=%lld fill_bytes=%u\n", (unsigned long long)fills,
           (long long)first_fill_ns, fill_size);
    return 0;
}
