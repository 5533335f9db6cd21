#include "replacing_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace toolfiles {

namespace {

std::string describeErrno(const std::string& what) { return what + ": " + std::strerror(errno); }

constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::size_t temporaryLetters = 8;

// A fresh file of our own beside target, never one that already exists (so
// nothing planted under the name can be written through). Opened with 0666,
// which the umask trims as for any new file.
int createBeside(const std::filesystem::path& target, std::string& name) {
    thread_local std::mt19937_64 random{std::random_device{}()};
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = target.string() + ".";
        for (std::size_t i = 0; i < temporaryLetters; ++i) name += letters[random() % (sizeof letters - 1)];
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

bool writeAll(int fd, const std::uint8_t* bytes, std::size_t count) {
    while (count > 0) {
        const ssize_t written = ::write(fd, bytes, count);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes += written;
        count -= static_cast<std::size_t>(written);
    }
    return true;
}

// After a rename, the folder's entry is on disk only once the folder is
// flushed. A file system that cannot flush a folder says EINVAL: there
// nothing more can be done.
bool flushFolderOf(const std::filesystem::path& file) {
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool flushed = ::fsync(fd) == 0 || errno == EINVAL;
    const int cause = errno;
    ::close(fd);
    errno = cause;
    return flushed;
}

}  // namespace

bool isTemporaryFileOf(const std::filesystem::path& candidate, const std::filesystem::path& target) {
    const std::string name = candidate.filename().string();
    const std::string prefix = target.filename().string() + ".";
    if (candidate.parent_path() != target.parent_path() || name.size() != prefix.size() + temporaryLetters ||
        !name.starts_with(prefix))
        return false;
    return name.find_first_not_of(letters, prefix.size()) == std::string::npos;
}

ReplacingFile::ReplacingFile(std::filesystem::path target) : target_(std::move(target)) {
    fd_ = createBeside(target_, temporary_);
    if (fd_ < 0) throw FileError(describeErrno("cannot create a file beside " + target_.string()));
    // The new file keeps the permissions of the one it replaces.
    struct stat existing {};
    if (::stat(target_.c_str(), &existing) == 0 && ::fchmod(fd_, existing.st_mode & 07777) != 0) {
        const std::string problem =
            describeErrno("cannot give " + temporary_ + " the permissions of " + target_.string());
        ::close(fd_);
        ::unlink(temporary_.c_str());
        throw FileError(problem);
    }
}

ReplacingFile::~ReplacingFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(temporary_.c_str());
}

void ReplacingFile::commit(std::span<const std::uint8_t> bytes) {
    // Flushed before the rename: else a power cut may leave the name on an
    // empty or partial file.
    const bool written = writeAll(fd_, bytes.data(), bytes.size()) && ::fsync(fd_) == 0;
    const int writeErrno = errno;
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    if (!written || !closed) {
        if (!written) errno = writeErrno;
        throw FileError(describeErrno("cannot write " + temporary_));
    }
    if (::rename(temporary_.c_str(), target_.c_str()) != 0)
        throw FileError(describeErrno("cannot replace " + target_.string()));
    committed_ = true;
    if (!flushFolderOf(target_))
        throw FileError(describeErrno("cannot flush the folder of " + target_.string() + " to disk"));
}

}  // namespace toolfiles
