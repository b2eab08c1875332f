#include "sign/sign.hpp"

#include "base/failure.hpp"

namespace kivo {

void sign_message(const char*, const char*, const char*, bool)
{
    fail("signing is not built yet");
}

}  // namespace kivo
