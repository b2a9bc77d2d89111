/*
 * Keeps a tray menu's items in memory behind the abstract MenuItem and Menu types, and checks that
 * a tray icon's bytes fit its stated size. An item's text and enabled flag change under its own
 * mutex, and its change callback runs afterwards. Ids, callbacks and a menu's list of items are
 * const from construction, so they are read without a lock.
 */
#include "shell/menu_model.hpp"

#include <cstdint>
#include <mutex>
#include <utility>

namespace sorvin::shell {
namespace {

class PlainMenuItem final : public MenuItem {
 public:
  PlainMenuItem(std::string id, std::string text, bool enabled, std::function<void()> on_change)
      : id_(std::move(id)), on_change_(std::move(on_change)), text_(std::move(text)), enabled_(enabled) {}
  std::string id() const override { return id_; }
  std::string text() const override {
    std::lock_guard lock(mu_);
    return text_;
  }
  bool enabled() const override {
    std::lock_guard lock(mu_);
    return enabled_;
  }
  ShellStatus set_text(std::string text) override {
    {
      std::lock_guard lock(mu_);
      // Setting the text it already has returns here, so the callback isn't run for nothing.
      if (text_ == text) return {};
      text_ = std::move(text);
    }
    // Called after the block has released the mutex: std::mutex is not recursive, so a callback
    // that read text() with it held would deadlock.
    changed();
    return {};
  }
  ShellStatus set_enabled(bool enabled) override {
    {
      std::lock_guard lock(mu_);
      if (enabled_ == enabled) return {};
      enabled_ = enabled;
    }
    changed();
    return {};
  }

 private:
  void changed() const {
    if (on_change_) on_change_();
  }

  const std::string id_;
  const std::function<void()> on_change_;
  mutable std::mutex mu_;
  std::string text_;
  bool enabled_;
};

class PlainMenu final : public Menu {
 public:
  explicit PlainMenu(std::vector<std::shared_ptr<MenuItem>> items) : items_(std::move(items)) {}
  // Copies the list but shares the items: set_text on a returned item changes the one in this
  // menu.
  std::vector<std::shared_ptr<MenuItem>> items() const override { return items_; }

 private:
  const std::vector<std::shared_ptr<MenuItem>> items_;
};

}  // namespace

std::shared_ptr<MenuItem> make_plain_menu_item(std::string id, std::string text, bool enabled,
                                               std::function<void()> on_change) {
  return std::make_shared<PlainMenuItem>(std::move(id), std::move(text), enabled, std::move(on_change));
}

std::shared_ptr<Menu> make_plain_menu(std::vector<std::shared_ptr<MenuItem>> items) {
  return std::make_shared<PlainMenu>(std::move(items));
}

ShellStatus check_tray_icon(const RgbaImage& icon) {
  // Widened before multiplying: in 32 bits a 65536x65536 picture would wrap to 0 and match an
  // empty buffer. A 32x32 icon needs 4096 bytes.
  const std::uint64_t expected = std::uint64_t{icon.width} * icon.height * 4;
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != expected) {
    return std::unexpected(ShellError{"the tray icon is not a " + std::to_string(icon.width) + "x" +
                                      std::to_string(icon.height) + " RGBA picture"});
  }
  return {};
}

}  // namespace sorvin::shell
