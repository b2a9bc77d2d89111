/*
 * Splits a descriptor's bytes into lines, with `next` consuming the window from `begin_` to `end_`
 * in `buf_` and calling `fill` once that window is empty. `fill` waits on up to three descriptors
 * and replaces the window with one read. `ended_` is final: once set, `fill` returns false without
 * touching the descriptors.
 */
#include "childproc/line_reader.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sorvin::childproc {

LineReader::LineReader(int fd, int stop_fd, std::size_t max_line, int exit_fd)
    : fd_(fd), stop_fd_(stop_fd), exit_fd_(exit_fd), max_line_(max_line), buf_(kBufferBytes) {}

bool LineReader::fill() {
  if (ended_) return false;
  // Resetting the window loses nothing, because `next` calls this only when `begin_` equals
  // `end_`.
  begin_ = 0;
  end_ = 0;
  for (;;) {
    if (exited_) {
      // Only what the child wrote before it ended: later bytes could only come from a grandchild.
      if (drain_left_ == 0) {
        ended_ = true;
        return false;
      }
      // These bytes were already in the pipe, so no poll is needed. With 10000 pending, the reads
      // ask for 8192 and then at most 1808.
      const ssize_t n = read(fd_, buf_.data(), std::min(buf_.size(), drain_left_));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ended_ = true;
        return false;
      }
      drain_left_ -= static_cast<std::size_t>(n);
      end_ = static_cast<std::size_t>(n);
      return true;
    }
    // poll ignores the entries of absent (-1) descriptors.
    pollfd fds[3] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}, {exit_fd_, POLLIN, 0}};
    int r = poll(fds, 3, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      ended_ = true;
      return false;
    }
    // Tested before the exit watch and the data, so a stop wins when several are ready at once.
    if (stop_fd_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      ended_ = true;
      return false;
    }
    if (exit_fd_ >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
      int pending = 0;
      if (ioctl(fd_, FIONREAD, &pending) != 0 || pending < 0) pending = 0;
      exited_ = true;
      drain_left_ = static_cast<std::size_t>(pending);
      continue;
    }
    if (fds[0].revents == 0) continue;
    ssize_t n = read(fd_, buf_.data(), buf_.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    end_ = static_cast<std::size_t>(n);
    return true;
  }
}

ReadLine LineReader::next() {
  std::string line;
  bool too_long = false;
  for (;;) {
    if (begin_ == end_ && !fill()) {
      if (too_long) return {ReadLine::Kind::TooLong, {}};
      if (!line.empty()) {
        if (line.back() == '\r') line.pop_back();
        return {ReadLine::Kind::Line, std::move(line)};
      }
      return {ReadLine::Kind::End, {}};
    }
    const char* start = buf_.data() + begin_;
    std::size_t avail = end_ - begin_;
    const void* lf = std::memchr(start, '\n', avail);
    std::size_t take = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - start) : avail;
    if (!too_long) {
      // The cap counts the carriage return a CRLF line carries, so allow one byte for it.
      if (line.size() + take > max_line_ + 1) {
        too_long = true;
        line.clear();
        line.shrink_to_fit();
      } else {
        line.append(start, take);
      }
    }
    begin_ += take;
    if (lf) {
      ++begin_;
      if (too_long) return {ReadLine::Kind::TooLong, {}};
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Catches the spare byte when it was not a carriage return: 11 plain bytes under a cap of
      // 10.
      if (line.size() > max_line_) return {ReadLine::Kind::TooLong, {}};
      return {ReadLine::Kind::Line, std::move(line)};
    }
  }
}

}  // namespace sorvin::childproc
