// Reads a child's output stream line by line through a fixed buffer, with a cap on line length and a second
// descriptor that, once readable, ends the reading (so an owner can stop its reader thread even while a
// grandchild still holds the pipe open). A third, the child's exit watch, ends the reading once what the
// child wrote before it ended has been read, so a grandchild holding the pipe cannot hide the child's end.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace sorvin::childproc {

struct ReadLine {
  enum class Kind { Line, TooLong, End };
  Kind kind = Kind::End;
  std::string text;  // the line without its line feed and a carriage return before it
};

class LineReader {
 public:
  static constexpr std::size_t kBufferBytes = 8 * 1024;

  // `stop_fd` and `exit_fd` (readable once the child has ended, e.g. its pidfd) may be -1. Lines longer than
  // `max_line` bytes are skipped up to their line feed and reported once as TooLong.
  LineReader(int fd, int stop_fd, std::size_t max_line, int exit_fd = -1);

  // Blocks until a whole line, the end of the stream (a last line without a line feed is returned first),
  // a read error, or the stop descriptor becoming readable.
  ReadLine next();

 private:
  bool fill();  // false at end of stream, on error, or on stop

  int fd_;
  int stop_fd_;
  int exit_fd_;
  std::size_t max_line_;
  std::vector<char> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool ended_ = false;
  bool exited_ = false;
  std::size_t drain_left_ = 0;  // bytes the pipe held when the child ended
};

}  // namespace sorvin::childproc
