/* A minimal host of the Korvel1 library: forces IN08, traces it and OUT07
 * for five cycles, then stops. Build it against an installed library with
 *   cc minimal_host.c $(pkg-config --cflags --libs korvel1)
 * or with CMake through find_package(Korvel1) (CMakeLists.txt beside it).
 * It writes retain_buffer_file into the working directory. */
#include <stdio.h>

#include "korvel1.h"
#include "korvel1_variables.h"

int main(void) {
    static char identity[] = "A5C3F0"; /* identity bytes of the retain file */
    PLC_ID = identity;
    printf("Korvel1 %s\n", KORVEL1_VERSION_STRING);
    if (startPLC(0, NULL) != 0) return 1;

    static const char *const names[KORVEL1_VARIABLE_COUNT] = KORVEL1_VARIABLE_NAMES;
    IEC_BOOL on = 1;
    suspendDebug(0);                                /* hold the debug section, debugging on */
    RegisterDebugVariable(KORVEL1_IDX_IN08, &on);   /* force (and trace) IN08 */
    RegisterDebugVariable(KORVEL1_IDX_OUT07, NULL); /* trace OUT07 */
    resumeDebug();

    uint32_t tick, size;
    void *buffer;
    int received = 0;
    for (int i = 0; i < 5 && GetDebugData(&tick, &size, &buffer) == 0; ++i) {
        const uint8_t *values = buffer; /* traced values in index order, BOOLs 1 byte each */
        printf("tick %u: %s=%u %s=%u (%u bytes)\n", tick, names[KORVEL1_IDX_IN08], values[0],
               names[KORVEL1_IDX_OUT07], values[1], size);
        FreeDebugData(); /* lets the next cycle fill it again */
        ++received;
    }
    stopPLC(); /* one final cycle saves retained values */
    return received == 5 ? 0 : 1;
}
