// Nelvar verbose output: where the progress messages of a verbose
// compilation go.  The process's standard output unless the calling thread
// has installed a sink of its own (the Python binding sends them to
// `sys.stdout`), so this code never needs to know about Python.
#pragma once

#include <functional>
#include <string>

namespace nelvar {

using VerboseSink = std::function<void(const std::string&)>;

// Installs `sink` for the calling thread for the lifetime of this object and
// restores the previous one afterwards.
class ScopedVerboseSink {
public:
    explicit ScopedVerboseSink(VerboseSink sink);
    ~ScopedVerboseSink();
    ScopedVerboseSink(const ScopedVerboseSink&) = delete;
    ScopedVerboseSink& operator=(const ScopedVerboseSink&) = delete;

private:
    VerboseSink previous_;
};

// Hands one complete message to the thread's sink, or writes it to standard
// output and flushes it.
void print_verbose(const std::string& text);

}  // namespace nelvar
