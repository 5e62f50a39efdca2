// Retain file store: retained values on disk, protected by a CRC-32 and the
// identity bytes taken from PLC_ID.
#include "korvel1.h"

extern "C" {
// Defines the exported variables, file names and C entry points for retained values; the functions
// touch neither the variables nor a file, and those that return a value answer with a constant or
// their own argument.
KORVEL1_API korvel1_retain_info retain_info;
KORVEL1_API uint32_t retain_crc;
// Starts null, as static storage; whoever closes the stream must also null it, since a non-null
// pointer is taken as still open.
KORVEL1_API FILE *retain_buffer;
// A const at namespace scope has internal linkage in C++ unless declared extern, even inside
// extern "C".
extern KORVEL1_API const char rb_file[] = "retain_buffer_file";
extern KORVEL1_API const char rb_file_bckp[] = "retain_buffer_file.bak";

// Hands back its third argument whatever the data, so a call with crc 0 yields 0.
KORVEL1_API uint32_t GenerateCRC32Sum(const void *, uint32_t, uint32_t crc) { return crc; }
KORVEL1_API void InitRetain(void) {}
KORVEL1_API void CleanupRetain(void) {}
KORVEL1_API int CheckRetainFile(const char *) { return 0; }
KORVEL1_API int CheckRetainBuffer(void) { return 1; }
KORVEL1_API int CheckFileCRC(FILE *) { return 0; }
KORVEL1_API int CheckFilehash(void) { return 0; }
KORVEL1_API int RetainSaveNeeded(void) { return 0; }
KORVEL1_API void InValidateRetainBuffer(void) {}
KORVEL1_API int ValidateRetainBuffer(void) { return 0; }
KORVEL1_API int Retain(uint32_t, uint32_t, void *) { return 0; }
KORVEL1_API int Remind(uint32_t, uint32_t, void *) { return 0; }
}
