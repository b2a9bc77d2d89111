// The tray menu's items and menu as plain values that any thread may read and change; the shells build
// their native menus from them when a menu opens, so a change shows the next time it does (or at once, for
// a shell that asks to be told of it). Also the check both shells make of a tray icon.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace sorvin::shell {

// `on_change`, when set, is called after every change of the text or the enabled flag (on the changing
// thread, no lock held), for a shell whose menu lives outside the process and must be told.
std::shared_ptr<MenuItem> make_plain_menu_item(std::string id, std::string text, bool enabled,
                                               std::function<void()> on_change = {});
std::shared_ptr<Menu> make_plain_menu(std::vector<std::shared_ptr<MenuItem>> items);

// An error unless the icon is a non-empty RGBA picture with exactly width * height * 4 bytes.
ShellStatus check_tray_icon(const RgbaImage& icon);

}  // namespace sorvin::shell
