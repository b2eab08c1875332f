#include "sign/verify.hpp"

#include "base/failure.hpp"

namespace kivo {

void verify_message(const char*, const char*, const char*, bool)
{
    fail("verification is not built yet");
}

}  // namespace kivo
