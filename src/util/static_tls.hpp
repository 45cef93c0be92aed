#pragma once
// Puts one of the kernel's thread-local objects in each thread's static block
// of thread-local storage, which pthread_create makes with the thread and
// which, refused memory, fails that start cleanly. A dlopen'ed library's
// thread-local objects are otherwise made by glibc at a thread's first use
// of them, and glibc ends the process when that memory is refused. The
// static room glibc keeps for dlopen'ed libraries is small (about 1.5 KiB for
// all of them): the kernel's objects take a few hundred bytes; keep them
// small. For the kernel's own objects only: another library's, reached
// this way, would have to be static too, which glibc refuses once it is in use.
#define KERNEL_STATIC_TLS [[gnu::tls_model("initial-exec")]]
