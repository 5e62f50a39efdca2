/*
 * korvel1.h - the interface of the Korvel1 soft-PLC library for host programs.
 *
 * A host loads Korvel1.dll (32-bit Windows) or libKorvel1.so (Linux) and
 * drives it only through the functions and variables declared here. All
 * functions use the platform's default C calling convention and undecorated
 * names. Nothing throws; results are plain integers.
 *
 * Map of this header:
 *   1. basic types, cells and records (layouts are part of the interface)
 *   2. lifecycle and cycle (and simulated runs)
 *   3. host synchronisation
 *   4. tick alignment
 *   5. application (configuration, resource, program)
 *   6. debugger: variable table, tracing, forcing
 *   7. retain store
 *   8. log rings and the LOGGER block
 *   9. Python bridge and the Python blocks
 *  10. cycle statistics
 *
 * Threads: "control thread" is the host thread that calls startPLC/stopPLC;
 * "PLC thread" is the thread the library starts; "any thread" means any host
 * thread, concurrently with the PLC thread.
 */
#ifndef KORVEL1_H
#define KORVEL1_H

#include <stdint.h>
#include <stdio.h>

/* KORVEL1_VERSION_MAJOR, _MINOR, _PATCH and KORVEL1_VERSION_STRING of the
 * library these declarations describe. */
#include "korvel1_version.h"

/* windows.h defines IN and OUT as empty annotations, and TON has a field IN:
 * set them aside for this header and give them back at its end. */
#pragma push_macro("IN")
#pragma push_macro("OUT")
#undef IN
#undef OUT

#if defined(KORVEL1_BUILDING)
#if defined(_WIN32)
#define KORVEL1_API __declspec(dllexport)
#else
#define KORVEL1_API __attribute__((visibility("default")))
#endif
#elif defined(_WIN32)
#define KORVEL1_API __declspec(dllimport)
#else
#define KORVEL1_API
#endif

/* ---- 1. Basic types, cells and records ---------------------------------- */

/* A point in time or a duration: seconds, then nanoseconds. */
typedef struct {
    int32_t tv_sec;
    int32_t tv_nsec;
} IecTime;

/* IEC elementary values as this application stores them. */
typedef uint8_t IEC_BOOL;   /* type code 15: 0 FALSE, any other byte TRUE */
typedef int8_t IEC_SINT;    /* type code 2: 1-byte integer (TON state) */
typedef uint16_t IEC_UINT;  /* type code 12: 2-byte value */
typedef uint32_t IEC_UDINT; /* 4-byte value (LOGGER level, request state) */
typedef IecTime IEC_TIME;   /* type code 10 */

/* type code 16: a length byte 0..126, then 126 character bytes, no NUL. */
typedef struct {
    uint8_t len;
    uint8_t body[126];
} IEC_STRING;

/* Flag bits of a cell's flags byte. */
#define KORVEL1_DEBUG_FLAG 0x01u  /* traced */
#define KORVEL1_FORCE_FLAG 0x02u  /* forced: application assignments skipped */
#define KORVEL1_RETAIN_FLAG 0x04u /* saved to and restored from the retain file */
#define KORVEL1_OUTPUT_FLAG 0x08u /* reported by UnpackVar for output reference cells only */

/* A value cell holds the value then the flags byte; a reference cell points
 * to the real value and keeps the forced value beside its flags byte. Both
 * take the platform's natural alignment. */
#ifdef __cplusplus
extern "C++" {
template <typename T> struct korvel1_value_cell {
    T value;
    uint8_t flags;
};
template <typename T> struct korvel1_ref_cell {
    T *value_ptr;
    uint8_t flags;
    T forced_value;
};
}
#define KORVEL1_VALUE_CELL(T) korvel1_value_cell<T>
#define KORVEL1_REF_CELL(T) korvel1_ref_cell<T>
#else
#define KORVEL1_VALUE_CELL(T)                                                                      \
    struct {                                                                                       \
        T value;                                                                                   \
        uint8_t flags;                                                                             \
    }
#define KORVEL1_REF_CELL(T)                                                                        \
    struct {                                                                                       \
        T *value_ptr;                                                                              \
        uint8_t flags;                                                                             \
        T forced_value;                                                                            \
    }
