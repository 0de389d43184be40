// ForkGeneration: how many times this process, or an ancestor of it since
// the count started, has been forked into a child. An object that owns
// threads records the generation it started them in; a different one later
// means it now lives in a forked child, where none of those threads exist
// (fork copies only the calling thread) and the mutexes and condition
// variables they used may be in whatever state the fork caught them.
//
// The count is kept by a pthread_atfork child handler, registered the first
// time ForkGeneration() is called: call it before starting the threads it
// is to guard (ThreadPool does, in its constructor). A child made by a raw
// clone or vfork system call, which skips the handlers, is not counted;
// os.fork, multiprocessing and PyTorch's DataLoader workers call fork(),
// which runs them.
//
// Thread safety: any thread, any time; one atomic load.
//
//   const uint64_t started_in = ForkGeneration();
//   ...
//   if (ForkGeneration() != started_in) { /* a child: the workers are gone */ }
#ifndef VORL_SRC_UTIL_CONCURRENCY_FORK_GENERATION_H_
#define VORL_SRC_UTIL_CONCURRENCY_FORK_GENERATION_H_

#include <cstdint>

namespace vorl::util::concurrency {

/// The number of forks counted so far in this process's line (see above).
uint64_t ForkGeneration();

}  // namespace vorl::util::concurrency

#endif  // VORL_SRC_UTIL_CONCURRENCY_FORK_GENERATION_H_
