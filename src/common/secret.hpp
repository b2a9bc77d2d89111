// A string for secrets: wiped when destroyed or reassigned, never copied implicitly, never printed.
#pragma once

#include <string>
#include <string_view>

namespace sorvin {

class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text);
  explicit SecretString(std::string&& text);  // takes the buffer; the moved-from string is wiped
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  SecretString(SecretString&& other) noexcept;
  SecretString& operator=(SecretString&& other) noexcept;
  ~SecretString();

  // An explicit copy, for the few places that need two.
  SecretString clone() const { return SecretString(view()); }

  std::string_view view() const { return value_; }
  const char* data() const { return value_.data(); }
  std::size_t size() const { return value_.size(); }
  bool empty() const { return value_.empty(); }
  void clear();  // wipes and empties

  friend bool operator==(const SecretString& a, const SecretString& b);

 private:
  std::string value_;
};

// Overwrites the bytes of a plain string (then clears it), for buffers that held a secret.
void wipe(std::string& text);

}  // namespace sorvin