#endif

typedef KORVEL1_VALUE_CELL(IEC_BOOL) IEC_BOOL_CELL;
typedef KORVEL1_VALUE_CELL(IEC_SINT) IEC_SINT_CELL;
typedef KORVEL1_VALUE_CELL(IEC_UINT) IEC_UINT_CELL;
typedef KORVEL1_VALUE_CELL(IEC_UDINT) IEC_UDINT_CELL;
typedef KORVEL1_VALUE_CELL(IEC_TIME) IEC_TIME_CELL;
typedef KORVEL1_VALUE_CELL(IEC_STRING) IEC_STRING_CELL;

/* Rising-edge detector (internal to the library; its record is part of KORVEL1). */
typedef struct {
    IEC_BOOL_CELL EN, ENO, CLK, Q, M;
} R_TRIG;

/* On-delay timer (internal to the library; its record is part of KORVEL1). */
typedef struct {
    IEC_BOOL_CELL EN, ENO, IN;
    IEC_TIME_CELL PT;
    IEC_BOOL_CELL Q;
    IEC_TIME_CELL ET;
    IEC_SINT_CELL STATE;
    IEC_BOOL_CELL PREV_IN;
    IEC_TIME_CELL CURRENT_TIME, START_TIME;
} TON;

/* Number of debug indices: every cell of the program instance has one. */
#define KORVEL1_VARIABLE_COUNT 158u

/* The program instance. The position of a cell in this record, counting the
 * cells of the nested blocks in their order, is its debug index 0 up to
 * KORVEL1_VARIABLE_COUNT - 1. */
typedef struct {
    IEC_BOOL_CELL IN00, IN01, IN02, IN03, IN04, IN05, IN06, IN07, IN08, IN09, IN10, IN11, IN12,
        IN13;                                                                           /* 0..13 */
    IEC_BOOL_CELL OUT00, OUT01, OUT02, OUT03, OUT04, OUT05, OUT06, OUT07, OUT08, OUT09; /* 14..23 */
    IEC_UINT_CELL INW0, INW1, OUTW0, OUTW1;                                             /* 24..27 */
    IEC_BOOL_CELL NOT_IN04, NOT_IN05, NOT_IN06, NOT_IN07, READY, SEQ_MODE, OUT06_RESET, OUT06_SET,
        CYCLE_ON, IN12_RELEASED, STOP_PENDING, T0_DONE, STEP1, STEP2, T2_DONE, STEP3, STEP4, STEP5,
        T4_DONE, STEP6, STEP7, STEP8, INHIBIT_CLEAR, INHIBIT, INHIBIT_LATCH, BLINK_PULSE,
        BLINK_RESET, BLINK;                                                        /* 28..55 */
    TON TON0, TON1, TON2, TON3, TON4, TON5;                                        /* 56..115 */
    R_TRIG R_TRIG0, R_TRIG1, R_TRIG2, R_TRIG3, R_TRIG4, R_TRIG5, R_TRIG6, R_TRIG7; /* 116..155 */
    IEC_UINT_CELL TMPW0, TMPW1;                                                    /* 156..157 */
} KORVEL1;

/* The LOGGER block: a rising edge of TRIGGER logs MESSAGE at the low byte of LEVEL. */
typedef struct {
    IEC_BOOL_CELL EN, ENO, TRIGGER;
    IEC_STRING_CELL MESSAGE;
    IEC_UDINT_CELL LEVEL;
    IEC_BOOL_CELL TRIGGER_PREV;
} LOGGER;

/* PYTHON_EVAL / PYTHON_POLL: the request record of the Python bridge. */
typedef struct {
    IEC_BOOL_CELL EN, ENO, REQ;
    IEC_STRING_CELL SCRIPT;
    IEC_BOOL_CELL DONE;
    IEC_STRING_CELL ANSWER;
    IEC_UDINT_CELL REQ_STATE; /* 0 idle, 1 queued, 2 being evaluated, 3 answered */
    IEC_STRING_CELL EXCHANGE;
    IEC_STRING_CELL LATCHED_SCRIPT;
    IEC_BOOL_CELL REQ_PREV, PENDING;
} PYTHON_EVAL;
typedef PYTHON_EVAL PYTHON_POLL;

