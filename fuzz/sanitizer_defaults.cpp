// Run-time settings of the sanitized build, compiled into its executables so
// that they hold whatever environment a test starts the program with (the
// end-to-end tests give it only PATH, HOME and USER).
//
// A finding aborts the process: it ends by a signal, which no test can take
// for kivo's own failure status 1. Leaks are findings too.

extern "C" const char* __asan_default_options()
{
    return "abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:"
           "check_initialization_order=1:strict_string_checks=1";
}

extern "C" const char* __ubsan_default_options()
{
    return "abort_on_error=1:print_stacktrace=1";
}
