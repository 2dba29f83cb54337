// The thread-local storage of the statically linked C++ runtime, kept per
// loaded copy of the library and given back when the copy goes.
//
// The runtime (libstdc++ and libgcc, built by GCC for mingw) keeps its
// per-thread state in emulated thread-local variables: the exception state
// of each thread (__cxa_get_globals: the caught exceptions and the count of
// uncaught ones) is one, made the first time a thread of the copy throws.
// GCC's own emulation takes a TLS index of the process (TlsAlloc) and a
// semaphore once per copy and never gives either back, and keeps each
// thread's block until that thread ends. A process has some 1,088 TLS
// indexes: an application that loads and frees the library once per device
// would see the runtime abort() after about a thousand loads.
//
// The library defines the emulation's entry point itself (runtime_tls.cpp):
// the runtime's variables live in blocks of the library's own, listed per
// thread and found through a native thread-local pointer, whose slot the
// loader gives and takes back with the module. A thread's blocks go when it
// detaches from the module, every remaining one when the module is
// unloaded.
#pragma once

namespace brim::runtime_tls {

// DLL_THREAD_DETACH: the calling thread's blocks go.
void ThreadDetach() noexcept;
// DLL_PROCESS_DETACH by FreeLibrary: every thread's blocks go. No thread of
// the process is inside the library's code then (each of its own threads
// holds a reference on the module until it has left it).
void Unload() noexcept;

}  // namespace brim::runtime_tls
