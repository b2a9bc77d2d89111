#include "childproc/line_reader.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sorvin::childproc {

LineReader::LineReader(int fd, int stop_fd, std::size_t max_line)
    : fd_(fd), stop_fd_(stop_fd), max_line_(max_line), buf_(kBufferBytes) {}

bool LineReader::fill() {
  if (ended_) return false;
  begin_ = 0;
  end_ = 0;
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    int r = poll(fds, stop_fd_ >= 0 ? 2 : 1, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      ended_ = true;
      return false;
    }
    if (stop_fd_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      ended_ = true;
      return false;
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
      if (line.size() > max_line_) return {ReadLine::Kind::TooLong, {}};
      return {ReadLine::Kind::Line, std::move(line)};
    }
  }
}

}  // namespace sorvin::childproc
