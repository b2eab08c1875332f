// Which Blowfish round the passphrase hash runs.
//
// That a processor has BMI1 and BMI2 says only that it can run the BMI
// round, not that the round is faster there: the instructions and the
// moves from 8-bit registers it is built on cost different latencies on
// different designs. Measured by bench/bcrypt_pbkdf (medians of alternating
// calls, kivo / python3-bcrypt, 42 rounds):
//
//   AMD EPYC, family 25 model 1 (Zen 3), KVM guest:
//       BMI round 0.88, portable round 0.96;
//   the Intel processor the BMI round was written on: BMI round 0.88;
//   another AMD EPYC: BMI round 1.06 (the portable one not measured).
//
// Rather than keep a table of processors that can never be complete, the
// choice is made by timing both rounds on the processor at hand, just before
// a hash: each runs the plain key expansion (521 block encryptions) once to
// fill the caches, then twice, in turn with the other, three times; the
// shorter best time wins. That is some 3,600 encryptions of each, well under
// a millisecond against the 2.8 million of a hash, and a preempted trial
// only makes its round lose one of its three tries.
#include <algorithm>
#include <chrono>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include "keys/blowfish.hpp"

namespace kivo {

namespace {

// CPUID leaf 7 is asked directly, only when a round is to be chosen: the
// compiler's own check reads every feature in a constructor at start-up,
// which a guest machine pays in traps to its host on every run.
bool has_bmi()
{
#if defined(__x86_64__)
    unsigned a, b, c, d;
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_BMI) && (b & bit_BMI2);
#else
    return false;
#endif
}

// Seconds of `expansions` plain key expansions under a fixed key, on a state
// of the caller's.
template <bool bmi>
double trial(blowfish_state& state, int expansions)
{
    static constexpr uint8_t key[] = {'k', 'i', 'v', 'o', ' ', 't', 'r', 'i', 'a', 'l'};
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < expansions; ++i)
        expand_plain<bmi>(state, key);
    const auto stop = std::chrono::steady_clock::now();
    return std::chrono::duration<double>(stop - start).count();
}

}  // namespace

bool can_run(blowfish_variant variant) { return variant != blowfish_variant::bmi || has_bmi(); }

blowfish_variant faster_variant()
{
    if (!has_bmi())
        return blowfish_variant::portable;
    blowfish_state state = blowfish_initial;
    trial<false>(state, 1);  // the state and both routines into the caches
    trial<true>(state, 1);
    double portable = 1e9, bmi = 1e9;
    for (int i = 0; i < 3; ++i) {
        portable = std::min(portable, trial<false>(state, 2));
        bmi = std::min(bmi, trial<true>(state, 2));
    }
    return bmi < portable ? blowfish_variant::bmi : blowfish_variant::portable;
}

}  // namespace kivo
