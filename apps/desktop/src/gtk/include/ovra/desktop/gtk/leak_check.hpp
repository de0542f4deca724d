#pragma once

// Under AddressSanitizer: memory the desktop stack's system libraries keep for the life of the
// process (fontconfig's font cache, JavaScriptCore's start-up allocations) is not ours to free.
// Their frames carry no symbols, so the rules name the libraries; only the desktop binaries
// carry them, so every other program and test keeps the whole leak check.
#if defined(__SANITIZE_ADDRESS__)
#define OVRA_DESKTOP_LEAK_SUPPRESSIONS                                      \
  extern "C" const char* __lsan_default_suppressions() {                    \
    return "leak:libfontconfig.so.1\nleak:libjavascriptcoregtk-4.1.so.0\n"; \
  }
#else
#define OVRA_DESKTOP_LEAK_SUPPRESSIONS
#endif
