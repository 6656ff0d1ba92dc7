// The sanitizers' options for every program of the sanitizer build: the first
// report ends the process with its stack, and leaks of third-party libraries
// named in lsan.supp are not reported. The environment's options override these.

extern "C" {

const char* __asan_default_options()
{
    return "halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:"
           "check_initialization_order=1:strict_init_order=1";
}

const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

const char* __lsan_default_options()
{
    return "suppressions=" TESSALINE_LSAN_SUPPRESSIONS ":print_suppressions=0";
}

} // extern "C"