/* PYTHON_GEAR: an embedded PYTHON_EVAL that asks once every CYCLES calls while REQ. */
typedef struct {
    IEC_BOOL_CELL EN, ENO;
    IEC_UINT_CELL CYCLES;
    IEC_BOOL_CELL REQ;
    IEC_STRING_CELL SCRIPT;
    IEC_BOOL_CELL DONE;
    IEC_STRING_CELL ANSWER;
    PYTHON_EVAL EVAL_BLOCK;
    IEC_UINT_CELL CYCLE_COUNT, NEXT_COUNT;
    IEC_BOOL_CELL PERIOD_DUE;
    IEC_UINT_CELL COUNT_SEL;
    IEC_BOOL_CELL FIRE;
} PYTHON_GEAR;

/* One entry of the debug variable table: a cell and its type code
 * (base code + 20 x kind; 0..19 value cell, 20..39 reference cell,
 * 40..59 output reference cell, 60 skipped). */
typedef struct {
    void *cell;
    uint32_t type_code;
} dbgvardsc_t;

/* The runtime library's time-of-day record (seconds since 1970 as 32 bits). */
typedef struct {
    int32_t time;
    uint16_t millitm;
    int16_t timezone;
    int16_t dstflag;
} korvel1_timeb;

/* The retain store's description of the file it reads and writes. */
typedef struct {
    uint32_t data_size;   /* bytes of retained values; 0: nothing retained */
    uint32_t hash_size;   /* identity bytes */
    uint8_t *hash;        /* identity bytes from PLC_ID, owned by the store */
    uint32_t data_offset; /* hash_size + 8 */
    uint32_t header_crc;  /* CRC-32 of the first data_offset bytes of a file */
} korvel1_retain_info;

/* A platform object handle (semaphore, timer, thread). Null when absent. */
typedef void *korvel1_handle;

/* The lock behind AtomicCompareExchange64; its layout is the platform's. */
struct korvel1_critical_section;

