// Nelvar file writing: open/write/fsync with partial writes and signal
// interruptions handled, the descriptor owned by a guard.
#include "base/file_write.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/cancel.h"
#include "base/error.h"

namespace nelvar {

namespace {

// How long a write to a file that is not ready waits between two looks for
// a cancellation.
constexpr int kWaitStepMilliseconds = 20;

[[noreturn]] void throw_os_error(int code) { throw OsError(describe_errno(code), code); }

// Owns a descriptor; close errors are ignored because the data already went
// through write (and fsync where it matters).
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { ::close(fd_); }
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

}  // namespace

std::string describe_errno(int code) {
    char buffer[256];
    // The GNU variant returns the text, which may or may not live in `buffer`.
    return ::strerror_r(code, buffer, sizeof buffer);
}

void write_file(const std::string& path, std::string_view content, FileSync sync) {
    // The system reads the path up to its first NUL byte: a Python path with
    // one inside would silently name (and truncate) another file.
    if (path.find('\0') != std::string::npos) throw_os_error(EINVAL);
    // Non-blocking, so that a FIFO (or another special file) without a
    // reader, or with a slow one, waits here in short steps that look for a
    // cancellation instead of blocking in the system for ever.  Regular
    // files are not affected.
    int raw;
    while ((raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666)) < 0) {
        if (errno == EINTR) continue;
        // ENXIO from a FIFO: no one reads it yet, so wait for a reader.  From
        // anything else (a socket, a device without a driver) it never
        // changes, and is the error.
        if (errno != ENXIO) throw_os_error(errno);
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0 || !S_ISFIFO(info.st_mode)) throw_os_error(ENXIO);
        check_cancelled();
        ::poll(nullptr, 0, kWaitStepMilliseconds);
    }
    FileDescriptor fd(raw);

    const char* data = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        const ssize_t n = ::write(fd.get(), data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                check_cancelled();
                pollfd ready{fd.get(), POLLOUT, 0};
                ::poll(&ready, 1, kWaitStepMilliseconds);
                continue;
            }
            throw_os_error(errno);
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }

    if (sync == FileSync::Full) {
        while (::fsync(fd.get()) != 0) {
            // A pipe, a socket or a terminal has nothing to synchronise
            // (EINVAL, ENOTSUP); what was written has reached it.
            if (errno == EINVAL || errno == ENOTSUP || errno == EROFS) break;
            if (errno != EINTR) throw_os_error(errno);
        }
    }
}

}  // namespace nelvar
