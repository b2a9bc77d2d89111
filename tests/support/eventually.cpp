#include "support/eventually.hpp"

#include <fstream>
#include <string>

namespace sorvin::test {

bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  // The state follows the command name, which is in parentheses and may itself hold one.
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

}  // namespace sorvin::test
