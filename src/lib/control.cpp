/*
 * Parses one control request with the JSON record reader and passes on only the reader's error
 * text on failure.
 */
#include "lib/control.h"

namespace corvane_manager_resident_lab {

std::expected<Control, std::string> Control::parse(std::string_view bytes) {
  auto control = corvane_manager_ha_lab::json::from_json<Control>(bytes);
  if (!control) return std::unexpected(control.error().text());
  return std::move(*control);
}

}  // namespace corvane_manager_resident_lab
