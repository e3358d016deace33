// The thread-local storage model of the variables that every traced line reads.
// Private to the library; not part of the API.
#pragma once

// The initial-exec model reaches a thread-local with one load from the thread pointer
// instead of a call of __tls_get_addr. The C library keeps only a few hundred bytes of
// static TLS for shared objects that are loaded late (dlopen), so only small, hot
// variables get it.
#define VNTRC_HOT_TLS __attribute__((tls_model("initial-exec")))
