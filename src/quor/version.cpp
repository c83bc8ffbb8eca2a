// Version queries.
#include <quor.h>

extern "C" {
// Both return the macro values this library was compiled with.
unsigned QUOR_versionNumber(void) noexcept { return QUOR_VERSION_NUMBER; }
const char* QUOR_versionString(void) noexcept { return QUOR_VERSION_STRING; }
}
