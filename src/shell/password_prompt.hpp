// The dialog that asks the person for their login password, owned by the shell: the windowed shell shows
// one, a shell without dialogs answers "unavailable". The unlock check (portal/unlock.hpp) asks through it.
#pragma once

#include <string_view>

#include "common/secret.hpp"

namespace sorvin {

// The dialog's caption.
inline constexpr std::string_view kUnlockCaption = "Sorvin";

class PasswordPrompt {
 public:
  enum class Status { Answered, Cancelled, Unavailable };
  struct Answer {
    Status status = Status::Unavailable;
    SecretString password;  // when Answered
  };
  virtual ~PasswordPrompt() = default;
  // Shows `message` under the caption "Sorvin"; `after_wrong_answer` asks the dialog to say the last
  // password was wrong.
  virtual Answer ask(std::string_view message, bool after_wrong_answer) = 0;
};

// The prompt of a shell without dialogs: always unavailable.
class NoPasswordPrompt final : public PasswordPrompt {
 public:
  Answer ask(std::string_view, bool) override { return {}; }
};

}  // namespace sorvin
