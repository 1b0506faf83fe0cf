// Nelvar verbose output: the per-thread message sink and its default, the
// process's standard output flushed per message.
#include "language/verbose.h"

#include <cstdio>
#include <utility>

namespace nelvar {

namespace {
thread_local VerboseSink t_sink;
}  // namespace

ScopedVerboseSink::ScopedVerboseSink(VerboseSink sink) : previous_(std::exchange(t_sink, std::move(sink))) {}

ScopedVerboseSink::~ScopedVerboseSink() { t_sink = std::move(previous_); }

void print_verbose(const std::string& text) {
    if (t_sink) {
        t_sink(text);
        return;
    }
    // Flushed per message, so it interleaves in order with anything else
    // written to the process's standard output.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace nelvar
