// Watches every heap block as it is freed, while armed, for given byte strings (canaries): a secret left in a
// freed block is a secret the next allocation can read. Uses the sanitizer runtime's free hook, which sees
// each block before it is released; without the sanitizer the probe is unavailable and its tests skip.
//
//   FreedMemoryProbe probe({password});
//   if (!probe.available()) GTEST_SKIP() << ...;
//   { auto armed = probe.arm(); run_the_code(); }
//   EXPECT_EQ(probe.hits(), 0u);
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sorvin::test {

class FreedMemoryProbe {
 public:
  // At most four canaries of 4 to 256 bytes each. One probe at a time.
  explicit FreedMemoryProbe(std::vector<std::string> canaries);
  ~FreedMemoryProbe();
  FreedMemoryProbe(const FreedMemoryProbe&) = delete;
  FreedMemoryProbe& operator=(const FreedMemoryProbe&) = delete;

  bool available() const;

  // Blocks freed on any thread while the returned guard lives are scanned.
  class Armed {
   public:
    ~Armed();
    Armed(const Armed&) = delete;
    Armed& operator=(const Armed&) = delete;

   private:
    friend class FreedMemoryProbe;
    Armed() = default;
  };
  [[nodiscard]] Armed arm();

  // Freed blocks that held a canary, counted since construction.
  std::size_t hits() const;
  // Frees seen while armed: a probe that saw none proves nothing.
  std::size_t scanned() const;
};

}  // namespace sorvin::test
