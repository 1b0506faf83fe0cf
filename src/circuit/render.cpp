// Nelvar rendering: runs Graphviz `dot` and `gvpack` as child processes and
// writes their output, the DOT texts and the SVG through one file procedure.
#include "circuit/render.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/cancel.h"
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

// Graphviz's error output kept for a message; the rest is discarded.
constexpr std::size_t kDiagnosticsLimit = 4096;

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
// A child that is left before its output is complete (an error or a
// cancellation) is killed first, so the wait does not last.
class Child {
public:
    Child(pid_t pid, PipeEnd& out, PipeEnd& err) noexcept : pid_(pid), out_(out), err_(err) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        out_.close();
        err_.close();
        if (!finished_) ::kill(pid_, SIGKILL);
        int status;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    void finished() noexcept { finished_ = true; }

private:
    pid_t pid_;
    PipeEnd& out_;
    PipeEnd& err_;
    bool finished_ = false;
};

// How often a render waiting for Graphviz looks for a cancellation.
constexpr int kCancelPollMilliseconds = 20;

// Drains stdout and stderr together: a child that fills one pipe while we
// block on the other would otherwise never finish.
void drain(PipeEnd& out, PipeEnd& err, std::string& captured, std::string& diagnostics) {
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
        check_cancelled();
        const int ready = ::poll(fds, count, kCancelPollMilliseconds);
        if (ready < 0) {
            if (errno == EINTR) continue;
            graphviz_failed(errno);
        }
        if (ready == 0) continue;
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
            } else if (diagnostics.size() < kDiagnosticsLimit) {
                diagnostics.append(buffer, static_cast<std::size_t>(n));
            }
        }
    }
}

// A path as an argument that no program reads as an option: a relative path
// starting with '-' gets "./" in front.
std::string path_argument(const std::string& path) { return !path.empty() && path.front() == '-' ? "./" + path : path; }

// The first line of what Graphviz wrote to stderr, as ": <line>", or nothing.
std::string first_line(const std::string& diagnostics) {
    const std::size_t start = diagnostics.find_first_not_of(" \t\r\n");
    if (start == std::string::npos) return {};
    const std::size_t end = diagnostics.find_first_of("\r\n", start);
    return ": " + diagnostics.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string fill_placeholders(const char* pattern, const std::string& a, const std::string& b, const std::string& c) {
    std::string text(pattern);
    for (const std::string* value : {&a, &b, &c}) {
        const std::size_t at = text.find("{}");
        if (at == std::string::npos) break;
        text.replace(at, 2, *value);
    }
    return text;
}

// Runs `program` (looked up on PATH, no shell) with `options` and then the
// file `path`, stdin from /dev/null, and returns everything it wrote to
// stdout.  Its exit status is not examined, but output it must give: empty
// output (Graphviz gives none when the graph exceeds one of its limits)
// throws Error with the first line of its stderr.
std::string run_graphviz(const char* program, std::vector<std::string> options, const std::string& path) {
    std::vector<std::string> arguments = std::move(options);
    arguments.push_back(path_argument(path));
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
    std::string diagnostics;
    drain(out.read, err.read, captured, diagnostics);
    child.finished();
    if (captured.empty()) throw Error(fill_placeholders(kGraphvizEmptyMessage, program, path, first_line(diagnostics)));
    return captured;
}

// Graphviz reads the DOT text back from a file.  `path` serves when it is a
// regular file or does not exist yet; a FIFO, a terminal or /dev/stdout
// cannot be read back (there, Graphviz would read its own output pipe and
// wait for ever), so the text then goes through a private temporary file,
// removed afterwards, and `path` gets only the picture.
bool reads_back(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) != 0 || S_ISREG(info.st_mode);
}

// The file's own path, for Graphviz: `/dev/stdout` or `/proc/self/fd/1`
// name another file in the child than here.
std::string resolved(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) return path;
    std::string result(real);
    std::free(real);
    return result;
}

class TemporaryDotFile {
public:
    TemporaryDotFile() {
        const char* dir = std::getenv("TMPDIR");
        std::string name = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/nelvar-XXXXXX.dot";
        const int fd = ::mkstemps(name.data(), 4);
        if (fd < 0) throw OsError(std::strerror(errno), errno);
        ::close(fd);
        path_ = std::move(name);
    }
    TemporaryDotFile(const TemporaryDotFile&) = delete;
    TemporaryDotFile& operator=(const TemporaryDotFile&) = delete;
    ~TemporaryDotFile() { ::unlink(path_.c_str()); }
    const std::string& path() const noexcept { return path_; }

private:
    std::string path_;
};

}  // namespace

void render_svg(const std::string& dot_text, const std::string& path, bool keep_dot) {
    std::optional<TemporaryDotFile> temporary;
    if (!keep_dot && !reads_back(path)) temporary.emplace();
    const std::string dot_path = temporary ? temporary->path() : keep_dot ? path + ".dot" : path;
    write_file(dot_path, dot_text, FileSync::Skip);
    const std::string svg = run_graphviz("dot", {"-Tsvg"}, resolved(dot_path));
    write_file(path, svg, FileSync::Full);
}

template <class S>
std::string combined_dot_text(const ReactiveCircuit<S>& circuit) {
    std::string graphs = circuit.to_dot_text();
    for (std::uint32_t n : circuit.structure.node_indices()) graphs += circuit.structure.node(n).to_dot_text();
    return graphs;
}

void render_combined_svg(const std::string& graphs, const std::string& path) {
    std::optional<TemporaryDotFile> temporary;
    if (!reads_back(path)) temporary.emplace();
    write_file(temporary ? temporary->path() : path, graphs, FileSync::Full);
    const std::string work = resolved(temporary ? temporary->path() : path);
    // A circuit without nodes is one graph: nothing to pack, and gvpack
    // writes nothing for an empty graph.
    const bool one_graph = graphs.find("digraph ", 1) == std::string::npos;
    if (!one_graph) {
        const std::string merged = run_graphviz("gvpack", {"-u"}, work);
        write_file(work, merged, FileSync::Full);
    }
    const std::string svg = run_graphviz("dot", {"-Tsvg"}, work);
    write_file(path, svg, FileSync::Full);
}

#define NELVAR_INSTANTIATE_RENDER(S) template std::string combined_dot_text<S>(const ReactiveCircuit<S>&);
NELVAR_FOR_EACH_SEMIRING(NELVAR_INSTANTIATE_RENDER)
#undef NELVAR_INSTANTIATE_RENDER

}  // namespace nelvar