#ifdef __cplusplus
extern "C" {
#endif

/* ---- 2. Lifecycle and cycle -------------------------------------------- */

/* Tick period in ns (20 ms as built). Set before startPLC; 0 becomes 1 ms. */
extern KORVEL1_API uint64_t common_ticktime__;
/* When non-zero, __tick wraps to 0 on reaching it. Read by the PLC thread. */
extern KORVEL1_API uint32_t greatest_tick_count__;
/* Cycle counter, advanced at the start of every cycle; written by the PLC thread only. */
extern KORVEL1_API uint32_t __tick;
/* Time of day at the start of the current cycle; written by the PLC thread only. */
extern KORVEL1_API IecTime __CURRENT_TIME;
/* Handles of the cycle's timer and of the PLC thread; null when not running. */
extern KORVEL1_API korvel1_handle PLC_timer;
extern KORVEL1_API korvel1_handle PLC_thread;
/* 1 from the PLC thread's failed timer wait (its final cycle) until the next start. */
extern KORVEL1_API int32_t PLC_shutdown;
/* The latest raw time-of-day reading taken by PLC_GetTime. */
extern KORVEL1_API korvel1_timeb timetmp;
/* Identity as pairs of hex digits, set by the host before startPLC; may be null. */
extern KORVEL1_API char *PLC_ID;

/* Control thread. Creates the synchronisation objects and the timer, runs __init
 * and starts the PLC thread. 0 = running; 1 = failed (message on stdout), also
 * while a simulated run is active ("startPLC refused: a simulated run is active"),
 * and when another process's PLC runs in the working directory (message on stderr,
 * nothing changed: one PLC per directory, held from start to stop). */
KORVEL1_API int startPLC(int argc, char **argv);
/* Control thread. Ends the PLC thread after one final cycle and closes every
 * object; never hangs, also after a failed or missing startPLC. Does nothing
 * while a simulated run is active. */
KORVEL1_API void stopPLC(void);
/* Initialisation hooks in order; answers the Python bridge's status (0). */
KORVEL1_API int __init(int argc, char **argv);
/* Advances __tick and runs the cycle hooks once (PLC thread). */
KORVEL1_API void __run(void);
/* Clean-up hooks after the PLC thread has ended (control thread). */
KORVEL1_API void __cleanup(void);
/* One complete cycle: stamp __CURRENT_TIME, then __run (PLC thread). */
KORVEL1_API void PLC_timer_notify(void);
/* The PLC thread's body; returns after the final cycle. */
KORVEL1_API void PlcLoop(void);
/* Re-arms the cycle timer: first expiry next ns from now, then every period
 * (whole ms, at least 1). Prints "SetWaitableTimer failed (%d)" on failure. */
KORVEL1_API void PLC_SetTimer(uint64_t next, uint64_t period);
/* Any thread. Time of day in whole milliseconds; also updates timetmp. During a
 * simulated run: __CURRENT_TIME (the latest step's stamp), timetmp untouched. */
KORVEL1_API void PLC_GetTime(IecTime *now);
/* Any thread. PLC_shutdown: non-zero makes the retain store save at once. */
KORVEL1_API int ForceSaveRetainReq(void);
/* Any thread. The PLC thread as the system knows it, for a host that sets its
 * scheduling or CPU: its pthread_t on Linux, the same HANDLE as PLC_thread on
 * Windows. 0 when no PLC thread runs (before startPLC, after its final cycle). */
KORVEL1_API uint64_t korvel1_plc_thread_native(void);

/* Simulated runs: cycles at times the host gives, without the PLC thread and
 * the timer. A step is the cycle a timer wake-up runs, stamped with the given
 * time (ns since 1970) instead of the time of day. The control thread calls
 * these one at a time; a real run (startPLC until stopPLC) and a simulated one
 * exclude each other. Results: */
#define KORVEL1_SIM_OK 0          /* done */
#define KORVEL1_SIM_REAL_RUN 1    /* refused: a real run holds the library (stopPLC first) */
#define KORVEL1_SIM_RUNNING 2     /* refused: a simulated run is active already */
#define KORVEL1_SIM_NOT_RUNNING 3 /* refused: no simulated run is active */
#define KORVEL1_SIM_BAD_TIME 4    /* refused: time_ns beyond IecTime (2^31 s); nothing ran */
#define KORVEL1_SIM_FAILED 5      /* the start failed (message on stdout); nothing is left open */
/* Control thread. As startPLC without timer and thread: semaphores, __init
 * (retained values loaded). No cycle runs until the first step. */
KORVEL1_API int korvel1_sim_start(void);
/* Control thread. One cycle stamped time_ns: __CURRENT_TIME, __tick, the
 * Python hooks, the body, the debug fill, forces and the retain save by that
 * stamp. Times may repeat or go back, as the time of day may. */
KORVEL1_API int korvel1_sim_step(uint64_t time_ns);
/* Control thread. The final cycle stamped time_ns with PLC_shutdown set (the
 * retained values saved), then the clean-up and closing of stopPLC. */
KORVEL1_API int korvel1_sim_stop(uint64_t time_ns);

/* ---- 3. Host synchronisation ------------------------------------------- */

/* The debug section, the debug-data signal, the Python lock and the
 * Python-commands signal (maximum count 1 each); null when not running. */
extern KORVEL1_API korvel1_handle debug_sem;
extern KORVEL1_API korvel1_handle debug_wait_sem;
extern KORVEL1_API korvel1_handle python_sem;
extern KORVEL1_API korvel1_handle python_wait_sem;
/* Debug publishing is enabled when non-zero; 0 at load. */
extern KORVEL1_API uint8_t __DEBUG;
/* The lock that serialises every AtomicCompareExchange64. */
extern KORVEL1_API struct korvel1_critical_section Atomic64CS;

/* Any thread. Atomic compare-exchange with a full barrier; answers the previous value. */
KORVEL1_API int32_t AtomicCompareExchange(int32_t *target, int32_t expected, int32_t desired);
/* Any thread. Compare-exchange under Atomic64CS; answers the previous value. */
KORVEL1_API int64_t AtomicCompareExchange64(int64_t *target, int64_t expected, int64_t desired);
/* PLC thread. 1 = the debug section was free and debugging is enabled (caller holds it). */
KORVEL1_API int TryEnterDebugSection(void);
/* PLC thread, after TryEnterDebugSection answered 1. */
KORVEL1_API void LeaveDebugSection(void);
/* Records __tick and raises the debug-data signal (signals coalesce). */
KORVEL1_API void InitiateDebugTransfer(void);
/* Host debug thread. Blocks for the debug-data signal; stores the publishing
 * tick in *tick. 0 = signal received, 1 = the wait failed (not running). */
KORVEL1_API int WaitDebugData(uint32_t *tick);
/* Any thread. Blocks for the debug section; 0 keeps it held with debugging
 * enabled until resumeDebug, non-zero switches debugging off. Answers 0. */
KORVEL1_API int suspendDebug(int disable);
/* Any thread. Enables debugging and releases the debug section. */
KORVEL1_API void resumeDebug(void);
/* PLC thread. 1 = the Python lock was taken without waiting. */
KORVEL1_API int TryLockPython(void);
/* Host script thread. Blocks for the Python lock. */
KORVEL1_API void LockPython(void);
/* Releases the Python lock. */
KORVEL1_API void UnLockPython(void);
/* Raises the Python-commands signal (signals coalesce). */
KORVEL1_API void UnBlockPythonCommands(void);
/* Host script thread. Blocks for the Python-commands signal; 0 = received. */
KORVEL1_API int WaitPythonCommands(void);

/* ---- 4. Tick alignment -------------------------------------------------- */

/* Host thread, at each occurrence of an outside event. Negative: calibration
 * call; 0 or more: keep the ticks at that phase (percent) to the event.
 * Does nothing during a simulated run. */
KORVEL1_API void align_tick(int phase_percent);

/* ---- 5. Application ----------------------------------------------------- */

/* FALSE after RES0_init__, TRUE after every RES0_run__. */
extern KORVEL1_API IEC_BOOL TASK0;
/* The program instance; the debugger names its cells by debug index. */
extern KORVEL1_API KORVEL1 RES0__INSTANCE0;

/* Control thread, from __init. Initialises the resource and its program. */
KORVEL1_API void config_init__(void);
/* PLC thread, once per cycle. Runs the resource for the tick. */
KORVEL1_API void config_run__(uint32_t tick);
/* Initialises RES0__INSTANCE0 and sets TASK0 FALSE. */
KORVEL1_API void RES0_init__(void);
/* PLC thread. Runs the program once and sets TASK0 TRUE. */
KORVEL1_API void RES0_run__(uint32_t tick);
/* Stores the initial values; adds RETAIN_FLAG when retain; never clears a flag. */
KORVEL1_API void KORVEL1_init__(KORVEL1 *data, IEC_BOOL retain);
/* One execution of the program (PLC thread). */
KORVEL1_API void KORVEL1_body__(KORVEL1 *data);

/* ---- 6. Debugger -------------------------------------------------------- */

/* Total size of the retained variables, formed by GetRetainSize. */
extern KORVEL1_API uint32_t retain_size;
/* The values of the last fill (332 bytes for this application). */
extern KORVEL1_API uint8_t debug_buffer[];

/* Any thread, ideally between suspendDebug(0) and resumeDebug. Traces index;
 * with a non-null forced value also forces it. Out-of-range indices are ignored. */
KORVEL1_API void RegisterDebugVariable(uint32_t index, void *forced);
/* Any thread. Releases every variable (clears the trace and force bits). */
KORVEL1_API void ResetDebugVariables(void);
/* Host debug thread. Blocks until a cycle filled the buffer; 0 with tick, size
 * and buffer, non-zero when the wait failed (outputs then untouched). */
KORVEL1_API int GetDebugData(uint32_t *tick_out, uint32_t *size_out, void **buffer_out);
/* Host debug thread. Hands the buffer back so the next cycle can fill it. */
KORVEL1_API void FreeDebugData(void);
/* Control thread. Sums the sizes of the entries that carry RETAIN_FLAG. */
KORVEL1_API uint32_t GetRetainSize(void);
/* Calls visit on every table entry whose code is not 60, in index order. */
KORVEL1_API void __for_each_variable_do(void (*visit)(dbgvardsc_t *));
/* Resolves an entry: answers its visible value, stores its real value's
 * address in *real_out and its flags in *flags_out. */
KORVEL1_API void *UnpackVar(dbgvardsc_t *entry, void **real_out, uint8_t *flags_out);
/* The visitors of __for_each_variable_do; each acts on one entry and does
 * nothing for a code above 59. Adds the entry's size to retain_size when it
 * carries RETAIN_FLAG. */
KORVEL1_API void GetRetainSizeIterator(dbgvardsc_t *entry);
/* PLC thread, in a fill: appends a traced value to debug_buffer, writes a
 * forced output through and saves a retained value with Retain. */
KORVEL1_API void DebugIterator(dbgvardsc_t *entry);
/* PLC thread, in a cycle without fill: writes a forced output through and
 * saves a retained value with Retain. */
KORVEL1_API void RetainIterator(dbgvardsc_t *entry);
/* Control thread, at start: restores a retained value with Remind. */
KORVEL1_API void RemindIterator(dbgvardsc_t *entry);
/* Clears the entry's trace and force bits. */
KORVEL1_API void ResetDebugVariablesIterator(dbgvardsc_t *entry);
/* Control thread, from __init. Empties the debug buffer and loads the retained
 * values (logging "RETAIN memory invalid - defaults used" when no valid file). */
KORVEL1_API void __init_debug(void);
/* PLC thread, each cycle: the retain save when due around one pass over the
 * table, which fills debug_buffer when the section and the buffer are free. */
KORVEL1_API void __publish_debug(void);
/* Does nothing; part of the interface. */
KORVEL1_API void __retrieve_debug(void);
/* Control thread, at stop. Wakes a GetDebugData waiter (no bytes) and closes
 * the retain store. */
KORVEL1_API void __cleanup_debug(void);

/* ---- 7. Retain store ---------------------------------------------------- */
/* Not for hosts while the PLC runs: the store is driven by start (control
 * thread), the cycles (PLC thread) and stop (control thread). The int results
 * are 1 for yes or success and 0 otherwise, except ValidateRetainBuffer. */

/* The file's description for this start; set by InitRetain, hash freed by CleanupRetain. */
extern KORVEL1_API korvel1_retain_info retain_info;
/* Running CRC-32 of the save in progress (PLC thread). */
extern KORVEL1_API uint32_t retain_crc;
/* The read stream from a passed check until the load ends, null otherwise
 * (saves are written by the retain saver thread through streams of its own). */
extern KORVEL1_API FILE *retain_buffer;
extern KORVEL1_API const char rb_file[];      /* "retain_buffer_file" */
extern KORVEL1_API const char rb_file_bckp[]; /* "retain_buffer_file.bak" */

/* Any thread. Continues a CRC-32 (IEEE 802.3, reflected) over len bytes; start with 0. */
KORVEL1_API uint32_t GenerateCRC32Sum(const void *data, uint32_t len, uint32_t crc);
/* Forms retain_info for this start: the retained size (GetRetainSize) and the
 * identity bytes from PLC_ID. Without memory for them no file is accepted. */
KORVEL1_API void InitRetain(void);
/* Waits until the snapshots handed to the saver thread are on the disk, ends
 * that thread, closes any stream and frees the identity bytes. */
KORVEL1_API void CleanupRetain(void);
/* 1 = the file at path is a complete file of this identity and size layout;
 * it is then left open in retain_buffer for Remind. 0 otherwise. */
KORVEL1_API int CheckRetainFile(const char *path);
/* 1 = nothing is retained, or the current file, else the backup, else a file
 * set aside as another identity's passed CheckRetainFile (and is left open
 * for Remind); 0 = no valid file: the defaults stay. */
KORVEL1_API int CheckRetainBuffer(void);
/* 1 = the bytes from stream's position to its end carry a correct CRC-32;
 * 0 when they do not, when a read fails or for a null stream. */
KORVEL1_API int CheckFileCRC(FILE *stream);
/* 1 = retain_buffer's identity bytes are this start's; 0 otherwise. */
KORVEL1_API int CheckFilehash(void);
/* 1 = a save is due (a second since the last, or PLC_shutdown set) and the
 * time of this one is taken; 0 = not due, or nothing is retained. */
KORVEL1_API int RetainSaveNeeded(void);
/* PLC thread, before the cycle's pass. Closes the load stream; when a save is
 * due, begins this cycle's snapshot of the retained values (in memory). */
KORVEL1_API void InValidateRetainBuffer(void);
/* PLC thread, after the pass. Hands a snapshot that filled the data region
 * from front to back to the retain saver thread, which keeps the complete
 * current file as the backup, writes the new one, forces it to the disk and
 * prints a failure to create it on stderr; a snapshot published while the
 * saver is busy replaces the one still waiting. Never waits on the disk.
 * Answers 0. */
KORVEL1_API int ValidateRetainBuffer(void);
/* PLC thread, in a save: copies count bytes of source at offset into the
 * snapshot. 1 = copied; 0 = no save under way, nothing to copy or outside
 * the data (the snapshot is then not written). */
KORVEL1_API int Retain(uint32_t offset, uint32_t count, void *source);
/* Control thread, after a passed check: reads count bytes at offset of the
 * file's data into destination. 1 = read; 0 = no file open, nothing to read,
 * or the file's data ends before (then only what it holds is read). */
KORVEL1_API int Remind(uint32_t offset, uint32_t count, void *destination);

/* Outcomes of the retain saves since the latest startPLC. */
typedef struct korvel1_retain_save_status {
    uint32_t size;             /* set by the caller to sizeof(korvel1_retain_save_status) */
    uint32_t last_save_failed; /* 1: the latest save (after a stop, the final) failed */
    uint64_t saves_completed;  /* saves whose whole file was written and closed */
    uint64_t saves_failed;     /* saves whose file could not be created, written or closed */
    /* Filled when size covers them; a host built before them passes less. */
    uint64_t saves_without_backup; /* completed saves that had to replace the current file
                                      because it could not become retain_buffer_file.bak */
    uint64_t saves_superseded;     /* snapshots replaced by a newer one before the saver
                                      got to them (never written, not failed) */
} korvel1_retain_save_status;
/* Any thread, also after stopPLC. 0 on success; -1 when status is null or
 * status->size is too small for the first four fields. */
KORVEL1_API int korvel1_get_retain_save_status(korvel1_retain_save_status *status);

/* ---- 8. Log rings ------------------------------------------------------- */

/* Levels 0 up to KORVEL1_LOG_LEVELS - 1, one ring each. */
#define KORVEL1_LOG_LEVELS 4u
/* The largest message in bytes that LogMessage takes. */
#define KORVEL1_LOG_MESSAGE_MAX 16363u

/* Any thread, never blocks beyond a short compare-exchange. Levels 0..3.
 * 1 = logged; 0 = rejected (too big: an error is logged at level 0). */
KORVEL1_API int LogMessage(uint8_t level, const char *buf, uint32_t size);
/* Any thread. Messages appended to level since load or ResetLogCount. */
KORVEL1_API uint32_t GetLogCount(uint8_t level);
/* Any thread, lock-free. Copies up to max_size bytes of message number and
 * answers its full size; 0 when it is not (or no longer) available. */
KORVEL1_API uint32_t GetLogMessage(uint8_t level, uint32_t number, char *buf, uint32_t max_size,
                                   uint32_t *tick_out, uint32_t *tv_sec_out, uint32_t *tv_nsec_out);
/* Any thread. Rewinds all four levels to count 0. */
KORVEL1_API void ResetLogCount(void);
/* Stores the initial values (EN TRUE, LEVEL 2); adds RETAIN_FLAG when retain. */
KORVEL1_API void LOGGER_init__(LOGGER *data, IEC_BOOL retain);
/* PLC thread. ENO := EN; when enabled, a rising edge of TRIGGER logs MESSAGE. */
KORVEL1_API void LOGGER_body__(LOGGER *data);

/* ---- 9. Python bridge ------------------------------------------------------ */

/* Host script thread. Hands back the previous evaluation's result (or null;
 * at most 126 characters are kept) and blocks until a code text is queued;
 * answers it NUL-terminated, inside the block's EXCHANGE or in a library-owned
 * copy, valid until the next call, with the requesting block in *identity
 * (identity may be null). Answers null when the bridge shuts down. */
KORVEL1_API char *PythonIterator(char *result, void **identity);
/* PLC thread. The request step of a block: latches and queues its request
 * (poll 0: on a rising edge of REQ, 1: while REQ) and takes its answer; it
 * touches the queue only in a cycle whose __retrieve_py_ext got the lock. */
KORVEL1_API void __PythonEvalFB(int poll, PYTHON_EVAL *data);
/* Control thread, from __init. Empties the queue; answers 0. */
KORVEL1_API int __init_py_ext(int argc, char **argv);
/* PLC thread, cycle start. Tries the Python lock (waits for it in a simulated
 * run); answers 1 when taken, else 0. */
KORVEL1_API int __retrieve_py_ext(void);
/* PLC thread, cycle end. Wakes the script thread when a request was queued
 * and releases the lock this cycle took. */
KORVEL1_API void __publish_py_ext(void);
/* Any thread. Requests queued by Python blocks that PythonIterator has not yet
 * answered. A host running a simulated run waits for 0 before the next step. */
KORVEL1_API uint32_t korvel1_python_pending(void);
/* Control thread, after the PLC thread ended. Marks the bridge finished and
 * wakes the script thread, whose PythonIterator then answers null. */
KORVEL1_API void __cleanup_py_ext(void);
/* The three block types: _init__ stores the initial values (EN and ENO TRUE,
 * all else empty, 0 or FALSE) and adds RETAIN_FLAG when retain; _body__ runs on the PLC
 * thread, ENO := EN, and when enabled makes the request step (PYTHON_GEAR:
 * through its EVAL_BLOCK, asking once every CYCLES calls while REQ). */
KORVEL1_API void PYTHON_EVAL_init__(PYTHON_EVAL *data, IEC_BOOL retain);
KORVEL1_API void PYTHON_EVAL_body__(PYTHON_EVAL *data);
KORVEL1_API void PYTHON_POLL_init__(PYTHON_POLL *data, IEC_BOOL retain);
KORVEL1_API void PYTHON_POLL_body__(PYTHON_POLL *data);
KORVEL1_API void PYTHON_GEAR_init__(PYTHON_GEAR *data, IEC_BOOL retain);
KORVEL1_API void PYTHON_GEAR_body__(PYTHON_GEAR *data);

/* ---- 10. Cycle statistics --------------------------------------------------- */

/* What the PLC thread measured of its cycles since the start or the last
 * reset, on the monotonic clock, in nanoseconds. Figures without a sample
 * yet are 0. Later versions add fields at the end only. */
typedef struct korvel1_cycle_stats {
    uint32_t size;        /* set by the caller to sizeof(korvel1_cycle_stats) */
    uint32_t reserved;    /* 0 */
    uint64_t cycles_run;  /* cycles started, the final one at a stop included */
    uint64_t cycles_lost; /* expiries that fell due while a cycle still ran (the timer keeps one) */
    uint64_t period_min_ns, period_mean_ns, period_max_ns; /* between cycle starts */
    uint64_t jitter_max_ns;                                /* largest |period - armed period| */
    /* wake-up against the due time; p50/p99 are rounded up to the edge of a
     * log-scale histogram bin (at most 12.5 % high), never above the max */
    uint64_t lateness_p50_ns, lateness_p99_ns, lateness_max_ns;
    uint64_t work_min_ns, work_mean_ns, work_max_ns; /* the cycle's own work */
    uint64_t armed_period_ns; /* the period the timer is armed with; 0 before the first arming */
} korvel1_cycle_stats;

/* Any thread, never holds up the PLC thread. Copies a consistent snapshot and
 * sets stats->size to the bytes filled; 0 on success, -1 (nothing written)
 * when stats is null or stats->size is smaller than this version's record. */
KORVEL1_API int korvel1_get_cycle_stats(korvel1_cycle_stats *stats);
/* Any thread. Starts the counts afresh; takes effect at the next cycle. */
KORVEL1_API void korvel1_reset_cycle_stats(void);

#ifdef __cplusplus
}
#endif

#pragma pop_macro("OUT")
#pragma pop_macro("IN")

#endif /* KORVEL1_H */
