#include "desktop/service/pipe_lines.hpp"

#include "core/api.hpp"
#include "os/utf.hpp"
#include "proto/json.hpp"

namespace tarvix::desktop::service {

void LineBuffer::append(std::string_view bytes) {
  // What was handed out is dropped only once it is most of the buffer, so that many short
  // lines in one piece do not move the rest again for each line.
  if (start_ > 0 && start_ >= bytes_.size() / 2) {
    bytes_.erase(0, start_);
    start_ = 0;
  }
  bytes_.append(bytes);
}

std::optional<std::string> LineBuffer::take_line() {
  auto end = bytes_.find('\n', start_ + scanned_);
  if (end == std::string::npos) {
    scanned_ = held();
    return std::nullopt;
  }
  std::string_view line(bytes_.data() + start_, end - start_);
  std::string text = os::utf16_to_utf8(os::utf8_to_utf16(line));
  start_ = end + 1;
  scanned_ = 0;
  if (start_ == bytes_.size()) {
    bytes_.clear();
    start_ = 0;
  }
  return text;
}

bool LineBuffer::endless() const {
  return held() > kLineLimit && bytes_.find('\n', start_) == std::string::npos;
}

std::string greeting_text() {
  using proto::json::Value;
  return proto::json::to_text(
      Value::object_of({{"agente", Value::from_string(std::string(core::program_version))}}));
}

std::optional<std::string> greeting_version(std::string_view line) {
  auto value = proto::json::parse(line);
  if (!value || !value->is_object()) return std::nullopt;
  const auto* version = value->find("agente");
  if (version == nullptr || !version->is_string()) return std::nullopt;
  return version->text;
}

}  // namespace tarvix::desktop::service
