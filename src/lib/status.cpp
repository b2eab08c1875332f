// The names of the statuses, as include/kivo.h spells them.
#include "kivo.h"

// Every result is a string literal with static lifetime, so a caller may keep the pointer and must
// not free it.
extern "C" const char* kivo_status_name(kivo_status s)
{
    switch (s) {
    case KIVO_OK: return "KIVO_OK";
    case KIVO_E_ARGUMENT: return "KIVO_E_ARGUMENT";
    case KIVO_E_FORMAT: return "KIVO_E_FORMAT";
    case KIVO_E_NO_KEY: return "KIVO_E_NO_KEY";
    case KIVO_E_SIGNATURE: return "KIVO_E_SIGNATURE";
    case KIVO_E_DECRYPT: return "KIVO_E_DECRYPT";
    case KIVO_E_PASSPHRASE: return "KIVO_E_PASSPHRASE";
    case KIVO_E_REFUSED: return "KIVO_E_REFUSED";
    case KIVO_E_SYSTEM: return "KIVO_E_SYSTEM";
    case KIVO_E_NOMEM: return "KIVO_E_NOMEM";
    case KIVO_E_CANCELED: return "KIVO_E_CANCELED";
    case KIVO_E_INTERNAL: return "KIVO_E_INTERNAL";
    }
    // Reached by a value that matches no case, so the result is never null.
    return "KIVO_E_UNKNOWN";
}
