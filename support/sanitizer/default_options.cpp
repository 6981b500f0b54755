// The sanitizer runtimes' default options in the checked build (ZYVREL_SANITIZE), compiled into
// every executable of that build so that the program, the test runner and the crash test child
// behave the same wherever they are started. The environment (ASAN_OPTIONS, UBSAN_OPTIONS,
// TSAN_OPTIONS) can still override each option.
//
// The program installs its own handlers for the fatal signals and is tested through them, so
// AddressSanitizer leaves those signals alone; memory errors and leaks are still reported, and
// every report ends the process with a failure.

extern "C" {

__attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "handle_segv=0:handle_sigbus=0:handle_abort=0:handle_sigill=0:handle_sigfpe=0:"
         "allow_user_segv_handler=1:detect_leaks=1:check_initialization_order=1:"
         "strict_init_order=1";
}

__attribute__((visibility("default"), used)) const char* __ubsan_default_options() {
  return "print_stacktrace=1:halt_on_error=1";
}

// ThreadSanitizer (ZYVREL_SANITIZE=thread): the first race or lock-order inversion ends the
// process with a failure, the report shows both stacks of a lock-order inversion, and the fatal
// signals are left to the program as above.
__attribute__((visibility("default"), used)) const char* __tsan_default_options() {
  return "halt_on_error=1:second_deadlock_stack=1:handle_segv=0:handle_sigbus=0:handle_abort=0:"
         "handle_sigill=0:handle_sigfpe=0:allow_user_segv_handler=1";
}

}  // extern "C"
