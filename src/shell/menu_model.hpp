// The tray menu's items and menu as plain values that any thread may read and change; the shells build
// their native menus from them when a menu opens, so a change shows the next time it does. Also the check
// both shells make of a tray icon.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace sorvin::shell {

std::shared_ptr<MenuItem> make_plain_menu_item(std::string id, std::string text, bool enabled);
std::shared_ptr<Menu> make_plain_menu(std::vector<std::shared_ptr<MenuItem>> items);

// An error unless the icon is a non-empty RGBA picture with exactly width * height * 4 bytes.
ShellStatus check_tray_icon(const RgbaImage& icon);

}  // namespace sorvin::shell
