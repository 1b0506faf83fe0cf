// Nelvar fork generation: tells objects made before a fork() from objects
// made after it, in the child process.
#pragma once

#include <cstdint>

namespace nelvar {

// 0 in the process that loaded the module, one more in the child of every
// fork() since. Threads do not survive a fork and a mutex held by another
// thread at that moment stays locked in the child for ever, so anything
// that owns threads or locks remembers the generation it was made in and,
// in a later one, neither uses nor joins them.
std::uint64_t fork_generation() noexcept;

}  // namespace nelvar
