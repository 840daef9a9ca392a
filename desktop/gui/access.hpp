// Accessibility information: what each widget of a frame is, says and does, in points. The
// runner keeps the list of each viewport's last frame and can write all of them to a file
// (TARVIX_ACCESIBILIDAD names it) so that tests and tools can read a running window.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/gui/geometry.hpp"

namespace tarvix::desktop::gui {

enum class AccessRole { Button, TextField, Label, Image, Group, Indicator, Tooltip, CheckBox };
std::string_view role_name(AccessRole role);

struct AccessEntry {
  AccessRole role = AccessRole::Label;
  std::string label;
  Rect rect;
  bool enabled = true;
  bool hovered = false;
  bool pressed = false;
  bool focused = false;
  std::optional<bool> checked;
  std::string value;  // a text field's text (hidden as bullets for passwords)
  friend bool operator==(const AccessEntry&, const AccessEntry&) = default;
};

struct AccessList {
  std::string viewport;  // the viewport's title
  std::vector<AccessEntry> entries;
  friend bool operator==(const AccessList&, const AccessList&) = default;
};

// The JSON text of the lists, one object per viewport.
std::string access_json(const std::vector<AccessList>& lists);

}  // namespace tarvix::desktop::gui
