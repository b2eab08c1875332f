// Settings of the whole process, made once at start-up.
#pragma once

namespace kivo {

// Keeps the process from leaving its memory, and with it any passphrase,
// key or message it holds, in a core dump: the core size limit goes to 0,
// and the process becomes non-dumpable (not in sanitized builds, whose leak
// checker must be able to trace the process). Made before anything is read.
void keep_out_of_core_dumps();

}  // namespace kivo
