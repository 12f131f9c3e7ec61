// Owner of a POSIX file descriptor: closes it when it goes out of scope.
//
//   UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
//   if (!fd) return error_from_errno();
//
// close() reports the close's own error, which matters after writes.
#ifndef VESK_PLATFORM_FILES_UNIQUE_FD_H_
#define VESK_PLATFORM_FILES_UNIQUE_FD_H_

#include <unistd.h>

#include <cerrno>
#include <expected>
#include <system_error>
#include <utility>

namespace vesk {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  explicit operator bool() const { return fd_ >= 0; }
  int get() const { return fd_; }
  // Gives the descriptor up without closing it.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

  // Closes now and tells whether the close succeeded; the descriptor is
  // gone either way (retrying a failed close is wrong on Linux).
  [[nodiscard]] std::expected<void, std::error_code> close() {
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) {
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    return {};
  }

 private:
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

  int fd_ = -1;
};

}  // namespace vesk

#endif  // VESK_PLATFORM_FILES_UNIQUE_FD_H_
