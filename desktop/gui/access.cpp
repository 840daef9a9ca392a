/*
 * Turns the accessibility lists of the viewports into JSON text for tests and tools, with the
 * roles as fixed names. The ordered JSON type keeps the keys in the order they are set here.
 */
#include "desktop/gui/access.hpp"

#include <nlohmann/json.hpp>

namespace tarvix::desktop::gui {

std::string_view role_name(AccessRole role) {
  switch (role) {
    case AccessRole::Button:
      return "button";
    case AccessRole::TextField:
      return "text_field";
    case AccessRole::Label:
      return "label";
    case AccessRole::Image:
      return "image";
    case AccessRole::Group:
      return "group";
    case AccessRole::Indicator:
      return "indicator";
    case AccessRole::Tooltip:
      return "tooltip";
    case AccessRole::CheckBox:
      return "check_box";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "label";
}

std::string access_json(const std::vector<AccessList>& lists) {
  nlohmann::ordered_json out;
  // Made an array at once, so that no viewports give [] and not null.
  out["viewports"] = nlohmann::ordered_json::array();
  for (auto& list : lists) {
    nlohmann::ordered_json v;
    v["title"] = list.viewport;
    v["widgets"] = nlohmann::ordered_json::array();
    for (auto& e : list.entries) {
      nlohmann::ordered_json w;
      w["role"] = role_name(e.role);
      w["label"] = e.label;
      // Left, top, width and height: a widget at (10, 20), 100 wide and 30 high, gives [10, 20,
      // 100, 30].
      w["rect"] = {e.rect.min.x, e.rect.min.y, e.rect.width(), e.rect.height()};
      w["enabled"] = e.enabled;
      w["hovered"] = e.hovered;
      w["pressed"] = e.pressed;
      w["focused"] = e.focused;
      // Left out for widgets without a checked state, so a missing key differs from false; an
      // empty value is left out too.
      if (e.checked) w["checked"] = *e.checked;
      if (!e.value.empty()) w["value"] = e.value;
      v["widgets"].push_back(std::move(w));
    }
    out["viewports"].push_back(std::move(v));
  }
  // Labels come from outside at times: invalid UTF-8 is replaced, never a failure.
  return out.dump(1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace tarvix::desktop::gui
