// Nelvar rendering: runs Graphviz `dot` and `gvpack` as child processes and
// writes their output, the DOT texts and the SVG through one file procedure.
#include "circuit/render.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/file_write.h"

extern char** environ;

namespace nelvar {

namespace {

// A pipe end owned by the parent; closing early tells the poll loop that
// the stream is finished.
class PipeEnd {
public:
    PipeEnd() = default;
    explicit PipeEnd(int fd) noexcept : fd_(fd) {}
    PipeEnd(const PipeEnd&) = delete;
    PipeEnd& operator=(const PipeEnd&) = delete;
    PipeEnd(PipeEnd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    ~PipeEnd() { close(); }
    int get() const noexcept { return fd_; }
    bool open() const noexcept { return fd_ >= 0; }
    void close() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    PipeEnd read;
    PipeEnd write;
};

[[noreturn]] void graphviz_failed(int code) {
    // The circuit is only read while rendering, so it stays usable.
    throw InternalError(std::string(kGraphvizFailedMessage) + ": " + describe_errno(code), false);
}

// CLOEXEC keeps these pipes out of children started by other threads at the
// same time; the child's own copies on 1 and 2 come from dup2, which clears it.
Pipe make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) graphviz_failed(errno);
    return Pipe{PipeEnd(fds[0]), PipeEnd(fds[1])};
}

class SpawnActions {
public:
    SpawnActions() {
        if (int rc = ::posix_spawn_file_actions_init(&actions_); rc != 0) graphviz_failed(rc);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    void check(int rc) {
        if (rc != 0) graphviz_failed(rc);
    }
    posix_spawn_file_actions_t* get() noexcept { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// Waits for the child on every path, so no zombie is left behind even when
// reading its output throws.  Our read ends are closed first: a child still
// writing then gets EPIPE instead of blocking on a full pipe forever.
class Child {
public:
    Child(pid_t pid, PipeEnd& out, PipeEnd& err) noexcept : pid_(pid), out_(out), err_(err) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        out_.close();
        err_.close();
        int status;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }

private:
    pid_t pid_;
    PipeEnd& out_;
    PipeEnd& err_;
};

// Drains stdout and stderr together: a child that fills one pipe while we
// block on the other would otherwise never finish.
void drain(PipeEnd& out, PipeEnd& err, std::string& captured) {
    char buffer[65536];
    while (out.open() || err.open()) {
        pollfd fds[2];
        nfds_t count = 0;
        PipeEnd* ends[2];
        for (PipeEnd* end : {&out, &err}) {
            if (!end->open()) continue;
            fds[count] = pollfd{end->get(), POLLIN, 0};
            ends[count] = end;
            ++count;
        }
        if (::poll(fds, count, -1) < 0) {
            if (errno == EINTR) continue;
            graphviz_failed(errno);
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                graphviz_failed(errno);
            }
            if (n == 0) {
                ends[i]->close();
            } else if (ends[i] == &out) {
                captured.append(buffer, static_cast<std::size_t>(n));
            }
        }
    }
}

// Runs `program` (looked up on PATH, no shell) with `arguments`, stdin from
// /dev/null, and returns everything it wrote to stdout.  Its stderr is
// discarded and its exit status is not examined.
std::string run_graphviz(const char* program, std::vector<std::string> arguments) {
    Pipe out = make_pipe();
    Pipe err = make_pipe();

    SpawnActions actions;
    actions.check(::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0));
    actions.check(::posix_spawn_file_actions_adddup2(actions.get(), out.write.get(), 1));
    actions.check(::posix_spawn_file_actions_adddup2(actions.get(), err.write.get(), 2));

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program));
    for (std::string& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid;
    // glibc reports a failed exec (missing program, no permission) as the
    // return code, so "not found" arrives here and not as an exit status.
    if (int rc = ::posix_spawnp(&pid, program, actions.get(), nullptr, argv.data(), environ); rc != 0)
        graphviz_failed(rc);
    Child child(pid, out.read, err.read);

    // Our copies of the write ends must go, or the reads never see EOF.
    out.write.close();
    err.write.close();

    std::string captured;
    drain(out.read, err.read, captured);
    return captured;
}

}  // namespace

template <class S>
void to_svg(const ReactiveCircuit<S>& circuit, const std::string& path, bool keep_dot) {
    const std::string dot_path = keep_dot ? path + ".dot" : path;
    write_file(dot_path, circuit.to_dot_text(), FileSync::Skip);
    const std::string svg = run_graphviz("dot", {"-Tsvg", dot_path});
    write_file(path, svg, FileSync::Full);
}

template <class S>
void to_combined_svg(const ReactiveCircuit<S>& circuit, const std::string& path) {
    std::string graphs = circuit.to_dot_text();
    for (std::uint32_t n : circuit.structure.node_indices()) graphs += circuit.structure.node(n).to_dot_text();
    write_file(path, graphs, FileSync::Full);
    const std::string merged = run_graphviz("gvpack", {"-u", path});
    write_file(path, merged, FileSync::Full);
    const std::string svg = run_graphviz("dot", {"-Tsvg", path});
    write_file(path, svg, FileSync::Full);
}

#define NELVAR_INSTANTIATE_RENDER(S)                                                    \
    template void to_svg<S>(const ReactiveCircuit<S>&, const std::string&, bool); \
    template void to_combined_svg<S>(const ReactiveCircuit<S>&, const std::string&);
NELVAR_FOR_EACH_SEMIRING(NELVAR_INSTANTIATE_RENDER)
#undef NELVAR_INSTANTIATE_RENDER

}  // namespace nelvar
